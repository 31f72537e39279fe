// The small files of an event folder and the names in it. What a folder holds:
//
//   Events/20261217T114500Z_авария/
//     Front.avi  Rear.avi   the cameras' frames of the window
//     track.gpx             the receiver's fixes of the window, GPX 1.1:
//       <trkpt lat="55.7823517" lon="37.6208367"><time>2024-05-16T10:15:20.000Z</time></trkpt>
//     event.json            the manifest: times, label, cameras, counts, SHA-256 of each file
//
// Names come from labels and camera names anyone may type, and the card is FAT or exFAT more
// often than not: a name keeps what both those and Linux hold, and UTF-8 stays, so that a
// Cyrillic label is still read in a file manager. Folder names begin with the mark's second in
// ISO 8601 basic format, so that their order is the order of the marks. Times in the files are
// UTC with milliseconds, from the proleptic Gregorian calendar, for any 64-bit value.
//
// The GPX and JSON texts must be well formed whatever a label holds: XML 1.0 has no place for
// most control characters even escaped, and neither it nor JSON for invalid UTF-8, so those
// become U+FFFD. Checksums are OpenSSL's SHA-256.
#include "EventFiles.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>

#include "base/FileHandle.h"

namespace zz {

namespace {

// Files are hashed in blocks of this size: few system calls, little memory.
constexpr std::size_t KHashBlock = 1 << 20;
constexpr std::string_view KReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
constexpr char KHexDigits[] = "0123456789abcdef";

struct TCodePoint {
    char32_t Value = 0;
    std::size_t Length = 0; // bytes; 0: the byte at the position begins no valid sequence
};

// The UTF-8 sequence at text[at] (at < size): shortest form only, no surrogates, at most
// U+10FFFF (RFC 3629).
TCodePoint DecodeUtf8(std::string_view text, std::size_t at) {
    const auto first = static_cast<uint8_t>(text[at]);
    if (first < 0x80)
        return {first, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // The range of the second byte; the first byte narrows it to rule out overlong forms,
    // surrogates and code points past U+10FFFF.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {};
    }
    if (text.size() - at < length)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<uint8_t>(text[at + i]);
        if (next < low || next > high)
            return {};
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Rounds toward minus infinity (divisor > 1, so no overflow).
int64_t FloorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return value % divisor < 0 ? quotient - 1 : quotient;
}

struct TCivilTime {
    int64_t Year;
    int Month, Day, Hour, Minute, Second, Millisecond;
};

// H. Hinnant's civil_from_days, on days of at most about 1e8 in size.
TCivilTime CivilTime(int64_t microseconds) {
    const int64_t milliseconds = FloorDivide(microseconds, 1000);
    const int64_t seconds = FloorDivide(milliseconds, 1000);
    const int64_t days = FloorDivide(seconds, 86400);
    const int64_t secondOfDay = seconds - days * 86400;

    const int64_t shifted = days + 719468; // days from 0000-03-01
    const int64_t era = FloorDivide(shifted, 146097);
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    return TCivilTime{
        era * 400 + yearOfEra + (month <= 2 ? 1 : 0),
        static_cast<int>(month),
        static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1),
        static_cast<int>(secondOfDay / 3600),
        static_cast<int>(secondOfDay / 60 % 60),
        static_cast<int>(secondOfDay % 60),
        static_cast<int>(milliseconds - seconds * 1000),
    };
}

bool IsNameAscii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Text for XML character data and attribute values: the five markup characters as
// entities; controls XML 1.0 does not allow (all below 0x20 but tab, LF and CR), U+FFFE,
// U+FFFF and invalid UTF-8 as U+FFFD.
void AppendXml(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const TCodePoint point = DecodeUtf8(text, at);
        const char c = text[at];
        at += point.Length == 0 ? 1 : point.Length;
        if (point.Length == 0 || point.Value == 0xFFFE || point.Value == 0xFFFF ||
            (point.Value < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            out += KReplacement;
        } else if (point.Length > 1) {
            out.append(text.substr(at - point.Length, point.Length));
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '\'') {
            out += "&apos;";
        } else {
            out += c;
        }
    }
}

// 1e-7 degrees as a decimal with all seven places: "-33.8688197".
void AppendDegrees(std::string& out, int64_t units) {
    if (units < 0) {
        out += '-';
        units = -units;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%07lld", static_cast<long long>(units / 10'000'000),
                  static_cast<long long>(units % 10'000'000));
    out += text;
}

} // namespace

