// The capture device over a V4L2 video node: capabilities, format, focus and mmap buffers.
#include "V4L2DeviceImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>

namespace zz {

namespace {

// Buffers asked of the driver: enough to ride out a slow callback without dropping frames.
constexpr uint32_t KStreamBuffers = 4;
// A driver that answers every index would make an enumeration endless.
constexpr uint32_t KMaxEnumIndex = 1024;
// V4L2 calls the packed 4:2:2 format YUYV, DirectShow YUY2.
constexpr TFourCC KYUY2 = FourCC("YUY2");

// Start accepts either of these two pixel formats.
bool IsMotionJPEG(uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

// a/b < c/d for intervals with non-zero denominators, without rounding.
bool IntervalShorter(const v4l2_fract& a, const v4l2_fract& b) {
    // Cross-multiplied: 1/30 against 1/25 compares 1*25 with 1*30, so 1/30 is shorter. The
    // products of two 32-bit values need the 64-bit type.
    return static_cast<uint64_t>(a.numerator) * b.denominator <
           static_cast<uint64_t>(b.numerator) * a.denominator;
}

} // namespace

TV4L2Device::TV4L2Device(IV4L2Kernel& kernel, TKernelFd fd, std::string path,
                         TV4L2Identity identity, const TV4L2Recovery& recovery)
    : FKernel(kernel), FFd(std::move(fd)), FPath(std::move(path)), FIdentity(std::move(identity)),
      FRecovery(recovery) {
    // These queries go through FFd, which the initializer list has already filled. A failing ioctl
    // does not fail the constructor: it shortens the capability list or leaves a control marked as
    // not present.
    EnumerateCapabilities();
    FFocusAbsolute = QueryControl(V4L2_CID_FOCUS_ABSOLUTE);
    FFocusAuto = QueryControl(V4L2_CID_FOCUS_AUTO);
}

int TV4L2Device::GetStreamCaps(int index, TMediaType& type) {
    // A bad index leaves type untouched.
    if (index < 0 || static_cast<std::size_t>(index) >= FCapabilities.size())
        return -EINVAL;
    type = FCapabilities[static_cast<std::size_t>(index)].Type;
    return 0;
}

// Puts pixel format and size in force first, then the frame rate if one was given. Nothing is
// rolled back: after an error past VIDIOC_S_FMT the device keeps whatever format the driver
// settled on.
int TV4L2Device::SetFormat(const TMediaType& type) {
    // Subtypes without the FourCC tail, such as RGB24 in the name table, give 0 here and are
    // refused before the driver is asked.
    const uint32_t pixelFormat = PixelFormatOfSubtype(type.Subtype);
    if (pixelFormat == 0 || type.Width <= 0 || type.Height <= 0)
        return -EINVAL;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Start from the format in force so the fields this call does not name stay sane.
    if (Ioctl(VIDIOC_G_FMT, &format) < 0)
        std::memset(&format.fmt, 0, sizeof format.fmt);
    format.fmt.pix.pixelformat = pixelFormat;
    format.fmt.pix.width = static_cast<uint32_t>(type.Width);
    format.fmt.pix.height = static_cast<uint32_t>(type.Height);
    // Leaves the field order to the driver; it is not compared with the request below.
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (int result = Ioctl(VIDIOC_S_FMT, &format); result < 0)
        return result;
    // Drivers answer a format they do not offer with one of their own (vivid gives YUYV for
    // MJPG, uvcvideo its first format and nearest size) instead of failing: that is no
    // success. The format now in force is what GetFormat reports.
    if (format.fmt.pix.pixelformat != pixelFormat ||
        format.fmt.pix.width != static_cast<uint32_t>(type.Width) ||
        format.fmt.pix.height != static_cast<uint32_t>(type.Height))
        return -EINVAL;
    // No frame time given means no rate is requested, and matching format and size are enough.
    if (type.AvgTimePerFrame <= 0)
        return 0;
    // Reduces the frame time to a fraction of a second: 400000 units give 1/25, while 333333
    // shares no factor with 10000000 and stays 333333/10000000.
    const int64_t divisor = std::gcd(type.AvgTimePerFrame, KHundredNsPerSecond);
    const int64_t numerator = type.AvgTimePerFrame / divisor;
    const int64_t denominator = KHundredNsPerSecond / divisor;
    // Only the numerator can outgrow 32 bits, as the denominator is a divisor of 10000000.
    if (numerator > UINT32_MAX)
        return -EINVAL;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(numerator);
    parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(denominator);
    // The driver may settle on another rate than the one asked for. That is not treated as an
    // error; GetFormat reads back the rate in force.
    const int result = Ioctl(VIDIOC_S_PARM, &parm);
    // A driver without frame-rate control streams the format at its own rate.
    return result == -ENOTTY ? 0 : std::min(result, 0);
}

// Collects the answer in a local value, so type changes only on success. A missing frame rate is
// no failure: it is filled in from the capabilities where possible.
int TV4L2Device::GetFormat(TMediaType& type) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int result = Ioctl(VIDIOC_G_FMT, &format); result < 0)
        return result;
    const v4l2_pix_format& pix = format.fmt.pix;
    TMediaType current;
    current.Subtype = SubtypeOfPixelFormat(pix.pixelformat);
    // Capped so that a huge unsigned width cannot turn negative in the signed field; the height is
    // treated alike.
    current.Width = static_cast<int32_t>(std::min<uint32_t>(pix.width, INT32_MAX));
    current.Height = static_cast<int32_t>(std::min<uint32_t>(pix.height, INT32_MAX));
    current.BitCount = BitCountOfPixelFormat(pix.pixelformat);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Refers into parm, so it shows what VIDIOC_G_PARM writes there. The condition below reads it
    // only after that call has succeeded.
    const v4l2_fract& perFrame = parm.parm.capture.timeperframe;
    if (Ioctl(VIDIOC_G_PARM, &parm) == 0 &&
        (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0 && perFrame.numerator != 0 &&
        perFrame.denominator != 0) {
        current.AvgTimePerFrame = TimePerFrameOfInterval(perFrame.numerator, perFrame.denominator);
    } else {
        // A driver without frame-rate control still streams at some rate: the fastest
        // it offers at this size is the best guess.
        for (const TCapability& capability : FCapabilities) {
            // The first match will do, because each capability already carries the shortest
            // interval for its format and size.
            if (capability.PixelFormat == pix.pixelformat &&
                capability.Type.Width == current.Width &&
                capability.Type.Height == current.Height) {
                current.AvgTimePerFrame = capability.Type.AvgTimePerFrame;
                break;
            }
        }
    }
    type = current;
    return 0;
}

// Hands out the device itself through its private base, so the pointer is good only as long as the
// device exists. Either focus control is enough to get it.
ICameraControl* TV4L2Device::CameraControl() {
    if (FFocusAbsolute.Present || FFocusAuto.Present)
        return this;
    return nullptr;
}

// Checks and records the format in force, starts streaming, and launches the thread last, so a
// failed start leaves no thread behind. The thread keeps a reference to callback, which must
// therefore stay alive until Stop has returned.
int TV4L2Device::Start(ISampleGrabberCB& callback) {
    // The thread stays joinable even after its function has ended, so Stop must be called before
    // another Start.
    if (FThread.joinable())
        return -EBUSY;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int result = Ioctl(VIDIOC_G_FMT, &format); result < 0)
        return result;
    if (!IsMotionJPEG(format.fmt.pix.pixelformat))
        return -EINVAL;
    // The format and rate in force, put in force again should the camera come back.
    FWantedFormat = format.fmt.pix;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Cleared first, so that an interval from an earlier Start does not survive when the driver
    // reports none this time.
    FWantedInterval = v4l2_fract{0, 0};
    if (Ioctl(VIDIOC_G_PARM, &parm) == 0 &&
        (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0)
        FWantedInterval = parm.parm.capture.timeperframe;
    // Created before streaming starts, so a failure here has nothing to undo, and held locally so
    // that FStopEvent is set only once streaming runs.
    auto stopEvent = std::make_unique<TEventFd>();
    if (stopEvent->Get() < 0)
        return stopEvent->Error();
    if (int result = StartStreaming(); result < 0)
        return result;
    // Must be in place before the thread exists, since the member may not be replaced while the
    // thread is using it.
    FStopEvent = std::move(stopEvent);
    FThread =
        std::jthread([this, &callback](std::stop_token stop) { StreamThread(stop, callback); });
    return 0;
}

// Without a joinable thread this does nothing, so the destructor can call it after an earlier Stop
// or when Start never succeeded.
void TV4L2Device::Stop() {
    if (!FThread.joinable())
        return;
    // The stop request goes first, so a wait the eventfd ends sees it at once.
    FThread.request_stop();
    FStopEvent->Signal();
    // The buffers and FFd belong to the streaming thread while it runs. StopStreaming and the
    // release of the event therefore have to wait for the join.
    FThread.join();
    FThread = std::jthread();
    StopStreaming();
    FStopEvent.reset();
}

// Adds one entry per pair of pixel format and frame size, in the driver's order, which is the
// order GetStreamCaps indexes. Two formats with three sizes each make six entries; a format that
// reports no usable size makes none. The first failing index ends the list.
void TV4L2Device::EnumerateCapabilities() {
    for (uint32_t f = 0; f < KMaxEnumIndex; ++f) {
        v4l2_fmtdesc description{};
        description.index = f;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(VIDIOC_ENUM_FMT, &description) < 0)
            break;
        for (const auto& [width, height] : FrameSizes(description.pixelformat)) {
            TCapability capability;
            capability.PixelFormat = description.pixelformat;
            capability.Type.Subtype = SubtypeOfPixelFormat(description.pixelformat);
            capability.Type.Width = static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX));
            capability.Type.Height = static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX));
            capability.Type.BitCount = BitCountOfPixelFormat(description.pixelformat);
            capability.Type.AvgTimePerFrame =
                FastestTimePerFrame(description.pixelformat, width, height);
            FCapabilities.push_back(capability);
        }
    }
}

