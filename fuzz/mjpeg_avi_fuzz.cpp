// Fuzz target for the reader of Motion-JPEG AVI files: any bytes as an MJPEG AVI file.
#include "Require.h"
#include "base/Error.h"
#include "media/MJPEGReader.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using zz::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    try {
        int64_t microSecPerFrame = -1;
        const auto frames = zz::ParseMJPEGAvi(bytes, microSecPerFrame);
        Require(microSecPerFrame >= 0 && microSecPerFrame <= 0xFFFFFFFF);
        // Every frame lies inside the input, after the 12-byte RIFF header and its chunk header,
        // and the frames follow one another.
        const uint8_t* last = data + 12;
        for (const auto& frame : frames) {
            Require(!frame.empty());
            Require(frame.data() >= last + 8 && frame.data() + frame.size() <= data + size);
            last = frame.data() + frame.size();
            int32_t width = 0, height = 0;
            if (zz::ReadJpegSize(frame, width, height))
                Require(width > 0 && height > 0);
        }
    } catch (const zz::TException& e) {
        Require(e.what()[0] != '\0');
    }
    return 0;
}
