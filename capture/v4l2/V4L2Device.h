// The V4L2 capture backend: its narrow kernel layer, device enumeration and format mappings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/CameraSessionBase.h"
#include "capture/CaptureDevice.h"
#include "capture/Guid.h"

namespace zz {

// Every call the V4L2 backend makes into the kernel. Results are 0 (or a count, or an fd) on
// success and -errno on failure; EINTR is retried inside.
class IV4L2Kernel {
  public:
    virtual ~IV4L2Kernel() = default;
    // The /dev/video* nodes, sorted by their number.
    virtual std::vector<std::string> ListNodes() = 0;
    // O_RDWR | O_NONBLOCK | O_CLOEXEC: an fd or -errno.
    virtual int Open(const std::string& path) = 0;
    virtual int Close(int fd) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    // A shared read/write mapping of a driver buffer: 0 with its address, or -errno.
    virtual int Mmap(std::size_t length, int fd, off_t offset, void*& address) = 0;
    virtual int Munmap(void* address, std::size_t length) = 0;
    // Waits for the device fd (POLLIN) and for the stop eventfd. >0 when something is ready
    // (deviceEvents holds the device's revents, 0 when only the stop fd woke), 0 on timeout
    // (timeoutMs < 0: none), -errno.
    virtual int Poll(int deviceFd, int stopFd, int timeoutMs, short& deviceEvents) = 0;
    // A watch on the appearance of video nodes (inotify on /dev): an fd that Poll reports
    // readable once a node was created or changed since the last DrainNodeWatch, or -errno.
    // Closed with Close.
    virtual int OpenNodeWatch() = 0;
    // Reads and drops what the watch has reported so far.
    virtual void DrainNodeWatch(int watchFd) = 0;
};

// The real kernel.
IV4L2Kernel& SystemV4L2Kernel();

// How a camera's stream heals. A camera that went away is waited for (without polling) and
// opened again when a capture node with the same card and bus position appears. A stream that
// delivers no frame for the stall time while the device is there is restarted after a pause
// that doubles with every restart in a row that brought no frame; after ReopenAfter of them
// the device itself is closed and opened again.
struct TV4L2Recovery {
    std::chrono::milliseconds MinStall{2000}; // the stall time: this, or StallIntervals frame
    int StallIntervals = 8;                   // intervals of the format in force if longer
    std::chrono::milliseconds FirstPause{500};
    std::chrono::milliseconds MaxPause{30000};
    int ReopenAfter = 3;
};

// The pause before the restart-th restart in a row (from 1).
std::chrono::milliseconds RestartPause(const TV4L2Recovery& recovery, int restart);

// Every node that captures video by streaming (metadata and output nodes are left out), named
// by its card. The kernel must outlive the descriptors and the devices they bind.
std::vector<TMoniker> EnumerateV4L2Devices(IV4L2Kernel& kernel = SystemV4L2Kernel(),
                                           const TV4L2Recovery& recovery = {});

// Subtype of a V4L2 pixel format: YUYV is YUY2, anything else its own FourCC GUID.
TGUID SubtypeOfPixelFormat(uint32_t pixelFormat);
// The V4L2 pixel format of a subtype, or 0 when the subtype is no FourCC.
uint32_t PixelFormatOfSubtype(const TGUID& subtype);
// Bits per pixel as the Windows drivers report the format; 0 when unknown.
uint16_t BitCountOfPixelFormat(uint32_t pixelFormat);
// A V4L2 frame interval in 100 ns units, rounded; 0 when the denominator is 0.
int64_t TimePerFrameOfInterval(uint32_t numerator, uint32_t denominator);

} // namespace zz
