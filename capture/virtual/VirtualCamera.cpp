// The virtual capture devices: their monikers, capability lists, focus control and the
// streaming thread that hands out one frame per period like a real camera.
#include "VirtualCamera.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <ratio>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "capture/CaptureDevice.h"
#include "capture/Utils.h"

namespace zz {

namespace {

using TPeriod = std::chrono::duration<int64_t, std::ratio<1, KHundredNsPerSecond>>;

// The period of the fastest rate a virtual camera runs at.
constexpr int64_t KMinAvgTimePerFrame = KHundredNsPerSecond / KVirtualMaxFps;

int64_t AvgTimePerFrameOf(double fps) {
    return std::llround(double(KHundredNsPerSecond) / fps);
}

// Where the frames of a virtual device come from. Prepare runs in Start on the caller's thread,
// Next only on the streaming thread, between Start and Stop.
class IFrameSource {
  public:
    virtual ~IFrameSource() = default;
    virtual void Prepare(const TMediaType& format) = 0;
    // The next frame, valid until the next call; empty skips a frame.
    virtual std::span<const uint8_t> Next() = 0;
};

class TPatternSource : public IFrameSource {
  public:
    void Prepare(const TMediaType& format) override {
        if (!FRenderer || FWidth != format.Width || FHeight != format.Height) {
            FRenderer.reset();
            FRenderer = std::make_unique<TPatternRenderer>(format.Width, format.Height);
            FWidth = format.Width;
            FHeight = format.Height;
        }
    }
    std::span<const uint8_t> Next() override {
        return FRenderer->Render(FFrameNumber++, std::chrono::system_clock::now());
    }

  private:
    std::unique_ptr<TPatternRenderer> FRenderer;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    uint32_t FFrameNumber = 0; // runs on across restarts, like a camera's own counter
};

class TReplayFrames : public IFrameSource {
  public:
    explicit TReplayFrames(std::shared_ptr<const TReplaySource> source)
        : FSource(std::move(source)) {}
    void Prepare(const TMediaType&) override { FNext = 0; }
    std::span<const uint8_t> Next() override {
        const std::span<const uint8_t> frame = FSource->Frames[FNext];
        FNext = (FNext + 1) % FSource->Frames.size();
        return frame;
    }

  private:
    std::shared_ptr<const TReplaySource> FSource;
    std::size_t FNext = 0;
};

// A focus motor that is not there: it keeps what it is told within the range it reports.
class TPatternFocus : public ICameraControl {
  public:
    int GetFocusRange(TFocusRange& range) override {
        range = {0, 250, 5, 0, CameraControl_Flags_Auto | CameraControl_Flags_Manual};
        return 0;
    }
    int SetFocus(int32_t value, int32_t flags) override {
        if (value < 0 || value > 250 ||
            (flags != CameraControl_Flags_Auto && flags != CameraControl_Flags_Manual))
            return -EINVAL;
        FValue = value;
        FFlags = flags;
        return 0;
    }

  private:
    // Written by the device's owner, never read by the streaming thread.
    int32_t FValue = 0;
    int32_t FFlags = CameraControl_Flags_Auto;
};

class TVirtualDevice : public ICaptureDevice {
  public:
    TVirtualDevice(std::vector<TMediaType> caps, std::unique_ptr<IFrameSource> source,
                   std::unique_ptr<ICameraControl> focus)
        : FCaps(std::move(caps)), FFormat(FCaps.front()), FSource(std::move(source)),
          FFocus(std::move(focus)) {}
    ~TVirtualDevice() override { Stop(); }
    TVirtualDevice(const TVirtualDevice&) = delete;
    TVirtualDevice& operator=(const TVirtualDevice&) = delete;

    int GetNumberOfCapabilities() override { return int(FCaps.size()); }

    int GetStreamCaps(int index, TMediaType& type) override {
        if (index < 0 || std::size_t(index) >= FCaps.size())
            return -EINVAL;
        type = FCaps[std::size_t(index)];
        return 0;
    }

    // Any capability, at the rate its AvgTimePerFrame asks for (0 keeps the listed rate).
    int SetFormat(const TMediaType& type) override {
        if (FThread.joinable())
            return -EBUSY;
        if (type.AvgTimePerFrame != 0 && type.AvgTimePerFrame < KMinAvgTimePerFrame)
            return -EINVAL;
        for (const TMediaType& cap : FCaps) {
            if (cap.Subtype == type.Subtype && cap.Width == type.Width &&
                cap.Height == type.Height && cap.BitCount == type.BitCount) {
                FFormat = cap;
                if (type.AvgTimePerFrame != 0)
                    FFormat.AvgTimePerFrame = type.AvgTimePerFrame;
                return 0;
            }
        }
        return -EINVAL;
    }

    int GetFormat(TMediaType& type) override {
        type = FFormat;
        return 0;
    }

