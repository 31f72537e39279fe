// The camera object's construction, start and teardown, and its ring position file index.dat.
#include "Camera.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

#include "capture/Utils.h"
#include "service/Error.h"

namespace zz {

namespace {

const char* const KDirError = "Не могу создать папку для записи ";

std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A device name from the USB descriptor names a directory below Records. A name that a
// directory cannot hold, or that would climb out of Records, fails like a failed mkdir.
bool HoldableDirectoryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void CreateRecordDirectory(const std::string& path, bool holdable = true) {
    if (!holdable || MakeDirectory(path) < 0)
        throw Exception(KDirError + path);
}

std::string SystemReason(int error) {
    return std::strerror(error);
}

} // namespace

TCameraClass::TCameraClass(std::string name, TSettings& ini, TMoniker moniker,
                           const TGPSSource* gps, TSessionFactory sessionFactory)
    : FIni(ini), FName(std::move(name)), FMoniker(std::move(moniker)),
      FSessionFactory(std::move(sessionFactory)), FGPS(gps),
      FLatestFrame(std::make_shared<const std::vector<uint8_t>>()) {}

TCameraClass::~TCameraClass() {
    Teardown();
}

void TCameraClass::StartCamera() {
    FFrameNumber.store(0, std::memory_order_relaxed);

    // The main record directory: as set, or Records/<device name> beside config.ini.
    std::string mainDir = FIni.ReadString(FName, "DirForRecords", "");
    if (mainDir.empty()) {
        std::string records = DirectoryOf(FIni.FileName()) + "/Records";
        CreateRecordDirectory(records);
        mainDir = records + "/" + FName;
        CreateRecordDirectory(mainDir, HoldableDirectoryName(FName));
        FIni.WriteString(FName, "DirForRecords", mainDir);
    }
    FDirs.clear();
    FDirs.push_back({mainDir, {}});

    // index.dat: an existing file is only opened, a missing one only created. The lock keeps a
    // second recorder from writing the same ring.
    const std::string indexPath = mainDir + "/index.dat";
    int fd = OpenFile(indexPath, O_RDWR);
    bool created = false;
    if (fd == -ENOENT) {
        fd = OpenFile(indexPath, O_RDWR | O_CREAT | O_EXCL);
        created = true;
    }
    if (fd < 0)
        throw Exception("Не могу открыть файл " + indexPath + ": " + SystemReason(-fd));
    TFileHandle index(fd);
    if (::flock(index.Get(), LOCK_EX | LOCK_NB) != 0)
        throw Exception("Не могу открыть файл " + indexPath + ": " + SystemReason(errno));
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (created) {
        ssize_t n = PWriteAll(index.Get(), bytes, sizeof bytes, 0);
        if (n < 0)
            throw Exception("Не могу записать файл " + indexPath + ": " + SystemReason(int(-n)));
    } else {
        // A short file fills the number from its low-order byte up.
        ssize_t n = PReadSome(index.Get(), bytes, sizeof bytes, 0);
        if (n < 0)
            throw Exception("Не могу прочитать файл " + indexPath + ": " + SystemReason(int(-n)));
        uint32_t value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                         uint32_t(bytes[3]) << 24;
        FFrameNumber.store(static_cast<int32_t>(value), std::memory_order_relaxed);
    }
    FIndexFile = std::move(index);

    for (int n = 1; n <= 16; ++n) {
        std::string backup = FIni.ReadString(FName, "Backup" + std::to_string(n), "");
        if (backup.empty())
            break;
        FDirs.push_back({backup, {}});
    }

    FLongOfRecordPerSec = FIni.ReadInteger(FName, "LongOfRecordPerSec", 60);
    FIni.WriteInteger(FName, "LongOfRecordPerSec", FLongOfRecordPerSec);
    FPartSize = FIni.ReadInteger(FName, "PartSize", 0);
    FIni.WriteInteger(FName, "PartSize", FPartSize);

    TCameraSettings settings;
    settings.Width = FIni.ReadInteger(FName, "Width", -1);
    settings.Height = FIni.ReadInteger(FName, "Height", -1);
    settings.BitCount = FIni.ReadInteger(FName, "BitCount", -1);
    if (FIni.ReadString(FName, "OutputType", "").empty())
        FIni.WriteString(FName, "OutputType", "Original");
    settings.OutputType = StrToOutputType(FIni.ReadString(FName, "OutputType", ""));
    settings.Subtype = SubtypeFromName(FIni.ReadString(FName, "Type", ""));
    settings.DVRType = StrToDVRType(FIni.ReadString(FName, "DVRType", "FRAMES"));
    if (FIni.ReadString(FName, "DVRType", "").empty())
        FIni.WriteString(FName, "DVRType", "FRAMES");
    settings.FrameRate = 0;
    settings.AvgTimePerFrame = 0;

    FSession = FSessionFactory(TSessionContext{FIni, FName, FMoniker, *this}, settings);
    FSession->BuildGraph();

    {
        std::lock_guard handler(FHandlerLock);
        FStopped.store(false);
    }
    CreateSharedFrame();
}

void TCameraClass::Teardown() {
    // 1. No frame handler call runs after this point, and none is under way.
    {
        std::lock_guard handler(FHandlerLock);
        FStopped.store(true);
    }
    // 2. Advance the ring to the next part, so a restart continues after the interrupted part.
    if (FIndexFile.Valid()) {
        int32_t frame = FFrameNumber.load(std::memory_order_relaxed);
        if (FPartSize >= 1) {
            // 32-bit arithmetic as stored in index.dat; wider here so an absurd value wraps
            // instead of overflowing.
            int64_t next = int64_t(FPartSize) * (frame / FPartSize + 1) + 1;
            frame = static_cast<int32_t>(static_cast<uint32_t>(next));
            FFrameNumber.store(frame, std::memory_order_relaxed);
        }
        uint8_t bytes[4];
        auto value = static_cast<uint32_t>(frame);
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        PWriteAll(FIndexFile.Get(), bytes, sizeof bytes, 0);
    }
    // 3. AVI files still open are finished here once video recording exists.
    // 4. The shared frame block.
    CloseSharedFrame();
    // 5. Buffers, directory list and index.dat.
    FDirs.clear();
    {
        std::lock_guard frame(FFrameLock);
        FLatestFrame.reset();
        FReadyCount = 0;
    }
    FIndexFile.Reset();
    // 6. The capture session: its stream has ended when this returns. Then the device.
    FSession.reset();
    FMoniker.reset();
}

void TCameraClass::CreateSharedFrame() {
    // Publication to other processes comes with the shared frame block.
}

void TCameraClass::CloseSharedFrame() {}

} // namespace zz
