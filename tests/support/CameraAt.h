// The camera of one entry of a running service's device list, for tests and load tools.
#pragma once

#include <cstddef>

#include "service/main.h"

namespace zz::test {

// The camera at position index, or nullptr when the entry is disabled or absent.
inline TCameraClass* CameraAt(const TzudaZezede& service, std::size_t index) {
    return service.Camera(index);
}

} // namespace zz::test