    ICameraControl* CameraControl() override { return FFocus.get(); }

    int Start(ISampleGrabberCB& callback) override {
        if (FThread.joinable())
            return -EBUSY;
        if (FFormat.Subtype != MEDIASUBTYPE_MJPG)
            return -EINVAL;
        try {
            FSource->Prepare(FFormat);
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
        const TPeriod period(FFormat.AvgTimePerFrame);
        FThread = std::jthread(
            [this, &callback, period](std::stop_token stop) { Stream(stop, callback, period); });
        return 0;
    }

    void Stop() override {
        if (FThread.joinable()) {
            FThread.request_stop();
            FThread.join();
        }
    }

  private:
    // One frame per period on the steady clock. A thread that falls more than a period behind
    // (a slow callback, a loaded machine) starts counting again from now instead of sending the
    // missed frames in a burst. The wait ends at once when Stop asks.
    void Stream(std::stop_token stop, ISampleGrabberCB& callback, TPeriod period) {
        std::mutex lock; // guards nothing: the wait needs one, only the stop token wakes it
        std::condition_variable_any wake;
        auto deadline = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            Deliver(callback);
            deadline += period;
            const auto now = std::chrono::steady_clock::now();
            if (now - deadline > period)
                deadline = now;
            std::unique_lock guard(lock);
            wake.wait_until(guard, stop, deadline, [] { return false; });
        }
    }

    // A frame the source cannot give costs that frame only, as one the handler fails on does.
    void Deliver(ISampleGrabberCB& callback) {
        std::span<const uint8_t> frame;
        try {
            frame = FSource->Next();
        } catch (...) {
            return;
        }
        if (!frame.empty())
            DeliverFrame(callback, frame.data(), frame.size());
    }

    const std::vector<TMediaType> FCaps;
    TMediaType FFormat; // the format in force; changed only while not streaming
    std::unique_ptr<IFrameSource> FSource;
    std::unique_ptr<ICameraControl> FFocus;
    std::jthread FThread; // the streaming thread; declared last, so it ends first
};

std::vector<TMediaType> PatternCaps(const TVirtualCameraConfig& cameraOption) {
    const std::pair<int32_t, int32_t> common[] = {{320, 240}, {640, 480}, {1280, 720}};
    std::vector<std::pair<int32_t, int32_t>> sizes{{cameraOption.Width, cameraOption.Height}};
    for (const auto& size : common)
        if (size != sizes.front())
            sizes.push_back(size);
    const int64_t avgTimePerFrame = AvgTimePerFrameOf(cameraOption.Fps);
    std::vector<TMediaType> caps;
    for (const auto& [width, height] : sizes)
        caps.push_back({MEDIASUBTYPE_MJPG, width, height, 24, avgTimePerFrame});
    for (const auto& [width, height] : sizes)
        caps.push_back({MEDIASUBTYPE_YUY2, width, height, 16, avgTimePerFrame});
    return caps;
}

class TVirtualDescriptor : public IDeviceDescriptor {
  public:
    TVirtualDescriptor(TVirtualCameraConfig cameraOption,
                       std::shared_ptr<const TReplaySource> replay)
        : FConfig(std::move(cameraOption)), FReplay(std::move(replay)) {}

    std::string FriendlyName() const override { return FConfig.Name; }

    int Bind(std::unique_ptr<ICaptureDevice>& device) const override {
        try {
            if (FReplay) {
                const TMediaType format{MEDIASUBTYPE_MJPG, FReplay->Width, FReplay->Height, 24,
                                        FReplay->AvgTimePerFrame};
                device = std::make_unique<TVirtualDevice>(std::vector<TMediaType>{format},
                                                          std::make_unique<TReplayFrames>(FReplay),
                                                          nullptr);
            } else {
                device = std::make_unique<TVirtualDevice>(PatternCaps(FConfig),
                                                          std::make_unique<TPatternSource>(),
                                                          std::make_unique<TPatternFocus>());
            }
            return 0;
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
    }

  private:
    const TVirtualCameraConfig FConfig;
    const std::shared_ptr<const TReplaySource> FReplay; // loaded once, shared by every bind
};

} // namespace

TMoniker MakeVirtualCamera(const TVirtualCameraConfig& cameraOption) {
    const std::string what = "virtual camera \"" + cameraOption.Name + "\": ";
    if (std::string range = VirtualCameraRangeError(cameraOption); !range.empty())
        throw TException(what + range);
    if (cameraOption.Kind == TVirtualCameraConfig::TKind::vkReplay) {
        if (cameraOption.Path.empty())
            throw TException(what + "no replay path given");
        return std::make_shared<TVirtualDescriptor>(
            cameraOption,
            LoadReplaySource(cameraOption.Path, cameraOption.FpsGiven ? cameraOption.Fps : 0));
    }
    return std::make_shared<TVirtualDescriptor>(cameraOption, nullptr);
}

} // namespace zz
