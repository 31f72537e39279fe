// Tests of the readers of recorded Motion-JPEG on their own: real camera frames in a stream, AVI
// files with OpenDML parts, picture sizes. The replay camera's tests cover them end to end.
#include "media/MJPEGReader.h"

#include <gtest/gtest.h>

#include "support/Fixtures.h"
#include "support/JpegTestUtil.h"
#include "support/RiffBuilder.h"

namespace zz {
namespace {

using namespace test;

Bytes UvcFrame(int width, int height, int seed) {
    // An AVI1 length of 33 puts the rest of the frame at offset 4 + 33 = 37, an odd position.
    return MakeUvcFrame(EncodeJpeg(TestPicture(width, height, seed), width, height, 80), 33);
}

TEST(SplitMJPEGStream, SplitsRealCameraFramesWithRestartMarkersAndBrokenFillBytes) {
    std::vector<Bytes> files;
    ZZ_WITH_FIXTURES(files = {ReadFixture("mjpeg/usb_camera.jpg"), ReadFixture("mjpeg/mjpeg.jpg"),
                              ReadFixture("mjpeg/usb_camera_2.jpg")});
    // The first frame comes again at the end, so the splitter also has to find it after a
    // different neighbour; i % 3 below maps index 3 back to file 0.
    const Bytes stream = Concat({files[0], files[1], files[2], files[0]});
    const auto frames = SplitMJPEGStream(stream);
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(Bytes(frames[i].begin(), frames[i].end()), files[i % 3]) << i;
}

TEST(ParseMJPEGAvi, FindsTheFramesInAvixPartsAndReportsThePeriod) {
    const std::vector<Bytes> frames{UvcFrame(64, 48, 1), UvcFrame(64, 48, 2), UvcFrame(64, 48, 3)};
    // A second RIFF chunk after the main one, as OpenDML continues a long file. It repeats the
    // third frame.
    const Bytes avix = List("RIFF", "AVIX", List("LIST", "movi", Chunk("00dc", frames[2])));
    const Bytes file = Concat({MakeAvi(frames, 33367), avix});
    ASSERT_TRUE(IsRiffFile(file));
    // Starts at a value no file would give, so a period left unset fails the check.
    int64_t period = -1;
    const auto found = ParseMJPEGAvi(file, period);
    EXPECT_EQ(period, 33367);
    // Three frames from the main part and one from the AVIX part, in file order.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(Bytes(found[3].begin(), found[3].end()), frames[2]);
}

TEST(ReadJpegSize, ReadsSofOfBaselineAndProgressiveButNotBeyondTheScan) {
    int32_t width = 0, height = 0;
    // Neither side is a multiple of 8, so a size rounded up to whole blocks, 128 by 48, would
    // fail.
    EXPECT_TRUE(ReadJpegSize(UvcFrame(123, 45, 1), width, height));
    EXPECT_EQ(width, 123);
    EXPECT_EQ(height, 45);
    // A progressive SOF (FF C2) stores height before width. Four different bytes, 0x0102 = 258 and
    // 0x0304 = 772, expose swapped fields or swapped byte order.
    const Bytes progressive = {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x01, 0x02,
                               0x03, 0x04, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
    EXPECT_TRUE(ReadJpegSize(progressive, width, height));
    EXPECT_EQ(width, 0x0304);
    EXPECT_EQ(height, 0x0102);
    // The segment claims 0x11 = 17 bytes but stops after the height, so the width can't be read
    // and the call must fail.
    const Bytes sofCut = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x02};
    EXPECT_FALSE(ReadJpegSize(sofCut, width, height));
}

} // namespace
} // namespace zz
