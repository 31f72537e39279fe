// The fuzz targets' check: a property that does not hold ends the run, so libFuzzer (or the
// replay driver) reports the input.
#pragma once

#include <cstdlib>

namespace zz::fuzz {

inline void Require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace zz::fuzz
