// The request line of the live view: the parser, the camera path match and the line reader.
#include <gtest/gtest.h>

#include <string>

#include "web/Request.h"

namespace zz::test {
namespace {

using namespace std::string_literals;

// The line is a std::string rather than a plain literal, so a case written with the s suffix can
// carry NULs.
struct TParseCase {
    // Becomes the suffix of the test's name, so it must be unique within its suite and hold only
    // letters and digits. The same holds for the other two case types.
    const char* legend;
    std::string line;
    const char* method;
    const char* path;
    const char* version;
};

class ParseRequestCases : public ::testing::TestWithParam<TParseCase> {};

// Together the cases pin one rule: the text before the first blank is the Method, the text between
// the first and second blank the Path, and the text after the last blank the Version. Thus "GET
// /camera0 HTTP/1.1" has an empty Path, as nothing stands between its first two blanks, and a
// trailing blank gives an empty Version. Tabs and CRs stay in their token; a NUL ends the line.
TEST_P(ParseRequestCases, SplitsAtBlanksOnly) {
    // Made anew for each case, so that a field the parser leaves alone is expected to read as
    // empty.
    TRequest request;
    ParseRequest(GetParam().line, request);
    EXPECT_EQ(request.Method, GetParam().method);
    EXPECT_EQ(request.Path, GetParam().path);
    EXPECT_EQ(request.Version, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestCases,
    ::testing::Values(
        TParseCase{"full", "GET /camera0 HTTP/1.1", "GET", "/camera0", "HTTP/1.1"},
        TParseCase{"noVersion", "GET /camera0", "GET", "", "/camera0"},
        TParseCase{"twoBlanks", "GET  /camera0 HTTP/1.1", "GET", "", "HTTP/1.1"},
        TParseCase{"extraToken", "GET /camera0 HTTP/1.1 x", "GET", "/camera0", "x"},
        TParseCase{"empty", "", "", "", ""},
        TParseCase{"tabsAreOrdinary", "GET\t/camera0\tHTTP/1.1", "", "", "GET\t/camera0\tHTTP/1.1"},
        TParseCase{"tabInsideToken", "GET /cam\tera0 HTTP/1.1", "GET", "/cam\tera0", "HTTP/1.1"},
        TParseCase{"nulEndsLine", "GET /camera0\0 HTTP/1.1"s, "GET", "", "/camera0"},
        TParseCase{"nulFirst", "\0GET /camera0 HTTP/1.1"s, "", "", ""},
        TParseCase{"manyBlanks", "GET /camera0     HTTP/1.1", "GET", "/camera0", "HTTP/1.1"},
        TParseCase{"leadingBlank", " GET /camera0", "", "GET", "/camera0"},
        TParseCase{"trailingBlank", "GET /camera0 HTTP/1.1 ", "GET", "/camera0", ""},
        TParseCase{"onlyBlanks", "   ", "", "", ""},
        TParseCase{"carriageReturnIsOrdinary", "GET /camera0 HTTP/1.1\r", "GET", "/camera0",
                   "HTTP/1.1\r"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST(ParseRequest, FieldsWithoutATokenKeepTheirValue) {
    // The old values tell a field set to empty from one left alone. A line without a blank sets
    // only Version, so a caller that reuses a TRequest still sees the former Method and Path.
    TRequest request{"POST", "/old", "HTTP/0.9"};
    ParseRequest("GET", request);
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Path, "/old");
    EXPECT_EQ(request.Version, "GET");
}

struct TPathCase {
    const char* legend;
    std::string path;
    std::size_t index;
    bool match;
};

class CameraPathCases : public ::testing::TestWithParam<TPathCase> {};

// The whole path has to match, with the index in plain decimal: "/camera12" matches 12 but not 1,
// and "/camera00" does not match 0. Case is ignored for ASCII letters only, so the byte \xe1 in
// the last case is not taken for an "A".
TEST_P(CameraPathCases, ComparesInUpperCase) {
    EXPECT_EQ(IsCameraPath(GetParam().path, GetParam().index), GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraPathCases,
                         ::testing::Values(TPathCase{"lower", "/camera0", 0, true},
                                           TPathCase{"upper", "/CAMERA0", 0, true},
                                           TPathCase{"mixed", "/Camera1", 1, true},
                                           TPathCase{"otherIndex", "/Camera1", 0, false},
                                           TPathCase{"twoDigits", "/camera12", 12, true},
                                           TPathCase{"twoDigitsPrefix", "/camera12", 1, false},
                                           TPathCase{"leadingZero", "/camera00", 0, false},
                                           TPathCase{"leadingZeroOne", "/camera01", 1, false},
                                           TPathCase{"trailingSlash", "/camera0/", 0, false},
                                           TPathCase{"query", "/camera0?a=1", 0, false},
                                           TPathCase{"noNumber", "/camera", 0, false},
                                           TPathCase{"empty", "", 0, false},
                                           TPathCase{"noSlash", "camera0", 0, false},
                                           TPathCase{"nonAsciiNotFolded", "/c\xe1mera0", 0, false}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

struct TLineCase {
    const char* legend;
    std::string received;
    TLineResult result;
    std::string line; // for lrLine
};

class RequestLineCases : public ::testing::TestWithParam<TLineCase> {};

TEST_P(RequestLineCases, FindsTheFirstLine) {
    // A marker: the reader may set the view only when it returns lrLine, so after the other
    // results it must still read "untouched".
    std::string_view line = "untouched";
    EXPECT_EQ(FindRequestLine(GetParam().received, line), GetParam().result);
    if (GetParam().result == lrLine)
        EXPECT_EQ(line, GetParam().line);
    else
        EXPECT_EQ(line, "untouched");
}

// The longest line still accepted. The limit counts a CR but not the LF: KLongest plus LF is a
// line, KLongest plus CR LF is too long. The parentheses pick the count constructor; braces would
// be taken as a list of characters.
const std::string KLongest(KMaxRequestLine, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLineCases,
    ::testing::Values(
        TLineCase{"crLf", "GET /camera0 HTTP/1.1\r\nHost: x\r\n\r\n", lrLine,
                  "GET /camera0 HTTP/1.1"},
        TLineCase{"lfOnly", "GET /camera0 HTTP/1.1\nHost: x\n", lrLine, "GET /camera0 HTTP/1.1"},
        TLineCase{"onlyOneCrDropped", "GET\r\r\n", lrLine, "GET\r"},
        TLineCase{"crAloneIsNoEnd", "GET /camera0 HTTP/1.1\rHost: x\r", lrNeedMore, ""},
        TLineCase{"crInsideKept", "GET\r/camera0\n", lrLine, "GET\r/camera0"},
        TLineCase{"nothingYet", "", lrNeedMore, ""},
        TLineCase{"partial", "GET /cam", lrNeedMore, ""},
        TLineCase{"emptyLine", "\r\n", lrLine, ""}, TLineCase{"bareLf", "\nGET", lrLine, ""},
        TLineCase{"nulKept", "GET\0x\n"s, lrLine, "GET\0x"s},
        TLineCase{"longestWaits", KLongest, lrNeedMore, ""},
        TLineCase{"longestWithLf", KLongest + "\n", lrLine, KLongest},
        TLineCase{"oneMoreWithoutLf", KLongest + "a", lrTooLong, ""},
        TLineCase{"oneMoreWithLf", KLongest + "a\n", lrTooLong, ""},
        TLineCase{"longestWithCrLfCountsTheCr", KLongest + "\r\n", lrTooLong, ""},
        TLineCase{"shortLineThenLongTail", "GET\n" + KLongest + "a", lrLine, "GET"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The connection calls the reader again after every read: the result must not depend on how
// the bytes were cut into reads.
TEST(RequestLine, SplitArrivalsGiveTheSameLine) {
    const std::string request = "GET /camera0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Cuts of 0 and 1 both give single-byte reads, and the last cut delivers all 42 bytes at once.
    // A cut of 22 ends the first read with the CR and starts the second with the LF.
    for (std::size_t cut = 0; cut <= request.size(); ++cut) {
        std::string received;
        std::string_view line;
        TLineResult result = lrNeedMore;
        for (std::size_t at = 0; at < request.size() && result == lrNeedMore;) {
            // At least 1, or a cut of 0 would never advance; the inner min shortens the last read
            // to what is left. With a cut of 5 the LF, byte 23, comes in the fifth read.
            const std::size_t take = std::max<std::size_t>(1, std::min(cut, request.size() - at));
            received.append(request, at, take);
            at += take;
            // Any result but lrNeedMore ends the loop, so received does not grow, and perhaps move
            // its bytes, between setting line and checking it below.
            result = FindRequestLine(received, line);
        }
        ASSERT_EQ(result, lrLine) << "reads of " << cut;
        EXPECT_EQ(line, "GET /camera0 HTTP/1.1") << "reads of " << cut;
    }
    // The CR and the LF in different reads: the CR is dropped once the LF comes.
    std::string_view line;
    EXPECT_EQ(FindRequestLine("GET /camera0 HTTP/1.1\r", line), lrNeedMore);
    EXPECT_EQ(FindRequestLine("GET /camera0 HTTP/1.1\r\n", line), lrLine);
    EXPECT_EQ(line, "GET /camera0 HTTP/1.1");
    // Too long is decided as soon as one character too many arrived.
    EXPECT_EQ(FindRequestLine(std::string(KMaxRequestLine, 'x'), line), lrNeedMore);
    EXPECT_EQ(FindRequestLine(std::string(KMaxRequestLine + 1, 'x'), line), lrTooLong);
}

} // namespace
} // namespace zz::test
