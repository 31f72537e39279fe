// Text form of a GUID and the media subtype GUIDs derived from FourCC codes.
#include "Guid.h"

#include <cstdio>

namespace zz {

std::string TGUID::ToString() const {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(Data1), static_cast<unsigned>(Data2),
                  static_cast<unsigned>(Data3), Data4[0], Data4[1], Data4[2], Data4[3], Data4[4],
                  Data4[5], Data4[6], Data4[7]);
    return text;
}

TGUID TGUID::FromFourCC(uint32_t fourCC) {
    // Every FourCC subtype shares the tail XXXXXXXX-0000-0010-8000-00AA00389B71.
    return TGUID{fourCC, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

TGUID TGUID::FromFourCC(const char (&text)[5]) {
    // The first character is the lowest byte: "MJPG" is 0x47504A4D.
    uint32_t code = 0;
    for (int i = 3; i >= 0; --i)
        code = code << 8 | static_cast<uint8_t>(text[i]);
    return FromFourCC(code);
}

} // namespace zz
