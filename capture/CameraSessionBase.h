// The seam between a camera and its capture session: wanted format in, format in force and a
// stream of frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Guid.h"
#include "Utils.h"

namespace zz {

class TSettings;
class IDeviceDescriptor;
class TCameraHealth;

// The device "moniker": a reference-counted descriptor of one capture device.
using TMoniker = std::shared_ptr<IDeviceDescriptor>;

// The wanted format a camera hands to its session (copied whole by the session).
struct TCameraSettings {
    TGUID Subtype = GUID_NULL; // GUID_NULL: no subtype named, nothing can match
    int32_t Width = -1;        // negative: not set, the value in force is written back
    int32_t Height = -1;
    int32_t BitCount = -1;
    int32_t FrameRate = 0;        // filled by the session
    uint32_t AvgTimePerFrame = 0; // filled by the session, 100 ns units
    TOutputType OutputType = TOutputType::otMJPG;
    TDVRType DVRType = TDVRType::dtFrames;
};

// The camera's side of the stream: one BufferCB call per frame, on the session's streaming
// thread, with bytes valid only during the call.
class ISampleGrabberCB {
  public:
    virtual ~ISampleGrabberCB() = default;
    virtual int32_t SampleCB(double sampleTime, void* sample) = 0;
    virtual int32_t BufferCB(double sampleTime, const uint8_t* buffer, int32_t length) = 0;
};

// How every capture backend hands a frame to the camera. The streaming thread belongs to the
// device, not to the recorder: whatever the handler throws (an allocation that fails, say) costs
// that frame only and never ends the thread, let alone the process. A frame larger than a
// 32-bit length can say is not delivered.
void DeliverFrame(ISampleGrabberCB& callback, const uint8_t* frame, std::size_t size) noexcept;

// What a session needs from its camera.
struct TSessionContext {
    TSettings& Ini;   // the camera's section receives the format in force
    std::string Name; // that section's name
    TMoniker Moniker; // the device to bind
    ISampleGrabberCB& Callback;
    std::shared_ptr<TCameraHealth> Health = nullptr; // where the device reports its state
};

// A capture session: BuildGraph configures the device, learns the format in force into the
// F fields below and starts streaming into the callback. Destroying the session ends the
// stream and returns only once no callback is running.
// NOLINTNEXTLINE(readability-identifier-naming): a base class with data, not an interface
class TCameraSessionBase {
  public:
    explicit TCameraSessionBase(const TCameraSettings& settings)
        : FSubtype(settings.Subtype), FWidth(settings.Width), FHeight(settings.Height),
          FBitCount(settings.BitCount), FFrameRate(settings.FrameRate),
          FAvgTimePerFrame(settings.AvgTimePerFrame), FOutputType(settings.OutputType),
          FDVRType(settings.DVRType) {}
    virtual ~TCameraSessionBase() = default;
    TCameraSessionBase(const TCameraSessionBase&) = delete;
    TCameraSessionBase& operator=(const TCameraSessionBase&) = delete;

    virtual void BuildGraph() = 0;

    // Format in force once BuildGraph has returned; nothing writes them afterwards.
    TGUID FSubtype;
    int32_t FWidth;
    int32_t FHeight;
    int32_t FBitCount;
    int32_t FFrameRate;
    uint32_t FAvgTimePerFrame;
    TOutputType FOutputType;
    TDVRType FDVRType;
};

using TSessionFactory = std::function<std::unique_ptr<TCameraSessionBase>(
    const TSessionContext& context, const TCameraSettings& settings)>;

// The factory of real capture sessions over the machine's devices.
TSessionFactory DefaultSessionFactory();

} // namespace zz
