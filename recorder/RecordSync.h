// The camera's sync thread: what the frame handler wrote becomes durable every SyncInterval,
// and only then does index.dat name it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "IndexFile.h"
#include "TimeIndex.h"
#include "base/FileHandle.h"
#include "base/Health.h"

namespace zz {

// Every interval: takes the number of the last frame the handler wrote, syncfs()es each
// distinct file system of the record directories (one call per card covers every file,
// directory entry and part directory written there), and then writes that number into
// index.dat and fdatasyncs it. So index.dat never names a frame that a power cut could take.
// The handler never waits for it: it only publishes a number.
class TRecordSync {
  public:
    // The directories are opened here, once; one that cannot be is tried again at each sync.
    // index is used by this object alone from Start to Stop.
    // times: its records of the frames written go to the disk with them, before each sync.
    TRecordSync(std::vector<std::shared_ptr<TRecordDirHealth>> dirs, TIndexFile& index,
                std::chrono::milliseconds interval, TCameraHealth& health,
                TTimeIndex* times = nullptr);
    ~TRecordSync() { Stop(); }
    TRecordSync(const TRecordSync&) = delete;
    TRecordSync& operator=(const TRecordSync&) = delete;

    void Start();
    // The frame handler, once every sink has returned: frame is written.
    void Publish(int32_t frame) { FWritten.store(frame, std::memory_order_release); }
    // Ends the thread after the sync under way; nothing is synced after it.
    void Stop();
    // Once stopped: makes everything written durable, then stores frame in index.dat and makes
    // that durable too (the teardown's last word on the ring).
    void Seal(int32_t frame);

  private:
    struct TDir {
        std::shared_ptr<TRecordDirHealth> Health;
        TFileHandle Handle; // O_DIRECTORY, or invalid while it cannot be opened
        dev_t Device = 0;
    };
    void Run(std::stop_token stop);
    // One syncfs per file system; the directories on a card that fails say why in their
    // SyncError.
    void SyncFileSystems();
    void OpenMissing();

    const std::chrono::milliseconds FInterval;
    TCameraHealth& FHealth;
    TIndexFile& FIndex;
    TTimeIndex* const FTimes;
    std::vector<TDir> FDirs; // the thread's (and Seal's, once stopped)
    // Written by the frame handler; -1 until a frame is written (index.dat is not touched then).
    std::atomic<int64_t> FWritten{-1};
    int64_t FStored = -1; // the thread's: the number index.dat last received from it
    bool FLate = false;   // the thread's: in an episode of late syncs
    std::mutex FWaitLock; // guards nothing but the wait on FWake
    std::condition_variable_any FWake;
    std::jthread FThread; // last: stopped before the fields above go
};

} // namespace zz