// Discrete sizes in the driver's order; of a stepwise or continuous range its largest and
// its smallest size.
std::vector<std::pair<uint32_t, uint32_t>> TV4L2Device::FrameSizes(uint32_t pixelFormat) {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (uint32_t i = 0; i < KMaxEnumIndex; ++i) {
        v4l2_frmsizeenum size{};
        size.index = i;
        size.pixel_format = pixelFormat;
        if (Ioctl(VIDIOC_ENUM_FRAMESIZES, &size) < 0)
            break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            // A size with a zero side is dropped, but the search goes on with the next index.
            if (size.discrete.width != 0 && size.discrete.height != 0)
                sizes.emplace_back(size.discrete.width, size.discrete.height);
            continue;
        }
        // A range is described completely by one answer, hence the break below. From 640x480 to
        // 1920x1080 it yields 1920x1080, then 640x480; when both ends are equal, only one entry is
        // added.
        const v4l2_frmsize_stepwise& range = size.stepwise;
        if (range.max_width != 0 && range.max_height != 0)
            sizes.emplace_back(range.max_width, range.max_height);
        if (range.min_width != 0 && range.min_height != 0 &&
            (range.min_width != range.max_width || range.min_height != range.max_height))
            sizes.emplace_back(range.min_width, range.min_height);
        break;
    }
    return sizes;
}

