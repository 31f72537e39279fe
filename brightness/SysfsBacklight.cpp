// The panel's backlight through sysfs: /sys/class/backlight/<device>/{brightness,max_brightness}.
//
// A device directory holds, among others:
//
//   max_brightness   "937\n"       the top level: the panel has 938 levels, 0 to 937
//   brightness       "469\n"       the level set; writing "40\n" sets 40
//   type             "firmware\n"  firmware (ACPI), platform or raw (the GPU driver's register)
//
// When a machine has several, the firmware interface is the one meant for users and raw
// registers the last resort; the panel is looked up and opened anew at every step, so a backlight
// whose driver loads after the recorder started is used from then on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <vector>

#include "Display.h"
#include "base/FileHandle.h"

namespace zz {

namespace {

bool IsFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The first line of a small sysfs file, without its newline; empty when it cannot be read.
std::string FirstLine(const std::string& path) {
    std::string text;
    if (ReadWholeFile(path, text) != 0)
        return {};
    return text.substr(0, text.find('\n'));
}

// Firmware first, then platform, then raw; a type the recorder does not know comes last.
int TypeRank(const std::string& device) {
    const std::string type = FirstLine(device + "/type");
    if (type == "firmware")
        return 0;
    if (type == "platform")
        return 1;
    if (type == "raw")
        return 2;
    return 3;
}

// The device directory the path names, or empty when it names none.
std::string FindDevice(const std::string& path) {
    if (IsFile(path + "/max_brightness"))
        return path;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && IsFile(path + "/" + name + "/max_brightness"))
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::string best;
    int bestRank = INT_MAX;
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const int rank = TypeRank(path + "/" + name);
        if (rank < bestRank) {
            best = path + "/" + name;
            bestRank = rank;
        }
    }
    return best;
}

class TSysfsBacklight final : public IBacklight {
  public:
    explicit TSysfsBacklight(std::string path) : FPath(std::move(path)) {}

    bool SetLevel(uint16_t level) override {
        const std::string device = FindDevice(FPath);
        if (device.empty())
            return false;
        const std::string top = FirstLine(device + "/max_brightness");
        int32_t max = -1;
        const auto [end, error] = std::from_chars(top.data(), top.data() + top.size(), max);
        if (error != std::errc() || end != top.data() + top.size() || max < 0 || max == INT32_MAX)
            return false; // a panel that reports no levels
        // Not blocking: whatever sits at this path, a step must not hang on it.
        TFileHandle brightness(
            OpenFile(device + "/brightness", O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY));
        if (!brightness.Valid())
            return false; // not allowed to set it: the gamma ramp steps in
        const std::string text = std::to_string(PanelLevel(level, max + 1)) + "\n";
        // A level the driver refuses is not noticed: the panel was there to take it.
        WriteAll(brightness.Get(), text.data(), text.size());
        return true;
    }

  private:
    const std::string FPath;
};

} // namespace

std::unique_ptr<IBacklight> MakeSysfsBacklight(std::string path) {
    return std::make_unique<TSysfsBacklight>(std::move(path));
}

} // namespace zz
