// Fuzz target for the .mjpeg stream splitter and the JPEG size reader: any bytes as concatenated
// JPEG images.
#include "Require.h"
#include "base/Error.h"
#include "media/MJPEGReader.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using zz::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    int32_t width = 0, height = 0;
    if (zz::ReadJpegSize(bytes, width, height))
        Require(width > 0 && height > 0);
    try {
        const auto frames = zz::SplitMJPEGStream(bytes);
        // The frames tile the input exactly: each starts with SOI where the last one ended and
        // ends with EOI.
        const uint8_t* next = data;
        for (const auto& frame : frames) {
            Require(frame.data() == next && frame.size() >= 4);
            Require(frame[0] == 0xFF && frame[1] == 0xD8);
            Require(frame[frame.size() - 2] == 0xFF && frame[frame.size() - 1] == 0xD9);
            next = frame.data() + frame.size();
        }
        Require(next == data + size);
    } catch (const zz::TException& e) {
        Require(e.what()[0] != '\0');
    }
    return 0;
}
