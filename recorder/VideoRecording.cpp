// Video mode: the frame handler's AVI file per part, the ring move past a part that a crash
// left unfinished, and the repair of such files beside recording.
#include "VideoRecording.h"

#include <dirent.h>

#include <algorithm>

#include "Camera.h"
#include "media/AVIRepair.h"

namespace zz {

namespace {

std::string PartFile(const std::string& dir, int32_t part) {
    char name[32];
    std::snprintf(name, sizeof name, "/Part%.10d.avi", part);
    return dir + name;
}

// The part files of a directory, in name order (so in part order).
std::vector<std::string> PartFiles(const std::string& dir) {
    std::vector<std::string> files;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr)
        return files;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with("Part") && name.ends_with(".avi"))
            files.push_back(dir + "/" + std::string(name));
    }
    ::closedir(listing);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int TCameraClass::RecordVideoFrame(TRecordDir& dir, const std::string& partPath,
                                   const uint8_t* frame, int32_t length, std::size_t& written) {
    if (!dir.Writer)
        dir.Writer = std::make_unique<TAVIContainer>();
    TAVIContainer& writer = *dir.Writer;
    const std::string& current = writer.FileName();
    const bool samePart =
        current.size() == partPath.size() + 4 && current.compare(0, partPath.size(), partPath) == 0;
    // A new file at every part boundary, and at the wrap of the ring also when the ring is
    // shorter than one part: its only file would otherwise grow for ever instead of being
    // replaced lap after lap.
    if (!samePart || FFrameNumber.load(std::memory_order_relaxed) == 1) {
        if (writer.IsOpen())
            writer.Close();
        const std::string file = partPath + ".avi";
        if (FRepairs)
            FRepairs->Claim(file);
        // A file that cannot be created costs this directory the rest of the part (the
        // error leaves here for the first frame; the others find no file below).
        writer.Open(file, FSession->FWidth, FSession->FHeight,
                    int32_t(FSession->FAvgTimePerFrame / 10), FSession->FBitCount, "1", "QIVO",
                    "3");
    }
    if (!writer.HasFile())
        return KNoFile;
    if (int error = writer.WriteFrame(frame, length); error < 0)
        return error;
    written += static_cast<std::size_t>(length) + 8; // the chunk header with the frame
    return 0;
}

void TCameraClass::StartVideoRecording() {
    if (FSession->FDVRType != TDVRType::dtVideo)
        return;
    // After a crash index.dat still names a frame of the part being recorded, whose file was
    // left unfinished: go on in the next part, as an orderly stop would have, so that the
    // first frame does not replace that file and the frames it holds.
    if (FPartSize >= 1) {
        const int32_t last = FFrameNumber.load(std::memory_order_relaxed);
        const bool interrupted = std::any_of(FDirs.begin(), FDirs.end(), [&](const auto& dir) {
            return CheckAVIFile(PartFile(dir.Path, last / FPartSize)) == TAVIState::asUnfinished;
        });
        if (interrupted) {
            const int32_t next = NextPartStart(last, FPartSize);
            FFrameNumber.store(next, std::memory_order_relaxed);
            FIndexFile.Write(next);
        }
    }
    std::vector<std::string> dirs;
    for (const auto& dir : FDirs)
        dirs.push_back(dir.Path);
    FRepairs = std::make_unique<TAVIRepairs>(std::move(dirs));
}

void TCameraClass::CloseVideoWriters() {
    FRepairs.reset();
    for (auto& dir : FDirs)
        if (dir.Writer && dir.Writer->IsOpen())
            dir.Writer->Close();
}

// ---------------------------------------------------------------------------------------------

TAVIRepairs::TAVIRepairs(std::vector<std::string> dirs) : FDirs(std::move(dirs)) {
    FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TAVIRepairs::~TAVIRepairs() {
    FThread.request_stop();
}

void TAVIRepairs::Claim(const std::string& path) {
    std::unique_lock lock(FLock);
    if (FDone)
        return;
    FClaimed.insert(path);
    if (FCurrent == path) {
        FGiveUp = true;
        FLeft.wait(lock, [&] { return FCurrent != path; });
    }
}

bool TAVIRepairs::Done() const {
    std::lock_guard lock(FLock);
    return FDone;
}

void TAVIRepairs::Run(std::stop_token stop) {
    for (const std::string& dir : FDirs)
        for (const std::string& path : PartFiles(dir)) {
            if (stop.stop_requested())
                return;
            Repair(path, stop);
        }
    std::lock_guard lock(FLock);
    FDone = true;
}

void TAVIRepairs::Repair(const std::string& path, std::stop_token stop) {
    {
        std::lock_guard lock(FLock);
        if (FClaimed.count(path) != 0)
            return;
        FCurrent = path;
        FGiveUp = false;
    }
    // Unattended: a file that cannot be repaired stays as it is, and is tried at the next start.
    RepairAVIFile(path, [&] { return FGiveUp.load() || stop.stop_requested(); });
    {
        std::lock_guard lock(FLock);
        FCurrent.clear();
    }
    FLeft.notify_all();
}

} // namespace zz
