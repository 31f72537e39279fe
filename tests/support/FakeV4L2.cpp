// The fake V4L2 kernel layer: node presets, ioctls, buffer memory and frames at the frame rate.
#include "FakeV4L2.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zz::test {

namespace {

// A device that never wakes cannot hold a test longer than this.
constexpr auto WaitLimit = std::chrono::seconds(20);
// How long one look at the stop eventfd waits while no frame is due.
constexpr auto PollSlice = std::chrono::milliseconds(5);
// The most buffers one VIDIOC_REQBUFS grants: a request for 40 is answered with a count of 32.
constexpr uint32_t MaxBuffers = 32;

// Copies a name into a fixed V4L2 text field. Clearing the field first and copying at most N - 1
// bytes keeps it null-terminated: a 16-byte field takes 15 characters of a longer name.
template <std::size_t N> void CopyName(uint8_t (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Turns an interval into one number so that NearestInterval() can compare fractions with different
// denominators. The product is formed in 64 bits, and a zero denominator gives 0 instead of a
// division by zero.
int64_t HundredNs(const v4l2_fract& fraction) {
    if (fraction.denominator == 0)
        return 0;
    return static_cast<int64_t>(fraction.numerator) * KHundredNsPerSecond / fraction.denominator;
}

// The time between two frames for Advance(): {1, 30} gives 33,333 microseconds. A fraction with a
// zero on either side falls back to that same value, so the due time moves on with each frame.
std::chrono::microseconds Duration(const v4l2_fract& fraction) {
    if (fraction.numerator == 0 || fraction.denominator == 0)
        return std::chrono::microseconds(33'333);
    return std::chrono::microseconds(static_cast<int64_t>(fraction.numerator) * 1'000'000 /
                                     fraction.denominator);
}

// Steps are counted from min, not from zero, and halves round up: 645 in 160..1920 with step 8
// gives 160 + (485 + 4) / 8 * 8 = 648. The last min() matters when max is not on a step: 10 in
// 0..10 with step 4 would otherwise become 12.
uint32_t RoundToStep(uint32_t value, uint32_t min, uint32_t max, uint32_t step) {
    value = std::clamp(value, min, max);
    if (step > 1)
        value = min + (value - min + step / 2) / step * step;
    return std::min(value, max);
}

// Gives every size the same list of intervals, in the order passed; the first one becomes the
// default when Apply() chooses the size.
std::vector<TFakeFrameSize> UvcSizes(std::initializer_list<std::pair<uint32_t, uint32_t>> sizes,
                                     std::vector<v4l2_fract> intervals) {
    std::vector<TFakeFrameSize> result;
    for (auto [width, height] : sizes)
        result.push_back({width, height, intervals});
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Node presets, as the drivers showed themselves.

TFakeNode UvcCameraNode(std::string path, std::string card) {
    TFakeNode node;
    node.Path = std::move(path);
    node.Driver = "uvcvideo";
    node.Card = std::move(card);
    // Capabilities describes the whole device and DeviceCaps this one node. The metadata node
    // below reports the same Capabilities, so only DeviceCaps tells the two apart.
    node.Capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                        V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
    node.DeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    TFakePixelFormat yuyv;
    yuyv.PixelFormat = V4L2_PIX_FMT_YUYV;
    yuyv.Description = "YUYV 4:2:2";
    // The first format and its first size are what TNodeState puts in force: YUYV 640x480 at 1/30.
    // The larger raw size offers 10 frames per second at most.
    yuyv.Sizes = {{640, 480, {{1, 30}, {1, 15}}}, {1280, 720, {{1, 10}, {1, 5}}}};
    TFakePixelFormat mjpg;
    mjpg.PixelFormat = V4L2_PIX_FMT_MJPEG;
    mjpg.Description = "Motion-JPEG";
    mjpg.Flags = V4L2_FMT_FLAG_COMPRESSED;
    mjpg.Sizes = UvcSizes({{640, 480}, {1280, 720}, {1920, 1080}}, {{1, 30}, {1, 15}, {1, 10}});
    node.Formats = {yuyv, mjpg};
    node.Focus = TFakeFocus{};
    return node;
}

// The second node of a UVC camera, which carries no pictures. Its format list is empty, so
// enumerating formats, the format and rate calls and VIDIOC_REQBUFS are refused with EINVAL.
TFakeNode UvcMetadataNode(std::string path, std::string card) {
    TFakeNode node;
    node.Path = std::move(path);
    node.Driver = "uvcvideo";
    node.Card = std::move(card);
    node.Capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                        V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
    node.DeviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    return node;
}

TFakeNode VividNode(std::string path) {
    TFakeNode node;
    node.Path = std::move(path);
    node.Driver = "vivid";
    node.Card = "vivid";
    node.DeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_AUDIO | V4L2_CAP_READWRITE |
                      V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
    // The device as a whole also has output and VBI, which this node's own DeviceCaps do not
    // claim.
    node.Capabilities =
        node.DeviceCaps | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VBI_CAPTURE | V4L2_CAP_DEVICE_CAPS;
    // vivid's webcam intervals run from the slowest to the fastest; large sizes lose the
    // fastest ones.
    const std::vector<v4l2_fract> intervals = {{1, 1},  {1, 2},  {1, 4},  {1, 5},
                                               {1, 10}, {2, 25}, {1, 15}, {1, 25},
                                               {1, 30}, {1, 40}, {1, 50}, {1, 60}};
    // Takes the slowest count intervals; count must not exceed the 12 listed. Nine of them end at
    // 1/30 and seven at 1/15, so 1280x720 reaches only 15 frames per second. As 1/1 leads each
    // list, a newly set format runs at one frame per second until VIDIOC_S_PARM.
    auto first = [&](std::size_t count) {
        return std::vector<v4l2_fract>(intervals.begin(), intervals.begin() + count);
    };
    const std::vector<TFakeFrameSize> sizes = {
        {320, 180, first(12)}, {640, 360, first(10)}, {640, 480, first(9)}, {1280, 720, first(7)}};
    const std::pair<const char*, const char*> formats[] = {
        {"YUYV", "YUYV 4:2:2"},       {"UYVY", "UYVY 4:2:2"},          {"NV12", "Y/UV 4:2:0"},
        {"RGB3", "24-bit RGB 8-8-8"}, {"BX24", "32-bit XRGB 8-8-8-8"}, {"GREY", "8-bit Greyscale"},
        {"NV16", "Y/UV 4:2:2"},
    };
    for (auto [code, description] : formats) {
        TFakePixelFormat format;
        // The four characters are the pixel format's code itself, so "YUYV" equals
        // V4L2_PIX_FMT_YUYV.
        format.PixelFormat = v4l2_fourcc(code[0], code[1], code[2], code[3]);
        format.Description = description;
        format.Sizes = sizes;
        node.Formats.push_back(format);
    }
    return node;
}

TFakeNode LoopbackNode(std::string path) {
    TFakeNode node;
    node.Path = std::move(path);
    node.Driver = "v4l2 loopback";
    node.Card = "HWT-Loopback";
    node.DeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;
    node.Capabilities = node.DeviceCaps | V4L2_CAP_DEVICE_CAPS;
    TFakePixelFormat mjpg;
    mjpg.PixelFormat = V4L2_PIX_FMT_MJPEG;
    mjpg.Description = "Motion-JPEG";
    mjpg.Flags = V4L2_FMT_FLAG_COMPRESSED;
    mjpg.Sizes = {{640, 480, {{1, 30}}}};
    node.Formats = {mjpg};
    // VIDIOC_S_FMT and VIDIOC_S_PARM succeed but change nothing and answer with what is in force,
    // so a caller must read the answer back.
    node.FixedFormat = true;
    // Makes the buffers 640 * 480 * 4 = 1,228,800 bytes long, whatever the size of the compressed
    // frames.
    node.BytesPerPixelOfSizeImage = 4;
    return node;
}

// A camera that describes its sizes and intervals as ranges instead of lists. It starts from the
// UVC preset for the capabilities, then replaces the formats and drops the focus, so the control
// calls are refused with EINVAL.
TFakeNode StepwiseNode(std::string path, std::string card) {
    TFakeNode node = UvcCameraNode(std::move(path), std::move(card));
    node.Driver = "stepcam";
    node.Focus.reset();
    TFakePixelFormat grey;
    grey.PixelFormat = V4L2_PIX_FMT_GREY;
    grey.Description = "8-bit Greyscale";
    // The order is least, greatest and step, first for the width and then for the height. At the
    // start the greatest size applies, here 1920x1080.
    grey.SizeRange = v4l2_frmsize_stepwise{160, 1920, 8, 120, 1080, 8};
    // The order is min, max, step. The min is the shortest interval, thus the fastest rate, and
    // Apply() makes it the default.
    grey.IntervalRange = v4l2_frmival_stepwise{{1, 60}, {1, 1}, {1, 60}};
    TFakePixelFormat mjpg;
    mjpg.PixelFormat = V4L2_PIX_FMT_MJPEG;
    mjpg.Description = "Motion-JPEG";
    mjpg.Flags = V4L2_FMT_FLAG_COMPRESSED;
    mjpg.SizeRange = v4l2_frmsize_stepwise{320, 1280, 1, 240, 720, 1};
    mjpg.ContinuousSizes = true;
    mjpg.IntervalRange = v4l2_frmival_stepwise{{1, 25}, {1, 1}, {1, 1}};
    mjpg.ContinuousIntervals = true;
    node.Formats = {grey, mjpg};
    return node;
}

// ---------------------------------------------------------------------------------------------
// State.

struct TFakeV4L2::TBuffer {
    // A buffer goes from Dequeued (the reader holds it) to Queued by QBUF, to Done when Advance()
    // fills it or an unplug returns it, and back to Dequeued by DQBUF. Parked is where QBUF puts
    // it after an unplug; StopStreaming() takes it out again.
    enum class TState { Dequeued, Queued, Done, Parked };
    uint8_t* Memory = nullptr;
    std::size_t Length = 0;    // sizeimage at REQBUFS
    std::size_t MapLength = 0; // the page-rounded allocation
    // The value QUERYBUF hands out and Mmap() looks the buffer up by; it is a key, not a position
    // in a real file.
    uint32_t Offset = 0;
    // Mappings not yet undone. While any buffer of the node has one, ReleaseBuffers() refuses to
    // free the memory.
    int Mapped = 0;
    TState State = TState::Dequeued;
    uint32_t BytesUsed = 0;
    uint32_t Flags = 0;
    uint32_t Sequence = 0;
};

// All that one node remembers between calls. FFds holds plain pointers to these objects; FNodes
// owns them through unique_ptr, so the pointers stay valid when Plug() makes the list grow.
struct TFakeV4L2::TNodeState {
    // uvcvideo after a probe: the first format at its first size (or the largest of its range),
    // focus at its defaults.
    explicit TNodeState(TFakeNode config) : Config(std::move(config)) {
        // A node without formats, such as the metadata node, keeps a zeroed format and interval.
        if (!Config.Formats.empty()) {
            const TFakePixelFormat& first = Config.Formats.front();
            uint32_t width = 640;
            uint32_t height = 480;
            if (!first.Sizes.empty()) {
                width = first.Sizes.front().Width;
                height = first.Sizes.front().Height;
            } else if (first.SizeRange) {
                width = first.SizeRange->max_width;
                height = first.SizeRange->max_height;
            }
            Apply(first, width, height);
        }
        if (Config.Focus) {
            // Auto focus can be on only when the camera has that control; otherwise it would block
            // every change of the absolute focus with EACCES.
            FocusAuto = Config.Focus->Auto && Config.Focus->AutoDefault;
            FocusAbsolute = Config.Focus->Default;
        }
    }

    TFakeNode Config;
    v4l2_pix_format Format{};
    v4l2_fract Interval{};
    bool FocusAuto = false;
    int32_t FocusAbsolute = 0;
    int QueueOwner = -1; // the fd that requested the buffers
    std::vector<TBuffer> Buffers;
    // Indices into Buffers, oldest first: Advance() fills from the front of Queued and appends to
    // Done, and DQBUF takes from the front of Done.
    std::deque<uint32_t> Queued;
    std::deque<uint32_t> Done;
    bool Streaming = false;
    bool Unplugged = false;
    int StalledStreams = 0; // streams still to come that deliver nothing; -1 for ever
    // Frames filled since STREAMON; it chooses the next frame and becomes the buffer's sequence
    // number.
    uint64_t Produced = 0;
    // When the next queued buffer may be filled. STREAMON sets it and Advance() moves it on by one
    // interval per frame.
    TClock::time_point NextDue;

    const TFakePixelFormat* FindFormat(uint32_t pixelFormat) const {
        for (const TFakePixelFormat& format : Config.Formats) {
            if (format.PixelFormat == pixelFormat)
                return &format;
        }
        return nullptr;
    }

    const TFakeFrameSize* FindSize(const TFakePixelFormat& format, uint32_t width,
                                   uint32_t height) const {
        for (const TFakeFrameSize& size : format.Sizes) {
            if (size.Width == width && size.Height == height)
                return &size;
        }
        return nullptr;
    }

    // Puts a format in force at the offered size nearest the one asked (uvcvideo's measure),
    // with that size's first interval.
    void Apply(const TFakePixelFormat& format, uint32_t width, uint32_t height) {
        uint32_t chosenWidth = width;
        uint32_t chosenHeight = height;
        // Stays in force when the format lists no interval of its own.
        v4l2_fract interval{1, 30};
        if (!format.Sizes.empty()) {
            uint64_t best = UINT64_MAX;
            for (const TFakeFrameSize& size : format.Sizes) {
                const uint64_t overlap = static_cast<uint64_t>(std::min(size.Width, width)) *
                                         std::min(size.Height, height);
                // The area that the two sizes do not share. For 800x600 asked, 640x480 gives
                // 307,200 + 480,000 - 614,400 = 172,800 and 1280x720 gives 921,600 + 480,000 -
                // 960,000 = 441,600, so 640x480 is chosen.
                const uint64_t distance = static_cast<uint64_t>(size.Width) * size.Height +
                                          static_cast<uint64_t>(width) * height - 2 * overlap;
                // Strictly less, so the size listed first wins a tie.
                if (distance < best) {
                    best = distance;
                    chosenWidth = size.Width;
                    chosenHeight = size.Height;
                    if (!size.Intervals.empty())
                        interval = size.Intervals.front();
                }
            }
        } else if (format.SizeRange) {
            const v4l2_frmsize_stepwise& range = *format.SizeRange;
            chosenWidth = RoundToStep(width, range.min_width, range.max_width, range.step_width);
            chosenHeight =
                RoundToStep(height, range.min_height, range.max_height, range.step_height);
            if (format.IntervalRange)
                interval = format.IntervalRange->min;
        }
        Format = v4l2_pix_format{};
        Format.width = chosenWidth;
        Format.height = chosenHeight;
        Format.pixelformat = format.PixelFormat;
        Format.field = V4L2_FIELD_NONE;
        // Compressed data has no lines of fixed length, so the value is 0 there.
        Format.bytesperline = (format.Flags & V4L2_FMT_FLAG_COMPRESSED) != 0 ? 0 : chosenWidth * 2;
        // VIDIOC_REQBUFS takes this as the buffer length, and Advance() cuts longer frames to it.
        Format.sizeimage = chosenWidth * chosenHeight * Config.BytesPerPixelOfSizeImage;
        Format.colorspace = V4L2_COLORSPACE_SRGB;
        Interval = interval;
    }

    // The interval offered at the size in force nearest the one asked.
    v4l2_fract NearestInterval(const v4l2_fract& asked) const {
        const TFakePixelFormat* format = FindFormat(Format.pixelformat);
        if (format == nullptr)
            return Interval;
        const int64_t wanted = HundredNs(asked);
        // The size in force came from this list, so for a format with listed sizes the exact
        // lookup finds it; a format with a range goes on to the branch below.
        if (const TFakeFrameSize* size = FindSize(*format, Format.width, Format.height)) {
            v4l2_fract best = Interval;
            int64_t bestDistance = INT64_MAX;
            for (const v4l2_fract& offered : size->Intervals) {
                // With 1/30 and 1/15 offered, 1/24 (41.7 ms) is 8.3 ms from the first and 25 ms
                // from the second, so 1/30 is chosen. An asked 0/0 counts as 0 and gets the
                // shortest interval.
                const int64_t distance = std::llabs(HundredNs(offered) - wanted);
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = offered;
                }
            }
            return best;
        }
        if (format->IntervalRange) {
            const v4l2_frmival_stepwise& range = *format->IntervalRange;
            // Outside the range the nearer end applies; inside it the interval is taken exactly as
            // asked.
            if (wanted <= HundredNs(range.min))
                return range.min;
            if (wanted >= HundredNs(range.max))
                return range.max;
            return asked;
        }
        return Interval;
    }

    // One mapped buffer is enough to keep the whole set, since ReleaseBuffers() frees all or
    // nothing.
    bool AnyMapped() const {
        return std::any_of(Buffers.begin(), Buffers.end(),
                           [](const TBuffer& buffer) { return buffer.Mapped > 0; });
    }
};

TFakeV4L2::TFakeV4L2(std::vector<TFakeNode> nodes) {
    for (TFakeNode& config : nodes)
        FNodes.push_back(std::make_unique<TNodeState>(std::move(config)));
}

TFakeV4L2::~TFakeV4L2() {
    for (auto& node : FNodes) {
        // The memory belongs to the fake, and Mmap() gave out plain pointers to it. A session must
        // therefore be finished before the fake is destroyed, even if it did not unmap everything.
        for (TBuffer& buffer : node->Buffers)
            ::munmap(buffer.Memory, buffer.MapLength);
    }
}

// ---------------------------------------------------------------------------------------------
// The kernel layer.

std::vector<std::string> TFakeV4L2::ListNodes() {
    std::lock_guard lock(FLock);
    std::vector<std::pair<long, std::string>> found;
    for (const auto& node : FNodes) {
        if (node->Unplugged)
            continue;
        const std::string& path = node->Config.Path;
        // Finds where the trailing number starts: "/dev/video10" gives 10, so it sorts after
        // "/dev/video2", which a comparison of text would reverse. A path without a number counts
        // as -1 and comes first.
        const std::size_t digits = path.find_last_not_of("0123456789") + 1;
        found.emplace_back(digits < path.size() ? std::stol(path.substr(digits)) : -1, path);
    }
    // A stable sort keeps nodes with equal numbers in the order they were added.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> paths;
    for (auto& [number, path] : found)
        paths.push_back(std::move(path));
    return paths;
}

int TFakeV4L2::Open(const std::string& path) {
    std::lock_guard lock(FLock);
    for (auto& node : FNodes) {
        // Unplugged nodes stay in the list, so they are passed over here and a camera plugged in
        // again at the same path is found behind its old node.
        if (node->Config.Path != path || node->Unplugged)
            continue;
        if (node->Config.OpenError != 0)
            return -node->Config.OpenError;
        // An invented number, not a descriptor of the process, so only the fake's own calls may
        // use it. Devices and node watches share the counter, which lets Close() and Poll() tell
        // them apart by lookup.
        const int fd = FNextFd++;
        FFds[fd] = node.get();
        ++FStats.OpenFds;
        ++FStats.Opens;
        return fd;
    }
    return -ENOENT;
}

int TFakeV4L2::Close(int fd) {
    std::lock_guard lock(FLock);
    // A number in FWatches is a watch and has no node, so it is settled before the device lookup,
    // which would answer EBADF.
    if (FWatches.erase(fd) != 0) {
        --FStats.OpenWatches;
        FChanged.notify_all();
        return 0;
    }
    TNodeState* node = NodeOfFd(fd);
    if (node == nullptr)
        return -EBADF;
    if (node->QueueOwner == fd) {
        // Closing the owner frees the queue; memory still mapped stays until unmapped.
        StopStreaming(*node);
        if (!node->AnyMapped())
            ReleaseBuffers(*node);
        // With no owner left, Munmap() frees the buffers once the last mapping goes.
        node->QueueOwner = -1;
    }
    FFds.erase(fd);
    --FStats.OpenFds;
    FChanged.notify_all();
    return 0;
}

int TFakeV4L2::Ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard lock(FLock);
    TNodeState* node = NodeOfFd(fd);
    if (node == nullptr)
        return -EBADF;
    if (arg == nullptr)
        return -EFAULT;
    const int result = Dispatch(*node, fd, request, arg);
    // A call may have changed the counters, so the threads in WaitFor() test their condition
    // again.
    FChanged.notify_all();
    return result;
}

// As the V4L2 core and videobuf2 answer mmap: EBADF for a closed fd, ENODEV once the camera is
// gone, EINVAL for an offset that names no buffer or a length past it.
int TFakeV4L2::Mmap(std::size_t length, int fd, off_t offset, void*& address) {
    std::lock_guard lock(FLock);
    TNodeState* node = NodeOfFd(fd);
    if (node == nullptr)
        return -EBADF;
    if (node->Unplugged)
        return -ENODEV;
    for (TBuffer& buffer : node->Buffers) {
        // The offset must be one that QUERYBUF reported. The length may go up to the page-rounded
        // size, not just to the image size.
        if (buffer.Offset == static_cast<uint32_t>(offset) && length > 0 &&
            length <= buffer.MapLength) {
            ++buffer.Mapped;
            ++FStats.Mappings;
            // Every mapping of a buffer gets the same memory, into which Advance() writes the
            // frames directly.
            address = buffer.Memory;
            return 0;
        }
    }
    return -EINVAL;
}

int TFakeV4L2::Munmap(void* address, std::size_t length) {
    std::lock_guard lock(FLock);
    for (auto& node : FNodes) {
        for (TBuffer& buffer : node->Buffers) {
            if (buffer.Memory == address && buffer.Mapped > 0 && length <= buffer.MapLength) {
                --buffer.Mapped;
                --FStats.Mappings;
                // Completes a Close() that found memory still mapped: the owner is gone, and this
                // was the last mapping. While the queue still has an owner, the buffers stay for
                // VIDIOC_REQBUFS to free.
                if (node->QueueOwner < 0 && !node->AnyMapped())
                    ReleaseBuffers(*node);
                FChanged.notify_all();
                return 0;
            }
        }
    }
    return -EINVAL;
}

// Waits for a device or a watch together with stopFd. It returns 1 when either is ready and 0 on
// timeout; deviceEvents still being 0 after a 1 means that stopFd woke it. The device is not a
// real descriptor, so its state is looked at again after each short wait, and only stopFd goes to
// the system's poll.
int TFakeV4L2::Poll(int deviceFd, int stopFd, int timeoutMs, short& deviceEvents) {
    deviceEvents = 0;
    const TClock::time_point start = TClock::now();
    // A negative timeout, which would mean for ever, ends after WaitLimit with the answer 0.
    const TClock::time_point deadline =
        timeoutMs < 0 ? start + WaitLimit : start + std::chrono::milliseconds(timeoutMs);
    {
        std::lock_guard lock(FLock);
        ++FStats.PollCalls;
        if (FWatches.count(deviceFd) != 0)
            ++FStats.WatchPolls;
        FChanged.notify_all();
    }
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(PollSlice);
        if (deviceFd >= 0) {
            std::lock_guard lock(FLock);
            if (auto watch = FWatches.find(deviceFd); watch != FWatches.end()) {
                // The flag stays set until DrainNodeWatch(), so polling again without draining
                // returns at once.
                if (watch->second) {
                    deviceEvents = POLLIN;
                    return 1;
                }
            } else {
                TNodeState* node = NodeOfFd(deviceFd);
                if (node == nullptr) {
                    deviceEvents = POLLNVAL;
                    return 1;
                }
                const TClock::time_point now = TClock::now();
                // No thread produces frames in the background; buffers that have come due are
                // filled here, just before the look at Done.
                Advance(*node, now);
                // Looked at before the unplug: the error-flagged buffers an unplug returned must
                // be dequeued first, and only then does the hangup show.
                if (!node->Done.empty()) {
                    deviceEvents = POLLIN | POLLRDNORM;
                    return 1;
                }
                if (node->Unplugged) {
                    deviceEvents = POLLERR | POLLHUP;
                    ++FStats.HangupAnswers;
                    FChanged.notify_all();
                    return 1;
                }
                if (!node->Streaming) {
                    // videobuf2 answers a queue that is not streaming with POLLERR.
                    deviceEvents = POLLERR;
                    return 1;
                }
                // Shortens the wait when a frame comes due within the slice: one due in 2 ms is
                // waited for 2 ms instead of 5. Rounding up keeps the wait from becoming 0 ms and
                // the loop from spinning just before the due time.
                if (!node->Queued.empty() && !node->Config.Frames.empty() &&
                    node->StalledStreams == 0 && node->NextDue > now) {
                    const auto due =
                        std::chrono::ceil<std::chrono::milliseconds>(node->NextDue - now);
                    wait = std::min(wait, due);
                }
            }
        }
        const TClock::time_point now = TClock::now();
        // The device was looked at first, so a timeout of 0 still reports a frame that is ready.
        if (now >= deadline)
            return 0;
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (stopFd >= 0) {
            pollfd stop{stopFd, POLLIN, 0};
            // The lock is not held during this wait, so another thread can queue buffers, unplug
            // the camera or read the counters meanwhile.
            const int ready = ::poll(&stop, 1, static_cast<int>(wait.count()));
            if (ready > 0) {
                std::lock_guard lock(FLock);
                ++FStats.StopWakeups;
                FChanged.notify_all();
                return 1;
            }
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
}

int TFakeV4L2::OpenNodeWatch() {
    std::lock_guard lock(FLock);
    const int fd = FNextFd++;
    // False means nothing to report: nodes that exist already do not trigger the watch, only a
    // later Plug() does.
    FWatches[fd] = false;
    ++FStats.OpenWatches;
    FChanged.notify_all();
    return fd;
}

void TFakeV4L2::DrainNodeWatch(int watchFd) {
    std::lock_guard lock(FLock);
    if (auto watch = FWatches.find(watchFd); watch != FWatches.end())
        watch->second = false;
}

// ---------------------------------------------------------------------------------------------
// Test controls.

void TFakeV4L2::Unplug(const std::string& path) {
    std::lock_guard lock(FLock);
    for (auto& node : FNodes) {
        if (node->Config.Path != path)
            continue;
        // The node itself stays, because open descriptors still point to it and must go on getting
        // the answers of a camera that is gone.
        node->Unplugged = true;
        // Every buffer in flight comes back at once, error-flagged and empty.
        std::deque<uint32_t> returned = node->Done;
        // Filled buffers come first, then the waiting ones, each in its old order: Done {2} and
        // Queued {3, 0} become {2, 3, 0}. Frames not yet dequeued are lost, as every returned
        // buffer is emptied below.
        returned.insert(returned.end(), node->Queued.begin(), node->Queued.end());
        node->Queued.clear();
        for (uint32_t index : returned) {
            TBuffer& buffer = node->Buffers[index];
            buffer.State = TBuffer::TState::Done;
            buffer.BytesUsed = 0;
            buffer.Flags = V4L2_BUF_FLAG_ERROR;
        }
        node->Done = std::move(returned);
    }
    FChanged.notify_all();
}

void TFakeV4L2::Plug(TFakeNode config) {
    auto node = std::make_unique<TNodeState>(std::move(config));
    std::lock_guard lock(FLock);
    // Added at the end even when the path was used before; LastNodeAt() relies on the newest node
    // standing last.
    FNodes.push_back(std::move(node));
    // One new node raises every open watch; each is lowered on its own by DrainNodeWatch().
    for (auto& [fd, appeared] : FWatches)
        appeared = true;
    FChanged.notify_all();
}

void TFakeV4L2::Stall(const std::string& path, int restarts) {
    std::lock_guard lock(FLock);
    for (auto& node : FNodes) {
        // The extra one stands for the stream running now: restarts 0 stalls it until its
        // STREAMOFF, and restarts 2 stalls it and the two after it. The value -1 is not counted
        // down, so that stall lasts.
        if (node->Config.Path == path && !node->Unplugged)
            node->StalledStreams = restarts < 0 ? -1 : restarts + 1;
    }
    FChanged.notify_all();
}

void TFakeV4L2::OverwriteBuffers(uint8_t value) {
    std::lock_guard lock(FLock);
    for (auto& node : FNodes) {
        for (TBuffer& buffer : node->Buffers) {
            // A filled buffer waiting to be dequeued keeps its frame; one the reader holds (or
            // that waits to be filled) is written over.
            if (buffer.State != TBuffer::TState::Done)
                std::memset(buffer.Memory, value, buffer.MapLength);
        }
    }
}

TFakeStats TFakeV4L2::Stats() const {
    std::lock_guard lock(FLock);
    return FStats;
}

bool TFakeV4L2::WaitFor(const std::function<bool(const TFakeStats&)>& condition) {
    std::unique_lock lock(FLock);
    // The condition runs with FLock held and must use only the counters it is given, not call back
    // into the fake. False means it did not hold within WaitLimit.
    return FChanged.wait_for(lock, WaitLimit, [&] { return condition(FStats); });
}

int32_t TFakeV4L2::ControlValue(const std::string& path, uint32_t id) const {
    std::lock_guard lock(FLock);
    const TNodeState* node = LastNodeAt(path);
    if (node == nullptr)
        return -1;
    // Any id other than V4L2_CID_FOCUS_AUTO is answered with the absolute focus.
    return id == V4L2_CID_FOCUS_AUTO ? (node->FocusAuto ? 1 : 0) : node->FocusAbsolute;
}

v4l2_pix_format TFakeV4L2::Format(const std::string& path) const {
    std::lock_guard lock(FLock);
    const TNodeState* node = LastNodeAt(path);
    return node != nullptr ? node->Format : v4l2_pix_format{};
}

v4l2_fract TFakeV4L2::Interval(const std::string& path) const {
    std::lock_guard lock(FLock);
    const TNodeState* node = LastNodeAt(path);
    return node != nullptr ? node->Interval : v4l2_fract{};
}

// ---------------------------------------------------------------------------------------------
// Internals, all under FLock.

const TFakeV4L2::TNodeState* TFakeV4L2::LastNodeAt(const std::string& path) const {
    // Searched from the back, so after a re-plug the test sees the new camera and not the
    // unplugged node with the same path.
    for (auto it = FNodes.rbegin(); it != FNodes.rend(); ++it) {
        if ((*it)->Config.Path == path)
            return it->get();
    }
    return nullptr;
}

TFakeV4L2::TNodeState* TFakeV4L2::NodeOfFd(int fd) {
    auto found = FFds.find(fd);
    return found == FFds.end() ? nullptr : found->second;
}

// Fills every queued buffer whose time has come. Poll() and DQBUF call it before they look at
// Done, so frames appear when somebody asks, yet at the pace of the interval in force.
void TFakeV4L2::Advance(TNodeState& node, TClock::time_point now) {
    const TFakeNode& config = node.Config;
    // A stalled or frameless device leaves its buffers queued, so Poll() runs into its timeout, as
    // with a camera that hangs.
    if (!node.Streaming || node.Unplugged || config.Frames.empty() || node.StalledStreams != 0)
        return;
    // Catches up after a late call: with frames due at 0, 33 and 66 ms and two buffers queued, a
    // call at 70 ms fills both. With no buffer queued the due time stands still, so buffers queued
    // late are filled at once until the schedule is met.
    while (!node.Queued.empty() && now >= node.NextDue) {
        const uint32_t index = node.Queued.front();
        node.Queued.pop_front();
        TBuffer& buffer = node.Buffers[index];
        // The frames repeat in a cycle: with three of them, the fifth one produced (Produced is 4)
        // is frame 1 again.
        const std::size_t frameIndex = node.Produced % config.Frames.size();
        const std::vector<uint8_t>& frame = config.Frames[frameIndex];
        // A frame longer than the buffer is cut, so the copy stays inside the memory.
        const std::size_t size = std::min(frame.size(), buffer.Length);
        if (size > 0)
            std::memcpy(buffer.Memory, frame.data(), size);
        // ExcessBytesUsed makes the device claim more bytes than it wrote. An empty frame reports
        // 0 even then.
        buffer.BytesUsed = size > 0 ? static_cast<uint32_t>(size) + config.ExcessBytesUsed : 0;
        // ErrorFrames holds positions in Frames, so a marked frame carries the error flag in every
        // cycle. Its data is still delivered.
        const bool error = std::find(config.ErrorFrames.begin(), config.ErrorFrames.end(),
                                     frameIndex) != config.ErrorFrames.end();
        buffer.Flags = error ? V4L2_BUF_FLAG_ERROR : 0;
        buffer.Sequence = static_cast<uint32_t>(node.Produced);
        buffer.State = TBuffer::TState::Done;
        node.Done.push_back(index);
        ++node.Produced;
        // Added to the due time and not to the present time, so late polls do not slow the average
        // rate.
        node.NextDue += Duration(node.Interval);
    }
}

// Frees all buffers of a node, or changes nothing and answers EBUSY while one is mapped. The
// callers that must not meet EBUSY ask AnyMapped() first.
int TFakeV4L2::ReleaseBuffers(TNodeState& node) {
    if (node.AnyMapped())
        return -EBUSY;
    for (TBuffer& buffer : node.Buffers)
        ::munmap(buffer.Memory, buffer.MapLength);
    FStats.AllocatedBuffers -= static_cast<int>(node.Buffers.size());
    node.Buffers.clear();
    node.Queued.clear();
    node.Done.clear();
    return 0;
}

void TFakeV4L2::StopStreaming(TNodeState& node) {
    node.Streaming = false;
    node.Queued.clear();
    node.Done.clear();
    // All buffers return to the reader, filled or not, and must be queued again before the next
    // stream can deliver anything. The memory and its mappings stay.
    for (TBuffer& buffer : node.Buffers)
        buffer.State = TBuffer::TState::Dequeued;
}

int TFakeV4L2::Dispatch(TNodeState& node, int fd, unsigned long request, void* arg) {
    const TFakeNode& config = node.Config;
    // After an unplug the node answers only what uvcvideo still answered: the queue calls.
    if (node.Unplugged && request != VIDIOC_STREAMOFF && request != VIDIOC_REQBUFS &&
        request != VIDIOC_QBUF && request != VIDIOC_DQBUF)
        return -ENODEV;

    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto& capability = *static_cast<v4l2_capability*>(arg);
        capability = v4l2_capability{};
        CopyName(capability.driver, config.Driver);
        CopyName(capability.card, config.Card);
        CopyName(capability.bus_info, config.BusInfo);
        // The kernel packs its version as major, minor and patch in 16, 8 and 8 bits, so this
        // reads as 6.1.0.
        capability.version = (6u << 16) | (1u << 8);
        capability.capabilities = config.Capabilities;
        capability.device_caps = config.DeviceCaps;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto& description = *static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last index ends the caller's enumeration: a camera with two formats
        // answers 0 and 1 and refuses 2.
        if (description.type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
            description.index >= config.Formats.size())
            return -EINVAL;
        const TFakePixelFormat& format = config.Formats[description.index];
        description.pixelformat = format.PixelFormat;
        description.flags = format.Flags;
        CopyName(description.description, format.Description);
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto& size = *static_cast<v4l2_frmsizeenum*>(arg);
        const TFakePixelFormat* format = node.FindFormat(size.pixel_format);
        if (format == nullptr)
            return -EINVAL;
        if (format->SizeRange) {
            // A range is described whole in its first entry, so any further index ends the
            // enumeration.
            if (size.index != 0)
                return -EINVAL;
            size.type =
                format->ContinuousSizes ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
            size.stepwise = *format->SizeRange;
            return 0;
        }
        if (size.index >= format->Sizes.size())
            return -EINVAL;
        size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size.discrete.width = format->Sizes[size.index].Width;
        size.discrete.height = format->Sizes[size.index].Height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto& interval = *static_cast<v4l2_frmivalenum*>(arg);
        const TFakePixelFormat* format = node.FindFormat(interval.pixel_format);
        if (format == nullptr)
            return -EINVAL;
        // Listed sizes must match exactly; nothing is rounded here, unlike in VIDIOC_S_FMT.
        if (const TFakeFrameSize* size = node.FindSize(*format, interval.width, interval.height)) {
            if (interval.index >= size->Intervals.size())
                return -EINVAL;
            interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval.discrete = size->Intervals[interval.index];
            return 0;
        }
        if (!format->SizeRange || !format->IntervalRange || interval.index != 0)
            return -EINVAL;
        const v4l2_frmsize_stepwise& range = *format->SizeRange;
        if (interval.width < range.min_width || interval.width > range.max_width ||
            interval.height < range.min_height || interval.height > range.max_height)
            return -EINVAL;
        interval.type =
            format->ContinuousIntervals ? V4L2_FRMIVAL_TYPE_CONTINUOUS : V4L2_FRMIVAL_TYPE_STEPWISE;
        interval.stepwise = *format->IntervalRange;
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
        auto& format = *static_cast<v4l2_format*>(arg);
        if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || config.Formats.empty())
            return -EINVAL;
        if (request == VIDIOC_S_FMT && !config.FixedFormat) {
            // The buffers were sized for the format in force, so a change is refused until
            // VIDIOC_REQBUFS with count 0 has freed them.
            if (!node.Buffers.empty())
                return -EBUSY;
            // An unknown format is answered with the default one, not refused.
            const TFakePixelFormat* wanted = node.FindFormat(format.fmt.pix.pixelformat);
            // Apply() also resets the interval to the default of the chosen size, so a rate has to
            // be set after the format, not before it.
            node.Apply(wanted ? *wanted : config.Formats.front(), format.fmt.pix.width,
                       format.fmt.pix.height);
        }
        format.fmt.pix = node.Format;
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto& parm = *static_cast<v4l2_streamparm*>(arg);
        if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || config.Formats.empty())
            return -EINVAL;
        // A driver without a frame rate setting: setting is refused, and reading succeeds with a
        // zeroed answer that lacks V4L2_CAP_TIMEPERFRAME.
        if (!config.TimePerFrame) {
            if (request == VIDIOC_S_PARM)
                return -ENOTTY;
            parm.parm.capture = v4l2_captureparm{};
            return 0;
        }
        if (request == VIDIOC_S_PARM && !config.FixedFormat)
            node.Interval = node.NearestInterval(parm.parm.capture.timeperframe);
        parm.parm.capture = v4l2_captureparm{};
        parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        // The answer carries the interval really in force, which may differ from the one asked.
        parm.parm.capture.timeperframe = node.Interval;
        parm.parm.capture.readbuffers = 0;
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto& query = *static_cast<v4l2_queryctrl*>(arg);
        if (!config.Focus)
            return -EINVAL;
        const TFakeFocus& focus = *config.Focus;
        // Kept aside because the structure, with the id in it, is cleared before it is filled.
        const uint32_t id = query.id;
        if (id == V4L2_CID_FOCUS_ABSOLUTE && focus.Absolute) {
            query = v4l2_queryctrl{};
            query.id = id;
            query.type = V4L2_CTRL_TYPE_INTEGER;
            CopyName(query.name, "Focus, Absolute");
            query.minimum = focus.Min;
            query.maximum = focus.Max;
            query.step = focus.Step;
            query.default_value = focus.Default;
            // Shows that the absolute focus cannot be set now; VIDIOC_S_CTRL refuses it with
            // EACCES until auto focus is switched off.
            query.flags = node.FocusAuto ? V4L2_CTRL_FLAG_INACTIVE : 0;
            return 0;
        }
        if (id == V4L2_CID_FOCUS_AUTO && focus.Auto) {
            query = v4l2_queryctrl{};
            query.id = id;
            query.type = V4L2_CTRL_TYPE_BOOLEAN;
            CopyName(query.name, "Focus, Automatic Continuous");
            query.minimum = 0;
            query.maximum = 1;
            query.step = 1;
            query.default_value = focus.AutoDefault ? 1 : 0;
            return 0;
        }
        return -EINVAL;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto& control = *static_cast<v4l2_control*>(arg);
        if (!config.Focus)
            return -EINVAL;
        const TFakeFocus& focus = *config.Focus;
        if (control.id == V4L2_CID_FOCUS_AUTO && focus.Auto) {
            if (request == VIDIOC_S_CTRL)
                node.FocusAuto = control.value != 0;
            control.value = node.FocusAuto ? 1 : 0;
            return 0;
        }
        if (control.id == V4L2_CID_FOCUS_ABSOLUTE && focus.Absolute) {
            if (request == VIDIOC_S_CTRL) {
                // uvcvideo: refused while auto focus drives it; otherwise clamped to the range
                // and rounded to the step, never an error.
                if (node.FocusAuto)
                    return -EACCES;
                const int64_t clamped = std::clamp<int64_t>(control.value, focus.Min, focus.Max);
                // A step of 0 or less counts as 1, so the division below cannot fail.
                const int64_t step = std::max(focus.Step, 1);
                // Steps are counted from Min: with a range of 0 to 250 and a step of 5, 123 gives
                // (123 + 2) / 5 * 5 = 125. The next line keeps the result within Max when Max is
                // not on a step.
                const int64_t rounded = focus.Min + (clamped - focus.Min + step / 2) / step * step;
                node.FocusAbsolute = static_cast<int32_t>(std::min<int64_t>(rounded, focus.Max));
            }
            // Reports the value now in force, so after a set the caller sees the clamped and
            // rounded one.
            control.value = node.FocusAbsolute;
            return 0;
        }
        return -EINVAL;
    }
    case VIDIOC_REQBUFS: {
        auto& request_ = *static_cast<v4l2_requestbuffers*>(arg);
        if (request_.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request_.memory != V4L2_MEMORY_MMAP ||
            config.Formats.empty())
            return -EINVAL;
        // The first descriptor to get buffers owns the queue; others get EBUSY until it frees them
        // or closes.
        if (node.QueueOwner >= 0 && node.QueueOwner != fd)
            return -EBUSY;
        if (node.Streaming)
            return -EBUSY;
        ++FStats.ReqBufs;
        // The old set goes before the new one is made. It must be unmapped by then, or the call
        // fails with EBUSY and the old buffers stay.
        if (int result = ReleaseBuffers(node); result < 0)
            return result;
        // Stands before the unplug check, so a session can still free its buffers after the camera
        // is gone.
        if (request_.count == 0) {
            node.QueueOwner = -1;
            return 0;
        }
        if (node.Unplugged)
            return -ENODEV;
        const uint32_t count = std::min(request_.count, MaxBuffers);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t length = node.Format.sizeimage;
        // Rounds up to whole pages, the unit of mmap: 115,200 bytes with 4096-byte pages need 29
        // pages, that is 118,784 bytes.
        const std::size_t mapLength = (length + page - 1) / page * page;
        for (uint32_t i = 0; i < count; ++i) {
            void* memory = ::mmap(nullptr, mapLength, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) {
                // Gives back the buffers made so far. Each was counted when it was added, so the
                // counter returns to its earlier value.
                ReleaseBuffers(node);
                return -ENOMEM;
            }
            TBuffer buffer;
            buffer.Memory = static_cast<uint8_t*>(memory);
            buffer.Length = length;
            buffer.MapLength = mapLength;
            // Multiples of the rounded length keep the offsets distinct and page-aligned, as a
            // real mmap requires.
            buffer.Offset = static_cast<uint32_t>(i * mapLength);
            node.Buffers.push_back(buffer);
            ++FStats.AllocatedBuffers;
        }
        node.QueueOwner = fd;
        request_.count = count;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto& v4l2 = *static_cast<v4l2_buffer*>(arg);
        if (v4l2.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || v4l2.memory != V4L2_MEMORY_MMAP)
            return -EINVAL;
        // Before a successful VIDIOC_REQBUFS the owner is -1, so these calls also fail when no
        // buffers were requested.
        if (node.QueueOwner != fd)
            return -EBUSY;
        if (request == VIDIOC_DQBUF) {
            if (!node.Streaming)
                return -EINVAL;
            // Lets a reader that dequeues without polling first still get a frame that has come
            // due.
            Advance(node, TClock::now());
            // Returned buffers are handed out before ENODEV appears, in the same order of events
            // as in Poll(). EAGAIN is the answer of a device opened non-blocking, so this call
            // does not wait.
            if (node.Done.empty()) {
                if (node.Unplugged) {
                    ++FStats.HangupAnswers;
                    return -ENODEV;
                }
                return -EAGAIN;
            }
            v4l2.index = node.Done.front();
            node.Done.pop_front();
            node.Buffers[v4l2.index].State = TBuffer::TState::Dequeued;
        } else if (v4l2.index >= node.Buffers.size()) {
            return -EINVAL;
        }
        TBuffer& buffer = node.Buffers[v4l2.index];
        if (request == VIDIOC_QBUF) {
            // Only a buffer the reader holds can be queued; queuing one twice gives EINVAL, so an
            // index does not stand twice in Queued.
            if (buffer.State != TBuffer::TState::Dequeued)
                return -EINVAL;
            if (node.Unplugged) {
                // Still taken by the queue, never to come back.
                buffer.State = TBuffer::TState::Parked;
                return 0;
            }
            buffer.State = TBuffer::TState::Queued;
            buffer.BytesUsed = 0;
            buffer.Flags = 0;
            node.Queued.push_back(v4l2.index); // filled once streaming, at the next due time
        }
        // All three calls end here with the buffer's present state. VIDIOC_QUERYBUF changes
        // nothing before it, and its length and offset are what the caller passes to Mmap().
        v4l2.bytesused = buffer.BytesUsed;
        v4l2.length = static_cast<uint32_t>(buffer.Length);
        v4l2.m.offset = buffer.Offset;
        v4l2.sequence = buffer.Sequence;
        v4l2.field = V4L2_FIELD_NONE;
        // The flags are worked out afresh from the state. After DQBUF neither QUEUED nor DONE is
        // set, and an error flag from Advance() or Unplug() is passed on.
        v4l2.flags = buffer.Flags | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
                     (buffer.Mapped > 0 ? V4L2_BUF_FLAG_MAPPED : 0) |
                     (buffer.State == TBuffer::TState::Queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                     (buffer.State == TBuffer::TState::Done ? V4L2_BUF_FLAG_DONE : 0);
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        const int type = *static_cast<int*>(arg);
        if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return -EINVAL;
        if (node.QueueOwner != fd)
            return -EBUSY;
        if (request == VIDIOC_STREAMOFF) {
            // A stream that stalled ends here; a stall that lasts goes on in the next one.
            if (node.Streaming && node.StalledStreams > 0)
                --node.StalledStreams;
            StopStreaming(node);
            return 0;
        }
        if (node.Buffers.empty())
            return -EINVAL;
        // A second STREAMON on a running stream succeeds without resetting the frame count or the
        // schedule.
        if (!node.Streaming) {
            node.Streaming = true;
            node.Produced = 0;
            // The first frame is due at once, so a buffer queued beforehand is filled at the first
            // Poll() or DQBUF.
            node.NextDue = TClock::now();
            ++FStats.StreamOns;
            FStats.StreamOnTimes.push_back(node.NextDue);
        }
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

// ---------------------------------------------------------------------------------------------
// The frame sink.

int32_t TFrameSink::BufferCB(double, const uint8_t* buffer, int32_t length) {
    std::size_t number;
    {
        std::lock_guard lock(FLock);
        // The number this frame will have, counted from 0. The lock is released before the frame
        // is stored, so the number holds only while a single thread delivers frames.
        number = FFrames.size();
    }
    // Called without the lock, so it may block or use Count() and Frames(); both still show the
    // state before this frame.
    if (OnFrame)
        OnFrame(number);
    // Copied after OnFrame has returned, so anything that changed the bytes meanwhile shows in the
    // stored frame. A negative length is kept as an empty frame.
    std::vector<uint8_t> copy(buffer, buffer + std::max(length, 0));
    std::lock_guard lock(FLock);
    FFrames.push_back(std::move(copy));
    FArrived.notify_all();
    return 0;
}

std::vector<std::vector<uint8_t>> TFrameSink::Frames() const {
    std::lock_guard lock(FLock);
    // Returns a copy, so the test can examine it while further frames arrive.
    return FFrames;
}

std::size_t TFrameSink::Count() const {
    std::lock_guard lock(FLock);
    return FFrames.size();
}

bool TFrameSink::WaitForFrames(std::size_t count) {
    std::unique_lock lock(FLock);
    // Counts all frames since the sink was made, not only those that arrive during the wait. False
    // means that WaitLimit passed first.
    return FArrived.wait_for(lock, WaitLimit, [&] { return FFrames.size() >= count; });
}

} // namespace zz::test