std::string UtcText(int64_t microseconds) {
    const TCivilTime t = CivilTime(microseconds);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(t.Year), t.Month, t.Day, t.Hour, t.Minute, t.Second,
                  t.Millisecond);
    return text;
}

std::string SafeName(std::string_view text, std::size_t maxBytes) {
    std::string name;
    name.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const TCodePoint point = DecodeUtf8(text, at);
        if (point.Length == 1 && IsNameAscii(text[at]))
            name += text[at];
        else if (point.Length > 1 && point.Value >= 0xA0) // not a C1 control
            name.append(text.substr(at, point.Length));
        else
            name += '_';
        at += point.Length == 0 ? 1 : point.Length;
    }
    name.erase(0, name.find_first_not_of('.'));
    if (name.size() > maxBytes) {
        // The name is valid UTF-8 here: step back off continuation bytes.
        std::size_t cut = maxBytes;
        while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

std::string EventFolderName(int64_t markMicroseconds, std::string_view label) {
    const TCivilTime t = CivilTime(markMicroseconds);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(t.Year),
                  t.Month, t.Day, t.Hour, t.Minute, t.Second);
    std::string name = text;
    const std::string safe = SafeName(label);
    if (!safe.empty())
        name += "_" + safe;
    return name;
}

void TSha256::TContextFree::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

TSha256::TSha256() : FContext(EVP_MD_CTX_new()) {
    // Both fail only when OpenSSL cannot allocate.
    if (!FContext || EVP_DigestInit_ex(FContext.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

TSha256::~TSha256() = default;
TSha256::TSha256(TSha256&&) noexcept = default;
TSha256& TSha256::operator=(TSha256&&) noexcept = default;

void TSha256::Add(std::span<const uint8_t> bytes) {
    if (FContext && !bytes.empty())
        EVP_DigestUpdate(FContext.get(), bytes.data(), bytes.size());
}

std::string TSha256::Hex() {
    if (!FContext)
        return {};
    // The digest of a copy: the stream goes on.
    std::unique_ptr<evp_md_ctx_st, TContextFree> copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), FContext.get()) != 1)
        throw std::bad_alloc();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.get(), digest, &length);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += KHexDigits[digest[i] >> 4];
        hex += KHexDigits[digest[i] & 0x0F];
    }
    return hex;
}

int Sha256OfFile(const std::string& path, std::string& hex) {
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return fd;
    TFileHandle file(fd);
    const auto block = std::make_unique_for_overwrite<uint8_t[]>(KHashBlock);
    TSha256 sha;
    for (;;) {
        const ssize_t count = ReadSome(fd, block.get(), KHashBlock);
        if (count < 0)
            return static_cast<int>(count);
        if (count == 0)
            break;
        sha.Add({block.get(), static_cast<std::size_t>(count)});
    }
    hex = sha.Hex();
    return 0;
}

std::string GpxTrack(std::string_view name, std::span<const TTrackPoint> points) {
    std::string gpx = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<gpx version=\"1.1\" creator=\"zudaZezede\" "
                      "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
                      "  <trk>\n"
                      "    <name>";
    AppendXml(gpx, name);
    gpx += "</name>\n"
           "    <trkseg>\n";
    constexpr int64_t KDegree = 10'000'000;
    const TTrackPoint* last = nullptr;
    for (const TTrackPoint& point : points) {
        if (point.Latitude < -90 * KDegree || point.Latitude > 90 * KDegree ||
            point.Longitude < -180 * KDegree || point.Longitude > 180 * KDegree)
            continue;
        if (last != nullptr && last->Time == point.Time && last->Latitude == point.Latitude &&
            last->Longitude == point.Longitude)
            continue;
        last = &point;
        gpx += "      <trkpt lat=\"";
        AppendDegrees(gpx, point.Latitude);
        gpx += "\" lon=\"";
        // GPX longitudes are below 180: the 180th meridian east is written as west.
        AppendDegrees(gpx, point.Longitude == 180 * KDegree ? -point.Longitude : point.Longitude);
        gpx += "\"><time>";
        gpx += UtcText(point.Time);
        gpx += "</time></trkpt>\n";
    }
    gpx += "    </trkseg>\n"
           "  </trk>\n"
           "</gpx>\n";
    return gpx;
}

