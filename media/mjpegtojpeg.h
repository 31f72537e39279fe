// Turns a Motion-JPEG camera frame into a standalone JPEG/JFIF file image without decoding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zz {

// Sizes of the two pieces put in front of a converted frame's tail.
inline constexpr std::size_t KJFIFHeaderSize = 20;
inline constexpr std::size_t KStandardDHTSize = 420;

// The standalone JPEG of a frame as at most three pieces that follow one another: the
// 20-byte JFIF header, the 420-byte DHT segment with the standard Huffman tables, and the
// frame from the end of its first segment on. A frame without the AVI1 mark (or one whose
// first segment claims to run past its end) is one piece: the frame unchanged. The pieces
// point into static tables and into the frame, so they live as long as the frame does.
struct TJPEGPieces {
    std::span<const uint8_t> Piece[3];
    int Count = 0;

    std::size_t Size() const {
        std::size_t n = 0;
        for (int i = 0; i < Count; ++i)
            n += Piece[i].size();
        return n;
    }
};

// A null frame or a negative length counts as no bytes: no pieces.
TJPEGPieces MJPEGAsJPEGPieces(const uint8_t* frame, int32_t length);

// Appends the standalone JPEG of the frame to the stream. Always returns true.
bool WriteMJPEGAsJPEG(std::vector<uint8_t>& stream, const uint8_t* frame, int32_t length);

} // namespace zz
