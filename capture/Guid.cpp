// The text form of a GUID.
#include "Guid.h"

#include <cstdio>

namespace zz {

std::string TGUID::ToString() const {
    // Room for 32 hex digits, four hyphens, two braces and the terminating zero, so the text is
    // never cut.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(Data1), static_cast<unsigned>(Data2),
                  static_cast<unsigned>(Data3), Data4[0], Data4[1], Data4[2], Data4[3], Data4[4],
                  Data4[5], Data4[6], Data4[7]);
    return text;
}

} // namespace zz