// The shortest frame interval offered at a size, in 100 ns units; 0 when none is known.
int64_t TV4L2Device::FastestTimePerFrame(uint32_t pixelFormat, uint32_t width, uint32_t height) {
    // A zero denominator marks that nothing was found yet. If it stays so, TimePerFrameOfInterval
    // turns it into the 0 for an unknown rate.
    v4l2_fract fastest{0, 0};
    for (uint32_t i = 0; i < KMaxEnumIndex; ++i) {
        v4l2_frmivalenum interval{};
        interval.index = i;
        interval.pixel_format = pixelFormat;
        interval.width = width;
        interval.height = height;
        if (Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0)
            break;
        // For a stepwise or continuous range the minimum is the shortest interval, so this one
        // candidate stands for the whole range and the loop ends after it.
        const v4l2_fract candidate =
            interval.type == V4L2_FRMIVAL_TYPE_DISCRETE ? interval.discrete : interval.stepwise.min;
        // Offers of 1/15, 1/30 and 1/25 leave 1/30, returned as 333333. Intervals with a zero part
        // are skipped, which keeps IntervalShorter to valid fractions.
        if (candidate.numerator != 0 && candidate.denominator != 0 &&
            (fastest.denominator == 0 || IntervalShorter(candidate, fastest)))
            fastest = candidate;
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE)
            break;
    }
    return TimePerFrameOfInterval(fastest.numerator, fastest.denominator);
}

TControlInfo TV4L2Device::QueryControl(uint32_t id) {
    TControlInfo info;
    info.Query.id = id;
    // Present requires a successful call, an answer about the very control asked for, and a
    // control that is not disabled. Query is meaningful only when Present is set.
    info.Present = Ioctl(VIDIOC_QUERYCTRL, &info.Query) == 0 && info.Query.id == id &&
                   (info.Query.flags & V4L2_CTRL_FLAG_DISABLED) == 0;
    return info;
}

