// The files an event folder holds besides its recordings: names, times, GPX track, manifest
// text and checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX, kept out of this header

namespace zz {

// "2026-12-17T11:45:00.123Z": the instant in UTC to the millisecond (rounded down). Any value
// gives some text; those outside years 0-9999 give years of more digits or a '-'.
std::string UtcText(int64_t microseconds);

// A file or folder name that FAT, exFAT and Linux all hold, made from a label or a camera
// name: valid UTF-8 (Cyrillic included), ASCII letters, digits, '-', '_' and '.' stay; every
// other byte (space, / \ : * ? " < > |, controls, DEL, bytes of invalid UTF-8) becomes '_'.
// Leading and trailing dots are dropped (".." is no name), and the name is cut to maxBytes
// at a character boundary. "" stays "".
std::string SafeName(std::string_view text, std::size_t maxBytes = 64);

// "20261217T114500Z_<SafeName(label)>": the mark's UTC second in ISO 8601 basic format (names
// sort by time and hold no colon, which FAT refuses); without "_..." when the safe label is "".
std::string EventFolderName(int64_t markMicroseconds, std::string_view label);

// SHA-256 of a stream of bytes, fed as they are written.
class TSha256 {
  public:
    TSha256();
    ~TSha256();
    TSha256(TSha256&&) noexcept;
    TSha256& operator=(TSha256&&) noexcept;

    void Add(std::span<const uint8_t> bytes);
    // The digest of everything added so far, 64 lowercase hex digits; more may be added after.
    std::string Hex();

  private:
    struct TContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, TContextFree> FContext;
};

// SHA-256 of a regular file as 64 lowercase hex digits: 0 or -errno (-ELOOP for a symbolic
// link, -EINVAL for anything but a regular file; a FIFO is never waited on).
int Sha256OfFile(const std::string& path, std::string& hex);

// One point of a track, as TGPSFix holds it.
struct TTrackPoint {
    int64_t Time;      // microseconds since 1970-01-01 UTC
    int32_t Latitude;  // degrees x 1e7, north positive
    int32_t Longitude; // degrees x 1e7, east positive
};

// Puts the points in time order, each fix once: a fix lasts for many frames (and cameras).
void SortTrack(std::vector<TTrackPoint>& points);

// A GPX 1.1 document of one track named name, one segment of the points in order. A point
// equal to the one before (time and place) is written once; one outside the globe (latitude
// past 90, longitude past 180) is left out. No points: an empty segment.
std::string GpxTrack(std::string_view name, std::span<const TTrackPoint> points);

// Writes one JSON value, indented two spaces per level, into a string. Commas, colons and
// line breaks are the writer's; a call out of place (a value where a key is due, a key in an
// array, an End of the other kind, a second value at the top) is dropped with everything
// inside it, so the text never stops being JSON, and Complete() turns false.
class TJsonWriter {
  public:
    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view name);
    // Any bytes: quotes, backslashes and controls are escaped, invalid UTF-8 becomes U+FFFD.
    void String(std::string_view text);
    void Int(int64_t value);
    // Fixed notation with that many decimals (0-17); NaN and the infinities as null.
    void Double(double value, int decimals = 3);
    void Bool(bool value);
    void Null();

    // Ends with a line break once the value is whole.
    const std::string& Text() const { return FText; }
    // One whole value written, every container closed, no call dropped.
    bool Complete() const { return FDone && !FMisused; }

  private:
    struct TLevel {
        bool Object;
        std::size_t Count; // members or elements so far
    };
    // Whether a value may come here, and if so the comma and indentation before it.
    bool StartValue();
    void Begin(bool object);
    void End(bool object);
    // The top value ended: the text ends with a line break.
    void Finished();
    void NewLine(std::size_t depth);
    void Quoted(std::string_view text);

    std::string FText;
    std::vector<TLevel> FLevels;
    bool FAfterKey = false;
    bool FDone = false;
    // Depth of a container being dropped, and whether any call was dropped.
    std::size_t FDropped = 0;
    bool FMisused = false;
};

} // namespace zz
