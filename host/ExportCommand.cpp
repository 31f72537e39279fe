// zudaZezede export: one camera's recording of a time span into a file of its own, read from
// the ring as the camera's section of config.ini describes it.
#include "ExportCommand.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/FileHandle.h"
#include "base/Settings.h"
#include "capture/Utils.h"
#include "events/Export.h"

namespace zz {

namespace {

// True while a recorder holds the camera's ring: it keeps index.dat locked.
bool Recording(const std::string& mainDir) {
    const int fd = OpenRegularFile(mainDir + "/index.dat", O_RDONLY);
    if (fd < 0)
        return false;
    TFileHandle index(fd);
    return ::flock(index.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

} // namespace

int RunExport(const THostOptions& options) {
    const std::string config = options.Home + "/config.ini";
    if (::access(config.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "zudaZezede: cannot read %s: %s\n", config.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const TSettings ini(config);
    const std::string& name = options.ExportCamera;
    if (ini.ReadString(name, "Active", "").empty()) {
        std::fprintf(stderr, "zudaZezede: %s has no camera %s\n", config.c_str(), name.c_str());
        return 1;
    }
    TRingLayout layout;
    layout.Camera = name;
    std::string main = ini.ReadString(name, "DirForRecords", "");
    if (main.empty())
        main = options.Home + "/Records/" + name;
    layout.Dirs.push_back(main);
    for (int n = 1; n <= 16; ++n) {
        std::string backup = ini.ReadString(name, "Backup" + std::to_string(n), "");
        if (backup.empty())
            break;
        layout.Dirs.push_back(std::move(backup));
    }
    layout.Video = StrToDVRType(ini.ReadString(name, "DVRType", "FRAMES")) == TDVRType::dtVideo;
    layout.PartSize = ini.ReadInteger(name, "PartSize", 0);

    TExportWindow window;
    window.From = options.ExportFrom;
    window.To = options.ExportTo;
    window.Output = options.ExportOutput;
    window.Gpx = options.ExportGpx;
    // What a running recorder may have written since its last sync, and a second more.
    if (Recording(main))
        window.Lag =
            (int64_t(std::max(ini.ReadInteger(name, "SyncInterval", 1000), 0)) + 1000) * 1000;
    const TExportReport report = ExportWindow(layout, window);
    for (const std::string& line : report.Lines)
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return report.Ok ? 0 : 1;
}

} // namespace zz
