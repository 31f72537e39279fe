// A camera's ring recorded without the daemon: the real record sinks and time index fed frames
// the way the frame handler feeds them, on a clock the test moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gps/Fix.h"
#include "recorder/RecordSink.h"
#include "recorder/RingLayout.h"
#include "recorder/TimeIndex.h"

namespace zz::test {

// Wall-clock microseconds that move only when the test says. A hook, once armed, runs on the
// first read from a thread other than the one that armed it (a desk's worker), before the
// time is answered: the test steps in at a moment it chose.
class TFakeClock {
  public:
    explicit TFakeClock(int64_t start) : FNow(start) {}
    int64_t operator()();
    int64_t Now() const { return FNow.load(); }
    void Set(int64_t now) { FNow.store(now); }
    void Advance(int64_t by) { FNow.fetch_add(by); }
    // filter(): whether this read is the one to step in at (called on the reading thread).
    void ArmHook(std::function<void()> hook, std::function<bool()> filter = {});
    bool HookRan() const { return FHookRan.load(); }

  private:
    std::atomic<int64_t> FNow;
    std::mutex FLock; // guards FHook, FFilter and FArmer
    std::function<void()> FHook;
    std::function<bool()> FFilter;
    std::thread::id FArmer;
    std::atomic<bool> FHookRan{false};
};

struct TRingSetup {
    std::string Camera = "cam";
    bool Video = false;
    int32_t RingLength = 40;
    int32_t PartSize = 10;
    int32_t MicroSecPerFrame = 100000;
    bool Backup = true;
};

// What the ring was given for one frame.
struct TRecordedFrame {
    int32_t Slot = 0;
    int64_t Sequence = 0;
    int64_t Time = 0;
    std::optional<TGPSFix> Fix;
    std::vector<uint8_t> Bytes; // as the record directories hold it
    // No directory holds it any more: its slot was written again or, in video mode, its part's
    // file was begun anew.
    bool Gone = false;
};

class TRecording {
  public:
    // dir: the camera's home, which gets "main" and "backup".
    TRecording(TRingSetup setup, const std::string& dir, TFakeClock& clock);
    ~TRecording();

    // Opens times.dat and the sinks, the ring going on after frame last (index.dat's number).
    void Start(int32_t last = 0);
    // Finishes the sinks and stores the times; the ring's next start goes on after the part,
    // as an orderly stop does (the slots skipped are cleared). Returns that number.
    int32_t Stop();

    // One frame at the clock's time (number = previous + 1, wrapping to 1 past the ring), with
    // Begin before the sinks and End after them. Every frame carries a fix unless withFix is off.
    const TRecordedFrame& Record(bool withFix = true);
    void Store() { FTimes.Store(); }

    TRingLayout Layout() const;
    const TTimeIndex& Times() const { return FTimes; }
    TTimeIndex& Times() { return FTimes; }
    const TRingSetup& RingSetup() const { return FSetup; }
    const std::string& MainDir() const { return FMainDir; }
    const std::string& BackupDir() const { return FBackupDir; }
    int32_t Number() const { return FNumber; }
    // Every frame recorded, by sequence.
    const TRecordedFrame& Frame(int64_t sequence) const { return FFrames.at(sequence); }
    // The sequences of the frames whose times lie in [from, to], oldest first.
    std::vector<int64_t> Window(int64_t from, int64_t to) const;

  private:
    TRingSetup FSetup;
    std::string FMainDir;
    std::string FBackupDir;
    TFakeClock& FClock;
    TTimeIndex FTimes;
    std::vector<std::unique_ptr<IRecordSink>> FSinks;
    int32_t FNumber = 0;
    int32_t FLastPart = -1; // the part of the last frame recorded since the start
    std::map<int64_t, TRecordedFrame> FFrames;
};

// Records count ticks: a frame of every camera at the clock's time, then the clock moves on a
// period.
void RecordTicks(const std::vector<TRecording*>& cameras, TFakeClock& clock, int count,
                 int64_t period);

} // namespace zz::test
