// Whether a recorded frame holds one whole picture: what a power cut may leave half old, half new.
#pragma once

#include <cstdint>
#include <span>

namespace zz {

// True when the frame (a standalone JPEG, or a camera's Motion-JPEG without Huffman tables)
// decodes to its end without a single warning from the decoder. A frame file overwritten in
// place and cut short by a power cut starts like the new frame and goes on with the old one's
// bytes, or with zeros: its entropy-coded data then breaks, which the decoder reports as a
// warning ("corrupt JPEG data", "premature end") while still handing out a picture. The picture
// is decoded at an eighth of its size: every coefficient is still read, little is drawn.
bool JPEGDecodesCleanly(std::span<const uint8_t> frame);

} // namespace zz
