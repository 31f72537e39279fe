// Tests of the Motion-JPEG to JPEG conversion: real webcam frames and generated UVC frames decoded
// by libjpeg-turbo, the inserted Huffman tables, and malformed frames.
#include "media/mjpegtojpeg.h"
#include "support/Fixtures.h"
#include "support/JpegTestUtil.h"

#include <csetjmp>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

namespace zz {
namespace {

using Bytes = std::vector<uint8_t>;

// What every converted frame must open with, written out here rather than taken from the code.
const Bytes ExpectedJFIFHeader = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                  0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

const uint8_t* DataOrNull(const Bytes& b) {
    return b.empty() ? nullptr : b.data();
}

Bytes Convert(const Bytes& frame) {
    Bytes out;
    EXPECT_TRUE(WriteMJPEGAsJPEG(out, DataOrNull(frame), static_cast<int32_t>(frame.size())));
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Tail(const Bytes& b, std::size_t from) {
    return Bytes(b.begin() + std::ptrdiff_t(from), b.end());
}

// The DHT segment the converter inserts; its content is checked against libjpeg-turbo below.
Bytes InsertedDHT() {
    const Bytes frame = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1',
                         0,    0,    0,    0,    0,    0,    0,   0,   0,   0};
    const TJPEGPieces pieces = MJPEGAsJPEGPieces(frame.data(), int32_t(frame.size()));
    if (pieces.Count != 3)
        return {};
    return Bytes(pieces.Piece[1].begin(), pieces.Piece[1].end());
}

// A frame converted with its first L bytes replaced by the JFIF header and the tables.
Bytes ExpectedConversion(const Bytes& frame, std::size_t skip) {
    return Concat({ExpectedJFIFHeader, InsertedDHT(), Tail(frame, skip)});
}

struct TSegment {
    uint8_t Marker;
    std::size_t Offset; // of the FF
    std::size_t Length; // the length field: payload + 2
};

// The marker segments of a JPEG stream from SOI up to and including the first SOS.
std::vector<TSegment> SegmentsUpToScan(const Bytes& jpeg) {
    std::vector<TSegment> segments;
    std::size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        const std::size_t length = std::size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
        segments.push_back({jpeg[p + 1], p, length});
        if (jpeg[p + 1] == 0xDA)
            break;
        p += 2 + length;
    }
    return segments;
}

int CountDHT(const Bytes& jpeg) {
    int n = 0;
    for (const auto& s : SegmentsUpToScan(jpeg))
        n += s.Marker == 0xC4;
    return n;
}

// Huffman tables of one DHT payload keyed by class/identifier byte: counts then values.
using TTables = std::vector<std::pair<uint8_t, Bytes>>;

TTables ParseDHTPayload(const uint8_t* p, std::size_t size) {
    TTables tables;
    std::size_t at = 0;
    while (at + 17 <= size) {
        std::size_t values = 0;
        for (int i = 1; i <= 16; ++i)
            values += p[at + i];
        if (at + 17 + values > size)
            break;
        tables.push_back({p[at], Bytes(p + at + 1, p + at + 17 + values)});
        at += 17 + values;
    }
    if (at != size)
        tables.push_back({0xEE, {}}); // marks a payload that does not parse whole
    return tables;
}

std::map<uint8_t, Bytes> TablesOf(const Bytes& jpeg) {
    std::map<uint8_t, Bytes> all;
    for (const auto& s : SegmentsUpToScan(jpeg))
        if (s.Marker == 0xC4)
            for (auto& [id, table] : ParseDHTPayload(&jpeg[s.Offset + 4], s.Length - 2))
                all[id] = table;
    return all;
}

struct TPicture {
    bool Ok = false;
    Bytes Pixels;
    int Width = 0, Height = 0, Components = 0;
};

TPicture Decode(const Bytes& jpeg) {
    TPicture p;
    p.Ok = test::DecodeJpeg(jpeg, p.Pixels, p.Width, p.Height, p.Components);
    return p;
}

// Names each instance of a table-driven test after its case's legend.
struct TLegendName {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return std::string(p.param.Legend);
    }
};
constexpr TLegendName LegendOf;

void ExpectSamePicture(const TPicture& expected, const TPicture& actual) {
    ASSERT_TRUE(expected.Ok);
    ASSERT_TRUE(actual.Ok);
    EXPECT_EQ(expected.Width, actual.Width);
    EXPECT_EQ(expected.Height, actual.Height);
    EXPECT_EQ(expected.Components, actual.Components);
    EXPECT_TRUE(expected.Pixels == actual.Pixels) << "decoded pixels differ";
}

// ---------------------------------------------------------------------------------------------
// Real webcam frames.

