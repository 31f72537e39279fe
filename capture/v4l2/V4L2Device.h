// The V4L2 capture backend: its narrow kernel layer, device enumeration and format mappings.
#pragma once

#include <sys/types.h>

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
    // A shared read/write mapping of a driver buffer; nullptr on failure.
    virtual void* Mmap(std::size_t length, int fd, off_t offset) = 0;
    virtual int Munmap(void* address, std::size_t length) = 0;
    // Waits for the device fd (POLLIN) and for the stop eventfd. >0 when something is ready
    // (deviceEvents holds the device's revents, 0 when only the stop fd woke), 0 on timeout
    // (timeoutMs < 0: none), -errno.
    virtual int Poll(int deviceFd, int stopFd, int timeoutMs, short& deviceEvents) = 0;
};

// The real kernel.
IV4L2Kernel& SystemV4L2Kernel();

// Every node that captures video by streaming (metadata and output nodes are left out), named
// by its card. The kernel must outlive the descriptors and the devices they bind.
std::vector<TMoniker> EnumerateV4L2Devices(IV4L2Kernel& kernel = SystemV4L2Kernel());

// Subtype of a V4L2 pixel format: YUYV is YUY2, anything else its own FourCC GUID.
TGUID SubtypeOfPixelFormat(uint32_t pixelFormat);
// The V4L2 pixel format of a subtype, or 0 when the subtype is no FourCC.
uint32_t PixelFormatOfSubtype(const TGUID& subtype);
// Bits per pixel as the Windows drivers report the format; 0 when unknown.
uint16_t BitCountOfPixelFormat(uint32_t pixelFormat);
// A V4L2 frame interval in 100 ns units, rounded; 0 when the denominator is 0.
int64_t TimePerFrameOfInterval(uint32_t numerator, uint32_t denominator);

} // namespace zz
