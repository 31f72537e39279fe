// The parser of the --virtual-camera option value.
#include "VirtualCamera.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/Text.h"

namespace zz {

namespace {

// Unlike std::isdigit, this depends on no locale and is defined for negative char values, which
// UTF-8 bytes can be.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits only, no sign; false when empty, not all digits or too large for int32_t.
bool ParseSize(std::string_view text, int32_t& value) {
    if (text.empty())
        return false;
    // std::from_chars would accept a leading minus, so the digits are checked first.
    for (char c : text)
        if (!IsDigit(c))
            return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With digits only, what can still fail is the range: "99999999999" does not fit int32_t.
    return ec == std::errc() && end == text.data() + text.size();
}

// "25", "29.97", "7.5": digits with an optional fraction. No sign, exponent, "inf" or "nan",
// so a path that merely ends in "@something" is not mistaken for a rate.
bool ParseRate(std::string_view text, double& value) {
    std::size_t i = 0;
    while (i < text.size() && IsDigit(text[i]))
        ++i;
    // At least one digit must stand before the point, so ".5" is refused.
    if (i == 0)
        return false;
    if (i < text.size()) {
        if (text[i] != '.')
            return false;
        // Steps over the point and remembers where the fraction starts. "25." stops right there
        // and fails; "1.2.3" stops at the second point, short of the end, and fails too.
        const std::size_t fraction = ++i;
        while (i < text.size() && IsDigit(text[i]))
            ++i;
        if (i == fraction || i != text.size())
            return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string Quoted(std::string_view text) {
    return "--virtual-camera \"" + std::string(text) + "\": ";
}

// The shortest text that reads back as the number: 29.97, 1000.5, 0.
std::string RateText(double fps) {
    // Enough for any double: its shortest form takes at most 24 characters.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, fps);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

} // namespace

// The size is checked before the rate, so a pattern with both wrong hears about the size only.
std::string VirtualCameraRangeError(const TVirtualCameraConfig& cameraOption) {
    if (cameraOption.Kind == TVirtualCameraConfig::TKind::vkPattern &&
        (cameraOption.Width < 1 || cameraOption.Width > KVirtualMaxWidth ||
         cameraOption.Height < 1 || cameraOption.Height > KVirtualMaxHeight))
        return "the picture size " + std::to_string(cameraOption.Width) + "x" +
               std::to_string(cameraOption.Height) + " is out of range (1x1 to " +
               std::to_string(KVirtualMaxWidth) + "x" + std::to_string(KVirtualMaxHeight) + ")";
    // A pattern always has a rate; a replay may go by its source's own.
    const bool rateGiven =
        cameraOption.Kind == TVirtualCameraConfig::TKind::vkPattern || cameraOption.FpsGiven;
    // Written as a negated condition so that NaN, for which both comparisons are false, is refused
    // as well. 1000 passes, 1000.5 does not.
    if (rateGiven && !(cameraOption.Fps > 0 && cameraOption.Fps <= KVirtualMaxFps))
        return "the frame rate " + RateText(cameraOption.Fps) +
               " is out of range (above 0, at most " + std::to_string(KVirtualMaxFps) +
               " frames per second)";
    return {};
}

bool ParseVirtualCamera(std::string_view text, TVirtualCameraConfig& cameraOption,
                        std::string& error) {
    constexpr std::string_view KPatternForm = "NAME=pattern:WIDTHxHEIGHT@FPS";
    constexpr std::string_view KReplayForm = "NAME=replay:PATH[@FPS]";

    // The first '=' ends the name, so a replay path may contain '=' but a name may not.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        error = Quoted(text) + "expected " + std::string(KPatternForm) + " or " +
                std::string(KReplayForm) + (equals == 0 ? ", with a non-empty NAME" : "");
        return false;
    }
    // Everything is collected in a local copy and moved out only at the end, which keeps
    // cameraOption untouched on every failure.
    TVirtualCameraConfig result;
    result.Name = std::string(text.substr(0, equals));
    const std::string_view source = text.substr(equals + 1);
    const std::size_t colon = source.find(':');
    // Without a colon this is the whole source, since substr accepts npos as a length. "pattern"
    // alone is thus still recognised and gets the message about its own form.
    const std::string_view kind = source.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view() : source.substr(colon + 1);

    if (EqualsNoCase(kind, "pattern")) {
        result.Kind = TVirtualCameraConfig::TKind::vkPattern;
        const std::size_t x = rest.find_first_of("xX");
        const std::size_t at = rest.find('@');
        const std::string_view fps =
            at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
        // The order matters: both separators must exist, and '@' must follow 'x', before the
        // pieces are cut, or at - x - 1 would wrap around. In "640x480@25", x is 3 and at is 7, so
        // the height is the 3 characters from position 4.
        if (colon == std::string_view::npos || x == std::string_view::npos ||
            at == std::string_view::npos || at < x || !ParseSize(rest.substr(0, x), result.Width) ||
            !ParseSize(rest.substr(x + 1, at - x - 1), result.Height) ||
            !ParseRate(fps, result.Fps)) {
            error = Quoted(text) + "expected " + std::string(KPatternForm);
            return false;
        }
        result.FpsGiven = true;
        // ParseSize and ParseRate accept zero and oversized numbers; "0x480@25" is well formed and
        // is refused only here.
        if (std::string range = VirtualCameraRangeError(result); !range.empty()) {
            error = Quoted(text) + range;
            return false;
        }
    } else if (EqualsNoCase(kind, "replay")) {
        result.Kind = TVirtualCameraConfig::TKind::vkReplay;
        std::string_view path = rest;
        // "@FPS" only when what follows the last '@' is a number: "clip@night.avi" is a path.
        if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
            if (double fps = 0; ParseRate(rest.substr(at + 1), fps)) {
                result.Fps = fps;
                result.FpsGiven = true;
                // A number out of range is an error, not part of the path: "clip.avi@1500" is
                // refused and no file of that name is looked for.
                if (std::string range = VirtualCameraRangeError(result); !range.empty()) {
                    error = Quoted(text) + range;
                    return false;
                }
                path = rest.substr(0, at);
            }
        }
        // Tested after the rate is cut off, so "replay:@25", which leaves no path, is caught too.
        if (colon == std::string_view::npos || path.empty()) {
            error =
                Quoted(text) + "expected " + std::string(KReplayForm) + " with a non-empty PATH";
            return false;
        }
        result.Path = std::string(path);
    } else {
        error = Quoted(text) + "unknown source \"" + std::string(kind) + "\"; expected " +
                std::string(KPatternForm) + " or " + std::string(KReplayForm);
        return false;
    }
    cameraOption = std::move(result);
    return true;
}

} // namespace zz