struct TRealFrame {
    const char* Legend;
    const char* File;
    int Skip; // offset of the frame's content after its AVI1 segment, or -1: not converted
};
void PrintTo(const TRealFrame& c, std::ostream* os) {
    *os << c.Legend;
}

class RealFrameTest : public ::testing::TestWithParam<TRealFrame> {};

TEST_P(RealFrameTest, ConvertsToTheSamePicture) {
    const TRealFrame& c = GetParam();
    Bytes frame;
    ZZ_WITH_FIXTURES(frame = test::ReadFixture(std::string("mjpeg/") + c.File));
    const Bytes out = Convert(frame);
    if (c.Skip < 0) {
        EXPECT_TRUE(out == frame) << "a JFIF frame must pass byte for byte";
        return;
    }
    ASSERT_EQ(out.size(), frame.size() + 440 - std::size_t(c.Skip));
    EXPECT_TRUE(out == ExpectedConversion(frame, std::size_t(c.Skip)));
    // libjpeg-turbo supplies the standard tables itself for the raw frame, so both decodes
    // must agree to the last pixel (restart markers and the second APP0 included).
    ExpectSamePicture(Decode(frame), Decode(out));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealFrameTest,
    ::testing::Values(TRealFrame{"LogitechC270_Avi1Length33", "usb_camera.jpg", 37},
                      TRealFrame{"Webcam960x720_ExtraneousBytes", "mjpeg.jpg", 37},
                      TRealFrame{"LogitechC170_JfifWithOwnTables", "usb_camera_2.jpg", -1}),
    LegendOf);

// ---------------------------------------------------------------------------------------------
// Generated frames: encode, strip the tables as a UVC camera does, convert, decode.

struct TGenerated {
    const char* Legend;
    int Width, Height;
    test::TSubsampling Subsampling;
    int Quality;
    bool Restart;
    int Avi1Length;
};
void PrintTo(const TGenerated& c, std::ostream* os) {
    *os << c.Legend;
}

class GeneratedFrameTest : public ::testing::TestWithParam<TGenerated> {};

TEST_P(GeneratedFrameTest, DecodesLikeTheOriginal) {
    const TGenerated& c = GetParam();
    const Bytes jfif =
        test::EncodeJpeg(test::TestPicture(c.Width, c.Height, c.Width * 7 + c.Quality), c.Width,
                         c.Height, c.Quality, c.Restart, c.Subsampling);
    const Bytes uvc = test::MakeUvcFrame(jfif, c.Avi1Length);
    // The frame really is what a camera sends: AVI1 first, no tables.
    ASSERT_GE(uvc.size(), 10u);
    EXPECT_EQ(
        Bytes(uvc.begin() + 2, uvc.begin() + 10),
        (Bytes{0xFF, 0xE0, uint8_t(c.Avi1Length >> 8), uint8_t(c.Avi1Length), 'A', 'V', 'I', '1'}));
    ASSERT_EQ(CountDHT(uvc), 0);
    ASSERT_GT(CountDHT(jfif), 0);

    const Bytes out = Convert(uvc);
    const std::size_t skip = 4 + std::size_t(c.Avi1Length);
    EXPECT_EQ(out.size(), uvc.size() + 440 - skip);
    EXPECT_TRUE(out == ExpectedConversion(uvc, skip));
    ExpectSamePicture(Decode(jfif), Decode(out));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GeneratedFrameTest,
    ::testing::Values(
        TGenerated{"Qvga420", 320, 240, test::ss420, 85, false, 16},
        TGenerated{"Vga422RestartAvi33", 640, 480, test::ss422, 85, true, 33},
        TGenerated{"Odd33x17_422", 33, 17, test::ss422, 75, false, 16},
        TGenerated{"Odd33x17_420RestartAvi33", 33, 17, test::ss420, 90, true, 33},
        TGenerated{"Single1x1_444", 1, 1, test::ss444, 50, false, 16},
        TGenerated{"Tall17x129_422Quality10Avi33", 17, 129, test::ss422, 10, false, 33},
        TGenerated{"Small64x48_444Quality100Restart", 64, 48, test::ss444, 100, true, 16},
        TGenerated{"Hd1280x720_422Restart", 1280, 720, test::ss422, 80, true, 33}),
    LegendOf);

// ---------------------------------------------------------------------------------------------
// The inserted tables are the standard ones, as the IJG library writes them.

