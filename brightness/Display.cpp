// The display's two scales: the level the measurement gives, as a panel level and as a gamma ramp.
#include "Display.h"

#include <algorithm>

namespace zz {

int32_t PanelLevel(uint16_t level, int32_t levels) {
    if (levels <= 0)
        return 0;
    // level x levels / 255 rounded: in integers it never lands on a half (255 is odd).
    const int64_t panel = (2 * int64_t(level) * levels + 255) / 510;
    return static_cast<int32_t>(std::min<int64_t>(panel, levels - 1));
}

TGammaRamp GammaRampOf(uint16_t level) {
    TGammaRamp ramp;
    for (uint32_t k = 0; k < ramp.size(); ++k)
        ramp[k] = static_cast<uint16_t>(std::min<uint32_t>(k * (level + 128u), 65535u));
    return ramp;
}

} // namespace zz
