// The brightness measurement on real JPEG files: levels of known pictures, the sampling grid,
// pictures that give no level, and agreement with a plain full decode on camera frames.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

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

// Whatever the subsampling, size or source, the level is the one a plain full decode gives.
struct TReferenceCase {
    const char* legend;
    std::function<std::vector<uint8_t>()> jpeg;
};

class MeasurementReference : public ::testing::TestWithParam<TReferenceCase> {};

TEST_P(MeasurementReference, AgreesWithAFullDecode){ZZ_WITH_FIXTURES({
    const std::vector<uint8_t> jpeg = GetParam().jpeg();
    const std::optional<int32_t> expected = ReferenceLevel(jpeg);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(Measure(jpeg).Level, expected);
})}

// A real camera frame made standalone, as the camera's latest frame holds it.
std::vector<uint8_t> CameraFrame(const char* fixture) {
    const std::vector<uint8_t> frame = ReadFixture(fixture);
    std::vector<uint8_t> jpeg;
    WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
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
            [] { return EncodeJpeg(TestPicture(645, 485, 3), 645, 485, 90, true, ss444); }}),
    [](const auto& tc) { return std::string(tc.param.legend); });

} // namespace
} // namespace zz::test
