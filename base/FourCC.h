// FourCC codes: four ASCII characters as a little-endian 32-bit number, the first character in
// the lowest byte, so that they read in order in a file ("MJPG" is 0x47504A4D). RIFF chunk ids,
// V4L2 pixel formats and the first group of DirectShow's subtype GUIDs are all such codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zz {

using TFourCC = uint32_t;

// The code of text's first four characters; a shorter text is padded with blanks, as RIFF
// pads its own ("AVI ").
constexpr TFourCC FourCC(std::string_view text) {
    TFourCC code = 0;
    for (std::size_t i = 0; i < 4; ++i)
        code |= TFourCC(i < text.size() ? uint8_t(text[i]) : uint8_t(' ')) << (8 * i);
    return code;
}

} // namespace zz
