// Building a camera's capture: bind the device, configure it, connect it to the frame handler.
#include "CaptureGraph.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Utils.h"
#include "service/Error.h"

namespace zz {

TCameraSession::TCameraSession(const TSessionContext& context, const TCameraSettings& settings)
    : TCameraSessionBase(settings), FIni(context.Ini), FName(context.Name),
      FMoniker(context.Moniker), FCallback(context.Callback) {}

TCameraSession::~TCameraSession() {
    if (FSource)
        FSource->Stop();
}

void TCameraSession::BuildGraph() {
    // Bind the device from its descriptor; everything after needs it.
    if (FMoniker)
        FSource = FMoniker->Bind();
    if (!FSource) {
        int error = FMoniker ? errno : ENODEV;
        throw Exception("Ошибка открытия устройства захвата " + FName + ": " +
                        std::strerror(error != 0 ? error : ENODEV));
    }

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
        throw Exception(message);
    }

    // Run. A device that fails to start streaming does not stop the start: the camera then
    // simply receives no frames.
    FSource->Start(FCallback);
}

} // namespace zz
