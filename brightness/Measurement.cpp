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
// The pixels are those of a full decode with the decoder's defaults, but the decoder does as
// little as the layout allows; the Huffman decoding of the whole picture (about half of a full
// decode) always remains. Two ways, each the cheaper where it is used (bench/brightness_bench):
//
//  - iMCU rows of 8 rows with no component more than twice as wide as another (4:2:2 as UVC
//    cameras send it, 4:4:4, grey): rows are skipped (jpeg_skip_scanlines), which leaves out
//    the inverse DCT of the one iMCU row in five that holds no sampled row, and the colour
//    conversion of every row but the sampled ones. Only these layouts: libjpeg-turbo 2.1's
//    skipping gives other pixels than a full decode for some rare ones (a luma 3 samples tall:
//    rows 10, 20 and 40 of a 64x48 picture differ) and never returns for others (a luma 4
//    samples tall against chroma planes 2 tall, progressive).
//  - iMCU rows of 16 rows (4:2:0) each hold a sampled row, so skipping would save nearly
//    nothing; instead libjpeg hands over its YCbCr planes as they come out of the inverse DCT
//    (raw data), and the measurement does for the sampled pixels alone what libjpeg's default
//    output would have done to every pixel: the "fancy" (triangle) upsampling of the chroma
//    and the YCbCr to RGB conversion, with libjpeg-turbo's own integer rules (jdsample.c,
//    jdcolor.c), so the values are the same bit for bit. This applies to YCbCr with the luma
//    at full size and each chroma plane at full size, at half the width, or at half the width
//    and height, at least three chroma samples across (narrower planes are upsampled without
//    the triangle filter).
//
// Every other layout (4:4:0, 4:1:1, RGB or CMYK in 16-row iMCUs, and the rare ones above) is
// decoded whole, row by row, as the measurement always did.
//
// For a sampled pixel (x, y), both even, of a 4:2:0 picture the chroma value comes from chroma
// row k = y / 2 and the row above it (row 0 is its own neighbour), and within them from column
// j = x / 2 and the column to its left:
//
//   column sums   c(j) = 3 in[k][j] + in[k - 1][j]
//   value         (3 c(j) + c(j - 1) + 8) >> 4,   at j = 0: (4 c(0) + 8) >> 4
//
// and a plane at half the width alone does the same along the row: (3 in[j] + in[j - 1] + 1)
// >> 2, in[0] at j = 0.
//
// After each sampled row the caller pauses (1 ms in the recorder), which spreads the work; the
// pause may also abandon the measurement, so that a stop never waits for a whole picture.
//
// Camera frames are untrusted: libjpeg's fatal errors come back through longjmp and end the
// measurement without a level, its warnings (corrupt data it skips) are silent, and whole-image
// buffers (progressive pictures) are capped so that a forged header cannot claim gigabytes.
// Only a few rows are kept, whatever the size of the picture: one row of pixels for a full
// decode, two iMCU rows (at most 32 rows) of each plane for raw data.
#include "Measurement.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace zz {

namespace {

// More than any camera picture needs for its whole-image buffers (an 8K progressive frame needs
// about 100 MB): beyond it libjpeg fails the decode instead of allocating.
constexpr long KMaxDecoderMemory = 256L << 20;

// Every tenth row and every tenth column.
constexpr JDIMENSION KGrid = 10;

struct TDecodeError {
    jpeg_error_mgr Manager; // first: libjpeg hands this back as cinfo->err
    std::jmp_buf Jump;
};

[[noreturn]] void OnFatalError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TDecodeError*>(cinfo->err)->Jump, 1);
}

void OnMessage(j_common_ptr) {} // the recorder keeps no log of damaged frames

// libjpeg-turbo's YCbCr to RGB tables (jdcolor.c), 16 fractional bits: R = Y + CrR[Cr],
// G = Y + ((CbG[Cb] + CrG[Cr]) >> 16), B = Y + CbB[Cb], each clamped to 0..255.
struct TColourTables {
    std::array<int, 256> CrR, CbB, CrG, CbG;

    TColourTables() {
        constexpr int KBits = 16;
        constexpr long KHalf = 1L << (KBits - 1);
        const auto fix = [](double x) { return long(x * (1L << KBits) + 0.5); };
        for (int i = 0; i < 256; ++i) {
            const long x = i - 128;
            CrR[std::size_t(i)] = int((fix(1.40200) * x + KHalf) >> KBits);
            CbB[std::size_t(i)] = int((fix(1.77200) * x + KHalf) >> KBits);
            CrG[std::size_t(i)] = int(-fix(0.71414) * x);
            CbG[std::size_t(i)] = int(-fix(0.34414) * x + KHalf);
        }
    }
};

const TColourTables& ColourTables() {
    static const TColourTables KTables;
    return KTables;
}

int Clamp(int value) {
    return value < 0 ? 0 : value > 255 ? 255 : value;
}

