// Whether a recorded frame decodes to its end cleanly: the test that tells a whole frame from one
// a power cut left half new, half old.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "JpegTestUtil.h"
#include "media/JPEGCheck.h"

namespace zz::test {
namespace {

// Different seeds paint different pictures, which the spliced cases below depend on: two encodings
// of one picture would join back into a whole frame.
std::vector<uint8_t> Picture(int seed, TSubsampling subsampling = ss422) {
    return EncodeJpeg(TestPicture(160, 120, seed), 160, 120, 85, false, subsampling);
}

struct TCheckCase {
    const char* Legend;
    // A function rather than ready bytes, so each frame is encoded when its test runs, not while
    // the static table is set up.
    std::function<std::vector<uint8_t>()> Make;
    bool Clean;
};

const TCheckCase KCases[] = {
    {"wholeJfif", [] { return Picture(1); }, true},
    {"wholeJfif420", [] { return Picture(2, ss420); }, true},
    {"cameraFormWithoutHuffmanTables", [] { return MakeUvcFrame(Picture(3)); }, true},
    {"newStartOldEnd",
     [] {
         std::vector<uint8_t> bytes = Picture(4);
         const std::vector<uint8_t> old = Picture(40);
         // Checks both sizes because two pictures rarely compress to the same length; where the
         // old frame is shorter, the new frame's own bytes stay.
         for (std::size_t at = bytes.size() / 2; at < bytes.size() && at < old.size(); ++at)
             bytes[at] = old[at];
         // Puts the end marker FF D9 back after the splice, so a check that looks just at the last
         // two bytes would wrongly pass this frame.
         bytes[bytes.size() - 2] = 0xFF, bytes[bytes.size() - 1] = 0xD9;
         return bytes;
     },
     false},
    {"cameraFormNewStartOldEnd",
     [] {
         std::vector<uint8_t> bytes = MakeUvcFrame(Picture(5));
         const std::vector<uint8_t> old = MakeUvcFrame(Picture(50));
         for (std::size_t at = bytes.size() / 2; at < bytes.size() && at < old.size(); ++at)
             bytes[at] = old[at];
         return bytes;
     },
     false},
    {"zeroTail",
     [] {
         std::vector<uint8_t> bytes = Picture(6);
         // The length stays that of a whole frame, so unlike the case below the size gives nothing
         // away.
         std::fill(bytes.begin() + long(bytes.size() / 2), bytes.end(), 0);
         return bytes;
     },
     false},
    {"cutShort",
     [] {
         std::vector<uint8_t> bytes = Picture(7);
         bytes.resize(bytes.size() / 2);
         return bytes;
     },
     false},
    {"allZeros", [] { return std::vector<uint8_t>(4096, 0); }, false},
    {"empty", [] { return std::vector<uint8_t>{}; }, false},
    {"startMarkerOnly",
     [] {
         // Start and end markers with no picture between them.
         return std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
     },
     false},
};

class JPEGCheck : public ::testing::TestWithParam<TCheckCase> {};

TEST_P(JPEGCheck, WholeFramesDecodeCleanlyTornOnesDoNot) {
    const std::vector<uint8_t> frame = GetParam().Make();
    EXPECT_EQ(JPEGDecodesCleanly(frame), GetParam().Clean);
}

INSTANTIATE_TEST_SUITE_P(Cases, JPEGCheck, ::testing::ValuesIn(KCases),
                         [](const auto& tc) { return std::string(tc.param.Legend); });

} // namespace
} // namespace zz::test
