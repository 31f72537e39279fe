// The camera's sync thread: syncfs per card, then index.dat.
//
// Why syncfs and this order. A frame file is written in place and cut to its length; on ext4
// the new length reaches the journal before the data, so a power cut leaves files of the right
// size full of zeros, and on FAT nothing at all of what was not synced. index.dat written after
// each frame then names frames that are not there. Here index.dat only moves after everything
// written before it is on the card:
//
//   handler:  frame 41 written ... frame 42 written ... Publish(42)
//   sync:     take 42 -> syncfs(card of main) -> syncfs(card of backup) -> index.dat = 42
//             -> fdatasync(index.dat)
//
// syncfs covers new directory entries and part directories too, and costs one call per card
// instead of an fdatasync per file. A sync slower than the interval means the card cannot keep
// up: said once per episode (state "late") and counted; frames keep being written.
#include "RecordSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zz {

namespace {

int SyncFileSystem(int fd) {
    while (::syncfs(fd) != 0)
        if (errno != EINTR)
            return -errno;
    return 0;
}

} // namespace

TRecordSync::TRecordSync(std::vector<std::shared_ptr<TRecordDirHealth>> dirs, TIndexFile& index,
                         std::chrono::milliseconds interval, TCameraHealth& health,
                         TTimeIndex* times)
    : FInterval(interval), FHealth(health), FIndex(index), FTimes(times) {
    for (auto& dir : dirs)
        FDirs.push_back({std::move(dir), TFileHandle(), 0});
    OpenMissing();
}

void TRecordSync::OpenMissing() {
    for (TDir& dir : FDirs) {
        if (dir.Handle.Valid())
            continue;
        // A directory that cannot be opened (a backup drive not plugged in) gets no frame
        // either: the frame handler reports it with the error of its writes.
        const int fd = OpenFile(dir.Health->Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            CloseFile(fd);
            continue;
        }
        dir.Handle = TFileHandle(fd);
        dir.Device = status.st_dev;
    }
}

void TRecordSync::Start() {
    FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TRecordSync::Stop() {
    if (!FThread.joinable())
        return;
    FThread.request_stop();
    FWake.notify_all();
    FThread.join();
}

void TRecordSync::SyncFileSystems() {
    OpenMissing();
    std::vector<dev_t> done;
    for (TDir& dir : FDirs) {
        if (!dir.Handle.Valid())
            continue;
        bool seen = false;
        for (dev_t device : done)
            seen = seen || device == dir.Device;
        if (seen)
            continue;
        const int result = SyncFileSystem(dir.Handle.Get());
        // Every directory on this card shares the result.
        for (TDir& other : FDirs)
            if (other.Handle.Valid() && other.Device == dir.Device)
                other.Health->SyncError.store(-result, std::memory_order_relaxed);
        done.push_back(dir.Device);
    }
}

void TRecordSync::Run(std::stop_token stop) {
    using TClock = std::chrono::steady_clock;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(FWaitLock);
            FWake.wait_for(lock, stop, FInterval, [] { return false; });
        }
        if (stop.stop_requested())
            break;
        const int64_t written = FWritten.load(std::memory_order_acquire);
        if (written < 0 || written == FStored)
            continue; // nothing new: nothing to make durable
        const auto begin = TClock::now();
        if (FTimes != nullptr)
            FTimes->Store();
        SyncFileSystems();
        FIndex.Write(int32_t(written));
        FIndex.Flush();
        FStored = written;
        const auto took = TClock::now() - begin;
        FHealth.Syncs.Add();
        FHealth.SyncMicroseconds.Add(
            uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        if (took > FInterval) {
            FHealth.LateSyncs.Add();
            if (!FLate) {
                FLate = true;
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
                FHealth.Sync.Set(int(TSyncState::ssLate),
                                 "a sync took " + std::to_string(ms.count()) +
                                     " ms, longer than the interval of " +
                                     std::to_string(FInterval.count()) + " ms");
            }
        } else if (FLate) {
            FLate = false;
            FHealth.Sync.Set(int(TSyncState::ssDurable), "keeping up again");
        }
    }
}

void TRecordSync::Seal(int32_t frame) {
    if (FTimes != nullptr)
        FTimes->Store();
    SyncFileSystems();
    FIndex.Write(frame);
    FIndex.Flush();
}

} // namespace zz
