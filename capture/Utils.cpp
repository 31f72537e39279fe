// Setting parsers of the capture layer and the table of media subtype names.
#include "Utils.h"

#include <array>

#include "base/Text.h"

namespace zz {

namespace {

struct TSubtypeName {
    const char* NameIn;  // compared with the upper-cased name
    const char* NameOut; // given back for the GUID
    TGUID Subtype;
};

// The uncompressed RGB subtypes share one tail, as the FourCC subtypes share theirs.
constexpr std::array<uint8_t, 8> KRGBTail{0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70};

// Searched in this order both ways; the first equal row wins. "Plum" is the one FourCC in
// mixed case, so its name in is upper case like every other and its name out is the FourCC.
constexpr std::array<TSubtypeName, 32> KSubtypeNames{{
    {"CLPL", "CLPL", TGUID::FromFourCC("CLPL")},
    {"YUYV", "YUYV", TGUID::FromFourCC("YUYV")},
    {"IYUV", "IYUV", TGUID::FromFourCC("IYUV")},
    {"YVU9", "YVU9", TGUID::FromFourCC("YVU9")},
    {"Y411", "Y411", TGUID::FromFourCC("Y411")},
    {"Y41P", "Y41P", TGUID::FromFourCC("Y41P")},
    {"YUY2", "YUY2", TGUID::FromFourCC("YUY2")},
    {"YVYU", "YVYU", TGUID::FromFourCC("YVYU")},
    {"UYVY", "UYVY", TGUID::FromFourCC("UYVY")},
    {"Y211", "Y211", TGUID::FromFourCC("Y211")},
    {"CLJR", "CLJR", TGUID::FromFourCC("CLJR")},
    {"IF09", "IF09", TGUID::FromFourCC("IF09")},
    {"CPLA", "CPLA", TGUID::FromFourCC("CPLA")},
    {"MJPG", "MJPG", TGUID::FromFourCC("MJPG")},
    {"TVMJ", "TVMJ", TGUID::FromFourCC("TVMJ")},
    {"WAKE", "WAKE", TGUID::FromFourCC("WAKE")},
    {"CFCC", "CFCC", TGUID::FromFourCC("CFCC")},
    {"IJPG", "IJPG", TGUID::FromFourCC("IJPG")},
    {"PLUM", "Plum", TGUID::FromFourCC("Plum")},
    {"DVCS", "DVCS", TGUID::FromFourCC("DVCS")},
    {"DVSD", "DVSD", TGUID::FromFourCC("DVSD")},
    {"MDVF", "MDVF", TGUID::FromFourCC("MDVF")},
    {"RGB1", "RGB1", {0xE436EB78, 0x524F, 0x11CE, KRGBTail}},
    {"RGB4", "RGB4", {0xE436EB79, 0x524F, 0x11CE, KRGBTail}},
    {"RGB8", "RGB8", {0xE436EB7A, 0x524F, 0x11CE, KRGBTail}},
    {"RGB565", "RGB565", {0xE436EB7B, 0x524F, 0x11CE, KRGBTail}},
    {"RGB555", "RGB555", {0xE436EB7C, 0x524F, 0x11CE, KRGBTail}},
    {"RGB24", "RGB24", {0xE436EB7D, 0x524F, 0x11CE, KRGBTail}},
    {"RGB32", "RGB32", {0xE436EB7E, 0x524F, 0x11CE, KRGBTail}},
    {"ARGB1555",
     "ARGB1555",
     {0x297C55AF, 0xE209, 0x4CB3, {0xB7, 0x57, 0xC7, 0x6D, 0x6B, 0x9C, 0x88, 0xA8}}},
    {"ARGB4444",
     "ARGB4444",
     {0x6E6415E6, 0x5C24, 0x425F, {0x93, 0xCD, 0x80, 0x10, 0x2B, 0x3D, 0x1C, 0xCA}}},
    {"ARGB32",
     "ARGB32",
     {0x773C9AC0, 0x3274, 0x11D0, {0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01}}},
}};

} // namespace

const TGUID MEDIASUBTYPE_MJPG = TGUID::FromFourCC("MJPG");
const TGUID MEDIASUBTYPE_YUY2 = TGUID::FromFourCC("YUY2");

TDVRType StrToDVRType(std::string_view text) {
    return UpperAscii(text) == "VIDEO" ? TDVRType::dtVideo : TDVRType::dtFrames;
}

TOutputType StrToOutputType(std::string_view text) {
    return UpperAscii(text) == "JPG" ? TOutputType::otJPG : TOutputType::otMJPG;
}

TGUID SubtypeFromName(std::string_view name) {
    const std::string upper = UpperAscii(name);
    for (const TSubtypeName& row : KSubtypeNames) {
        if (upper == row.NameIn)
            return row.Subtype;
    }
    return GUID_NULL;
}

std::string SubtypeToName(const TGUID& subtype) {
    for (const TSubtypeName& row : KSubtypeNames) {
        if (row.Subtype == subtype)
            return row.NameOut;
    }
    return "UNKNOW";
}

} // namespace zz
