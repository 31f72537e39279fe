// The recorder of one enabled capture device: ring recording, latest frame, index.dat.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IndexFile.h"
#include "SharedFrame.h"
#include "base/Health.h"
#include "base/Settings.h"
#include "capture/CameraSessionBase.h"
#include "media/mjpegutils.h"

namespace zz {

class TGPSSource;
class TAVIRepairs;

// An immutable picture shared by every reader that took it (viewers, brightness).
using TFrameSnapshot = std::shared_ptr<const std::vector<uint8_t>>;

// One record directory: the main one (entry 0) or a backup.
struct TRecordDir {
    std::string Path;
    std::string LastPartDir; // part directory known to exist, to spare a mkdir per frame
    std::unique_ptr<TAVIContainer> Writer{};    // video mode: the AVI file of the current part
    std::shared_ptr<TRecordDirHealth> Health{}; // state, frames written and failed
};

class TCameraClass : public ISampleGrabberCB {
  public:
    // What a directory step answers for a video part whose file could not be created.
    static constexpr int KNoFile = -EBADF;

    // Nothing is read, created or started here.
    TCameraClass(std::string name, TSettings& ini, TMoniker moniker, const TGPSSource* gps,
                 TSessionFactory sessionFactory = DefaultSessionFactory());
    // Teardown: stops handling frames (waiting for a handler call under way), advances
    // index.dat to the next part, closes the record files and ends the capture session.
    ~TCameraClass() override;
    TCameraClass(const TCameraClass&) = delete;
    TCameraClass& operator=(const TCameraClass&) = delete;

    // Reads the camera's settings, prepares the record directories and index.dat, builds and
    // starts the capture session. Raises zz::Exception (or the session's error) on failure.
    void StartCamera();

    int32_t SampleCB(double sampleTime, void* sample) override;
    // Records one frame: ring position, latest frame, every record directory, index.dat.
    int32_t BufferCB(double sampleTime, const uint8_t* buffer, int32_t length) override;

    // The latest-frame hand-over, all under FFrameLock.
    bool FrameReady() const;
    void ReleaseFrame();
    // The latest frame as a standalone JPEG (empty before the first frame). Readers may keep
    // the snapshot as long as they like; the handler never changes a published snapshot.
    TFrameSnapshot LatestFrame() const;
    // Takes the latest frame only if it is ready: the reader's test and copy in one step.
    TFrameSnapshot TakeReadyFrame() const;
    // Called on the streaming thread right after a new frame has been marked ready.
    void SetFrameReadyHook(std::function<void()> hook);
    // A copy of a recent frame for a reader that must follow the scene whether or not a viewer
    // releases the latest frame (the brightness measurement): asked for, then made by the
    // handler, as a standalone JPEG, from the next frame it records. The copy stays until the
    // next one replaces it; nullptr before the first.
    void RequestFrameCopy() { FCopyWanted.store(true, std::memory_order_relaxed); }
    TFrameSnapshot FrameCopy() const;

    int32_t FrameNumber() const { return FFrameNumber.load(std::memory_order_relaxed); }
    // The camera's state and counters for the operator: made with the camera, kept by the
    // host's board after the camera has gone.
    const std::shared_ptr<TCameraHealth>& Health() const { return FHealth; }
    const TCameraSessionBase* Session() const { return FSession.get(); }
    const std::vector<TRecordDir>& Dirs() const { return FDirs; }
    int32_t ReadyCount() const;

  private:
    // 0, or -errno; bytes written are added to written. May raise zz::Exception.
    int RecordInDirectory(TRecordDir& dir, const uint8_t* frame, int32_t length,
                          const std::string* gpsSentence, std::size_t& written);
    // Counts the frame for the directory, and moves its state when it starts or stops failing.
    void NoteDirectory(TRecordDir& dir, int error, std::size_t written, const char* message);
    void RefreshLatestFrame(const uint8_t* frame, int32_t length);
    // Video mode: the frame goes to the AVI file of its part (partPath + ".avi").
    int RecordVideoFrame(TRecordDir& dir, const std::string& partPath, const uint8_t* frame,
                         int32_t length, std::size_t& written);
    // Video mode at start: moves the ring past a part that a crash left unfinished and starts
    // the repair of unfinished files. At teardown: finishes the open files, stops the repair.
    void StartVideoRecording();
    void CloseVideoWriters();
    // Makes frame the latest one, raises the ready count and tells the hook.
    void MarkFrameReady(TFrameSnapshot frame);
    void CreateSharedFrame();
    // Publishes this frame, as a standalone JPEG, in the shared block.
    void PublishSharedFrame(const uint8_t* frame, int32_t length);
    void CloseSharedFrame();
    void Teardown();

    TSettings& FIni;
    const std::string FName;
    TMoniker FMoniker;
    TSessionFactory FSessionFactory;
    const TGPSSource* const FGPS;
    const std::shared_ptr<TCameraHealth> FHealth;

    // Written only by the handler while the camera runs (and by StartCamera and teardown
    // while the handler is inert); read by viewers to notice a new frame.
    std::atomic<int32_t> FFrameNumber{0};
    int32_t FLongOfRecordPerSec = 0;
    int32_t FPartSize = 0;
    std::vector<TRecordDir> FDirs;
    TIndexFile FIndexFile;
    std::unique_ptr<TAVIRepairs> FRepairs; // video mode: from StartCamera to teardown
    std::string FSentence; // the handler's: the GPS sentence of the frame, its room reused

    // True while the handler must ignore frames: until StartCamera has built the session,
    // and again from the first step of teardown. Written under FHandlerLock.
    std::atomic<bool> FStopped{true};
    // Held for the whole of each BufferCB call, so teardown can wait for a call under way.
    std::mutex FHandlerLock;

    // Guards FLatestFrame and FReadyCount: the handler's test, refill and raise never
    // interleave with a reader's test and copy or its release.
    mutable std::mutex FFrameLock;
    TFrameSnapshot FLatestFrame;
    int32_t FReadyCount = 0;
    std::function<void()> FFrameReadyHook; // set before frames flow
    TFrameSnapshot FFrameCopy;             // guarded by FFrameLock
    // Set by a reader that wants a copy, cleared by the handler when it makes one.
    std::atomic<bool> FCopyWanted{false};

    // The shared frame block and QivoLock: handed to the handler under FHandlerLock by
    // CreateSharedFrame (frames already flow then), used by the handler alone, and closed by
    // teardown once the handler is inert.
    TSharedFrame FSharedFrame;

    // Declared last so it is destroyed first: the stream ends before the fields above go.
    std::unique_ptr<TCameraSessionBase> FSession;
};

} // namespace zz
