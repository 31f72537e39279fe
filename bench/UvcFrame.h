// The frame the benchmarks feed: a picture with enough detail for about 40 KB at 640x480, as
// a UVC camera sends it (AVI1 APP0 in place of JFIF, no Huffman tables).
#pragma once

#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zz::bench {

inline std::vector<uint8_t> UvcFrame(int width, int height) {
    std::vector<uint8_t> rgb(std::size_t(width) * height * 3);
    uint32_t noise = 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            p[2] = uint8_t(((x / 16 + y / 16) % 2) * 160 + (noise >> 27));
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_422, 90, 0);
    std::vector<uint8_t> jfif(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);

    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1',
                                0,    0,    0,    0,    0,    0,    0,   0,   0,   0};
    std::size_t at = 2;
    while (at + 4 <= jfif.size() && jfif[at] == 0xFF) {
        const uint8_t marker = jfif[at + 1];
        const std::size_t length = std::size_t(jfif[at + 2]) << 8 | jfif[at + 3];
        if (marker == 0xDA) {
            out.insert(out.end(), jfif.begin() + long(at), jfif.end());
            break;
        }
        if (marker != 0xE0 && marker != 0xC4) // drop JFIF and the Huffman tables
            out.insert(out.end(), jfif.begin() + long(at), jfif.begin() + long(at + 2 + length));
        at += 2 + length;
    }
    return out;
}

} // namespace zz::bench
