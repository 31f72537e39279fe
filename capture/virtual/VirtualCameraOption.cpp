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

constexpr int32_t MaxWidth = 7680;
constexpr int32_t MaxHeight = 4320;
constexpr double MaxFps = 1000;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits only, no sign; false when empty, not all digits or too large for int32_t.
bool ParseSize(std::string_view text, int32_t& value) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!IsDigit(c))
            return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// "25", "29.97", "7.5": digits with an optional fraction. No sign, exponent, "inf" or "nan",
// so a path that merely ends in "@something" is not mistaken for a rate.
bool ParseRate(std::string_view text, double& value) {
    std::size_t i = 0;
    while (i < text.size() && IsDigit(text[i]))
        ++i;
    if (i == 0)
        return false;
    if (i < text.size()) {
        if (text[i] != '.')
            return false;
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

bool RateInRange(double fps) {
    return fps > 0 && fps <= MaxFps;
}

std::string RateOutOfRange(std::string_view text, std::string_view fps) {
    return Quoted(text) + "the frame rate " + std::string(fps) +
           " is out of range (above 0, at most 1000 frames per second)";
}

} // namespace

bool ParseVirtualCamera(std::string_view text, TVirtualCameraSpec& cameraOption,
                        std::string& error) {
    constexpr std::string_view PatternForm = "NAME=pattern:WIDTHxHEIGHT@FPS";
    constexpr std::string_view ReplayForm = "NAME=replay:PATH[@FPS]";

    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        error = Quoted(text) + "expected " + std::string(PatternForm) + " or " +
                std::string(ReplayForm) + (equals == 0 ? ", with a non-empty NAME" : "");
        return false;
    }
    TVirtualCameraSpec result;
    result.Name = std::string(text.substr(0, equals));
    const std::string_view source = text.substr(equals + 1);
    const std::size_t colon = source.find(':');
    const std::string_view kind = source.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view() : source.substr(colon + 1);

    if (EqualsNoCase(kind, "pattern")) {
        result.Kind = TVirtualCameraSpec::TKind::vkPattern;
        const std::size_t x = rest.find_first_of("xX");
        const std::size_t at = rest.find('@');
        const std::string_view fps =
            at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
        if (colon == std::string_view::npos || x == std::string_view::npos ||
            at == std::string_view::npos || at < x || !ParseSize(rest.substr(0, x), result.Width) ||
            !ParseSize(rest.substr(x + 1, at - x - 1), result.Height) ||
            !ParseRate(fps, result.Fps)) {
            error = Quoted(text) + "expected " + std::string(PatternForm);
            return false;
        }
        if (result.Width < 1 || result.Width > MaxWidth || result.Height < 1 ||
            result.Height > MaxHeight) {
            error = Quoted(text) + "the picture size " + std::to_string(result.Width) + "x" +
                    std::to_string(result.Height) + " is out of range (1x1 to 7680x4320)";
            return false;
        }
        if (!RateInRange(result.Fps)) {
            error = RateOutOfRange(text, fps);
            return false;
        }
        result.FpsGiven = true;
    } else if (EqualsNoCase(kind, "replay")) {
        result.Kind = TVirtualCameraSpec::TKind::vkReplay;
        std::string_view path = rest;
        // "@FPS" only when what follows the last '@' is a number: "clip@night.avi" is a path.
        if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
            double fps = 0;
            if (ParseRate(rest.substr(at + 1), fps)) {
                if (!RateInRange(fps)) {
                    error = RateOutOfRange(text, rest.substr(at + 1));
                    return false;
                }
                result.Fps = fps;
                result.FpsGiven = true;
                path = rest.substr(0, at);
            }
        }
        if (colon == std::string_view::npos || path.empty()) {
            error = Quoted(text) + "expected " + std::string(ReplayForm) + " with a non-empty PATH";
            return false;
        }
        result.Path = std::string(path);
    } else {
        error = Quoted(text) + "unknown source \"" + std::string(kind) + "\"; expected " +
                std::string(PatternForm) + " or " + std::string(ReplayForm);
        return false;
    }
    cameraOption = std::move(result);
    return true;
}

} // namespace zz
