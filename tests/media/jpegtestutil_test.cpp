// Tests of the JPEG test helpers other tests lean on: the decoder reports bad input instead of
// exiting, and encode/decode keep a picture's size and rough colours.
#include "support/JpegTestUtil.h"

#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zz::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct TDecodeCase {
    const char* Legend;
    // A plain function pointer, so a case's lambda can't capture anything and has to build its
    // input from scratch.
    Bytes (*Make)();
    bool Decodes;
};
// GoogleTest finds this by argument lookup and prints the legend in failure messages instead of
// the struct's raw bytes.
void PrintTo(const TDecodeCase& c, std::ostream* os) {
    *os << c.Legend;
}

Bytes Small() {
    return EncodeJpeg(TestPicture(40, 24, 2), 40, 24);
}

class DecodeJpegTest : public ::testing::TestWithParam<TDecodeCase> {};

// libjpeg's default error handler ends the process, so a decoder that left it in place would take
// the whole test run down here instead of returning false.
TEST_P(DecodeJpegTest, ReportsInsteadOfExiting) {
    const TDecodeCase& c = GetParam();
    Bytes pixels;
    int width = 0, height = 0, components = 0;
    EXPECT_EQ(DecodeJpeg(c.Make(), pixels, width, height, components), c.Decodes);
    // Sizes and pixels are checked just for pictures that decode; for the rest the returned false
    // is the whole expectation.
    if (c.Decodes) {
        EXPECT_EQ(width, 40);
        EXPECT_EQ(height, 24);
        EXPECT_EQ(components, 3);
        EXPECT_EQ(pixels.size(), 40u * 24u * 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeJpegTest,
    ::testing::Values(
        TDecodeCase{"Whole", [] { return Small(); }, true},
        TDecodeCase{"Empty", [] { return Bytes{}; }, false},
        TDecodeCase{"NotAJpeg", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}; }, false},
        TDecodeCase{"CutInsideHeaders",
                    [] {
                        const Bytes full = Small();
                        // Sixty bytes can't hold even one quantisation table of 64 entries, so the
                        // decoder runs out of data long before a scan.
                        return Bytes(full.begin(), full.begin() + 60);
                    },
                    false},
        // A scan cut short is a warning: libjpeg fills the rest and the picture still comes out.
        TDecodeCase{"CutInsideScan",
                    [] {
                        const Bytes full = Small();
                        // Drops the end marker and the 38 bytes before it; the scan has to be
                        // longer than that, or the cut would land in the headers.
                        return Bytes(full.begin(), full.end() - 40);
                    },
                    true}),
    [](const ::testing::TestParamInfo<TDecodeCase>& p) { return std::string(p.param.Legend); });

TEST(EncodeJpegTest, RoundTripKeepsTheColours) {
    const int width = 64, height = 48;
    const Bytes rgb = TestPicture(width, height, 9);
    Bytes pixels;
    int w = 0, h = 0, components = 0;
    ASSERT_TRUE(
        DecodeJpeg(EncodeJpeg(rgb, width, height, 95, false, ss444), pixels, w, h, components));
    // Has to stop the test on a mismatch, since the loop below indexes both buffers by the size of
    // rgb.
    ASSERT_EQ(pixels.size(), rgb.size());
    long total = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i)
        total += std::abs(int(pixels[i]) - int(rgb[i]));
    // With 64 * 48 * 3 = 9216 samples the summed error must stay below 55296. Quality 95 and
    // unreduced chroma keep the loss that small.
    EXPECT_LT(double(total) / double(rgb.size()), 6.0) << "mean error per sample";
    // Seeds must matter, or tests that tell frames apart by seed would prove nothing.
    EXPECT_NE(TestPicture(width, height, 9), TestPicture(width, height, 10));
}

TEST(MakeUvcFrameTest, RejectsWhatItCannotWalk) {
    EXPECT_THROW(MakeUvcFrame(Bytes{0x00, 0x01, 0x02}), std::invalid_argument);
    // An AVI1 segment's length counts its own two bytes, so 2 + 4 for the tag makes 6 the least
    // that fits.
    EXPECT_THROW(MakeUvcFrame(Small(), 5), std::invalid_argument);
    // The segment claims 0x0100 = 256 bytes, but the data ends right after the length field.
    EXPECT_THROW(MakeUvcFrame(Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0x01, 0x00}), std::invalid_argument);
}

} // namespace
} // namespace zz::test
