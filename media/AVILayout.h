// The fixed layout of the AVI files the writer makes: field offsets and byte helpers shared by
// the writer, its OpenDML continuation and the repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Endian.h"
#include "base/FourCC.h"
#include "mjpegutils.h"

namespace zz::avi {

// The three header images and where they lie in the file.
constexpr std::size_t KMainHeaderSize = 88, KStreamHeaderAt = 88, KStreamHeaderSize = 92,
                      KBitmapInfoAt = 180, KBitmapInfoSize = 40, KFixedSize = 220;
// Fields of the main header image (file offsets).
constexpr std::size_t KRiffSize = 4, KHdrlSize = 16, KMicroSecPerFrame = 32, KMaxBytesPerSec = 36,
                      KFlags = 44, KTotalFrames = 48, KStreams = 56, KWidth = 64, KHeight = 68;
// Fields of the stream header image (file offset - 88).
constexpr std::size_t KStrlSize = 4, KStrhHandler = 24, KScale = 40, KRate = 44, KLength = 52,
                      KQuality = 60, KStrfSize = 88;
// Where the strl list's content begins: its chunks follow the list's type code.
constexpr std::size_t KStrlDataAt = KStreamHeaderAt + 8;

// The fields of the header that are the same in every file of this writer (file offsets): the
// writer writes them, and the repair takes a file whose header has them for one of its own.
struct TFixedField {
    std::size_t At;
    uint32_t Value;
};
constexpr TFixedField KFixedFields[] = {
    {0, FourCC("RIFF")},
    {8, FourCC("AVI ")},
    {12, FourCC("LIST")},
    {20, FourCC("hdrl")},
    {24, FourCC("avih")},
    {28, 56},
    {KStreams, 1},
    {88, FourCC("LIST")},
    {96, FourCC("strl")},
    {100, FourCC("strh")},
    {104, 64},
    {108, FourCC("vids")},
    {172, FourCC("strf")},
    {KStreamHeaderAt + KStrfSize, 40},
};
// The size of the strl list as AVI 1.0 files have it: strh (64 bytes) and strf (40 bytes).
constexpr uint32_t KPlainStrlSize = 124;
constexpr uint32_t KHasIndex = 0x10, KWasCaptureFile = 0x10000, KKeyFrame = 0x10;
// One idx1 entry, and the chunk header in front of everything.
constexpr std::size_t KIdx1EntrySize = 16, KChunkHeaderSize = 8;

inline void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    StoreLE32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}
inline void Put64(std::vector<uint8_t>& out, uint64_t value) {
    Put32(out, uint32_t(value));
    Put32(out, uint32_t(value >> 32));
}

// Appends "idx1" with one AVIOLDINDEX entry per frame: id, key frame, absolute offset, size.
void AppendIdx1(std::vector<uint8_t>& out, const TAVIIndexEntry* entries, std::size_t count);
// Appends a "JUNK" chunk that fills exactly size bytes (size is 0 or at least 8, and even).
void AppendFiller(std::vector<uint8_t>& out, std::size_t size);

} // namespace zz::avi
