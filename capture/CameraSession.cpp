// Building a camera's capture: bind the device, configure it, connect it to the frame handler;
// and the one way every backend delivers a frame.
#include "CameraSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Utils.h"
#include "base/Error.h"

namespace zz {

void DeliverFrame(ISampleGrabberCB& callback, const uint8_t* frame, std::size_t size) noexcept {
    if (size > std::size_t(std::numeric_limits<int32_t>::max()))
        return;
    try {
        callback.BufferCB(0, frame, static_cast<int32_t>(size));
    } catch (...) {
    }
}

TSessionFactory DefaultSessionFactory() {
    return [](const TSessionContext& context,
              const TCameraSettings& settings) -> std::unique_ptr<TCameraSessionBase> {
        return std::make_unique<TCameraSession>(context, settings);
    };
}

TCameraSession::TCameraSession(const TSessionContext& context, const TCameraSettings& settings)
    : TCameraSessionBase(settings), FIni(context.Ini), FName(context.Name),
      FMoniker(context.Moniker), FCallback(context.Callback), FHealth(context.Health) {}

TCameraSession::~TCameraSession() {
    if (FSource)
        FSource->Stop();
}

void TCameraSession::BuildGraph() {
    // Bind the device from its descriptor; everything after needs it.
    int bound = FMoniker ? FMoniker->Bind(FSource) : -ENODEV;
    if (bound == 0 && !FSource)
        bound = -ENODEV; // a descriptor that claims success without a device
    if (bound < 0)
        throw TException("Ошибка открытия устройства захвата " + FName + ": " +
                         std::strerror(-bound));

    ConfigureFormat();

    // Connect the device's output to the frame handler. The handler takes Motion-JPEG only,
    // whatever subtype was asked for: any other format in force cannot be connected.
    TMediaType inForce;
    int result = FSource->GetFormat(inForce);
    if (result == 0 && inForce.Subtype != MEDIASUBTYPE_MJPG)
        result = -EINVAL;
    if (result < 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Ошибка включения Pin-ов CodeError=%d", -result);
        throw TException(message);
    }

    // Run. A device that fails to start streaming does not stop the start: the camera then
    // simply receives no frames.
    FSource->SetHealth(FHealth);
    FSource->Start(FCallback);
}

} // namespace zz
