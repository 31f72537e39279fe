// Fuzz target for the integer setting parser, checked against a plain strtoll/strtoull model.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Settings.h"

namespace {

// Empty text fails too, so a lone sign or a bare "0x" is no number.
bool AllOf(std::string_view text, const char* alphabet) {
    return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

// The rules written out the long way: blanks, sign, then decimal digits or a hex prefix and
// hex digits, nothing after them.
bool Reference(std::string_view text, int32_t& value) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos)
        return false;
    text.remove_prefix(i);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    bool hex = false;
    // The sign is already gone, so "-$10" reads as -16. The two-character prefix has its own test
    // because its leading 0 would otherwise pass for a decimal digit and the x after it fail.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        hex = true;
        text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X')) {
        hex = true;
        text.remove_prefix(1);
    }
    // strtoull and strtoll need a terminated string, which a view does not promise. They would
    // also take blanks and a sign of their own, so the digits are checked first.
    const std::string digits(text);
    errno = 0;
    if (hex) {
        if (!AllOf(digits, "0123456789abcdefABCDEF"))
            return false;
        unsigned long long bits = std::strtoull(digits.c_str(), nullptr, 16);
        if (errno == ERANGE || bits > 0xFFFFFFFFull)
            return false;
        // Hex gives a 32-bit pattern, not a magnitude: "0xFFFFFFFF" is -1 and "-0xFFFFFFFF" is 1.
        // Negating unsigned wraps instead of overflowing.
        uint32_t word = static_cast<uint32_t>(bits);
        value = static_cast<int32_t>(negative ? 0u - word : word);
        return true;
    }
    if (!AllOf(digits, "0123456789"))
        return false;
    long long magnitude = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    // The range is checked after the sign is applied, so "-2147483648" passes and "2147483648"
    // does not.
    long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX)
        return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int32_t got = 0x5A5A5A5A;
    int32_t expected = 0x5A5A5A5A;
    const bool ok = zz::ParseIntegerSetting(text, got);
    const bool expectedOk = Reference(text, expected);
    // The values are compared only when both sides accept the text.
    if (ok != expectedOk || (ok && got != expected))
        std::abort();
    // A parsed number written back in decimal parses to itself.
    if (ok) {
        int32_t again = 0;
        if (!zz::ParseIntegerSetting(std::to_string(got), again) || again != got)
            std::abort();
    }
    return 0;
}
