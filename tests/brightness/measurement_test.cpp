// The brightness measurement on real JPEG files: levels of known pictures, the sampling grid,
// pictures that give no level, and the very pixels of a plain full decode on camera frames and
// on pictures of every layout, size and coding.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <jpeglib.h>

#include "Fixtures.h"
#include "JpegTestUtil.h"
#include "brightness/Measurement.h"
#include "media/mjpegtojpeg.h"

namespace zz::test {
namespace {

// A picture of one colour, encoded losslessly enough that it decodes to that colour.
std::vector<uint8_t> Uniform(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return EncodeJpeg(rgb, width, height, 100, false, ss444);
}

// Encodes with TurboJPEG: a one-component grey-scale picture, or a progressive colour one.
std::vector<uint8_t> Turbo(const std::vector<uint8_t>& pixels, int width, int height,
                           bool greyScale, bool progressive) {
    tjhandle encoder = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(
        encoder, pixels.data(), width, 0, height, greyScale ? TJPF_GRAY : TJPF_RGB, &buffer, &size,
        greyScale ? TJSAMP_GRAY : TJSAMP_420, 95, progressive ? TJFLAG_PROGRESSIVE : 0);
    std::vector<uint8_t> jpeg(buffer, buffer + (failed ? 0 : size));
    tjFree(buffer);
    tjDestroy(encoder);
    if (failed)
        throw std::runtime_error("tjCompress2 failed");
    return jpeg;
}

// The measurement as it reads without the decoder's details: a full decode, then the grid.
std::optional<int32_t> ReferenceLevel(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> pixels;
    int width = 0, height = 0, components = 0;
    if (!DecodeJpeg(jpeg, pixels, width, height, components))
        return std::nullopt;
    int64_t sum = 0;
    for (int row = 0; row < height - 1; row += 10)
        for (int column = 0; column < width && components == 3; column += 10) {
            const uint8_t* p = &pixels[(std::size_t(row) * width + column) * 3];
            sum += (p[0] + p[1] + p[2]) / 3;
        }
    const int32_t n = width * height / 100;
    if (n == 0)
        return std::nullopt;
    // mean x 25 / 32 rounded, a half to even, in floating point as the level is defined.
    return int32_t(std::nearbyint(double(sum / n) * 2 / 256 * 100));
}

TBrightnessMeasurement Measure(const std::vector<uint8_t>& jpeg) {
    return MeasureBrightness(jpeg, [] { return true; });
}

struct TMeasureCase {
    const char* legend;
    std::function<std::vector<uint8_t>()> jpeg;
    std::optional<int32_t> level;
    int32_t samples; // -1: not looked at
    int32_t rows;    // -1: not looked at
};

class Measurement : public ::testing::TestWithParam<TMeasureCase> {};

TEST_P(Measurement, GivesTheLevelOfThePicture) {
    const TBrightnessMeasurement measured = Measure(GetParam().jpeg());
    EXPECT_EQ(measured.Level, GetParam().level);
    if (GetParam().samples >= 0) {
        EXPECT_EQ(measured.Samples, GetParam().samples);
    }
    if (GetParam().rows >= 0) {
        EXPECT_EQ(measured.Rows, GetParam().rows);
    }
}

// A white picture whose frame header claims 9 components in room for 3.
std::vector<uint8_t> DamagedHeader() {
    std::vector<uint8_t> jpeg = Uniform(64, 48, 255, 255, 255);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) { // SOF0: length, precision, height, width
            jpeg[i + 9] = 9;
            return jpeg;
        }
    throw std::runtime_error("no SOF0");
}

// A white picture cut before its scan begins.
std::vector<uint8_t> CutBeforeTheScan() {
    std::vector<uint8_t> jpeg = Uniform(64, 48, 255, 255, 255);
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) { // SOS
            jpeg.resize(i);
            return jpeg;
        }
    throw std::runtime_error("no SOS");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Measurement,
    ::testing::Values(
        TMeasureCase{"black", [] { return Uniform(640, 480, 0, 0, 0); }, 0, 3072, 48},
        TMeasureCase{"white", [] { return Uniform(640, 480, 255, 255, 255); }, 199, 3072, 48},
        TMeasureCase{"grey128", [] { return Uniform(640, 480, 128, 128, 128); }, 100, -1, -1},
        TMeasureCase{"mean16HalfDown", [] { return Uniform(320, 240, 16, 16, 16); }, 12, 768, 24},
        TMeasureCase{"mean48HalfUp", [] { return Uniform(320, 240, 48, 48, 48); }, 38, -1, -1},
        TMeasureCase{
            "progressiveWhite",
            [] { return Turbo(std::vector<uint8_t>(640 * 480 * 3, 255), 640, 480, false, true); },
            199, 3072, 48},
        TMeasureCase{
            "greyScaleAddsNothing",
            [] { return Turbo(std::vector<uint8_t>(640 * 480, 200), 640, 480, true, false); }, 0, 0,
            48},
        // Of 11 rows only row 0: the last row (10) is never sampled, even on the grid. The sum
        // 90 over n = 11 is a mean of 8: n and the number of samples differ.
        TMeasureCase{"lastRowNever", [] { return Uniform(100, 11, 9, 9, 9); }, 6, 10, 1},
        // Rows 0 and 10 of 12: 180 / 12 = 15.
        TMeasureCase{"rowBeforeLast", [] { return Uniform(100, 12, 9, 9, 9); }, 12, 20, 2},
        TMeasureCase{"tinyPicture", [] { return Uniform(9, 9, 255, 255, 255); }, std::nullopt, 1,
                     1},
        TMeasureCase{"empty", [] { return std::vector<uint8_t>(); }, std::nullopt, 0, 0},
        TMeasureCase{"damagedHeader", DamagedHeader, std::nullopt, 0, 0},
        TMeasureCase{"cutBeforeTheScan", CutBeforeTheScan, std::nullopt, 0, 0},
        TMeasureCase{"notAJpeg",
                     [] {
                         const std::string text = "GET /camera0 HTTP/1.0\r\n\r\n";
                         return std::vector<uint8_t>(text.begin(), text.end());
                     },
                     std::nullopt, 0, 0}),
    [](const auto& tc) { return std::string(tc.param.legend); });