// With auto focus alone, the limits keep the defaults of TFocusRange and only the Auto flag is
// added. On failure range is not touched.
int TV4L2Device::GetFocusRange(TFocusRange& range) {
    if (!FFocusAbsolute.Present && !FFocusAuto.Present)
        return -ENOTTY;
    TFocusRange found;
    if (FFocusAbsolute.Present) {
        found.Min = FFocusAbsolute.Query.minimum;
        found.Max = FFocusAbsolute.Query.maximum;
        found.SteppingDelta = FFocusAbsolute.Query.step;
        found.Default = FFocusAbsolute.Query.default_value;
        found.CapsFlags |= CameraControl_Flags_Manual;
    }
    if (FFocusAuto.Present)
        found.CapsFlags |= CameraControl_Flags_Auto;
    range = found;
    return 0;
}

int TV4L2Device::SetFocus(int32_t value, int32_t flags) {
    FFocusSet = std::make_pair(value, flags); // put in force again on a camera that comes back
    // The flags must equal one mode exactly: both modes combined match neither test and end in
    // -EINVAL. Auto focus ignores value.
    if (flags == CameraControl_Flags_Auto) {
        if (!FFocusAuto.Present)
            return -ENOTTY;
        return SetControl(V4L2_CID_FOCUS_AUTO, 1);
    }
    if (flags != CameraControl_Flags_Manual)
        return -EINVAL;
    if (!FFocusAbsolute.Present)
        return -ENOTTY;
    // uvcvideo refuses the absolute position with EACCES while auto focus is on.
    if (FFocusAuto.Present) {
        if (int result = SetControl(V4L2_CID_FOCUS_AUTO, 0); result < 0)
            return result;
    }
    return SetControl(V4L2_CID_FOCUS_ABSOLUTE, value);
}

int TV4L2Device::SetControl(uint32_t id, int32_t value) {
    v4l2_control control{};
    control.id = id;
    control.value = value;
    // A positive result is reduced to 0, so callers see only 0 or a negative error.
    return std::min(Ioctl(VIDIOC_S_CTRL, &control), 0);
}

// Requests the buffers, then maps and queues each one, as the driver can fill only queued buffers.
// On an error, whatever was obtained so far stays held until ReleaseBuffers gives it back.
int TV4L2Device::PrepareBuffers() {
    v4l2_requestbuffers request{};
    request.count = KStreamBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (int result = Ioctl(VIDIOC_REQBUFS, &request); result < 0)
        return result;
    // Set as soon as the request succeeds, so that ReleaseBuffers also undoes it when a later step
    // fails.
    FBuffersRequested = true;
    // The driver writes back how many buffers it granted, which may differ from KStreamBuffers;
    // the loop below follows that number.
    if (request.count == 0)
        return -ENOMEM;
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (int result = Ioctl(VIDIOC_QUERYBUF, &buffer); result < 0)
            return result;
        void* address = nullptr;
        if (int result = FKernel.Mmap(buffer.length, FFd.Get(), buffer.m.offset, address);
            result < 0)
            return result;
        // The mapping gets its owner before the next call can fail. Starting from an empty vector,
        // entry i is the memory of driver buffer i, so the order must be kept.
        FMappings.emplace_back(FKernel, address, buffer.length);
        if (int result = Ioctl(VIDIOC_QBUF, &buffer); result < 0)
            return result;
    }
    return 0;
}

void TV4L2Device::ReleaseBuffers() {
    // Unmapping comes first, because a driver may refuse to free buffers that are still mapped.
    FMappings.clear();
    if (!FBuffersRequested)
        return;
    v4l2_requestbuffers request{};
    // A request for zero buffers frees those held by the driver. Its result is not looked at, and
    // the flag is cleared either way.
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    Ioctl(VIDIOC_REQBUFS, &request);
    FBuffersRequested = false;
}

namespace {

// Holds the path and identity found during enumeration, but no open fd; each Bind opens the node
// again.
class TV4L2Descriptor final : public IDeviceDescriptor {
  public:
    TV4L2Descriptor(IV4L2Kernel& kernel, std::string path, TV4L2Identity identity,
                    const TV4L2Recovery& recovery)
        : FKernel(kernel), FPath(std::move(path)), FIdentity(std::move(identity)),
          FRecovery(recovery) {}

    std::string FriendlyName() const override { return FIdentity.Card; }

    int Bind(std::unique_ptr<ICaptureDevice>& device) const override {
        const int fd = FKernel.Open(FPath);
        if (fd < 0)
            return fd;
        // TKernelFd owns the fd before the device is built, so it is closed even if the
        // construction throws. When opening fails, device is left as it was.
        device = std::make_unique<TV4L2Device>(FKernel, TKernelFd(FKernel, fd), FPath, FIdentity,
                                               FRecovery);
        return 0;
    }

