// A capture device whose frames the program itself delivers, when it chooses, on its own thread:
// for tests and load tools that must know exactly which frame the camera got and when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/CaptureDevice.h"

namespace zz::test {

class TPushedDevice {
  public:
    // A device of one capability, the format it streams.
    TPushedDevice(std::string name, const TMediaType& format);
    ~TPushedDevice();
    TPushedDevice(const TPushedDevice&) = delete;
    TPushedDevice& operator=(const TPushedDevice&) = delete;

    // The descriptor to enumerate; binding it gives the device.
    TMoniker Moniker() const { return FMoniker; }
    // Hands one frame to the camera streaming the device, as a backend does; false when none
    // streams. Stopping the stream waits for a push under way.
    bool Push(const uint8_t* frame, std::size_t size);

    struct TState;

  private:
    std::shared_ptr<TState> FState;
    TMoniker FMoniker;
};

} // namespace zz::test
