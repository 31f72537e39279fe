// The brightness measurement: a camera's latest frame decoded with libjpeg and averaged over a
// grid of one pixel in a hundred.
//
// A 640x480 frame is read row by row; rows 0, 10, ..., 470 and in each of them columns 0, 10,
// ..., 630 are sampled: 48 x 64 = 3072 pixels, each worth (R + G + B) / 3. The sum is divided
// by n = 640 x 480 / 100 = 3072 and the mean m gives the level m x 25 / 32 rounded, a half to
// even: black 0, mid-grey (128) 100, white 199; a mean of 16 gives 12, one of 48 gives 38.
// The last row of a picture is never sampled, and when the sides are not multiples of 10, n
// and the number of samples differ a little. A grey-scale picture (one byte a pixel) adds
// nothing and so gives 0. A picture of fewer than 100 pixels (n = 0) gives no level.
//
// After each sampled row the caller pauses (1 ms in the recorder), which spreads the work; the
// pause may also abandon the measurement, so that a stop never waits for a whole picture.
//
// Camera frames are untrusted: libjpeg's fatal errors come back through longjmp and end the
// measurement without a level, its warnings (corrupt data it skips) are silent, and whole-image
// buffers (progressive pictures) are capped so that a forged header cannot claim gigabytes.
// Only one row of pixels is kept, whatever the size of the picture.
#include "Measurement.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace zz {

namespace {

// More than any camera picture needs for its whole-image buffers (an 8K progressive frame needs
// about 100 MB): beyond it libjpeg fails the decode instead of allocating.
constexpr long KMaxDecoderMemory = 256L << 20;

struct TDecodeError {
    jpeg_error_mgr Manager; // first: libjpeg hands this back as cinfo->err
    std::jmp_buf Jump;
};

[[noreturn]] void OnFatalError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TDecodeError*>(cinfo->err)->Jump, 1);
}

void OnMessage(j_common_ptr) {} // the recorder keeps no log of damaged frames

// The whole decode and sampling. Between setjmp and a longjmp only plain values live in this
// frame, so jumping out of libjpeg skips no destructor; what must survive the jump is in out.
bool Decode(const uint8_t* data, std::size_t size, TBrightnessMeasurement& out,
            const TRowPause& pause) {
    jpeg_decompress_struct cinfo;
    TDecodeError error;
    cinfo.err = jpeg_std_error(&error.Manager);
    error.Manager.error_exit = OnFatalError;
    error.Manager.output_message = OnMessage;
    if (setjmp(error.Jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = KMaxDecoderMemory;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    const JDIMENSION width = cinfo.output_width, height = cinfo.output_height;
    out.Width = static_cast<int32_t>(width);
    out.Height = static_cast<int32_t>(height);
    const bool colour = cinfo.output_components == 3;
    // One row of pixels, owned by the decoder and released with it.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                width * cinfo.output_components, 1);
    bool finished = true;
    for (JDIMENSION wanted = 0; finished && wanted + 1 < height; wanted += 10) {
        // With data in memory the decoder never suspends; 0 rows would mean it cannot go on.
        while (finished && cinfo.output_scanline <= wanted)
            finished = jpeg_read_scanlines(&cinfo, row, 1) == 1;
        if (!finished)
            break;
        if (colour) {
            const JSAMPLE* pixels = row[0];
            for (JDIMENSION column = 0; column < width; column += 10) {
                const JSAMPLE* p = pixels + column * 3;
                out.Sum += (p[0] + p[1] + p[2]) / 3;
                ++out.Samples;
            }
        }
        ++out.Rows;
        if (pause && !pause())
            finished = false;
    }
    // The rows after the last sample are never read: the decoder is dropped, not finished.
    jpeg_destroy_decompress(&cinfo);
    return finished;
}

} // namespace

int32_t BrightnessLevel(int64_t mean) {
    // In integers, so that no floating-point rounding can move a half: 25 m / 32 is a half
    // exactly when 25 m leaves 16 over 32.
    const int64_t scaled = mean * 25;
    int64_t level = scaled / 32;
    const int64_t rest = scaled % 32;
    if (rest > 16 || (rest == 16 && level % 2 != 0))
        ++level;
    return static_cast<int32_t>(level);
}

TBrightnessMeasurement MeasureBrightness(std::span<const uint8_t> jpeg, const TRowPause& pause) {
    TBrightnessMeasurement out;
    if (jpeg.empty() || !Decode(jpeg.data(), jpeg.size(), out, pause))
        return out;
    // The number of pixels over 100, in 64 bits: a picture's sides reach 65500 each.
    const int64_t n = int64_t(out.Width) * out.Height / 100;
    if (n == 0)
        return out;
    out.Level = BrightnessLevel(out.Sum / n);
    return out;
}

} // namespace zz