struct TRoundingCase {
    int64_t mean;
    int32_t level;
};

TEST(BrightnessLevel, RoundsHalvesToTheEvenNeighbour) {
    // mean x 25 / 32 lands on a half for every mean of the form 32 j + 16.
    for (const TRoundingCase& c : std::vector<TRoundingCase>{{0, 0},
                                                             {1, 1},    // 0.78
                                                             {2, 2},    // 1.56
                                                             {16, 12},  // 12.5
                                                             {48, 38},  // 37.5
                                                             {80, 62},  // 62.5
                                                             {112, 88}, // 87.5
                                                             {128, 100},
                                                             {255, 199}, // 199.2
                                                             {262, 205}})
        EXPECT_EQ(BrightnessLevel(c.mean), c.level) << "mean " << c.mean;
}

TEST(Measurement, PausesAfterEverySampledRowAndStopsWhenTheCallerGivesUp) {
    const std::vector<uint8_t> jpeg = Uniform(640, 480, 255, 255, 255);
    int pauses = 0;
    EXPECT_EQ(MeasureBrightness(jpeg, [&] { return ++pauses > 0; }).Level, 199);
    EXPECT_EQ(pauses, 48);

    pauses = 0;
    const TBrightnessMeasurement abandoned = MeasureBrightness(jpeg, [&] { return ++pauses < 3; });
    EXPECT_EQ(abandoned.Level, std::nullopt);
    EXPECT_EQ(abandoned.Rows, 3);
    EXPECT_EQ(pauses, 3);
}

// An encoding chosen field by field through libjpeg: sampling factors, progressive, restart
// markers, arithmetic coding, RGB storage, grey.
struct TEncoding {
    int Width = 640, Height = 480;
    // (h, v) of each component: Y, Cb, Cr; one component: grey.
    std::vector<std::pair<int, int>> Factors{{2, 1}, {1, 1}, {1, 1}};
    int Quality = 85;
    bool Progressive = false;
    int RestartRows = 0;
    bool Arithmetic = false;
    bool StoreRGB = false; // the components stored as R, G, B (Adobe marker), not YCbCr
    int Seed = 1;
    bool Saturated = false; // every pixel a corner of the colour cube, for the clamping
};

