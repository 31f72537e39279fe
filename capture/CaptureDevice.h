// The capture device layer: what a camera's session needs from a V4L2 or virtual device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CameraSessionBase.h"
#include "Guid.h"

namespace zz {

// The unit of AvgTimePerFrame: DirectShow counts time in 100 ns.
inline constexpr int64_t KHundredNsPerSecond = 10'000'000;

// One format of a device: a media type with its video header values.
struct TMediaType {
    TGUID Subtype = GUID_NULL;
    int32_t Width = 0;
    int32_t Height = 0;
    uint16_t BitCount = 0;
    int64_t AvgTimePerFrame = 0; // 100 ns units
};

// Focus control flags and range, as a camera control reports them. The flags keep DirectShow's
// names.
constexpr int32_t CameraControl_Flags_Auto = 1;
constexpr int32_t CameraControl_Flags_Manual = 2;

struct TFocusRange {
    int32_t Min = 0;
    int32_t Max = 0;
    int32_t SteppingDelta = 0;
    int32_t Default = 0;
    int32_t CapsFlags = 0;
};

class ICameraControl {
  public:
    virtual ~ICameraControl() = default;
    // 0, or -errno; on failure the range is left as passed in.
    virtual int GetFocusRange(TFocusRange& range) = 0;
    // flags: CameraControl_Flags_Auto or CameraControl_Flags_Manual. 0 or -errno.
    virtual int SetFocus(int32_t value, int32_t flags) = 0;
};

// A bound device, open from Bind until it is destroyed. Called from one thread at a time,
// except that the frame callback runs on the device's own streaming thread.
class ICaptureDevice {
  public:
    virtual ~ICaptureDevice() = default;

    // The capabilities, one media type per format and size. A capability that cannot be read
    // gives -errno from GetStreamCaps.
    virtual int GetNumberOfCapabilities() = 0;
    virtual int GetStreamCaps(int index, TMediaType& type) = 0;
    // Puts a media type in force; 0 or -errno (the device may keep its format).
    virtual int SetFormat(const TMediaType& type) = 0;
    // The media type in force; 0 or -errno.
    virtual int GetFormat(TMediaType& type) = 0;
    // Focus control, or nullptr when the device has none.
    virtual ICameraControl* CameraControl() = 0;

    // Starts streaming the format in force: every frame's bytes go to callback.BufferCB on the
    // device's streaming thread. 0 or -errno; a format that is not Motion-JPEG gives -EINVAL.
    virtual int Start(ISampleGrabberCB& callback) = 0;
    // Ends streaming; returns only once no callback is running. Safe to call more than once.
    virtual void Stop() = 0;
    // Where a device that reports its own state (lost, stalled, back) and its recoveries
    // puts them; set before Start. Devices that cannot go away ignore it.
    virtual void SetHealth(std::shared_ptr<TCameraHealth>) {}
};

// The "moniker" of a device: a reference-counted descriptor that can bind the device.
class IDeviceDescriptor {
  public:
    virtual ~IDeviceDescriptor() = default;
    virtual std::string FriendlyName() const = 0;
    // Opens the device into device: 0, or -errno when it cannot be opened (device is then left
    // empty).
    virtual int Bind(std::unique_ptr<ICaptureDevice>& device) const = 0;
};

} // namespace zz
