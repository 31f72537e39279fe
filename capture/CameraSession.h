// The capture session of one camera over a capture device: format selection, focus, streaming.
#pragma once

#include <memory>
#include <string>

#include "CameraSessionBase.h"
#include "CaptureDevice.h"

namespace zz {

class TCameraSession : public TCameraSessionBase {
  public:
    TCameraSession(const TSessionContext& context, const TCameraSettings& settings);
    // Ends the stream (no callback runs once this returns) and closes the device.
    ~TCameraSession() override;

    // Binds the device, chooses its format, sets up focus, checks that the stream is
    // Motion-JPEG and starts it. Raises zz::TException with the system's message on failure.
    void BuildGraph() override;
    // Applies every capability matching the wanted format, adopts the format in force and
    // writes the device's values back into the camera's section.
    void ConfigureFormat();

  private:
    TSettings& FIni;
    const std::string FName;
    TMoniker FMoniker;
    ISampleGrabberCB& FCallback;
    std::shared_ptr<TCameraHealth> FHealth;
    std::unique_ptr<ICaptureDevice> FSource;
};

} // namespace zz
