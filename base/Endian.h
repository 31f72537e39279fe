// Little-endian numbers in byte buffers: index.dat, times.dat, AVI chunks, shared-memory
// headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zz {

// Builds and splits numbers byte by byte with shifts, so neither the host's byte order nor the
// buffer's alignment matters; the 64-bit pair calls the 32-bit one, low half first.
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLE32(uint8_t* p, uint32_t value) {
    // 0x0102 is stored as 02 01 00 00.
    for (std::size_t i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t LoadLE64(const uint8_t* p) {
    return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32;
}

inline void StoreLE64(uint8_t* p, uint64_t value) {
    StoreLE32(p, static_cast<uint32_t>(value));
    StoreLE32(p + 4, static_cast<uint32_t>(value >> 32));
}

} // namespace zz
