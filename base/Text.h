// ASCII text helpers shared by every layer: case-blind comparison and upper case.
#pragma once

#include <string>
#include <string_view>

namespace zz {

// Letters A-Z and a-z only: names from devices, settings and requests are compared the way the
// recorder has always compared them, whatever the process locale says.
constexpr char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAscii(std::string_view text);

// Equal when the texts differ at most in the letter case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace zz
