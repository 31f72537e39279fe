// ASCII text helpers shared by every layer.
#include "Text.h"

namespace zz {

std::string UpperAscii(std::string_view text) {
    std::string result(text);
    // Bytes outside a-z stay as they are, so UTF-8 sequences survive intact.
    for (char& c : result)
        c = UpperAscii(c);
    return result;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The loop below indexes b by a's length, so unequal sizes must return first.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    }
    return true;
}

} // namespace zz
