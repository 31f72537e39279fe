// The small files of an event folder: safe names, UTC times, SHA-256 against sha256sum, and the
// GPX and JSON texts read back by Python's own parsers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Command.h"
#include "events/EventFiles.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it.
class TTempDir {
  public:
    // mkdtemp replaces the six X of the pattern in place, so it needs a writable string and not a
    // literal. When it fails FPath stays empty; a test must assert Ok() first, since operator/
    // would then give names relative to the working directory.
    TTempDir() {
        std::string pattern = (fs::temp_directory_path() / "zz-event-files.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            FPath = pattern;
    }
    // An empty FPath means no directory was made, so nothing is removed. The error_code overload
    // matters in a destructor: a failed removal is ignored instead of thrown, which would end the
    // whole test program.
    ~TTempDir() {
        std::error_code ignored;
        if (!FPath.empty())
            fs::remove_all(FPath, ignored);
    }
    // An empty name gives the directory itself with a trailing slash; the "directory" case of the
    // SHA-256 refusals relies on that.
    std::string operator/(const std::string& name) const { return (FPath / name).string(); }
    bool Ok() const { return !FPath.empty(); }

  private:
    fs::path FPath;
};

// The stream is a temporary, destroyed at the end of the statement, so the content is flushed and
// the file closed before a child process or a hash reads it. An existing file is truncated, and
// binary mode keeps the bytes as given.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Gives two lowercase digits a byte, high half first, the same form as Python's bytes.hex(), so
// the GPX test can compare the two texts directly.
std::string HexOf(std::string_view bytes) {
    static constexpr char KDigits[] = "0123456789abcdef";
    std::string hex;
    for (char c : bytes) {
        // The cast comes before the shift because char may be signed: 0xD0 would otherwise be
        // negative and index before the table. As uint8_t it gives 'd' and then '0'.
        hex += KDigits[static_cast<uint8_t>(c) >> 4];
        hex += KDigits[static_cast<uint8_t>(c) & 0x0F];
    }
    return hex;
}

constexpr const char* KPython = "/usr/bin/python3";

// Runs a Python script over a file; its output, or a failure naming what went wrong.
::testing::AssertionResult RunPython(const TTempDir& dir, const std::string& script,
                                     const std::string& file, std::string& output) {
    // The script is written next to the data under a fixed name, so a later run in the same
    // directory replaces it and the data file must not be called check.py.
    WriteFile(dir / "check.py", script);
    output.clear();
    // The command is a single string, hence the quoting of both paths. The script finds the data
    // file as sys.argv[1].
    const int status = RunCommand(
        std::string(KPython) + " " + Quoted(dir / "check.py") + " " + Quoted(file), output);
    // A parse error or a failed assert inside the script ends Python with a non-zero status, so
    // the script's own checks become failures of the calling test.
    if (status != 0)
        return ::testing::AssertionFailure() << "python3 exited with " << status << ": " << output;
    return ::testing::AssertionSuccess();
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// it would leave only the helper while the test ran on. Use it as a statement of its own in the
// test body, because it expands to a bare if.
#define ZZ_NEEDS_PYTHON()                                                                          \
    if (!fs::exists(KPython))                                                                      \
    GTEST_SKIP() << KPython << " is not installed (Debian package python3)"

// The legend becomes the last part of the test's name, so it must be unique in its table and hold
// only letters, digits and underscores. maxBytes counts UTF-8 bytes, not characters.
struct TSafeNameCase {
    const char* legend;
    std::string text;
    std::size_t maxBytes;
    std::string name;
};

class SafeNames : public ::testing::TestWithParam<TSafeNameCase> {};

TEST_P(SafeNames, HoldOnlyWhatEveryFileSystemTakes) {
    const auto& tc = GetParam();
    const std::string name = SafeName(tc.text, tc.maxBytes);
    // The hex shows differences that a terminal hides, such as control characters or broken UTF-8.
    EXPECT_EQ(name, tc.name) << HexOf(name);
    EXPECT_LE(name.size(), tc.maxBytes);
    // These checks repeat for every row what holds for any safe name, so a row with a wrongly
    // written expected name fails too.
    EXPECT_EQ(name.find_first_of("/\\:*?\"<> |\x7f"), std::string::npos);
    EXPECT_FALSE(name.starts_with('.'));
    EXPECT_FALSE(name.ends_with('.'));
}

// A bad character becomes one underscore, but broken UTF-8 gives one for each byte: C2 85 is a
// valid control character and yields "_", while the surrogate ED A0 80 yields "___". Leading dots
// go before the cut, so "...abcdef" at 3 bytes is "abc" and not empty; trailing dots go after it,
// so "ab.cd" at 3 is "ab." and then "ab". A cut never splits a character: Cyrillic letters take 2
// bytes, so 5 bytes hold two. The control character row passes its length, 8, to keep the embedded
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeNames,
    ::testing::Values(
        TSafeNameCase{"empty", "", 64, ""},
        TSafeNameCase{"asciiKept", "Front-cam_2.left", 64, "Front-cam_2.left"},
        TSafeNameCase{"cyrillicKept", "авария", 64, "авария"},
        TSafeNameCase{"fourByteCharacterKept", "car\xF0\x9F\x9A\x97", 64, "car\xF0\x9F\x9A\x97"},
        TSafeNameCase{"spacesAndPunctuation", "crash on M4, km 12!", 64, "crash_on_M4__km_12_"},
        TSafeNameCase{"cyrillicWithSpaces", "авария на МКАД", 64, "авария_на_МКАД"},
        TSafeNameCase{"pathSeparators", "../etc/passwd", 64, "_etc_passwd"},
        TSafeNameCase{"backslashAndColon", "C:\\Users\\x", 64, "C__Users_x"},
        TSafeNameCase{"fatReservedCharacters", "a*b?c\"d<e>f|g", 64, "a_b_c_d_e_f_g"},
        TSafeNameCase{"leadingDot", ".hidden", 64, "hidden"},
        TSafeNameCase{"onlyDots", "..", 64, ""},
        TSafeNameCase{"trailingDots", "name..", 64, "name"},
        TSafeNameCase{"trailingSpace", "name ", 64, "name_"},
        TSafeNameCase{"controlCharacters", std::string("a\tb\nc\0d\x1f", 8), 64, "a_b_c_d_"},
        TSafeNameCase{"del", "a\x7f", 64, "a_"},
        TSafeNameCase{"c1Control", "a\xC2\x85z", 64, "a_z"},
        TSafeNameCase{"invalidBytes", "ok\xFF\xFE", 64, "ok__"},
        TSafeNameCase{"lonePieceOfCyrillic", "\xD0x", 64, "_x"},
        TSafeNameCase{"overlongSlash", "\xC0\xAF", 64, "__"},
        TSafeNameCase{"encodedSurrogate", "\xED\xA0\x80", 64, "___"},
        TSafeNameCase{"pastU10FFFF", "\xF4\x90\x80\x80", 64, "____"},
        TSafeNameCase{"cutInsideACyrillicLetter", "авария", 5, "ав"},
        TSafeNameCase{"cutInsideAFourByteCharacter", "ab\xF0\x9F\x9A\x97", 4, "ab"},
        TSafeNameCase{"cutAtABoundary", "авария", 6, "ава"},
        TSafeNameCase{"cutLeavesATrailingDot", "ab.cd", 3, "ab"},
        TSafeNameCase{"cutAfterDroppingLeadingDots", "...abcdef", 3, "abc"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The parameterized tests are registered as Cases/SafeNames, so this plain suite of the same name
// does not clash with their fixture.
TEST(SafeNames, DefaultIs64Bytes) {
    EXPECT_EQ(SafeName(std::string(100, 'x')), std::string(64, 'x'));
}

// Times are microseconds since the Unix epoch, negative before it.
struct TTimeCase {
    const char* legend;
    int64_t microseconds;
    std::string text;
};

class UtcTexts : public ::testing::TestWithParam<TTimeCase> {};

TEST_P(UtcTexts, AreTheInstantToTheMillisecond) {
    EXPECT_EQ(UtcText(GetParam().microseconds), GetParam().text);
}

// Digits below the millisecond are dropped towards the past, not towards zero: 999 stays at .000,
// while -1 is the last millisecond of the day before. The two int64_t limits catch overflow in the
// arithmetic; the smallest ends in 54.775808 s before a full minute, which is 5.224192 s after the
// previous one and so reads 05.224.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtcTexts,
    ::testing::Values(
        TTimeCase{"epoch", 0, "1970-01-01T00:00:00.000Z"},
        TTimeCase{"belowAMillisecond", 999, "1970-01-01T00:00:00.000Z"},
        TTimeCase{"oneMillisecond", 1000, "1970-01-01T00:00:00.001Z"},
        TTimeCase{"justBeforeTheEpochRoundsDown", -1, "1969-12-31T23:59:59.999Z"},
        TTimeCase{"beforeTheEpoch", -2203891200000000, "1900-03-01T00:00:00.000Z"},
        TTimeCase{"leapDay2000", 951782400000000, "2000-02-29T00:00:00.000Z"},
        TTimeCase{"aMark", 1797507900123000, "2026-12-17T11:45:00.123Z"},
        TTimeCase{"year2100", 4102444800000000, "2100-01-01T00:00:00.000Z"},
        TTimeCase{"lastOfYear9999", 253402300799999999, "9999-12-31T23:59:59.999Z"},
        TTimeCase{"largest", std::numeric_limits<int64_t>::max(), "294247-01-10T04:00:54.775Z"},
        TTimeCase{"smallest", std::numeric_limits<int64_t>::min(), "-290308-12-21T19:59:05.224Z"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The mark is in microseconds since the epoch, as in TTimeCase; the label is raw text as a user
// might give it.
struct TFolderCase {
    const char* legend;
    int64_t mark;
    std::string label;
    std::string name;
};

class EventFolders : public ::testing::TestWithParam<TFolderCase> {};

TEST_P(EventFolders, BeginWithTheMarksSecond) {
    EXPECT_EQ(EventFolderName(GetParam().mark, GetParam().label), GetParam().name);
}

// The fraction is cut and not rounded, so .999 stays in its second and -1 falls in the second
// before the epoch. A label adds an underscore and its safe form: "../../x" loses its leading dots
// and becomes "_.._x", which gives two underscores in a row. When nothing safe is left, as with
// "..", the underscore is left out as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventFolders,
    ::testing::Values(
        TFolderCase{"noLabel", 1797507900999000, "", "20261217T114500Z"},
        TFolderCase{"label", 1797507900123000, "crash", "20261217T114500Z_crash"},
        TFolderCase{"cyrillicLabel", 1797507900123000, "авария на МКАД",
                    "20261217T114500Z_авария_на_МКАД"},
        TFolderCase{"labelWithNothingSafe", 1797507900123000, "..", "20261217T114500Z"},
        TFolderCase{"labelWithSeparators", 1797507900123000, "../../x", "20261217T114500Z__.._x"},
        TFolderCase{"beforeTheEpoch", -1, "", "19691231T235959Z"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The labels are chosen to sort the other way round, "zzz" before "aaa" in time, so the test
// passes only if the time at the front decides. The marks are under a second apart but lie in
// different seconds.
TEST(EventFolders, SortByTheirMarks) {
    const std::string earlier = EventFolderName(1797507900123000, "zzz");
    const std::string later = EventFolderName(1797507901000000, "aaa");
    EXPECT_LT(earlier, later);
}

// What sha256sum says of a file: its 64 hex digits.
std::string Sha256Sum(const std::string& path) {
    std::string output;
    // The message returned here can never equal a digest, so the comparison in the test fails and
    // prints the reason.
    if (RunCommand("sha256sum " + Quoted(path), output) != 0)
        return "sha256sum failed: " + output;
    // sha256sum prints the digest first and the file's name after it.
    return output.substr(0, 64);
}

TEST(Sha256, OfFilesIsWhatSha256sumSays) {
    TTempDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string big(3 * 1024 * 1024 + 17, '\0'); // three whole blocks and a piece
    // The multiple of 7 alone repeats every 256 bytes; the second term shifts the pattern by one
    // at each 4096 bytes, so neighbouring pages differ: byte 0 is 0 and byte 4096 is 1.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    const struct {
        const char* name;
        std::string content;
    } files[] = {{"empty", ""}, {"one", "a"}, {"big", big}};
    for (const auto& [name, content] : files) {
        WriteFile(dir / name, content);
        std::string hex;
        ASSERT_EQ(Sha256OfFile(dir / name, hex), 0) << name;
        EXPECT_EQ(hex, Sha256Sum(dir / name)) << name;

        // The same bytes fed in uneven pieces, with a look at the digest half way.
        TSha256 stream;
        const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
        std::size_t at = 0;
        // The pieces are 1, 4, 13, 40, 121 bytes and so on, so their ends fall at odd places
        // within SHA-256's 64-byte blocks. The last one is cut to what is left. For the empty file
        // the loop does not run, and Hex() must give the digest of no bytes.
        for (std::size_t piece = 1; at < content.size(); piece = piece * 3 + 1) {
            const std::size_t count = std::min(piece, content.size() - at);
            stream.Add({bytes + at, count});
            at += count;
            // True for just one piece, the one that carries the position past the middle. Asking
            // for the digest there must not disturb the stream, which the final comparison with
            // the file's digest proves.
            if (at > content.size() / 2 && at - count <= content.size() / 2) {
                EXPECT_EQ(stream.Hex().size(), 64u);
            }
        }
        EXPECT_EQ(stream.Hex(), hex) << name;
    }
}

TEST(Sha256, RefusesWhatIsNotARegularFile) {
    TTempDir dir;
    ASSERT_TRUE(dir.Ok());
    WriteFile(dir / "target", "x");
    // The link's target is a readable regular file, so a refusal can only come from the link
    // itself.
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    // A FIFO without a writer: an open that waited for one would never return.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Errors are expected as negative errno values, with 0 for success as in the test above.
    const struct {
        const char* legend;
        std::string path;
        int error;
    } cases[] = {{"symbolicLink", dir / "link", -ELOOP},
                 {"fifo", dir / "fifo", -EINVAL},
                 {"directory", dir / "", -EINVAL},
                 {"missing", dir / "missing", -ENOENT}};
    for (const auto& tc : cases) {
        // A marker value shows that a refused file leaves the caller's string as it was.
        std::string hex = "untouched";
        EXPECT_EQ(Sha256OfFile(tc.path, hex), tc.error) << tc.legend;
        EXPECT_EQ(hex, "untouched") << tc.legend;
    }
}

// Prints the root, the track's name (UTF-8 as hex) and every point, one a line.
constexpr const char* KGpxReader = R"(import sys, xml.etree.ElementTree as ET
ns = {'g': 'http://www.topografix.com/GPX/1/1'}
root = ET.parse(sys.argv[1]).getroot()
print(root.tag, root.get('version'), root.get('creator'))
trk = root.findall('g:trk', ns)
assert len(trk) == 1 and len(trk[0].findall('g:trkseg', ns)) == 1
print((trk[0].find('g:name', ns).text or '').encode().hex())
for p in trk[0].findall('g:trkseg/g:trkpt', ns):
    print(p.get('lat'), p.get('lon'), p.find('g:time', ns).text)
)";

TEST(Gpx, TrackIsReadBackByAnXmlParser) {
    ZZ_NEEDS_PYTHON();
    TTempDir dir;
    ASSERT_TRUE(dir.Ok());
    // Each point is a time in microseconds, then latitude and longitude in units of 1e-7 degree:
    // 557823517 is written as 55.7823517. Of the eight points six are expected back.
    const std::vector<TTrackPoint> points = {
        {1715854520000000, 557823517, 376208367},
        {1715854520000000, 557823517, 376208367}, // the same again: written once
        {1715854521500000, 557823600, 376208300},
        {1715854521500000, 557823600, 376208301}, // same time, moved: kept
        {1715854522000000, 557823600, 376208301},
        {1715854523000000, 910000000, 0},           // past the pole: left out
        {1715854524000000, -378608333, -1},         // south, just west of Greenwich
        {1715854525000000, -900000000, 1800000000}, // the 180th meridian is written as -180
    };
    // Holds the characters XML must escape, a control character that XML 1.0 forbids, and a byte
    // that is not UTF-8.
    const std::string name = "Front <cam> & \"R\" 'x'\x01 авария\xFF";
    WriteFile(dir / "track.gpx", GpxTrack(name, points));
    std::string output;
    ASSERT_TRUE(RunPython(dir, KGpxReader, dir / "track.gpx", output));
    // The forbidden control character and the stray byte each come back as U+FFFD, EF BF BD in
    // UTF-8. Longitude -1 must read -0.0000001: its whole degrees are 0, so the sign is lost if it
    // is taken from them alone.
    EXPECT_EQ(output, "{http://www.topografix.com/GPX/1/1}gpx 1.1 zudaZezede\n" +
                          HexOf("Front <cam> & \"R\" 'x'\xEF\xBF\xBD авария\xEF\xBF\xBD") +
                          "\n"
                          "55.7823517 37.6208367 2024-05-16T10:15:20.000Z\n"
                          "55.7823600 37.6208300 2024-05-16T10:15:21.500Z\n"
                          "55.7823600 37.6208301 2024-05-16T10:15:21.500Z\n"
                          "55.7823600 37.6208301 2024-05-16T10:15:22.000Z\n"
                          "-37.8608333 -0.0000001 2024-05-16T10:15:24.000Z\n"
                          "-90.0000000 -180.0000000 2024-05-16T10:15:25.000Z\n");
}

TEST(Gpx, WithoutPointsIsStillADocument) {
    ZZ_NEEDS_PYTHON();
    TTempDir dir;
    ASSERT_TRUE(dir.Ok());
    // The reader asserts one track with one segment and reads the text of its name element, so all
    // three must be written even when there is nothing to put in them.
    WriteFile(dir / "track.gpx", GpxTrack("", {}));
    std::string output;
    ASSERT_TRUE(RunPython(dir, KGpxReader, dir / "track.gpx", output));
    // The second line break is the empty name, printed as a blank line.
    EXPECT_EQ(output, "{http://www.topografix.com/GPX/1/1}gpx 1.1 zudaZezede\n\n");
}

// Prints the value read back, keys sorted, non-ASCII escaped.
constexpr const char* KJsonReader = R"(import sys, json
with open(sys.argv[1], 'rb') as f:
    print(json.dumps(json.loads(f.read().decode('utf-8')), sort_keys=True, ensure_ascii=True))
)";

TEST(Json, ManifestIsReadBackByAJsonParser) {
    ZZ_NEEDS_PYTHON();
    TTempDir dir;
    ASSERT_TRUE(dir.Ok());
    TJsonWriter json;
    json.BeginObject();
    json.Key("event");
    json.String("20261217T114500Z_авария");
    json.Key("label");
    // Mixes what JSON must escape (quote, backslash, control characters) with two bytes that are
    // not UTF-8; each of those two is expected back as its own U+FFFD.
    json.String("say \"hi\"\\\n\t\x01\x1f end\xFF\xC0");
    json.Key("mark");
    // Python's integers have no limit, so the smallest int64_t comes back digit for digit if it
    // was written whole.
    json.Int(std::numeric_limits<int64_t>::min());
    json.Key("seconds");
    // 10.0625 is exact in binary and lies halfway between 10.062 and 10.063; the expected 10.062
    // shows ties going to the even digit.
    json.Double(10.0625, 3);
    json.Key("whole");
    // Also a tie, rounded to the even -2. With no decimals the text must have no point, or Python
    // would read a float and print -2.0.
    json.Double(-2.5, 0);
    json.Key("nan");
    // JSON has no form for NaN or the infinities, so null is expected for both.
    json.Double(std::numeric_limits<double>::quiet_NaN());
    json.Key("infinity");
    json.Double(-std::numeric_limits<double>::infinity());
    json.Key("complete");
    json.Bool(false);
    json.Key("gps");
    json.Null();
    json.Key("empty object");
    json.BeginObject();
    json.EndObject();
    json.Key("cameras");
    json.BeginArray();
    json.BeginObject();
    json.Key("name");
    json.String("Front");
    json.Key("frames");
    json.Int(1812);
    json.Key("files");
    json.BeginArray();
    json.String("Front.avi");
    json.BeginArray();
    json.EndArray();
    json.Bool(true);
    json.EndArray();
    json.EndObject();
    // A plain value after a closed object checks that the separator is still right once the nested
    // levels have ended.
    json.Int(-7);
    json.EndArray();
    json.EndObject();
    // Holds here because every container is closed and no call was out of place; the JsonMisuse
    // cases cover both ways to lose it.
    EXPECT_TRUE(json.Complete());

    WriteFile(dir / "event.json", json.Text());
    std::string output;
    ASSERT_TRUE(RunPython(dir, KJsonReader, dir / "event.json", output)) << json.Text();
    EXPECT_EQ(
        output,
        R"({"cameras": [{"files": ["Front.avi", [], true], "frames": 1812, "name": "Front"}, -7], )"
        R"("complete": false, "empty object": {}, )"
        R"("event": "20261217T114500Z_\u0430\u0432\u0430\u0440\u0438\u044f", "gps": null, )"
        R"("infinity": null, "label": "say \"hi\"\\\n\t\u0001\u001f end\ufffd\ufffd", )"
        R"("mark": -9223372036854775808, "nan": null, "seconds": 10.062, "whole": -2})"
        "\n");
}

TEST(Json, IsIndentedTwoSpacesALevel) {
    TJsonWriter json;
    json.BeginObject();
    json.Key("a");
    json.Int(1);
    json.Key("b");
    json.BeginArray();
    json.Int(2);
    json.BeginArray();
    json.EndArray();
    json.EndArray();
    json.EndObject();
    // An empty container stays on one line as [], and a line break follows only after the
    // outermost one closes.
    EXPECT_EQ(json.Text(), "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    []\n  ]\n}\n");
}

// calls is a plain function pointer, so the lambdas in the table must not capture anything.
struct TMisuseCase {
    const char* legend;
    void (*calls)(TJsonWriter&);
    std::string text;
};

class JsonMisuse : public ::testing::TestWithParam<TMisuseCase> {};

// A call out of place is dropped, with all inside it: the text stays JSON.
TEST_P(JsonMisuse, DropsTheCallOutOfPlace) {
    TJsonWriter json;
    GetParam().calls(json);
    EXPECT_EQ(json.Text(), GetParam().text);
    // False in every case for one of two reasons: a call was dropped, even if the text is whole
    // JSON, or a container is still open.
    EXPECT_FALSE(json.Complete());
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonMisuse,
                         ::testing::Values(TMisuseCase{"valueWithoutKey",
                                                       [](TJsonWriter& j) {
                                                           j.BeginObject();
                                                           // Inside an object a value needs a key first, so
                                                           // this one vanishes without a trace in the text.
                                                           j.String("lost");
                                                           j.Key("a");
                                                           j.Int(1);
                                                           j.EndObject();
                                                       },
                                                       "{\n  \"a\": 1\n}\n"},
                                           TMisuseCase{"keyInAnArray",
                                                       [](TJsonWriter& j) {
                                                           j.BeginArray();
                                                           // Only the key is dropped; the 1 after it is a legal
                                                           // array element and stays.
                                                           j.Key("k");
                                                           j.Int(1);
                                                           j.EndArray();
                                                       },
                                                       "[\n  1\n]\n"},
                                           TMisuseCase{"endOfTheOtherKind",
                                                       [](TJsonWriter& j) {
                                                           j.BeginObject();
                                                           // The object stays open after the wrong end, and the
                                                           // EndObject that follows closes it.
                                                           j.EndArray();
                                                           j.EndObject();
                                                       },
                                                       "{}\n"},
                                           TMisuseCase{"containerWithoutKeyDroppedWhole",
                                                       [](TJsonWriter& j) {
                                                           j.BeginObject();
                                                           // Without a key the whole array is dropped up to its
                                                           // own EndArray. The object nested in it has to be
                                                           // counted on the way, or its end would be taken for
                                                           // the end of the dropped part or of the outer
                                                           // object.
                                                           j.BeginArray();
                                                           j.Int(5);
                                                           j.BeginObject();
                                                           j.EndObject();
                                                           j.EndArray();
                                                           j.Key("b");
                                                           j.Bool(true);
                                                           j.EndObject();
                                                       },
                                                       "{\n  \"b\": true\n}\n"},
                                           TMisuseCase{"secondValueAtTheTop",
                                                       [](TJsonWriter& j) {
                                                           j.Int(1);
                                                           // The first value is already the whole document, so
                                                           // this one and the array after it are dropped.
                                                           j.Int(2);
                                                           j.BeginArray();
                                                           j.EndArray();
                                                       },
                                                       "1\n"},
                                           TMisuseCase{"keyTwice",
                                                       [](TJsonWriter& j) {
                                                           j.BeginObject();
                                                           j.Key("a");
                                                           // The first key stands and takes the next value, so
                                                           // null belongs to "a".
                                                           j.Key("b");
                                                           j.Null();
                                                           j.EndObject();
                                                       },
                                                       "{\n  \"a\": null\n}\n"},
                                           TMisuseCase{"unclosed",
                                                       [](TJsonWriter& j) {
                                                           // Nothing is dropped here: the text just stops after
                                                           // the element, without the closing bracket or the
                                                           // final line break.
                                                           j.BeginArray();
                                                           j.Int(1);
                                                       },
                                                       "[\n  1"}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

} // namespace
} // namespace zz::test
