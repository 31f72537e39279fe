// Video mode's repair of the part files a crash left unfinished, beside recording.
#include "AVIRepairs.h"

#include <dirent.h>

#include <algorithm>

#include "media/AVIRepair.h"

namespace zz {

namespace {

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
