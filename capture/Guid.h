// A 16-byte globally unique identifier in the Windows layout, used for media subtypes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/FourCC.h"

namespace zz {

struct TGUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    std::array<uint8_t, 8> Data4{};

    friend bool operator==(const TGUID&, const TGUID&) = default;

    // "{47504A4D-0000-0010-8000-00AA00389B71}"
    std::string ToString() const;

    // The media subtype of a FourCC: the code, followed by -0000-0010-8000-00AA00389B71.
    static constexpr TGUID FromFourCC(TFourCC code) {
        return TGUID{code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    }
    static constexpr TGUID FromFourCC(std::string_view text) { return FromFourCC(FourCC(text)); }
};

inline constexpr TGUID GUID_NULL{};

} // namespace zz
