// Tests of the media subtype name table, the GUID text form and the DVRType/OutputType parsers.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "capture/Guid.h"
#include "capture/Utils.h"

namespace zz {
namespace {

// Names each parameterised case after its legend.
template <class TCase> std::string LegendOf(const testing::TestParamInfo<TCase>& item) {
    // GoogleTest appends this text to the test's name and accepts only letters, digits and
    // underscores, unique within the suite. A legend with a blank, or one used twice in an array,
    // stops the run at registration.
    return item.param.Legend;
}

// ---------------------------------------------------------------------------------------------
// The subtype table, row by row: the name accepted, the name given back, the GUID in text form.

struct TSubtypeRow {
    int Row;
    const char* NameIn;
    const char* NameOut;
    const char* Guid;
};

// The order matters: the first 22 rows are cut out by position for FourCCRowTest. A FourCC row
// reads its characters from the low byte up, so MJPG, bytes 4D 4A 50 47, starts with 47504A4D. Row
// 19 is the one row whose two names differ, and its GUID comes from the mixed-case Plum.
constexpr TSubtypeRow SubtypeRows[] = {
    {1, "CLPL", "CLPL", "{4C504C43-0000-0010-8000-00AA00389B71}"},
    {2, "YUYV", "YUYV", "{56595559-0000-0010-8000-00AA00389B71}"},
    {3, "IYUV", "IYUV", "{56555949-0000-0010-8000-00AA00389B71}"},
    {4, "YVU9", "YVU9", "{39555659-0000-0010-8000-00AA00389B71}"},
    {5, "Y411", "Y411", "{31313459-0000-0010-8000-00AA00389B71}"},
    {6, "Y41P", "Y41P", "{50313459-0000-0010-8000-00AA00389B71}"},
    {7, "YUY2", "YUY2", "{32595559-0000-0010-8000-00AA00389B71}"},
    {8, "YVYU", "YVYU", "{55595659-0000-0010-8000-00AA00389B71}"},
    {9, "UYVY", "UYVY", "{59565955-0000-0010-8000-00AA00389B71}"},
    {10, "Y211", "Y211", "{31313259-0000-0010-8000-00AA00389B71}"},
    {11, "CLJR", "CLJR", "{524A4C43-0000-0010-8000-00AA00389B71}"},
    {12, "IF09", "IF09", "{39304649-0000-0010-8000-00AA00389B71}"},
    {13, "CPLA", "CPLA", "{414C5043-0000-0010-8000-00AA00389B71}"},
    {14, "MJPG", "MJPG", "{47504A4D-0000-0010-8000-00AA00389B71}"},
    {15, "TVMJ", "TVMJ", "{4A4D5654-0000-0010-8000-00AA00389B71}"},
    {16, "WAKE", "WAKE", "{454B4157-0000-0010-8000-00AA00389B71}"},
    {17, "CFCC", "CFCC", "{43434643-0000-0010-8000-00AA00389B71}"},
    {18, "IJPG", "IJPG", "{47504A49-0000-0010-8000-00AA00389B71}"},
    {19, "PLUM", "Plum", "{6D756C50-0000-0010-8000-00AA00389B71}"},
    {20, "DVCS", "DVCS", "{53435644-0000-0010-8000-00AA00389B71}"},
    {21, "DVSD", "DVSD", "{44535644-0000-0010-8000-00AA00389B71}"},
    {22, "MDVF", "MDVF", "{4656444D-0000-0010-8000-00AA00389B71}"},
    {23, "RGB1", "RGB1", "{E436EB78-524F-11CE-9F53-0020AF0BA770}"},
    {24, "RGB4", "RGB4", "{E436EB79-524F-11CE-9F53-0020AF0BA770}"},
    {25, "RGB8", "RGB8", "{E436EB7A-524F-11CE-9F53-0020AF0BA770}"},
    {26, "RGB565", "RGB565", "{E436EB7B-524F-11CE-9F53-0020AF0BA770}"},
    {27, "RGB555", "RGB555", "{E436EB7C-524F-11CE-9F53-0020AF0BA770}"},
    {28, "RGB24", "RGB24", "{E436EB7D-524F-11CE-9F53-0020AF0BA770}"},
    {29, "RGB32", "RGB32", "{E436EB7E-524F-11CE-9F53-0020AF0BA770}"},
    {30, "ARGB1555", "ARGB1555", "{297C55AF-E209-4CB3-B757-C76D6B9C88A8}"},
    {31, "ARGB4444", "ARGB4444", "{6E6415E6-5C24-425F-93CD-80102B3D1CCA}"},
    {32, "ARGB32", "ARGB32", "{773C9AC0-3274-11D0-B724-00AA006C1A01}"},
};

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

class SubtypeTableTest : public testing::TestWithParam<TSubtypeRow> {};

TEST_P(SubtypeTableTest, NameGivesTheListedGuid) {
    const TSubtypeRow& row = GetParam();
    EXPECT_EQ(SubtypeFromName(row.NameIn).ToString(), row.Guid);
    // Any letter case of the name is the same subtype.
    EXPECT_EQ(SubtypeFromName(LowerAscii(row.NameIn)).ToString(), row.Guid);
    EXPECT_EQ(SubtypeFromName(row.NameOut).ToString(), row.Guid);
}

TEST_P(SubtypeTableTest, GuidGivesTheNameOutAndReadsBack) {
    const TSubtypeRow& row = GetParam();
    const TGUID subtype = SubtypeFromName(row.NameIn);
    // Without this stop an unknown name would pass the last check for nothing: the null GUID is
    // named UNKNOW, and UNKNOW reads back as the null GUID.
    ASSERT_NE(subtype, GUID_NULL);
    const std::string name = SubtypeToName(subtype);
    EXPECT_EQ(name, row.NameOut);
    EXPECT_EQ(SubtypeFromName(name), subtype);
}

// Rows 1 to 22 are FourCC subtypes: the first group is the four characters of the name out read
// as a little-endian number, the rest the common FourCC tail.
class FourCCRowTest : public testing::TestWithParam<TSubtypeRow> {};

// Builds the code by hand from the name out but looks the subtype up by the name in. The
// difference counts in row 19: Plum gives 6D756C50, while PLUM would give 4D554C50.
TEST_P(FourCCRowTest, FollowsTheFourCCRule) {
    const TSubtypeRow& row = GetParam();
    const std::string_view fourCC = row.NameOut;
    ASSERT_EQ(fourCC.size(), 4u);
    // Each character goes through uint8_t first, so that one above 7F is not sign-extended where
    // char is signed, and then to uint32_t, so that the shift by 24 cannot reach an int's sign
    // bit. YUY2, bytes 59 55 59 32, gives 32595559.
    const uint32_t code = static_cast<uint32_t>(static_cast<uint8_t>(fourCC[0])) |
                          static_cast<uint32_t>(static_cast<uint8_t>(fourCC[1])) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(fourCC[2])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(fourCC[3])) << 24;
    const TGUID subtype = SubtypeFromName(row.NameIn);
    EXPECT_EQ(subtype.Data1, code);
    EXPECT_EQ(subtype, TGUID::FromFourCC(code));
    EXPECT_EQ(subtype.ToString().substr(9), "-0000-0010-8000-00AA00389B71}");
}

std::string RowName(const testing::TestParamInfo<TSubtypeRow>& row) {
    return "Row" + std::to_string(row.param.Row) + "_" + row.param.NameOut;
}

INSTANTIATE_TEST_SUITE_P(AllRows, SubtypeTableTest, testing::ValuesIn(SubtypeRows), RowName);
// The end pointer is one past row 22. A FourCC row added to the front part of the table needs this
// number raised. RGB1 must stay outside: it has four characters too, but its GUID does not follow
// the rule.
INSTANTIATE_TEST_SUITE_P(Rows1To22, FourCCRowTest,
                         testing::ValuesIn(std::begin(SubtypeRows), std::begin(SubtypeRows) + 22),
                         RowName);

// ---------------------------------------------------------------------------------------------
// Names by letter case and unknown names.

struct TNameCase {
    const char* Legend;
    // A std::string and not a character pointer, because a name with an embedded NUL has to keep
    // its full length.
    std::string Name;
    const char* Guid; // text form expected from SubtypeFromName
};

// The match ignores letter case but nothing else: blanks are not trimmed, MJP does not match as a
// prefix, MJPEG is not an alias, and each miss gives the null GUID. The length 5 in the last row
// keeps the NUL in the string, so a lookup that stopped at the NUL would wrongly find MJPG.
const TNameCase NameCases[] = {
    {"mjpg_lower", "mjpg", "{47504A4D-0000-0010-8000-00AA00389B71}"},
    {"Mjpg_mixed", "Mjpg", "{47504A4D-0000-0010-8000-00AA00389B71}"},
    {"MJPG_upper", "MJPG", "{47504A4D-0000-0010-8000-00AA00389B71}"},
    {"plum_lower", "plum", "{6D756C50-0000-0010-8000-00AA00389B71}"},
    {"Plum_fourcc", "Plum", "{6D756C50-0000-0010-8000-00AA00389B71}"},
    {"PLUM_upper", "PLUM", "{6D756C50-0000-0010-8000-00AA00389B71}"},
    {"dvsd_lower", "dvsd", "{44535644-0000-0010-8000-00AA00389B71}"},
    {"rgb565_lower", "rgb565", "{E436EB7B-524F-11CE-9F53-0020AF0BA770}"},
    {"MJPEG_not_a_name", "MJPEG", "{00000000-0000-0000-0000-000000000000}"},
    {"UNKNOW_not_a_name", "UNKNOW", "{00000000-0000-0000-0000-000000000000}"},
    {"empty", "", "{00000000-0000-0000-0000-000000000000}"},
    {"leading_blank", " MJPG", "{00000000-0000-0000-0000-000000000000}"},
    {"trailing_blank", "MJPG ", "{00000000-0000-0000-0000-000000000000}"},
    {"prefix_only", "MJP", "{00000000-0000-0000-0000-000000000000}"},
    {"embedded_nul", std::string("MJPG\0", 5), "{00000000-0000-0000-0000-000000000000}"},
};

class SubtypeNameTest : public testing::TestWithParam<TNameCase> {};

TEST_P(SubtypeNameTest, GivesTheExpectedSubtype) {
    EXPECT_EQ(SubtypeFromName(GetParam().Name).ToString(), GetParam().Guid);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubtypeNameTest, testing::ValuesIn(NameCases), LegendOf<TNameCase>);

// ---------------------------------------------------------------------------------------------
// Subtypes outside the table.

struct TUnknownSubtypeCase {
    const char* Legend;
    TGUID Subtype;
};

// Names are matched in any letter case, but GUIDs must match in full. FromFourCC keeps the case it
// is given, so mjpg starts with 67706A6D where the table holds 47504A4D. The last two rows each
// agree with a table row in one part and differ in another, which catches a lookup that compares
// only some of the fields.
const TUnknownSubtypeCase UnknownSubtypes[] = {
    {"guid_null", GUID_NULL},
    // The device's lower-case "dvsd" FourCC is a different subtype from row 21's "DVSD".
    {"dvsd_lower_fourcc", TGUID::FromFourCC("dvsd")},
    {"mjpg_lower_fourcc", TGUID::FromFourCC("mjpg")},
    {"h264_fourcc", TGUID::FromFourCC("H264")},
    // One byte away from MJPG in the tail.
    {"mjpg_other_tail",
     TGUID{0x47504A4D, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x72}}},
    // RGB24's first group with the FourCC tail.
    {"rgb24_first_group_only", TGUID::FromFourCC(0xE436EB7D)},
};