bool TJsonWriter::StartValue() {
    if (FDropped > 0)
        return false;
    if (FLevels.empty()) {
        if (FDone)
            FMisused = true;
        return !FDone;
    }
    TLevel& level = FLevels.back();
    if (level.Object) {
        // The key wrote the comma and the indentation.
        if (!FAfterKey)
            FMisused = true;
        const bool due = FAfterKey;
        FAfterKey = false;
        return due;
    }
    if (level.Count++ > 0)
        FText += ',';
    NewLine(FLevels.size());
    return true;
}

void TJsonWriter::Finished() {
    if (FLevels.empty()) {
        FDone = true;
        FText += '\n';
    }
}

void TJsonWriter::NewLine(std::size_t depth) {
    FText += '\n';
    FText.append(depth * 2, ' ');
}

void TJsonWriter::Begin(bool object) {
    if (!StartValue()) {
        ++FDropped;
        return;
    }
    FText += object ? '{' : '[';
    FLevels.push_back({object, 0});
}

void TJsonWriter::End(bool object) {
    if (FDropped > 0) {
        --FDropped;
        return;
    }
    if (FLevels.empty() || FLevels.back().Object != object || FAfterKey) {
        FMisused = true;
        return;
    }
    const TLevel level = FLevels.back();
    FLevels.pop_back();
    if (level.Count > 0)
        NewLine(FLevels.size());
    FText += object ? '}' : ']';
    Finished();
}

void TJsonWriter::BeginObject() {
    Begin(true);
}

void TJsonWriter::EndObject() {
    End(true);
}

void TJsonWriter::BeginArray() {
    Begin(false);
}

void TJsonWriter::EndArray() {
    End(false);
}

void TJsonWriter::Key(std::string_view name) {
    if (FDropped > 0)
        return;
    if (FLevels.empty() || !FLevels.back().Object || FAfterKey) {
        FMisused = true;
        return;
    }
    if (FLevels.back().Count++ > 0)
        FText += ',';
    NewLine(FLevels.size());
    Quoted(name);
    FText += ": ";
    FAfterKey = true;
}

void TJsonWriter::Quoted(std::string_view text) {
    FText += '"';
    for (std::size_t at = 0; at < text.size();) {
        const TCodePoint point = DecodeUtf8(text, at);
        const char c = text[at];
        if (point.Length == 0) {
            FText += KReplacement;
            ++at;
            continue;
        }
        if (point.Length > 1) {
            FText.append(text.substr(at, point.Length));
        } else if (c == '"' || c == '\\') {
            FText += '\\';
            FText += c;
        } else if (static_cast<uint8_t>(c) < 0x20) {
            FText += "\\u00";
            FText += KHexDigits[static_cast<uint8_t>(c) >> 4];
            FText += KHexDigits[static_cast<uint8_t>(c) & 0x0F];
        } else {
            FText += c;
        }
        at += point.Length;
    }
    FText += '"';
}

void TJsonWriter::String(std::string_view text) {
    if (!StartValue())
        return;
    Quoted(text);
    Finished();
}

void TJsonWriter::Int(int64_t value) {
    if (!StartValue())
        return;
    char text[24];
    FText.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    Finished();
}

void TJsonWriter::Double(double value, int decimals) {
    if (!StartValue())
        return;
    if (!std::isfinite(value)) {
        FText += "null";
    } else {
        // The largest double has 309 digits before the point.
        char text[400];
        const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                       std::clamp(decimals, 0, 17));
        FText.append(text, end.ptr);
    }
    Finished();
}

void TJsonWriter::Bool(bool value) {
    if (!StartValue())
        return;
    FText += value ? "true" : "false";
    Finished();
}

void TJsonWriter::Null() {
    if (!StartValue())
        return;
    FText += "null";
    Finished();
}

void SortTrack(std::vector<TTrackPoint>& points) {
    std::sort(points.begin(), points.end(),
              [](const TTrackPoint& a, const TTrackPoint& b) { return a.Time < b.Time; });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const TTrackPoint& a, const TTrackPoint& b) {
                                 return a.Time == b.Time && a.Latitude == b.Latitude &&
                                        a.Longitude == b.Longitude;
                             }),
                 points.end());
}

} // namespace zz
