// The recorder of one enabled capture device: ring position, record sinks, latest frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IndexFile.h"
#include "LatestFrame.h"
#include "RecordSink.h"
#include "RecordSync.h"
#include "RingLayout.h"
#include "SharedFrame.h"
#include "TimeIndex.h"
#include "base/Health.h"
#include "base/Settings.h"
#include "capture/CameraSessionBase.h"

namespace zz {

class IGPSSource;

// A record directory's reason for failing with error (an errno): the system's words, or what
// went wrong before them (doing: "cannot be synced"), except on a file system that is
// read-only, a card the kernel remounted so after an error, which says what to do about it.
std::string DirFailureReason(int error, std::string_view doing = {});

class TCameraClass : public ISampleGrabberCB {
  public:
    // Nothing is read, created or started here.
    TCameraClass(std::string name, TSettings& ini, TMoniker moniker, const IGPSSource* gps,
                 TSessionFactory sessionFactory = DefaultSessionFactory());
    // Teardown: stops handling frames (waiting for a handler call under way), advances
    // index.dat to the next part, finishes the record sinks and ends the capture session.
    ~TCameraClass() override;
    TCameraClass(const TCameraClass&) = delete;
    TCameraClass& operator=(const TCameraClass&) = delete;

    // Reads the camera's settings, prepares the record directories and index.dat, builds and
    // starts the capture session. Raises zz::TException (or the session's error) on failure.
    void StartCamera();

    int32_t SampleCB(double sampleTime, void* sample) override;
    // Takes one frame: the ring moves on, then the frame, made once into its standalone JPEG,
    // goes to the hand-over, the shared block, every record sink and index.dat (with a
    // SyncInterval, the sync thread moves index.dat once the frame is durable).
    int32_t BufferCB(double sampleTime, const uint8_t* buffer, int32_t length) override;

    // The latest-frame hand-over to the live view and the brightness measurement.
    TLatestFrame& Frames() { return FFrames; }

    int32_t FrameNumber() const { return FFrameNumber.load(std::memory_order_relaxed); }
    // Every frame's time, by ring slot; valid from StartCamera to the teardown.
    const TTimeIndex& Times() const { return FTimes; }
    // Where the ring keeps its frames; set by StartCamera.
    const TRingLayout& Layout() const { return FLayout; }
    // The camera's state and counters for the operator: made with the camera, kept by the
    // host's board after the camera has gone.
    const std::shared_ptr<TCameraHealth>& Health() const { return FHealth; }
    const TCameraSessionBase* Session() const { return FSession.get(); }

  private:
    // A record sink and the directory whose health it answers for.
    struct TRecordDir {
        std::unique_ptr<IRecordSink> Sink;
        std::shared_ptr<TRecordDirHealth> Health; // state, frames written and failed
    };

    // Makes a record sink for each directory, the main one first: the one place where what
    // is recorded of a frame is decided. In video mode the ring first moves past a part that
    // a crash left unfinished.
    void StartSinks(std::vector<std::shared_ptr<TRecordDirHealth>> dirs);
    // Frames mode with a SyncInterval: the frames after the durable position, as a power cut
    // left them; the ring resumes after the whole ones.
    void ResumeAfterSync(const std::vector<std::shared_ptr<TRecordDirHealth>>& dirs);
    int32_t RingLength() const;
    // Counts the frame for the directory, and moves its state when it starts or stops failing.
    static void NoteDirectory(TRecordDirHealth& health, const TRecorded& recorded);
    void CreateSharedFrame();
    void Teardown();

    TSettings& FIni;
    const std::string FName;
    TMoniker FMoniker;
    TSessionFactory FSessionFactory;
    const IGPSSource* const FGPS;
    const std::shared_ptr<TCameraHealth> FHealth;

    // Written only by the handler while the camera runs (and by StartCamera and teardown
    // while the handler is inert); read by other threads for the ring position.
    std::atomic<int32_t> FFrameNumber{0};
    int32_t FLongOfRecordPerSec = 0;
    int32_t FPartSize = 0;
    int32_t FSyncInterval = 0; // ms; 0: index.dat written after every frame, nothing synced
    // Made by StartCamera before the handler runs, used by the handler alone, finished by
    // teardown once the handler is inert.
    std::vector<TRecordDir> FDirs;
    // Why the settings record nothing (then FDirs is empty), or empty; set with FDirs.
    std::string FNotRecording;
    TIndexFile FIndexFile;
    // With a SyncInterval: made and started by StartCamera before the handler runs, told of
    // each frame by the handler, stopped by teardown once the handler is inert. It uses
    // FIndexFile alone while it runs.
    std::unique_ptr<TRecordSync> FSync;
    std::string FSentence; // the handler's: the GPS sentence of the frame, its room reused
    // The handler's: the sentence last read as a fix, and that fix.
    std::string FFixSentence;
    std::optional<TGPSFix> FFix;
    // Written by the handler, stored by the sync thread (or the handler without one).
    TTimeIndex FTimes;
    TRingLayout FLayout;

    // True while the handler must ignore frames: until StartCamera has built the session,
    // and again from the first step of teardown. Written under FHandlerLock.
    std::atomic<bool> FStopped{true};
    // Held for the whole of each BufferCB call, so teardown can wait for a call under way.
    std::mutex FHandlerLock;

    // Filled by the handler, read by the live view and the brightness measurement; it keeps
    // its own lock.
    TLatestFrame FFrames;

    // The shared frame block and QivoLock: handed to the handler under FHandlerLock by
    // CreateSharedFrame (frames already flow then), used by the handler alone, and closed by
    // teardown once the handler is inert.
    TSharedFrame FSharedFrame;

    // Declared last so it is destroyed first: the stream ends before the fields above go.
    std::unique_ptr<TCameraSessionBase> FSession;
};

} // namespace zz
