// What the recorder's parts tell an operator: states with their reasons and plain counters,
// written where things happen (capture, frame handler, live view, GPS) and read by the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zz {

// A count that only grows. An increment is one relaxed atomic add: what a frame costs.
class TCounter {
  public:
    void Add(uint64_t n = 1) { FValue.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Get() const { return FValue.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> FValue{0};
};

// A state, the reason it was entered and how often it changed. Written by the thread that
// sees the change (only on a change, never per frame), read by the host.
class TStateCell {
  public:
    explicit TStateCell(int initial = 0) : FState(initial) {}

    // Enters state for reason; a state already in force with the same reason changes nothing.
    void Set(int state, std::string_view reason = {});
    int State() const { return FState.load(std::memory_order_relaxed); }

    struct TView {
        int State = 0;
        std::string Reason;
        uint64_t Changes = 0;
    };
    TView Read() const;

  private:
    mutable std::mutex FLock; // guards FReason, and makes state, reason and count change at once
    std::atomic<int> FState;
    std::string FReason;
    std::atomic<uint64_t> FChanges{0};
};

// csNotRecording: frames come (live view, shared frames) but the settings record none; its
// reason says which setting.
enum class TCameraState : int {
    csStarting,
    csRecording,
    csLost,
    csStalled,
    csStopped,
    csNotRecording
};
enum class TDirState : int { dsRecording, dsFailing };
// Whether what was recorded is made durable in time: off (SyncInterval 0), durable (every
// sync within its interval), late (a sync took longer than the interval: the card cannot keep
// up, and a power cut would cost more than the interval).
enum class TSyncState : int { ssOff, ssDurable, ssLate };

// "starting", "recording", "lost", "stalled", "stopped", "not recording".
const char* CameraStateName(TCameraState state);
// "recording", "failing".
const char* DirStateName(TDirState state);
// "off", "durable", "late".
const char* SyncStateName(TSyncState state);

// One record directory of a camera: frames written into it and frames it failed.
struct TRecordDirHealth {
    explicit TRecordDirHealth(std::string path) : Path(std::move(path)) {}
    const std::string Path;
    TStateCell State{int(TDirState::dsRecording)}; // reason: the system's text of the error
    TCounter Frames;                               // frame files (or AVI chunks) written
    TCounter Failed;                               // frames this directory did not get
    TCounter Bytes;                                // bytes written: frames and sidecars
    // Written by the camera's sync thread: 0, or the errno of the directory's last failed
    // sync. The frame handler, which alone moves State, shows it while frames are written.
    std::atomic<int> SyncError{0};
};

// One camera: its state, the frames it delivered, its recoveries, its live viewers.
class TCameraHealth {
  public:
    explicit TCameraHealth(std::string name) : Name(std::move(name)) {}
    const std::string Name;
    TStateCell State{int(TCameraState::csStarting)};
    TCounter Frames;                 // frames handed to the frame handler
    TCounter Stalls;                 // streams restarted because no frame came
    TCounter Reconnections;          // devices opened again after they went away or kept failing
    std::atomic<int64_t> Viewers{0}; // live viewers now: written by the live view's thread
    TCounter PartsSent;              // pictures sent to live viewers
    // Written by the camera's start (what it found after the last sync) and its sync thread.
    TStateCell Sync{int(TSyncState::ssOff)};
    TCounter Syncs;            // syncs done: the record directories made durable, index.dat moved
    TCounter SyncMicroseconds; // time spent in them
    TCounter LateSyncs;        // syncs that took longer than the interval

    // The record directories, main first, as the camera's start set them.
    void SetDirs(std::vector<std::shared_ptr<TRecordDirHealth>> dirs);
    std::vector<std::shared_ptr<TRecordDirHealth>> Dirs() const;

    // Something the operator should read once that is no state: what a start found damaged
    // and did about it. Written by the camera's start, taken by the host's next look.
    void Notice(std::string text);
    std::vector<std::string> TakeNotices();

  private:
    mutable std::mutex FLock; // guards FDirs and FNotices
    std::vector<std::shared_ptr<TRecordDirHealth>> FDirs;
    std::vector<std::string> FNotices;
};

// The GPS reader: the sentences it took. Whether the receiver is silent is judged by the
// reader of the counter, from how long it stood still.
struct TGPSHealth {
    TCounter Sentences;
};

// The live view's connections: the ones open now, and the ones it closed to keep the recorder's
// descriptors and frames out of clients' reach. Written by the live view's event loop, read by
// the host.
struct TLiveViewHealth {
    std::atomic<int64_t> Connections{0};
    TCounter RefusedTotal;       // past MaxConnections
    TCounter RefusedAddress;     // past MaxConnectionsPerAddress
    TCounter RefusedDescriptors; // past the open-file limit less the recorder's reserve
    TCounter RequestTimeouts;    // no whole request line within RequestTimeout
    TCounter SendTimeouts;       // a part not sent within SendTimeout
};

// Everything the host reports on. Parts are added as the service starts them and stay after
// they stop, so the last report still counts what they did.
// The events kept apart from the rings: counts and one-off lines for the operator. Written
// by the events' own thread and the mark, read by the host.
class TEventsHealth {
  public:
    TCounter Marks;      // marks received, also those that only extended an open event
    TCounter Complete;   // events whose every frame was kept
    TCounter Incomplete; // events cut short, or whose window the ring no longer held whole
    TCounter Removed;    // events removed to keep Events/ within its size
    TCounter Frames;     // frames copied into events
    std::atomic<uint64_t> Kept{0};      // events in Events/ now
    std::atomic<uint64_t> KeptBytes{0}; // their size
    std::atomic<uint64_t> Open{0};      // events still being written

    // A line for the log, said once ("20261217T114500Z_crash kept: ...").
    void Notice(std::string text);
    std::vector<std::string> TakeNotices();

  private:
    std::mutex FLock; // guards FNotices
    std::vector<std::string> FNotices;
};

// The uploader to object storage: what it sent, what waits, and why it cannot send now.
// Written by the uploader's thread, read by the host.
class TUploadHealth {
  public:
    TCounter Bytes;    // bytes of objects the store confirmed
    TCounter Objects;  // objects the store confirmed
    TCounter Failures; // requests that failed (no answer, or an error answer)
    TCounter Lost;     // files gone before they were sent (a part the ring wrote again)
    std::atomic<uint64_t> QueuedObjects{0};
    std::atomic<uint64_t> QueuedBytes{0};
    std::atomic<uint64_t> QueuedEvents{0};
    std::atomic<uint64_t> QueuedParts{0};
    std::atomic<int64_t> LastSuccess{0}; // seconds since 1970 of the last confirmed object; 0: none
    std::atomic<int64_t> FailingSince{0}; // seconds since 1970 the sending fails; 0: it does not

    // Why nothing can be sent now ("cannot connect to ...", "the credentials file ... may be
    // read by others"); empty while sending works.
    void SetProblem(std::string text);
    std::string Problem() const;

    // A line for the log, said once ("sent ...", "the link is back").
    void Notice(std::string text);
    std::vector<std::string> TakeNotices();

  private:
    mutable std::mutex FLock; // guards FProblem and FNotices
    std::string FProblem;
    std::vector<std::string> FNotices;
};

class THealthBoard {
  public:
    // A camera's health; one already there under the same name is replaced.
    void AddCamera(std::shared_ptr<TCameraHealth> camera);
    void SetGPS(std::shared_ptr<TGPSHealth> gps);
    void SetLiveView(std::shared_ptr<TLiveViewHealth> live);
    void SetEvents(std::shared_ptr<TEventsHealth> events);
    void SetUpload(std::shared_ptr<TUploadHealth> upload);
    std::vector<std::shared_ptr<TCameraHealth>> Cameras() const;
    std::shared_ptr<TGPSHealth> GPS() const;
    std::shared_ptr<TLiveViewHealth> LiveView() const;
    std::shared_ptr<TEventsHealth> Events() const;
    std::shared_ptr<TUploadHealth> Upload() const;

  private:
    mutable std::mutex FLock; // guards the fields below
    std::vector<std::shared_ptr<TCameraHealth>> FCameras;
    std::shared_ptr<TGPSHealth> FGPS;
    std::shared_ptr<TLiveViewHealth> FLiveView;
    std::shared_ptr<TEventsHealth> FEvents;
    std::shared_ptr<TUploadHealth> FUpload;
};

} // namespace zz
