// Readers of recorded Motion-JPEG: AVI files, concatenated .mjpeg streams, JPEG picture sizes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zz {

// True when bytes begin with a JPEG's start of image marker (FF D8): the first thing to ask of
// anything that claims to be a frame.
constexpr bool StartsLikeJpeg(std::span<const uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

// Parsers of untrusted bytes; the frames point into bytes. Malformed input raises
// zz::TException; nothing outside bytes is ever read.

// True when the bytes begin as a RIFF file does: an AVI for ParseMJPEGAvi.
bool IsRiffFile(std::span<const uint8_t> bytes);

// The '00dc'/'00db' chunks of the 'movi' lists of a RIFF AVI (AVIX parts included), and the
// avih frame period (0 when there is none). Sizes of 0, as a writer leaves them until it closes
// the file, run to the end of what holds them.
std::vector<std::span<const uint8_t>> ParseMJPEGAvi(std::span<const uint8_t> bytes,
                                                    int64_t& microSecPerFrame);

// Splits concatenated JPEG images by walking their markers (a FF D9 inside a segment or a
// stuffed FF 00 in the scan does not end a frame).
std::vector<std::span<const uint8_t>> SplitMJPEGStream(std::span<const uint8_t> bytes);

// The size in a JPEG image's SOF0/SOF1/SOF2 segment; false when there is none before the scan.
bool ReadJpegSize(std::span<const uint8_t> image, int32_t& width, int32_t& height);

} // namespace zz