std::vector<uint8_t> Picture(const TEncoding& e) {
    std::vector<uint8_t> rgb = TestPicture(e.Width, e.Height, e.Seed);
    uint32_t noise = uint32_t(e.Seed) * 2654435761u + 1;
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        if (e.Saturated)
            rgb[i] = (noise >> 31) != 0 ? 255 : 0;
        else if ((noise >> 28) == 0) // speckles: chroma that changes from one pixel to the next
            rgb[i] = uint8_t(noise >> 20);
    }
    if (e.Factors.size() == 1) {
        std::vector<uint8_t> grey(rgb.size() / 3);
        for (std::size_t i = 0; i < grey.size(); ++i)
            grey[i] = uint8_t((rgb[3 * i] + rgb[3 * i + 1] + rgb[3 * i + 2]) / 3);
        return grey;
    }
    return rgb;
}

struct TJpegError {
    jpeg_error_mgr Manager;
    std::jmp_buf Jump;
};

[[noreturn]] void JumpBack(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1);
}

// Between setjmp and a longjmp only plain values: the caller owns the vectors.
bool Compress(const TEncoding& e, const uint8_t* pixels, unsigned char** out, unsigned long* size) {
    jpeg_compress_struct cinfo;
    TJpegError error;
    cinfo.err = jpeg_std_error(&error.Manager);
    error.Manager.error_exit = JumpBack;
    if (setjmp(error.Jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    const int components = int(e.Factors.size());
    cinfo.image_width = JDIMENSION(e.Width);
    cinfo.image_height = JDIMENSION(e.Height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (e.StoreRGB)
        jpeg_set_colorspace(&cinfo, JCS_RGB);
    jpeg_set_quality(&cinfo, e.Quality, TRUE);
    for (int c = 0; c < components; ++c) {
        cinfo.comp_info[c].h_samp_factor = e.Factors[std::size_t(c)].first;
        cinfo.comp_info[c].v_samp_factor = e.Factors[std::size_t(c)].second;
    }
    if (e.Progressive)
        jpeg_simple_progression(&cinfo);
    cinfo.restart_in_rows = e.RestartRows;
    cinfo.arith_code = e.Arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t(e.Width) * std::size_t(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

std::vector<uint8_t> Encode(const TEncoding& e) {
    const std::vector<uint8_t> pixels = Picture(e);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool encoded = Compress(e, pixels.data(), &buffer, &size);
    std::vector<uint8_t> jpeg(buffer, buffer + (encoded ? size : 0));
    std::free(buffer);
    if (!encoded)
        throw std::runtime_error("libjpeg could not encode the picture");
    return jpeg;
}

// The measurement's rule applied to a whole decode by the test's own decoder.
TBrightnessMeasurement ReferenceSampling(const std::vector<uint8_t>& jpeg) {
    TBrightnessMeasurement out;
    std::vector<uint8_t> pixels;
    int width = 0, height = 0, components = 0;
    if (!DecodeJpeg(jpeg, pixels, width, height, components))
        return out;
    out.Width = width;
    out.Height = height;
    for (int row = 0; row < height - 1; row += 10) {
        ++out.Rows;
        for (int column = 0; column < width && components == 3; column += 10) {
            const uint8_t* p = &pixels[(std::size_t(row) * width + column) * 3];
            out.Sum += (p[0] + p[1] + p[2]) / 3;
            ++out.Samples;
        }
    }
    out.Level = ReferenceLevel(jpeg);
    return out;
}

// The same pixels, to the last bit: the same sum of the same number of samples.
void ExpectSameSampling(const std::vector<uint8_t>& jpeg, const std::string& legend) {
    const TBrightnessMeasurement expected = ReferenceSampling(jpeg);
    ASSERT_TRUE(expected.Level.has_value()) << legend;
    for (const auto& [name, measured] :
         {std::pair{"sparse", Measure(jpeg)},
          std::pair{"full", MeasureBrightnessFullDecode(jpeg, [] { return true; })}}) {
        EXPECT_EQ(measured.Level, expected.Level) << legend << ", " << name;
        EXPECT_EQ(measured.Sum, expected.Sum) << legend << ", " << name;
        EXPECT_EQ(measured.Samples, expected.Samples) << legend << ", " << name;
        EXPECT_EQ(measured.Rows, expected.Rows) << legend << ", " << name;
        EXPECT_EQ(measured.Width, expected.Width) << legend << ", " << name;
        EXPECT_EQ(measured.Height, expected.Height) << legend << ", " << name;
    }
}

// Whatever the subsampling, size, coding or source, the measurement samples the very pixels a
// plain full decode gives: those it makes itself from raw data (4:2:0 and other YCbCr layouts
// in 16-row iMCUs) and those the decoder makes between skipped rows (every other layout).
struct TReferenceCase {
    const char* legend;
    std::function<std::vector<uint8_t>()> jpeg;
};

class MeasurementReference : public ::testing::TestWithParam<TReferenceCase> {};

TEST_P(MeasurementReference, SamplesThePixelsOfAFullDecode){
    ZZ_WITH_FIXTURES(ExpectSameSampling(GetParam().jpeg(), GetParam().legend))}

// A real camera frame made standalone, as the camera's latest frame holds it.
std::vector<uint8_t> CameraFrame(const char* fixture) {
    const std::vector<uint8_t> frame = ReadFixture(fixture);
    std::vector<uint8_t> jpeg;
    WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
    return jpeg;
}

// The encoding e with a change made to it.
template <typename TChange> std::function<std::vector<uint8_t>()> With(TChange change) {
    return [change] {
        TEncoding e;
        change(e);
        return Encode(e);
    };
}

// Sampling factors (h, v) of Y, Cb and Cr.
using TFactors = std::vector<std::pair<int, int>>;
const TFactors K420{{2, 2}, {1, 1}, {1, 1}}, K422{{2, 1}, {1, 1}, {1, 1}},
    K444{{1, 1}, {1, 1}, {1, 1}};

// The picture cut in the middle of its scan: libjpeg warns and fills the rest with grey.
std::vector<uint8_t> CutInTheScan() {
    TEncoding e;
    e.Factors = K420;
    std::vector<uint8_t> jpeg = Encode(e);
    jpeg.resize(jpeg.size() * 2 / 3);
    return jpeg;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeasurementReference,
    ::testing::Values(
        TReferenceCase{"c270", [] { return CameraFrame("mjpeg/usb_camera.jpg"); }},
        TReferenceCase{"webcam960x720", [] { return CameraFrame("mjpeg/mjpeg.jpg"); }},
        TReferenceCase{"c170BrokenMarker", [] { return CameraFrame("mjpeg/usb_camera_2.jpg"); }},
        TReferenceCase{"pattern422",
                       [] { return EncodeJpeg(TestPicture(640, 480, 1), 640, 480, 85); }},
        TReferenceCase{
            "cif420",
            [] { return EncodeJpeg(TestPicture(352, 288, 2), 352, 288, 85, false, ss420); }},
        TReferenceCase{
            "oddSides444",
            [] { return EncodeJpeg(TestPicture(645, 485, 3), 645, 485, 90, true, ss444); }},
        TReferenceCase{"hd422", With([](TEncoding& e) { e.Width = 1280, e.Height = 720; })},
        TReferenceCase{"hd420OddSides", With([](TEncoding& e) {
                           e.Width = 1281, e.Height = 721, e.Factors = K420;
                       })},
        TReferenceCase{"odd422", With([](TEncoding& e) { e.Width = 641, e.Height = 481; })},
        // Heights that end a sampled row next to the edge of an iMCU row and of the picture.
        TReferenceCase{"rowsAtTheEdge420",
                       With([](TEncoding& e) { e.Width = 100, e.Height = 33, e.Factors = K420; })},
        TReferenceCase{"lastChromaRow420",
                       With([](TEncoding& e) { e.Width = 100, e.Height = 32, e.Factors = K420; })},
        // Three chroma samples across: the narrowest plane with the triangle filter.
        TReferenceCase{"narrow420",
                       With([](TEncoding& e) { e.Width = 6, e.Height = 407, e.Factors = K420; })},
        TReferenceCase{"narrowOdd422", With([](TEncoding& e) { e.Width = 5, e.Height = 300; })},
        // Two chroma samples across: libjpeg repeats them (box filter), as the full decode does.
        TReferenceCase{"twoChromaColumns420",
                       With([](TEncoding& e) { e.Width = 4, e.Height = 500, e.Factors = K420; })},
        TReferenceCase{"restart420",
                       With([](TEncoding& e) { e.Factors = K420, e.RestartRows = 1; })},
        TReferenceCase{"progressive420",
                       With([](TEncoding& e) { e.Factors = K420, e.Progressive = true; })},
        TReferenceCase{"progressive422", With([](TEncoding& e) { e.Progressive = true; })},
        TReferenceCase{"progressive444", With([](TEncoding& e) {
                           e.Factors = K444, e.Progressive = true, e.Width = 333;
                       })},
        TReferenceCase{"arithmetic420",
                       With([](TEncoding& e) { e.Factors = K420, e.Arithmetic = true; })},
        TReferenceCase{"saturated420", With([](TEncoding& e) {
                           e.Factors = K420, e.Saturated = true, e.Quality = 60;
                       })},
        TReferenceCase{"saturated444", With([](TEncoding& e) {
                           e.Factors = K444, e.Saturated = true, e.Quality = 100;
                       })},
        TReferenceCase{"cbAndCrDiffer", With([](TEncoding& e) {
                           e.Factors = {{2, 2}, {1, 1}, {2, 2}};
                       })},
        TReferenceCase{"lumaTall422", With([](TEncoding& e) {
                           e.Factors = {{2, 2}, {1, 2}, {1, 2}};
                       })},
        TReferenceCase{"cbFullCrQuarter", With([](TEncoding& e) {
                           e.Factors = {{2, 2}, {2, 2}, {1, 1}}, e.Height = 487;
                       })},
        TReferenceCase{"progressive444Rows", With([](TEncoding& e) {
                           e.Factors = K444, e.Progressive = true, e.Height = 407;
                       })},
        TReferenceCase{"cutInTheScan", CutInTheScan},
        // Layouts left to the decoder.
        TReferenceCase{"grey", With([](TEncoding& e) {
                           e.Factors = {{1, 1}};
                       })},
        TReferenceCase{"storedAsRGB",
                       With([](TEncoding& e) { e.Factors = K444, e.StoreRGB = true; })},
        TReferenceCase{"440", With([](TEncoding& e) {
                           e.Factors = {{1, 2}, {1, 1}, {1, 1}};
                       })},
        TReferenceCase{"411", With([](TEncoding& e) {
                           e.Factors = {{4, 1}, {1, 1}, {1, 1}};
                       })},
        // Layouts whose rows libjpeg-turbo 2.1 does not skip exactly: other pixels in rows 10
        // and 20, and a skip that never returns.
        TReferenceCase{"lumaThreeTall", With([](TEncoding& e) {
                           e.Width = 64, e.Height = 48, e.Factors = {{2, 3}, {1, 1}, {1, 1}};
                       })},
        TReferenceCase{"lumaFourTallProgressive", With([](TEncoding& e) {
                           e.Width = 107, e.Height = 175, e.Seed = 364, e.Progressive = true;
                           e.Factors = {{1, 4}, {1, 2}, {2, 2}};
                       })}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// Many pictures of every size class: the sides from 3 to 1300 pixels, the three layouts of
// camera frames, several qualities.
TEST(MeasurementReference, SamplesThePixelsOfAFullDecodeOnManyPictures) {
    uint32_t random = 12345;
    const auto next = [&](uint32_t below) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % below;
    };
    const TFactors layouts[] = {K420, K422, K444};
    for (int i = 0; i < 60; ++i) {
        TEncoding e;
        const bool small = i % 3 == 0;
        e.Width = int(3 + next(small ? 40 : 1300));
        e.Height = int(11 + next(small ? 40 : 740));
        e.Factors = layouts[i % 3];
        e.Quality = int(40 + next(61));
        e.Seed = i;
        e.Progressive = i % 7 == 0;
        e.RestartRows = i % 5 == 0 ? 1 : 0;
        ExpectSameSampling(Encode(e), std::to_string(e.Width) + "x" + std::to_string(e.Height) +
                                          " layout " + std::to_string(i % 3) + " quality " +
                                          std::to_string(e.Quality));
    }
}

} // namespace
} // namespace zz::test