// The sampled rows and columns are even, so each sampled pixel lies on the top left of the 2 x 2
// (or 2 x 1) pixels a chroma sample covers, where the triangle filter weighs the sample with its
// neighbours above and to the left. An odd grid would need the right and lower ones too.
static_assert(KGrid % 2 == 0);

// One plane of raw data: the last two iMCU rows read (iMCU row i in slot i % 2), enough for a
// row and the row above it.
struct TPlane {
    JSAMPARRAY Rows = nullptr; // 2 x Height rows, owned by the decoder
    JDIMENSION Height = 0;     // rows of this plane in one iMCU row
    bool Half = false;         // chroma at half the width (4:2:2, 4:2:0)
    bool HalfHeight = false;   // and at half the height (4:2:0)

    const JSAMPLE* Row(JDIMENSION k) const { return Rows[(k / Height) % 2 * Height + k % Height]; }
};

// The layouts whose default output this file reproduces from raw data, when their iMCU rows are
// 16 rows tall (see the top of the file).
bool SamplesRaw(const jpeg_decompress_struct& cinfo) {
    if (cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr ||
        cinfo.out_color_space != JCS_RGB || !cinfo.do_fancy_upsampling || cinfo.CCIR601_sampling ||
        cinfo.scale_num != cinfo.scale_denom)
        return false;
    int maxH = 0, maxV = 0;
    for (int c = 0; c < 3; ++c) {
        maxH = std::max(maxH, cinfo.comp_info[c].h_samp_factor);
        maxV = std::max(maxV, cinfo.comp_info[c].v_samp_factor);
    }
    if (maxH > 2 || maxV != 2 || cinfo.comp_info[0].h_samp_factor != maxH ||
        cinfo.comp_info[0].v_samp_factor != maxV)
        return false;
    for (int c = 1; c < 3; ++c) {
        const int h = cinfo.comp_info[c].h_samp_factor, v = cinfo.comp_info[c].v_samp_factor;
        const bool full = h == maxH && v == maxV, half = h * 2 == maxH && v == maxV,
                   quarter = h * 2 == maxH && v * 2 == maxV;
        // The plane's width as libjpeg computes it: image width x h / maxH, rounded up.
        const JDIMENSION width =
            (cinfo.image_width * JDIMENSION(h) + JDIMENSION(maxH) - 1) / JDIMENSION(maxH);
        if (!full && !((half || quarter) && width > 2))
            return false;
    }
    return true;
}

// The chroma value the default upsampling gives at the even column x of the even row y.
int ChromaAt(const TPlane& plane, JDIMENSION x, JDIMENSION y) {
    if (!plane.Half)
        return plane.Row(y)[x];
    const JDIMENSION j = x / 2;
    if (!plane.HalfHeight) {
        const JSAMPLE* in = plane.Row(y);
        return j == 0 ? in[0] : (3 * in[j] + in[j - 1] + 1) >> 2;
    }
    const JDIMENSION k = y / 2;
    const JSAMPLE* in0 = plane.Row(k);
    const JSAMPLE* in1 = plane.Row(k == 0 ? 0 : k - 1); // the top row is its own neighbour
    const auto sum = [&](JDIMENSION column) { return 3 * in0[column] + in1[column]; };
    return j == 0 ? (4 * sum(0) + 8) >> 4 : (3 * sum(j) + sum(j - 1) + 8) >> 4;
}

// Reads iMCU rows until row `wanted` is in. False when the decoder gives no more.
bool ReadRawUpTo(jpeg_decompress_struct& cinfo, TPlane (&planes)[3], JDIMENSION& read,
                 JDIMENSION wanted) {
    const JDIMENSION lines = JDIMENSION(cinfo.max_v_samp_factor) * DCTSIZE;
    while (read <= wanted) {
        JSAMPARRAY slots[3];
        for (int c = 0; c < 3; ++c)
            slots[c] = planes[c].Rows + read % 2 * planes[c].Height;
        if (jpeg_read_raw_data(&cinfo, slots, lines) == 0)
            return false;
        ++read;
    }
    return true;
}

