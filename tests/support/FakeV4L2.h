// A fake V4L2 kernel layer whose nodes behave as uvcvideo, vivid and v4l2loopback really do.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CameraSessionBase.h"
#include "capture/v4l2/V4L2Device.h"

namespace zz::test {

// A discrete frame size with its discrete frame intervals, in the driver's order.
struct TFakeFrameSize {
    uint32_t Width = 0;
    uint32_t Height = 0;
    std::vector<v4l2_fract> Intervals;
};

// One pixel format: discrete sizes, or a stepwise/continuous size range with a stepwise or
// continuous interval range.
struct TFakePixelFormat {
    uint32_t PixelFormat = 0;
    std::string Description;
    uint32_t Flags = 0;
    std::vector<TFakeFrameSize> Sizes;
    std::optional<v4l2_frmsize_stepwise> SizeRange;
    bool ContinuousSizes = false;
    std::optional<v4l2_frmival_stepwise> IntervalRange;
    bool ContinuousIntervals = false;
};

// Focus controls as uvcvideo maps a camera's: Focus, Absolute and Focus, Automatic Continuous.
struct TFakeFocus {
    bool Absolute = true;
    bool Auto = true;
    int32_t Min = 0;
    int32_t Max = 250;
    int32_t Step = 5;
    int32_t Default = 0;
    bool AutoDefault = true;
};

struct TFakeNode {
    std::string Path;
    std::string Driver;
    std::string Card;
    uint32_t Capabilities =
        0; // the whole device's, with V4L2_CAP_DEVICE_CAPS when DeviceCaps holds
    uint32_t DeviceCaps = 0;
    std::vector<TFakePixelFormat> Formats; // the first is the default, at its first size
    std::optional<TFakeFocus> Focus;
    int OpenError = 0;        // Open fails with -OpenError
    bool FixedFormat = false; // S_FMT and S_PARM change nothing (v4l2loopback's capture side)
    bool TimePerFrame = true; // G_PARM/S_PARM work and report V4L2_CAP_TIMEPERFRAME
    uint32_t BytesPerPixelOfSizeImage = 2; // uvcvideo: w*h*2 for every format; v4l2loopback 4
    // Frames delivered in a loop at the interval in force, never dropped: a frame due while no
    // buffer is queued waits for one. An empty frame comes back with bytesused 0.
    std::vector<std::vector<uint8_t>> Frames;
    std::vector<std::size_t> ErrorFrames;      // indices of Frames that come back error-flagged
    uint32_t ExcessBytesUsed = 0;              // added to bytesused: a driver that overstates it
    std::string BusInfo = "usb-dummy_hcd.0-1"; // QUERYCAP's bus_info: the USB port
};

// uvcvideo's capture node of the emulated camera: YUYV (default) and MJPG, focus controls.
TFakeNode UvcCameraNode(std::string path, std::string card);
// uvcvideo's metadata node of the same camera: same card, META_CAPTURE device_caps.
TFakeNode UvcMetadataNode(std::string path, std::string card);
// vivid's webcam input: raw formats only, intervals slowest first, no focus.
TFakeNode VividNode(std::string path);
// v4l2loopback's capture side once a producer writes: MJPG 640x480 at 1/30 only, no focus.
TFakeNode LoopbackNode(std::string path);
// A camera with stepwise sizes and a stepwise interval range (GREY).
TFakeNode StepwiseNode(std::string path, std::string card);

// What the fake has seen, read under its lock.
struct TFakeStats {
    int OpenFds = 0;
    int Mappings = 0;
    int AllocatedBuffers = 0;
    int PollCalls = 0;
    int StopWakeups = 0;   // polls that returned because the stop eventfd was signalled
    int HangupAnswers = 0; // POLLERR|POLLHUP or ENODEV given after an unplug
    int StreamOns = 0;
    int ReqBufs = 0;
    int Opens = 0;       // successful opens, enumeration included
    int OpenWatches = 0; // node watches open now
    int WatchPolls = 0;  // polls on a node watch
    std::vector<std::chrono::steady_clock::time_point> StreamOnTimes;
};

class TFakeV4L2 final : public IV4L2Kernel {
  public:
    explicit TFakeV4L2(std::vector<TFakeNode> nodes);
    ~TFakeV4L2() override;
    TFakeV4L2(const TFakeV4L2&) = delete;
    TFakeV4L2& operator=(const TFakeV4L2&) = delete;