class UnknownSubtypeTest : public testing::TestWithParam<TUnknownSubtypeCase> {};

// UNKNOW, spelt this way, is what a caller gets for a subtype outside the table. It reads back as
// the null GUID, so such a subtype is lost on the way through its name.
TEST_P(UnknownSubtypeTest, IsNamedUnknow) {
    EXPECT_EQ(SubtypeToName(GetParam().Subtype), "UNKNOW");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnknownSubtypeTest, testing::ValuesIn(UnknownSubtypes),
                         LegendOf<TUnknownSubtypeCase>);

// ---------------------------------------------------------------------------------------------
// GUID text form and FourCC construction.

struct TGuidTextCase {
    const char* Legend;
    TGUID Guid;
    const char* Text;
};

// Groups are padded with zeros to full width in upper-case hex, so 0x000F prints as 000F. The
// eight bytes of the last field print in array order, two in the fourth group and six in the
// fifth: 01 02 0A B0 FF 00 10 EE becomes 0102-0AB0FF0010EE. FromFourCC takes either the text or
// the number, and both must give the same GUID.
const TGuidTextCase GuidTexts[] = {
    {"null", GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
    {"mjpg_from_text", TGUID::FromFourCC("MJPG"), "{47504A4D-0000-0010-8000-00AA00389B71}"},
    {"mjpg_from_number", TGUID::FromFourCC(0x47504A4D), "{47504A4D-0000-0010-8000-00AA00389B71}"},
    {"plum_mixed_case", TGUID::FromFourCC("Plum"), "{6D756C50-0000-0010-8000-00AA00389B71}"},
    {"zero_padding_and_upper_hex",
     TGUID{0x0000ABCD, 0x000F, 0x00A0, {0x01, 0x02, 0x0A, 0xB0, 0xFF, 0x00, 0x10, 0xEE}},
     "{0000ABCD-000F-00A0-0102-0AB0FF0010EE}"},
    {"all_ones",
     TGUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
     "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
};

class GuidTextTest : public testing::TestWithParam<TGuidTextCase> {};

TEST_P(GuidTextTest, PrintsTheRegistryForm) {
    EXPECT_EQ(GetParam().Guid.ToString(), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuidTextTest, testing::ValuesIn(GuidTexts),
                         LegendOf<TGuidTextCase>);

// Checks the constants against both the name lookup and the FourCC construction, so a change to
// one of the three that the others do not follow is caught here.
TEST(WellKnownSubtypes, AreTheTableRowsOfTheirNames) {
    EXPECT_EQ(MEDIASUBTYPE_MJPG, SubtypeFromName("MJPG"));
    EXPECT_EQ(MEDIASUBTYPE_MJPG, TGUID::FromFourCC("MJPG"));
    EXPECT_EQ(MEDIASUBTYPE_YUY2, SubtypeFromName("YUY2"));
    EXPECT_EQ(MEDIASUBTYPE_YUY2, TGUID::FromFourCC("YUY2"));
    EXPECT_EQ(SubtypeToName(MEDIASUBTYPE_MJPG), "MJPG");
    EXPECT_EQ(SubtypeToName(MEDIASUBTYPE_YUY2), "YUY2");
}

// ---------------------------------------------------------------------------------------------
// DVRType and OutputType.

struct TDVRTypeCase {
    const char* Legend;
    std::string Text;
    TDVRType Expected;
};

// Only the whole word VIDEO, in any letter case, selects dtVideo. Other text, empty or misspelt
// included, falls back to dtFrames without an error, so a caller cannot tell a wrong word from
// FRAMES. The length 6 keeps the NUL in the last row's text.
const TDVRTypeCase DVRTypeCases[] = {
    {"VIDEO", "VIDEO", TDVRType::dtVideo},
    {"video_lower", "video", TDVRType::dtVideo},
    {"Video_mixed", "Video", TDVRType::dtVideo},
    {"FRAMES", "FRAMES", TDVRType::dtFrames},
    {"frames_lower", "frames", TDVRType::dtFrames},
    {"trailing_blank", "VIDEO ", TDVRType::dtFrames},
    {"leading_blank", " VIDEO", TDVRType::dtFrames},
    {"empty", "", TDVRType::dtFrames},
    {"avi", "AVI", TDVRType::dtFrames},
    {"videos", "VIDEOS", TDVRType::dtFrames},
    {"embedded_nul", std::string("VIDEO\0", 6), TDVRType::dtFrames},
};

class DVRTypeTest : public testing::TestWithParam<TDVRTypeCase> {};

TEST_P(DVRTypeTest, Parses) {
    EXPECT_EQ(StrToDVRType(GetParam().Text), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DVRTypeTest, testing::ValuesIn(DVRTypeCases),
                         LegendOf<TDVRTypeCase>);

struct TOutputTypeCase {
    const char* Legend;
    std::string Text;
    TOutputType Expected;
};

// The same scheme, with JPG as the single word that counts and otMJPG as the fallback. JPEG is not
// taken as another spelling of JPG: it gives otMJPG, like Original and the empty text.
const TOutputTypeCase OutputTypeCases[] = {
    {"JPG", "JPG", TOutputType::otJPG},
    {"jpg_lower", "jpg", TOutputType::otJPG},
    {"Jpg_mixed", "Jpg", TOutputType::otJPG},
    {"MJPG", "MJPG", TOutputType::otMJPG},
    {"mjpg_lower", "mjpg", TOutputType::otMJPG},
    {"JPEG", "JPEG", TOutputType::otMJPG},
    {"Original", "Original", TOutputType::otMJPG},
    {"empty", "", TOutputType::otMJPG},
    {"trailing_blank", "JPG ", TOutputType::otMJPG},
    {"leading_blank", " JPG", TOutputType::otMJPG},
};

class OutputTypeTest : public testing::TestWithParam<TOutputTypeCase> {};

TEST_P(OutputTypeTest, Parses) {
    EXPECT_EQ(StrToOutputType(GetParam().Text), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputTypeTest, testing::ValuesIn(OutputTypeCases),
                         LegendOf<TOutputTypeCase>);

} // namespace
} // namespace zz
