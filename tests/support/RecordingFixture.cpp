// A camera's ring recorded without the daemon, frame by frame as the frame handler does it.
#include "RecordingFixture.h"

#include <filesystem>

#include "AviReaders.h"
#include "recorder/FrameFilesSink.h"
#include "recorder/IndexFile.h"
#include "recorder/VideoPartsSink.h"

namespace zz::test {

int64_t TFakeClock::operator()() {
    std::function<void()> hook;
    {
        std::lock_guard lock(FLock);
        if (FHook && std::this_thread::get_id() != FArmer && (!FFilter || FFilter())) {
            hook.swap(FHook);
            FFilter = {};
        }
    }
    if (hook) {
        hook();
        FHookRan.store(true);
    }
    return FNow.load();
}

void TFakeClock::ArmHook(std::function<void()> hook, std::function<bool()> filter) {
    std::lock_guard lock(FLock);
    FHook = std::move(hook);
    FFilter = std::move(filter);
    FArmer = std::this_thread::get_id();
    FHookRan.store(false);
}

TRecording::TRecording(TRingSetup setup, const std::string& dir, TFakeClock& clock)
    : FSetup(std::move(setup)), FMainDir(dir + "/main"), FBackupDir(dir + "/backup"),
      FClock(clock) {
    std::filesystem::create_directories(FMainDir);
    if (FSetup.Backup)
        std::filesystem::create_directories(FBackupDir);
}

TRecording::~TRecording() {
    for (auto& sink : FSinks)
        sink->Finish();
}

void TRecording::Start(int32_t last) {
    FNumber = last;
    FLastPart = -1; // the sinks begin a file at their first frame
    const TTimeIndexHeader header{FSetup.RingLength, FSetup.MicroSecPerFrame, 16, 8};
    FTimes.Open(FMainDir + "/" + KTimeIndexName, header, false);
    FSinks.clear();
    for (const std::string& dir : Layout().Dirs) {
        if (FSetup.Video)
            FSinks.push_back(std::make_unique<TVideoPartsSink>(
                dir, FSetup.PartSize, TVideoFormat{16, 8, FSetup.MicroSecPerFrame, 24}));
        else
            FSinks.push_back(std::make_unique<TFrameFilesSink>(dir, FSetup.PartSize, true));
    }
}

int32_t TRecording::Stop() {
    for (auto& sink : FSinks)
        sink->Finish();
    FSinks.clear();
    FTimes.Store();
    const int32_t last = FNumber;
    const int32_t next = NextPartStart(last, FSetup.PartSize);
    // In video mode the next start opens the next part's file anew: the frames of the lap
    // before in the slots it skips are gone with it.
    if (FSetup.Video && next != last)
        FTimes.Clear(last % FSetup.RingLength + 1, next);
    FTimes.Close();
    return next;
}

const TRecordedFrame& TRecording::Record(bool withFix) {
    int64_t next = int64_t(FNumber) + 1;
    if (next > FSetup.RingLength || next < 1)
        next = 1;
    FNumber = int32_t(next);

    TRecordedFrame recorded;
    recorded.Slot = FNumber;
    recorded.Time = FClock.Now();
    recorded.Sequence = FTimes.Taken() + 1;
    // Each frame its own picture bytes: its sequence in the comment, and a size of its own.
    const std::vector<uint8_t> original = TaggedFrame(uint8_t(recorded.Sequence % 250 + 1),
                                                      300 + std::size_t(recorded.Sequence % 5) * 7);
    if (withFix)
        recorded.Fix = TGPSFix{recorded.Time, 557000000 + int32_t(recorded.Sequence) * 10,
                               376000000 + int32_t(recorded.Sequence) * 10};
    const TFrame frame{FNumber,
                       MJPEGAsJPEGPieces(original.data(), int32_t(original.size())),
                       {original.data(), original.size()},
                       nullptr};
    if (FSetup.Video) {
        recorded.Bytes = original;
    } else {
        for (int i = 0; i < frame.Pieces.Count; ++i)
            recorded.Bytes.insert(recorded.Bytes.end(), frame.Pieces.Piece[i].begin(),
                                  frame.Pieces.Piece[i].end());
    }

    // What this frame takes from the directories: its slot's earlier frame, and in video mode
    // every frame of its part's file when the sink begins the file anew.
    const bool newFile = FSetup.Video && (FNumber == 1 || FSetup.PartSize < 1 ||
                                          FNumber / FSetup.PartSize != FLastPart);
    for (auto& [earlier, kept] : FFrames)
        if (kept.Slot == FNumber || (newFile && FSetup.PartSize >= 1 &&
                                     kept.Slot / FSetup.PartSize == FNumber / FSetup.PartSize))
            kept.Gone = true;
    FLastPart = FSetup.PartSize >= 1 ? FNumber / FSetup.PartSize : 0;

    const int64_t sequence = FTimes.Begin(FNumber, recorded.Time, recorded.Fix);
    recorded.Sequence = sequence;
    for (auto& sink : FSinks)
        sink->Record(frame);
    FTimes.End(FNumber, sequence);
    return FFrames[sequence] = std::move(recorded);
}

TRingLayout TRecording::Layout() const {
    TRingLayout layout;
    layout.Camera = FSetup.Camera;
    layout.Dirs.push_back(FMainDir);
    if (FSetup.Backup)
        layout.Dirs.push_back(FBackupDir);
    layout.Video = FSetup.Video;
    layout.PartSize = FSetup.PartSize;
    layout.Format = {FSetup.RingLength, FSetup.MicroSecPerFrame, 16, 8};
    return layout;
}

std::vector<int64_t> TRecording::Window(int64_t from, int64_t to) const {
    std::vector<int64_t> sequences;
    for (const auto& [sequence, frame] : FFrames)
        if (frame.Time >= from && frame.Time <= to)
            sequences.push_back(sequence);
    return sequences;
}

void RecordTicks(const std::vector<TRecording*>& cameras, TFakeClock& clock, int count,
                 int64_t period) {
    for (int i = 0; i < count; ++i) {
        for (TRecording* camera : cameras)
            camera->Record();
        clock.Advance(period);
    }
}

} // namespace zz::test