  private:
    IV4L2Kernel& FKernel;
    std::string FPath;
    TV4L2Identity FIdentity;
    TV4L2Recovery FRecovery;
};

std::string TextOf(const uint8_t* field, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(field);
    // The length is bounded by the field size, so a field filled to its last byte without a
    // terminating zero is not read past its end.
    return std::string(text, ::strnlen(text, size));
}

} // namespace

TGUID SubtypeOfPixelFormat(uint32_t pixelFormat) {
    if (pixelFormat == V4L2_PIX_FMT_YUYV)
        return TGUID::FromFourCC(KYUY2);
    return TGUID::FromFourCC(pixelFormat);
}

uint32_t PixelFormatOfSubtype(const TGUID& subtype) {
    // Supplies the fixed part that every FourCC subtype shares; only Data1 may differ. GUID_NULL
    // already fails on Data3, which is 0 instead of 0x0010.
    const TGUID tail = TGUID::FromFourCC(0u);
    if (subtype.Data2 != tail.Data2 || subtype.Data3 != tail.Data3 || subtype.Data4 != tail.Data4 ||
        subtype.Data1 == 0)
        return 0;
    // Reverses SubtypeOfPixelFormat. A subtype made from the code YUYV passes unchanged below, so
    // both spellings lead to the same pixel format.
    if (subtype.Data1 == KYUY2)
        return V4L2_PIX_FMT_YUYV;
    return subtype.Data1;
}

uint16_t BitCountOfPixelFormat(uint32_t pixelFormat) {
    switch (pixelFormat) {
    // Compressed frames have no fixed size per pixel; 24 is the depth of the decoded picture.
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return 24;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_VYUY:
        return 16;
    // Planar 4:2:0 stores 8 bits of luma per pixel and two chroma components at a quarter of the
    // resolution: 8 + 2 + 2.
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
        return 12;
    case V4L2_PIX_FMT_RGB32:
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ABGR32:
        return 32;
    case V4L2_PIX_FMT_GREY:
        return 8;
    default:
        return 0;
    }
}

int64_t TimePerFrameOfInterval(uint32_t numerator, uint32_t denominator) {
    if (denominator == 0)
        return 0;
    // A 32-bit numerator times 10000000 fits in 64 bits. Half the denominator is added to round to
    // nearest: 1001/30000 gives 333667, where plain division would give 333666.
    const uint64_t scaled = static_cast<uint64_t>(numerator) * KHundredNsPerSecond;
    return static_cast<int64_t>((scaled + denominator / 2) / denominator);
}

std::optional<TV4L2Identity> CaptureNodeIdentity(IV4L2Kernel& kernel, int fd) {
    v4l2_capability capability{};
    if (kernel.Ioctl(fd, VIDIOC_QUERYCAP, &capability) < 0)
        return std::nullopt;
    // uvcvideo's metadata node shares the card name and has VIDEO_CAPTURE among the whole
    // device's capabilities: only device_caps tells the two nodes apart.
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                              ? capability.device_caps
                              : capability.capabilities;
    // Streaming is required as well as capture, because frames are taken through mapped buffers. A
    // node that fails VIDIOC_QUERYCAP is left out in the same way.
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0)
        return std::nullopt;
    return TV4L2Identity{TextOf(capability.card, sizeof capability.card),
                         TextOf(capability.bus_info, sizeof capability.bus_info)};
}

std::vector<TMoniker> EnumerateV4L2Devices(IV4L2Kernel& kernel, const TV4L2Recovery& recovery) {
    std::vector<TMoniker> devices;
    for (const std::string& path : kernel.ListNodes()) {
        const int opened = kernel.Open(path);
        // A node that cannot be opened is skipped, and the others are still listed.
        if (opened < 0)
            continue;
        // Closes the node at the end of each pass, so enumeration keeps no camera open; Bind opens
        // it anew.
        const TKernelFd fd(kernel, opened);
        if (std::optional<TV4L2Identity> identity = CaptureNodeIdentity(kernel, fd.Get()))
            devices.push_back(
                std::make_shared<TV4L2Descriptor>(kernel, path, std::move(*identity), recovery));
    }
    return devices;
}

std::chrono::milliseconds RestartPause(const TV4L2Recovery& recovery, int restart) {
    std::chrono::milliseconds pause = recovery.FirstPause;
    // With the default settings the pauses are 500, 1000, 2000 ms and so on; the seventh would be
    // 32000 and is cut to 30000. Doubling stops once the maximum is reached, so a long run of
    // restarts cannot overflow the value.
    for (int i = 1; i < restart && pause < recovery.MaxPause; ++i)
        pause *= 2;
    return std::min(pause, recovery.MaxPause);
}

} // namespace zz
