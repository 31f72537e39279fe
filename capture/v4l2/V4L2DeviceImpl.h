// The V4L2 capture device behind ICaptureDevice, shared by its two sources: V4L2Device.cpp
// (capabilities, format, focus, buffers) and V4L2Stream.cpp (the streaming thread and how it
// rides out an unplug or a stall).
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "V4L2Device.h"
#include "base/EventFd.h"
#include "base/Health.h"

namespace zz {

// An fd that the kernel layer opened, closed through it.
class TKernelFd {
  public:
    TKernelFd() = default;
    TKernelFd(IV4L2Kernel& kernel, int fd) : FKernel(&kernel), FFd(fd) {}
    TKernelFd(TKernelFd&& other) noexcept
        : FKernel(other.FKernel), FFd(std::exchange(other.FFd, -1)) {}
    TKernelFd& operator=(TKernelFd&& other) noexcept {
        if (this != &other) {
            Reset();
            FKernel = other.FKernel;
            FFd = std::exchange(other.FFd, -1);
        }
        return *this;
    }
    ~TKernelFd() { Reset(); }
    int Get() const { return FFd; }
    void Reset() {
        if (FFd >= 0)
            FKernel->Close(FFd);
        FFd = -1;
    }

  private:
    IV4L2Kernel* FKernel = nullptr;
    int FFd = -1;
};

// A driver buffer mapped through the kernel layer.
class TMapping {
  public:
    TMapping(IV4L2Kernel& kernel, void* address, std::size_t length)
        : FKernel(&kernel), FAddress(static_cast<uint8_t*>(address)), FLength(length) {}
    TMapping(TMapping&& other) noexcept
        : FKernel(other.FKernel), FAddress(std::exchange(other.FAddress, nullptr)),
          FLength(other.FLength) {}
    TMapping& operator=(TMapping&&) = delete;
    ~TMapping() {
        if (FAddress)
            FKernel->Munmap(FAddress, FLength);
    }
    const uint8_t* Data() const { return FAddress; }
    std::size_t Length() const { return FLength; }

  private:
    IV4L2Kernel* FKernel;
    uint8_t* FAddress;
    std::size_t FLength;
};

// One capability with the V4L2 pixel format it came from.
struct TCapability {
    uint32_t PixelFormat = 0;
    TMediaType Type;
};

// A focus control found on the node: its queryctrl, or nothing.
struct TControlInfo {
    bool Present = false;
    v4l2_queryctrl Query{};
};

// Who a camera is: what stays the same when it comes back, under whatever node name.
struct TV4L2Identity {
    std::string Card;
    std::string BusInfo;
};

// The identity of the capture node open on fd, or nothing when it is no streaming capture
// node (a metadata node shares the card and the bus position).
std::optional<TV4L2Identity> CaptureNodeIdentity(IV4L2Kernel& kernel, int fd);

// Why a stream ended.
enum class TStreamEnd { seStopped, seGone, seStalled, seFailed };

class TV4L2Device final : public ICaptureDevice, private ICameraControl {
  public:
    TV4L2Device(IV4L2Kernel& kernel, TKernelFd fd, std::string path, TV4L2Identity identity,
                const TV4L2Recovery& recovery);
    ~TV4L2Device() override { Stop(); }
    TV4L2Device(const TV4L2Device&) = delete;
    TV4L2Device& operator=(const TV4L2Device&) = delete;

    int GetNumberOfCapabilities() override { return static_cast<int>(FCapabilities.size()); }
    int GetStreamCaps(int index, TMediaType& type) override;
    int SetFormat(const TMediaType& type) override;
    int GetFormat(TMediaType& type) override;
    ICameraControl* CameraControl() override;
    int Start(ISampleGrabberCB& callback) override;
    void Stop() override;
    void SetHealth(std::shared_ptr<TCameraHealth> health) override { FHealth = std::move(health); }

  private:
    int Ioctl(unsigned long request, void* arg) { return FKernel.Ioctl(FFd.Get(), request, arg); }

    // At bind: what the device offers.
    void EnumerateCapabilities();
    std::vector<std::pair<uint32_t, uint32_t>> FrameSizes(uint32_t pixelFormat);
    int64_t FastestTimePerFrame(uint32_t pixelFormat, uint32_t width, uint32_t height);
    TControlInfo QueryControl(uint32_t id);

    int GetFocusRange(TFocusRange& range) override;
    int SetFocus(int32_t value, int32_t flags) override;
    int SetControl(uint32_t id, int32_t value);

    // Streaming: buffers requested, mapped and queued, then STREAMON (only in the wanted
    // format); and back.
    int PrepareBuffers();
    void ReleaseBuffers();
    int StartStreaming();
    void StopStreaming();

    // The streaming thread (V4L2Stream.cpp): delivers frames, and when the stream ends on its
    // own restarts it, or waits for the device to come back and opens it again.
    void StreamThread(std::stop_token stop, ISampleGrabberCB& callback);
    TStreamEnd Pump(std::stop_token stop, ISampleGrabberCB& callback, bool& delivered, int& error);
    bool Recover(std::stop_token stop, TStreamEnd end, int error, int& restarts);
    // Closes the device, waits for it (Reopen) and counts the reconnection; said and the node
    // become the reason given with the first frame after it. False on the stop request.
    bool Reconnect(std::stop_token stop, const char* said);
    bool Reopen(std::stop_token stop);
    bool OpenSameCamera(bool& retry);
    void ApplyWanted();
    bool Pause(std::stop_token stop, std::chrono::milliseconds pause);
    std::chrono::milliseconds StallTime() const;
    void Report(TCameraState state, const std::string& reason);

    IV4L2Kernel& FKernel;
    // The node open now. The streaming thread alone uses it while it runs (it opens the camera
    // again under another fd when it comes back); the controlling thread only while it does not.
    TKernelFd FFd;
    std::string FPath;
    const TV4L2Identity FIdentity;
    const TV4L2Recovery FRecovery;
    std::vector<TCapability> FCapabilities; // enumerated once, at bind
    TControlInfo FFocusAbsolute;
    TControlInfo FFocusAuto;
    // What was put in force, to put in force again on a camera that comes back: written by the
    // controlling thread before Start.
    std::optional<std::pair<int32_t, int32_t>> FFocusSet; // value, flags of the last SetFocus
    v4l2_pix_format FWantedFormat{};
    v4l2_fract FWantedInterval{0, 0};
    std::shared_ptr<TCameraHealth> FHealth; // set before Start; may be empty
    // Streaming state: written only by the streaming thread while it runs, and by the
    // controlling thread while it does not.
    std::vector<TMapping> FMappings;
    bool FBuffersRequested = false;
    std::string FRecoveredReason; // said when frames flow again after a recovery
    std::unique_ptr<TEventFd> FStopEvent;
    std::jthread FThread; // last: joined before anything it uses goes
};

} // namespace zz
