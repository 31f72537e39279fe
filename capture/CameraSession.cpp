// The factory of capture sessions over the machine's devices.
#include "CameraSession.h"

#include "CaptureGraph.h"

namespace zz {

TSessionFactory DefaultSessionFactory() {
    return [](const TSessionContext& context,
              const TCameraSettings& settings) -> std::unique_ptr<TCameraSessionBase> {
        return std::make_unique<TCameraSession>(context, settings);
    };
}

} // namespace zz
