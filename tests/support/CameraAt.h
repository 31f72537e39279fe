// The camera of one entry of a running service's device list, for tests and load tools.
#pragma once

#include <cstddef>

#include "web/LiveViewSource.h"

namespace zz::test {

// The camera at position index, or nullptr when the entry is disabled or absent.
inline TCameraClass* CameraAt(const TLiveViewSource& service, std::size_t index) {
    TCameraClass* camera = nullptr;
    service.VisitCameras([&](std::size_t i, TCameraClass* entry) {
        if (i != index)
            return false;
        camera = entry;
        return true;
    });
    return camera;
}

} // namespace zz::test
