// Motion-JPEG frame to standalone JPEG: swaps the AVI1 APP0 for a JFIF header and inserts the
// standard Huffman tables that UVC cameras leave out, without touching the entropy-coded data.
#include "media/mjpegtojpeg.h"

#include <algorithm>
#include <array>

namespace zz {
namespace {

// One Huffman table as a DHT segment carries it: the class/identifier byte, the 16 counts of
// codes of lengths 1 to 16, then the code values in code order.
template <std::size_t N> struct THuffmanTable {
    uint8_t ClassAndId;
    std::array<uint8_t, 16> Counts;
    std::array<uint8_t, N> Values;
};

// ITU-T T.81 Annex K, Table K.3: luminance DC differences.
constexpr THuffmanTable<12> KLuminanceDC{
    0x00,
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};

// Table K.4: chrominance DC differences.
constexpr THuffmanTable<12> KChrominanceDC{
    0x01,
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};

// Table K.5: luminance AC coefficients (run/size values).
constexpr THuffmanTable<162> KLuminanceAC{
    0x10,
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
};

// Table K.6: chrominance AC coefficients.
constexpr THuffmanTable<162> KChrominanceAC{
    0x11,
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
};

template <std::size_t N> constexpr std::size_t CountSum(const THuffmanTable<N>& table) {
    std::size_t sum = 0;
    for (uint8_t count : table.Counts)
        sum += count;
    return sum;
}
static_assert(CountSum(KLuminanceDC) == 12 && CountSum(KChrominanceDC) == 12);
static_assert(CountSum(KLuminanceAC) == 162 && CountSum(KChrominanceAC) == 162);

// SOI, then a JFIF 1.01 APP0 with no density units, density 0 and no thumbnail.
constexpr uint8_t KJFIFHeader[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                   0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static_assert(sizeof KJFIFHeader == KJFIFHeaderSize);

// The header and the DHT segment laid out once at compile time, back to back, so that a
// conversion points at them instead of building them.
constexpr std::array<uint8_t, KJFIFHeaderSize + KStandardDHTSize> BuildPrefix() {
    std::array<uint8_t, KJFIFHeaderSize + KStandardDHTSize> out{};
    std::size_t at = 0;
    for (uint8_t b : KJFIFHeader)
        out[at++] = b;
    constexpr std::size_t KSegmentLength = KStandardDHTSize - 2; // counts itself, not the marker
    for (uint8_t b : {uint8_t{0xFF}, uint8_t{0xC4}, uint8_t(KSegmentLength >> 8),
                      uint8_t(KSegmentLength & 0xFF)})
        out[at++] = b;
    auto put = [&](const auto& table) {
        out[at++] = table.ClassAndId;
        for (uint8_t b : table.Counts)
            out[at++] = b;
        for (uint8_t b : table.Values)
            out[at++] = b;
    };
    put(KLuminanceDC);
    put(KChrominanceDC);
    put(KLuminanceAC);
    put(KChrominanceAC);
    return out;
}

constexpr auto KPrefix = BuildPrefix();
static_assert(KPrefix[KJFIFHeaderSize + 2] == 0x01 && KPrefix[KJFIFHeaderSize + 3] == 0xA2);
static_assert(KPrefix.back() == 0xfa);

} // namespace

// A UVC frame opens FF D8 FF E0 <len> 'A' 'V' 'I' '1' ... Only bytes 6 to 8 decide: the marker
// and the digit are not looked at. The first segment's length field tells where the frame's
// own content begins; Logitech cameras use 33 there, not 16.
TJPEGPieces MJPEGAsJPEGPieces(const uint8_t* frame, int32_t length) {
    TJPEGPieces pieces;
    const std::size_t size = (frame == nullptr || length < 0) ? 0 : std::size_t(length);
    if (size >= 9 && frame[6] == 'A' && frame[7] == 'V' && frame[8] == 'I') {
        const std::size_t skip = 4 + ((std::size_t(frame[4]) << 8) | frame[5]);
        // A length field that runs past the end would make us read outside the frame: such a
        // frame is passed on as it came, like any frame we cannot convert.
        if (skip <= size) {
            pieces.Piece[0] = std::span<const uint8_t>(KPrefix.data(), KJFIFHeaderSize);
            pieces.Piece[1] =
                std::span<const uint8_t>(KPrefix.data() + KJFIFHeaderSize, KStandardDHTSize);
            pieces.Piece[2] = std::span<const uint8_t>(frame + skip, size - skip);
            pieces.Count = 3;
            return pieces;
        }
    }
    if (size > 0) {
        pieces.Piece[0] = std::span<const uint8_t>(frame, size);
        pieces.Count = 1;
    }
    return pieces;
}

bool WriteMJPEGAsJPEG(std::vector<uint8_t>& stream, const uint8_t* frame, int32_t length) {
    const TJPEGPieces pieces = MJPEGAsJPEGPieces(frame, length);
    const std::size_t needed = stream.size() + pieces.Size();
    // One allocation at most; growing at least geometrically keeps a stream that collects many
    // frames linear in time.
    if (needed > stream.capacity())
        stream.reserve(std::max(needed, 2 * stream.capacity()));
    // Header and tables are adjacent in the prefix, so a converted frame is two plain copies.
    if (pieces.Count == 3) {
        stream.insert(stream.end(), KPrefix.begin(), KPrefix.end());
        stream.insert(stream.end(), pieces.Piece[2].begin(), pieces.Piece[2].end());
    } else if (pieces.Count == 1) {
        stream.insert(stream.end(), pieces.Piece[0].begin(), pieces.Piece[0].end());
    }
    return true;
}

} // namespace zz
