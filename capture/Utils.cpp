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

// DirectShow's FourCC subtypes: the FourCC as a little-endian number, then this tail.
constexpr std::array<uint8_t, 8> FourCCTail{0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The uncompressed RGB subtypes share one tail too.
constexpr std::array<uint8_t, 8> RGBTail{0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70};

// Searched in this order both ways; the first equal row wins. "Plum" is the one FourCC in
// mixed case, so its name in is upper case like every other and its name out is the FourCC.
constexpr std::array<TSubtypeName, 32> SubtypeNames{{
    {"CLPL", "CLPL", {0x4C504C43, 0x0000, 0x0010, FourCCTail}},
    {"YUYV", "YUYV", {0x56595559, 0x0000, 0x0010, FourCCTail}},
    {"IYUV", "IYUV", {0x56555949, 0x0000, 0x0010, FourCCTail}},
    {"YVU9", "YVU9", {0x39555659, 0x0000, 0x0010, FourCCTail}},
    {"Y411", "Y411", {0x31313459, 0x0000, 0x0010, FourCCTail}},
    {"Y41P", "Y41P", {0x50313459, 0x0000, 0x0010, FourCCTail}},
    {"YUY2", "YUY2", {0x32595559, 0x0000, 0x0010, FourCCTail}},
    {"YVYU", "YVYU", {0x55595659, 0x0000, 0x0010, FourCCTail}},
    {"UYVY", "UYVY", {0x59565955, 0x0000, 0x0010, FourCCTail}},
    {"Y211", "Y211", {0x31313259, 0x0000, 0x0010, FourCCTail}},
    {"CLJR", "CLJR", {0x524A4C43, 0x0000, 0x0010, FourCCTail}},
    {"IF09", "IF09", {0x39304649, 0x0000, 0x0010, FourCCTail}},
    {"CPLA", "CPLA", {0x414C5043, 0x0000, 0x0010, FourCCTail}},
    {"MJPG", "MJPG", {0x47504A4D, 0x0000, 0x0010, FourCCTail}},
    {"TVMJ", "TVMJ", {0x4A4D5654, 0x0000, 0x0010, FourCCTail}},
    {"WAKE", "WAKE", {0x454B4157, 0x0000, 0x0010, FourCCTail}},
    {"CFCC", "CFCC", {0x43434643, 0x0000, 0x0010, FourCCTail}},
    {"IJPG", "IJPG", {0x47504A49, 0x0000, 0x0010, FourCCTail}},
    {"PLUM", "Plum", {0x6D756C50, 0x0000, 0x0010, FourCCTail}},
    {"DVCS", "DVCS", {0x53435644, 0x0000, 0x0010, FourCCTail}},
    {"DVSD", "DVSD", {0x44535644, 0x0000, 0x0010, FourCCTail}},
    {"MDVF", "MDVF", {0x4656444D, 0x0000, 0x0010, FourCCTail}},
    {"RGB1", "RGB1", {0xE436EB78, 0x524F, 0x11CE, RGBTail}},
    {"RGB4", "RGB4", {0xE436EB79, 0x524F, 0x11CE, RGBTail}},
    {"RGB8", "RGB8", {0xE436EB7A, 0x524F, 0x11CE, RGBTail}},
    {"RGB565", "RGB565", {0xE436EB7B, 0x524F, 0x11CE, RGBTail}},
    {"RGB555", "RGB555", {0xE436EB7C, 0x524F, 0x11CE, RGBTail}},
    {"RGB24", "RGB24", {0xE436EB7D, 0x524F, 0x11CE, RGBTail}},
    {"RGB32", "RGB32", {0xE436EB7E, 0x524F, 0x11CE, RGBTail}},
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

const TGUID MEDIASUBTYPE_MJPG{0x47504A4D, 0x0000, 0x0010, FourCCTail};
const TGUID MEDIASUBTYPE_YUY2{0x32595559, 0x0000, 0x0010, FourCCTail};

TDVRType StrToDVRType(std::string_view text) {
    return UpperAscii(text) == "VIDEO" ? TDVRType::dtVideo : TDVRType::dtFrames;
}

TOutputType StrToOutputType(std::string_view text) {
    return UpperAscii(text) == "JPG" ? TOutputType::otJPG : TOutputType::otMJPG;
}

TGUID SubtypeFromName(std::string_view name) {
    const std::string upper = UpperAscii(name);
    for (const TSubtypeName& row : SubtypeNames) {
        if (upper == row.NameIn)
            return row.Subtype;
    }
    return GUID_NULL;
}

std::string SubtypeToName(const TGUID& subtype) {
    for (const TSubtypeName& row : SubtypeNames) {
        if (row.Subtype == subtype)
            return row.NameOut;
    }
    return "UNKNOW";
}

} // namespace zz