    std::vector<std::string> ListNodes() override;
    int Open(const std::string& path) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    int Mmap(std::size_t length, int fd, off_t offset, void*& address) override;
    int Munmap(void* address, std::size_t length) override;
    int Poll(int deviceFd, int stopFd, int timeoutMs, short& deviceEvents) override;
    int OpenNodeWatch() override;
    void DrainNodeWatch(int watchFd) override;

    // The camera goes away: buffers in flight come back error-flagged with bytesused 0, then
    // poll gives POLLERR|POLLHUP and DQBUF ENODEV; the node leaves the list.
    void Unplug(const std::string& path);
    // A camera is plugged in (again): its node appears, under the path the node names, and
    // every node watch fires. A node unplugged before stays gone under its old state.
    void Plug(TFakeNode node);
    // The stream of the node stops delivering frames without any error (poll simply never
    // says POLLIN), for the stream running now and the next restarts STREAMONs; -1: for ever.
    // Opening the device again does not heal it either.
    void Stall(const std::string& path, int restarts);
    // Writes over the memory of every buffer but those filled and waiting to be dequeued, as
    // v4l2loopback's producer does to buffers the reader has dequeued.
    void OverwriteBuffers(uint8_t value);
    TFakeStats Stats() const;
    // Waits (at most a generous while, so a broken device cannot hang a test) until the stats
    // satisfy the condition; false when they never did.
    bool WaitFor(const std::function<bool(const TFakeStats&)>& condition);
    // The node's control value, format and interval in force; of the node plugged in last
    // under the path when a camera came back under the same name.
    int32_t ControlValue(const std::string& path, uint32_t id) const;
    v4l2_pix_format Format(const std::string& path) const;
    v4l2_fract Interval(const std::string& path) const;

  private:
    struct TBuffer;
    struct TNodeState;
    using TClock = std::chrono::steady_clock;

    TNodeState* NodeOfFd(int fd);
    // The node plugged in last under path (a camera may come back under the same name).
    const TNodeState* LastNodeAt(const std::string& path) const;
    int Dispatch(TNodeState& node, int fd, unsigned long request, void* arg);
    void Advance(TNodeState& node, TClock::time_point now);
    int ReleaseBuffers(TNodeState& node);
    void StopStreaming(TNodeState& node);

    mutable std::mutex FLock; // guards everything below
    std::condition_variable FChanged;
    std::vector<std::unique_ptr<TNodeState>> FNodes;
    std::map<int, TNodeState*> FFds;
    std::map<int, bool> FWatches; // node watch fds: whether a node appeared since the drain
    int FNextFd = 1000;
    TFakeStats FStats;
};

// A camera's side of a stream that keeps a copy of every frame it is given.
class TFrameSink final : public ISampleGrabberCB {
  public:
    // Runs first in every BufferCB, on the streaming thread, with the frame's number from 0.
    // Set before the stream starts.
    std::function<void(std::size_t number)> OnFrame;

    int32_t SampleCB(double, void*) override { return 0; }
    int32_t BufferCB(double sampleTime, const uint8_t* buffer, int32_t length) override;

    std::vector<std::vector<uint8_t>> Frames() const;
    std::size_t Count() const;
    // Waits (at most a generous while) until count frames have come; false when they did not.
    bool WaitForFrames(std::size_t count);

  private:
    mutable std::mutex FLock; // guards FFrames
    std::condition_variable FArrived;
    std::vector<std::vector<uint8_t>> FFrames;
};

} // namespace zz::test