// The sampled rows from raw data (SamplesRaw pictures). Called between setjmp and a longjmp:
// plain values only.
bool SampleRaw(jpeg_decompress_struct& cinfo, TBrightnessMeasurement& out, const TRowPause& pause) {
    const JDIMENSION width = cinfo.output_width, height = cinfo.output_height;
    TPlane planes[3];
    for (int c = 0; c < 3; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        TPlane& plane = planes[c];
        plane.Height = JDIMENSION(component.v_samp_factor) * DCTSIZE;
        plane.Half = component.h_samp_factor != cinfo.max_h_samp_factor;
        plane.HalfHeight = component.v_samp_factor != cinfo.max_v_samp_factor;
        plane.Rows =
            (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                       component.width_in_blocks * DCTSIZE, 2 * plane.Height);
    }
    const TColourTables& colour = ColourTables();
    const JDIMENSION rowsPerRead = JDIMENSION(cinfo.max_v_samp_factor) * DCTSIZE;
    JDIMENSION read = 0; // iMCU rows read so far
    for (JDIMENSION y = 0; y + 1 < height; y += KGrid) {
        if (!ReadRawUpTo(cinfo, planes, read, y / rowsPerRead))
            return false;
        const JSAMPLE* luma = planes[0].Row(y);
        for (JDIMENSION x = 0; x < width; x += KGrid) {
            const int l = luma[x], cb = ChromaAt(planes[1], x, y), cr = ChromaAt(planes[2], x, y);
            const int r = Clamp(l + colour.CrR[std::size_t(cr)]);
            const int g =
                Clamp(l + ((colour.CbG[std::size_t(cb)] + colour.CrG[std::size_t(cr)]) >> 16));
            const int b = Clamp(l + colour.CbB[std::size_t(cb)]);
            out.Sum += (r + g + b) / 3;
            ++out.Samples;
        }
        ++out.Rows;
        if (pause && !pause())
            return false;
    }
    return true;
}

// Whether rows can be skipped exactly (see the top of the file): iMCU rows of 8 rows, no
// component more than twice as wide as another.
bool SkipsRows(const jpeg_decompress_struct& cinfo) {
    if (cinfo.max_v_samp_factor != 1 || cinfo.max_h_samp_factor > 2)
        return false;
    for (int c = 0; c < cinfo.num_components; ++c)
        if (cinfo.comp_info[c].v_samp_factor != 1)
            return false;
    return true;
}

// The sampled rows through libjpeg's own upsampling and colour conversion; the rows between
// them skipped, or decoded and dropped. Called between setjmp and a longjmp: plain values only.
bool SampleRows(jpeg_decompress_struct& cinfo, TBrightnessMeasurement& out, const TRowPause& pause,
                bool skip) {
    const JDIMENSION width = cinfo.output_width, height = cinfo.output_height;
    const bool colour = cinfo.output_components == 3;
    // One row of pixels, owned by the decoder and released with it.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                width * JDIMENSION(cinfo.output_components), 1);
    for (JDIMENSION wanted = 0; wanted + 1 < height; wanted += KGrid) {
        if (skip && cinfo.output_scanline < wanted)
            jpeg_skip_scanlines(&cinfo, wanted - cinfo.output_scanline);
        // With data in memory the decoder never suspends; 0 rows would mean it cannot go on.
        while (cinfo.output_scanline <= wanted)
            if (jpeg_read_scanlines(&cinfo, row, 1) != 1)
                return false;
        if (colour) {
            const JSAMPLE* pixels = row[0];
            for (JDIMENSION column = 0; column < width; column += KGrid) {
                const JSAMPLE* p = pixels + column * 3;
                out.Sum += (p[0] + p[1] + p[2]) / 3;
                ++out.Samples;
            }
        }
        ++out.Rows;
        if (pause && !pause())
            return false;
    }
    return true;
}

// The whole decode and sampling. Between setjmp and a longjmp only plain values live in this
// frame, so jumping out of libjpeg skips no destructor; what must survive the jump is in out.
bool Decode(const uint8_t* data, std::size_t size, TBrightnessMeasurement& out,
            const TRowPause& pause, bool sparse) {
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
    const bool raw = sparse && SamplesRaw(cinfo);
    cinfo.raw_data_out = raw ? TRUE : FALSE;
    jpeg_start_decompress(&cinfo);
    out.Width = static_cast<int32_t>(cinfo.output_width);
    out.Height = static_cast<int32_t>(cinfo.output_height);
    const bool finished = raw ? SampleRaw(cinfo, out, pause)
                              : SampleRows(cinfo, out, pause, sparse && SkipsRows(cinfo));
    // The rows after the last sample are never read: the decoder is dropped, not finished.
    jpeg_destroy_decompress(&cinfo);
    return finished;
}

TBrightnessMeasurement Measure(std::span<const uint8_t> jpeg, const TRowPause& pause, bool sparse) {
    TBrightnessMeasurement out;
    if (jpeg.empty() || !Decode(jpeg.data(), jpeg.size(), out, pause, sparse))
        return out;
    // The number of pixels over 100, in 64 bits: a picture's sides reach 65500 each.
    const int64_t n = int64_t(out.Width) * out.Height / 100;
    if (n == 0)
        return out;
    out.Level = BrightnessLevel(out.Sum / n);
    return out;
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
    return Measure(jpeg, pause, true);
}

TBrightnessMeasurement MeasureBrightnessFullDecode(std::span<const uint8_t> jpeg,
                                                   const TRowPause& pause) {
    return Measure(jpeg, pause, false);
}

} // namespace zz
