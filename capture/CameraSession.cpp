// The factory of capture sessions over the machine's devices.
#include "CameraSession.h"

#include "service/Error.h"

namespace zz {

TSessionFactory DefaultSessionFactory() {
    return [](const TSessionContext&, const TCameraSettings&) -> std::unique_ptr<TCameraSessionBase> {
        throw Exception("Захват видео недоступен");
    };
}

} // namespace zz
