// A 16-byte globally unique identifier in the Windows layout, used for media subtypes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zz {

struct TGUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    std::array<uint8_t, 8> Data4{};

    friend bool operator==(const TGUID&, const TGUID&) = default;

    // "{47504A4D-0000-0010-8000-00AA00389B71}"
    std::string ToString() const;

    // The media subtype of a FourCC: its four characters read as a little-endian number,
    // followed by -0000-0010-8000-00AA00389B71.
    static TGUID FromFourCC(uint32_t fourCC);
    static TGUID FromFourCC(const char (&text)[5]);
};

inline constexpr TGUID GUID_NULL{};

} // namespace zz