TEST(InsertedTablesTest, MatchWhatLibjpegTurboWritesForItsStandardTables) {
    const Bytes dht = InsertedDHT();
    ASSERT_EQ(dht.size(), 420u);
    EXPECT_EQ(Bytes(dht.begin(), dht.begin() + 4), (Bytes{0xFF, 0xC4, 0x01, 0xA2}));
    const TTables ours = ParseDHTPayload(dht.data() + 4, dht.size() - 4);
    ASSERT_EQ(ours.size(), 4u) << "the segment must hold exactly four whole tables";
    EXPECT_EQ(ours[0].first, 0x00);
    EXPECT_EQ(ours[1].first, 0x01);
    EXPECT_EQ(ours[2].first, 0x10);
    EXPECT_EQ(ours[3].first, 0x11);

    // libjpeg writes each table it uses in a DHT segment of its own, in scan order.
    const std::map<uint8_t, Bytes> reference =
        TablesOf(test::EncodeJpeg(test::TestPicture(48, 32, 3), 48, 32));
    ASSERT_EQ(reference.size(), 4u);
    for (const auto& [id, table] : ours) {
        ASSERT_TRUE(reference.count(id)) << "table " << int(id);
        EXPECT_EQ(table, reference.at(id)) << "table " << int(id);
    }
}

// ---------------------------------------------------------------------------------------------
// Frames at the edges of the rule and malformed frames, each in a vector of its exact size so
// that any read outside it is caught by the address sanitizer.

struct TEdgeCase {
    std::string Legend;
    Bytes Frame;
    int Skip; // offset the converted output continues the frame from, or -1: unchanged
};
void PrintTo(const TEdgeCase& c, std::ostream* os) {
    *os << c.Legend;
}

Bytes Avi1Frame(uint8_t lengthHigh, uint8_t lengthLow, std::size_t size) {
    Bytes f{0xFF, 0xD8, 0xFF, 0xE0, lengthHigh, lengthLow, 'A', 'V', 'I', '1'};
    f.resize(size, 0);
    for (std::size_t i = 10; i < size; ++i)
        f[i] = uint8_t(i * 13);
    return f;
}

std::vector<TEdgeCase> EdgeCases() {
    std::vector<TEdgeCase> cases;
    cases.push_back({"Empty", {}, -1});
    const Bytes usual = Avi1Frame(0x00, 0x10, 40);
    for (std::size_t n = 1; n <= 8; ++n)
        cases.push_back({"Avi1Prefix" + std::to_string(n) + "Bytes",
                         Bytes(usual.begin(), usual.begin() + std::ptrdiff_t(n)), -1});
    cases.push_back({"NineBytesLengthPastEnd", Avi1Frame(0x00, 0x10, 9), -1});
    cases.push_back({"NineBytesLengthToEnd", Avi1Frame(0x00, 0x05, 9), 9});
    cases.push_back({"TruncatedRightAfterAvi1Segment", Avi1Frame(0x00, 0x10, 20), 20});
    cases.push_back({"LengthOneBytePastEnd", Avi1Frame(0x00, 0x11, 20), -1});
    cases.push_back({"LengthFieldFFFF", Avi1Frame(0xFF, 0xFF, 300), -1});
    cases.push_back({"LengthFieldZero", Avi1Frame(0x00, 0x00, 40), 4});
    cases.push_back({"LengthFieldOne", Avi1Frame(0x00, 0x01, 40), 5});
    cases.push_back({"LengthHighByteCounts", Avi1Frame(0x01, 0x00, 300), 260});
    cases.push_back({"UsualAvi1Length16", usual, 20});
    Bytes otherMarker = usual;
    otherMarker[3] = 0xE1; // only bytes 6 to 8 decide
    cases.push_back({"OtherMarkerBeforeAvi", otherMarker, 20});
    Bytes otherDigit = usual;
    otherDigit[9] = 'X';
    cases.push_back({"AviWithoutDigitOne", otherDigit, 20});
    Bytes shifted = usual;
    shifted.insert(shifted.begin() + 6, 0x00); // "AVI1" one byte later
    cases.push_back({"AviOneByteLater", shifted, -1});
    Bytes lowercase = usual;
    lowercase[6] = 'a';
    cases.push_back({"LowercaseAvi", lowercase, -1});
    cases.push_back({"JfifWithTables", test::EncodeJpeg(test::TestPicture(24, 16, 5), 24, 16), -1});
    return cases;
}

class EdgeCaseTest : public ::testing::TestWithParam<TEdgeCase> {};

TEST_P(EdgeCaseTest, WritesTheExpectedBytes) {
    const TEdgeCase& c = GetParam();
    const Bytes expected = c.Skip < 0 ? c.Frame : ExpectedConversion(c.Frame, std::size_t(c.Skip));

    // Appended after what the stream already holds.
    Bytes stream{0xAB, 0xCD};
    ASSERT_TRUE(WriteMJPEGAsJPEG(stream, DataOrNull(c.Frame), int32_t(c.Frame.size())));
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream[0], 0xAB);
    EXPECT_EQ(stream[1], 0xCD);
    EXPECT_TRUE(Tail(stream, 2) == expected);

    // The pieces spell the same bytes and point into the frame rather than copying it.
    const TJPEGPieces pieces = MJPEGAsJPEGPieces(DataOrNull(c.Frame), int32_t(c.Frame.size()));
    Bytes joined;
    for (int i = 0; i < pieces.Count; ++i)
        joined.insert(joined.end(), pieces.Piece[i].begin(), pieces.Piece[i].end());
    EXPECT_EQ(pieces.Size(), expected.size());
    EXPECT_TRUE(joined == expected);
    if (c.Skip >= 0) {
        ASSERT_EQ(pieces.Count, 3);
        EXPECT_EQ(pieces.Piece[2].data(), c.Frame.data() + c.Skip);
    } else {
        ASSERT_EQ(pieces.Count, c.Frame.empty() ? 0 : 1);
        if (!c.Frame.empty()) {
            EXPECT_EQ(pieces.Piece[0].data(), c.Frame.data());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, EdgeCaseTest, ::testing::ValuesIn(EdgeCases()), LegendOf);

struct TNoFrame {
    const char* Legend;
    bool Null;
    int32_t Length;
};
void PrintTo(const TNoFrame& c, std::ostream* os) {
    *os << c.Legend;
}

class NoFrameTest : public ::testing::TestWithParam<TNoFrame> {};

TEST_P(NoFrameTest, WritesNothing) {
    const Bytes frame = Avi1Frame(0x00, 0x10, 40);
    const TNoFrame& c = GetParam();
    Bytes stream{0x11};
    EXPECT_TRUE(WriteMJPEGAsJPEG(stream, c.Null ? nullptr : frame.data(), c.Length));
    EXPECT_EQ(stream, Bytes{0x11});
    EXPECT_EQ(MJPEGAsJPEGPieces(c.Null ? nullptr : frame.data(), c.Length).Count, 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, NoFrameTest,
                         ::testing::Values(TNoFrame{"NullFrameLengthZero", true, 0},
                                           TNoFrame{"LengthMinusOne", false, -1},
                                           TNoFrame{"LengthMostNegative", false, INT32_MIN}),
                         LegendOf);

// ---------------------------------------------------------------------------------------------
// A UVC frame that carries tables of its own: the output holds the inserted segment and the
// frame's, and the frame's (here optimised, so unlike the standard ones) win for its scan.

struct TQuietError {
    jpeg_error_mgr Pub;
    std::jmp_buf Jump;
};

extern "C" void JumpBack(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TQuietError*>(cinfo->err)->Jump, 1);
}

// A baseline JFIF with Huffman tables optimised for this picture.
Bytes EncodeWithOptimisedTables(const Bytes& rgb, int width, int height) {
    jpeg_compress_struct info{};
    TQuietError err{};
    info.err = jpeg_std_error(&err.Pub);
    err.Pub.error_exit = JumpBack;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.Jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    info.optimize_coding = TRUE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data()) +
                       std::size_t(info.next_scanline) * 3 * std::size_t(width);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

TEST(OwnTablesTest, FrameTablesReplaceTheInsertedOnes) {
    const int width = 96, height = 64;
    const Bytes jfif =
        EncodeWithOptimisedTables(test::TestPicture(width, height, 11), width, height);
    ASSERT_FALSE(jfif.empty());
    const Bytes dht = InsertedDHT();
    ASSERT_EQ(dht.size(), 420u);
    const TTables standard = ParseDHTPayload(dht.data() + 4, dht.size() - 4);
    ASSERT_EQ(standard.size(), 4u);
    ASSERT_NE(TablesOf(jfif).at(0x10), standard[2].second)
        << "the frame's own tables must differ from the standard ones for this test to bite";
    // libjpeg writes its JFIF APP0 with length 16 right after SOI: turn it into AVI1 in place.
    ASSERT_EQ(Bytes(jfif.begin() + 2, jfif.begin() + 11),
              (Bytes{0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}));
    Bytes frame = jfif;
    frame[6] = 'A';
    frame[7] = 'V';
    frame[8] = 'I';
    frame[9] = '1';
    frame[10] = 0;

    const Bytes out = Convert(frame);
    EXPECT_TRUE(out == ExpectedConversion(frame, 20));
    EXPECT_EQ(CountDHT(out), 1 + CountDHT(jfif));
    ExpectSamePicture(Decode(jfif), Decode(out));
}

} // namespace
} // namespace zz
