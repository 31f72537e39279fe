// The line-taking rules of the GPS reader: what a sequence of reads leaves kept and pending,
// on made-up streams and on the real receiver logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixtures.h"
#include "gps/NMEALines.h"

namespace zz::test {
namespace {

using namespace std::string_literals;

// Checks the line splitter by what it holds after a sequence of reads: the sentences kept, the
// newest one, the count taken and the text still pending. FeedAll and Kept do the feeding and
// unpacking for the table rows, and the later tests feed generated streams that would not fit in a
// row. The last suite replays receiver logs and compares counts and the last sentence. Each test
// builds its own TNMEALines, so no state passes between them.
TNMEALines FeedAll(const std::vector<std::string>& reads) {
    TNMEALines lines;
    for (const auto& read : reads)
        lines.Feed(read);
    return lines;
}

// Copies the kept sentences into strings of their own, so that they compare with a plain vector
// whatever container Lines() returns.
std::vector<std::string> Kept(const TNMEALines& lines) {
    return {lines.Lines().begin(), lines.Lines().end()};
}

// One row: the reads in order, and the state after the last of them; nothing is checked in
// between. The legend becomes the test's name, so it has to be unique and made of letters and
// digits.
struct TRulesCase {
    const char* legend;
    std::vector<std::string> reads;
    std::vector<std::string> kept;
    std::string pending;
};

class NMEARules : public ::testing::TestWithParam<TRulesCase> {};

TEST_P(NMEARules, KeepTheSentencesTheirCrEnds) {
    const auto& tc = GetParam();
    const TNMEALines lines = FeedAll(tc.reads);
    EXPECT_EQ(Kept(lines), tc.kept);
    // The empty case is split off because back() on an empty vector is undefined; with nothing
    // kept, LastRMC has to be empty too.
    EXPECT_EQ(lines.LastRMC(), tc.kept.empty() ? "" : tc.kept.back());
    // Taken counts every sentence, Lines only the ones still held. They agree here because no row
    // comes near the limit of 99.
    EXPECT_EQ(lines.Taken(), tc.kept.size());
    EXPECT_EQ(lines.Pending(), tc.pending);
}

// A sentence is taken at its CR, and its line lasts until the LF. So "$GPRMC,1*00\r" is kept at
// once and leaves "\r" pending, and the LF of the next read ends the line without taking it again.
// In "$GPRMC,1\r$GPRMC,2\r\n" the second tag stands inside the first line and is passed over. The
// rows with a NUL need the s suffix: without it the string would end at the first "\0" and the
// rest would never reach Feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, NMEARules,
    ::testing::Values(
        TRulesCase{"sentenceCrLf",
                   {"$GPRMC,081836,A,3751.65,S*62\r\n"},
                   {"$GPRMC,081836,A,3751.65,S*62"},
                   ""},
        TRulesCase{"splitInsideTheSentence", {"$GPR", "MC,1*00\r", "\n"}, {"$GPRMC,1*00"}, ""},
        TRulesCase{"splitInsideTheTag", {"$GP", "RMC,1*00\r\n"}, {"$GPRMC,1*00"}, ""},
        TRulesCase{"splitBetweenCrAndLfTakenOnce",
                   {"$GPRMC,1*00\r", "\n$GPGGA,2"},
                   {"$GPRMC,1*00"},
                   "$GPGGA,2"},
        TRulesCase{"crLeftPendingUntilLf", {"$GPRMC,1*00\r"}, {"$GPRMC,1*00"}, "\r"},
        TRulesCase{"crWithoutLfHidesTheNextSentence",
                   {"$GPRMC,1\r$GPRMC,2\r\n$GPRMC,3\r\n"},
                   {"$GPRMC,1", "$GPRMC,3"},
                   ""},
        TRulesCase{"textAfterCrStaysPending", {"$GPRMC,1\r$GPRMC,2"}, {"$GPRMC,1"}, "\r$GPRMC,2"},
        TRulesCase{"lfOnlyIsNeverTaken", {"$GPRMC,1\n$GPRMC,2\n"}, {}, ""},
        TRulesCase{"unfinishedLineStaysPending", {"$GPGGA,1\r\n$GPRMC,2,A"}, {}, "$GPRMC,2,A"},
        TRulesCase{
            "emptyLineCrLfBetween", {"$GPRMC,1\r\n\r\n$GPRMC,2\r\n"}, {"$GPRMC,1", "$GPRMC,2"}, ""},
        TRulesCase{
            "emptyLineLfLfBetween", {"$GPRMC,1\r\n\n$GPRMC,2\r\n"}, {"$GPRMC,1", "$GPRMC,2"}, ""},
        TRulesCase{
            "crCrLfTakenOnce", {"$GPRMC,043548.00,A,V*78\r\r\n"}, {"$GPRMC,043548.00,A,V*78"}, ""},
        TRulesCase{"tagAloneIsASentence", {"$GPRMC\r\n$GPRM\r\n"}, {"$GPRMC"}, ""},
        TRulesCase{"lowerCaseIsAnotherSentence", {"$gprmc,1\r\n$GpRmC,2\r\n"}, {}, ""},
        TRulesCase{
            "otherTalkersAndRmb", {"$GNRMC,1\r\n$GLRMC,2\r\n$GPRMB,3\r\n$GARMC,4\r\n"}, {}, ""},
        TRulesCase{"rmcInsideAnotherLine", {"$GPGSA,A,1,,,*1E$GPRMC,1\r\n"}, {}, ""},
        TRulesCase{"leadingBlank", {" $GPRMC,1\r\n"}, {}, ""},
        TRulesCase{"readOfNothingChangesNothing", {"$GPRMC,1\r\n$GP", ""}, {"$GPRMC,1"}, "$GP"},
        TRulesCase{"nulDropsItselfAndTheRestOfTheRead",
                   {"$GPRMC,1\r\n$GPRMC,2\0,3\r\n$GPRMC,4\r\n"s},
                   {"$GPRMC,1"},
                   "$GPRMC,2"},
        TRulesCase{"nextReadContinuesTheCutLine",
                   {"$GPRMC,000346.03,A,4808\0\0\0 tail\r\n"s, "      \r\n"},
                   {"$GPRMC,000346.03,A,4808      "},
                   ""},
        TRulesCase{"nulFirst", {"\0$GPRMC,1\r\n"s}, {}, ""},
        TRulesCase{"bytesKeptAsReceived",
                   {"$GPRMC,\xB0\xFF\x01\t;*ZZ\r\n"},
                   {"$GPRMC,\xB0\xFF\x01\t;*ZZ"},
                   ""}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// Wherever the reads split a stream, the same sentences are kept: the rules look only at the
// pending text, never at where one read ended.
TEST(NMEALines, EverySplitOfAStreamKeepsTheSameSentences) {
    // Mixes the lines that must be passed over (a header, other tags, a blank line, an LF-only
    // sentence, an unfinished tail) with three that must be kept, one of them ended by CR CR LF.
    const std::string stream = "# header\n$GPGGA,1*00\r\n$GPRMC,1*11\r\n\r\n$GNRMC,2\r\n"
                               "$GPRMC,2*22\r\r\n$GPRMC,lf only\n$GPRMC,3*33\r\n$GPRMC,4";
    const std::vector<std::string> expected{"$GPRMC,1*11", "$GPRMC,2*22", "$GPRMC,3*33"};
    // Size 1 puts a boundary between every two bytes, also between CR and LF; the largest size
    // feeds the stream in one read.
    for (std::size_t size = 1; size <= stream.size(); ++size) {
        TNMEALines lines;
        for (std::size_t at = 0; at < stream.size(); at += size)
            lines.Feed(std::string_view(stream).substr(at, size));
        EXPECT_EQ(Kept(lines), expected) << "reads of " << size;
        EXPECT_EQ(lines.Pending(), "$GPRMC,4") << "reads of " << size;
    }
    // Cuts at 0 and at size() make one of the two reads empty, which must change nothing.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const TNMEALines lines = FeedAll({stream.substr(0, cut), stream.substr(cut)});
        EXPECT_EQ(Kept(lines), expected) << "cut at " << cut;
    }
}

TEST(NMEALines, AHundredAndFiftySentencesLeaveTheLast99OldestFirst) {
    std::string stream;
    for (int i = 1; i <= 150; ++i)
        stream += "$GPRMC," + std::to_string(i) + "\r\n";
    // Reads of 66 bytes bring a few sentences at a time; the whole stream makes a single Feed take
    // 150 and drop the oldest 51.
    for (std::size_t size : {std::size_t(66), stream.size()}) {
        TNMEALines lines;
        for (std::size_t at = 0; at < stream.size(); at += size) {
            lines.Feed(std::string_view(stream).substr(at, size));
            // The limit holds after every read, not just at the end.
            EXPECT_LE(lines.Lines().size(), TNMEALines::KMaxLines);
        }
        ASSERT_EQ(lines.Lines().size(), 99u);
        // 150 taken less 99 kept leaves out 1 to 51, so the oldest one held is 52.
        EXPECT_EQ(lines.Lines().front(), "$GPRMC,52");
        EXPECT_EQ(lines.Lines().back(), "$GPRMC,150");
        EXPECT_EQ(lines.LastRMC(), "$GPRMC,150");
        EXPECT_EQ(lines.Taken(), 150u);
    }
}

// A receiver that sends text without line ends: the pending text stays bounded, what follows
// the overflow up to the next LF is not taken, and the line after it is.
TEST(NMEALines, TextWithoutLineEndsIsDroppedUntilTheNextLf) {
    TNMEALines lines;
    lines.Feed("$GPRMC,before\r\n");
    const std::string noise(66, 'x');
    for (int i = 0; i < 200; ++i) {
        lines.Feed(noise);
        ASSERT_LE(lines.Pending().size(), TNMEALines::KMaxPending);
    }
    // No LF has come since the noise, so both reads still belong to its line: neither a tag at the
    // start of a read nor a CR may yield a sentence there.
    lines.Feed("$GPRMC,glued to the noise\r");
    lines.Feed("\r$GPRMC,still the same line\r");
    EXPECT_EQ(Kept(lines), std::vector<std::string>{"$GPRMC,before"});
    lines.Feed("\n$GPRMC,after\r\n");
    EXPECT_EQ(Kept(lines), (std::vector<std::string>{"$GPRMC,before", "$GPRMC,after"}));
    EXPECT_EQ(lines.Pending(), "");

    // A sentence completed in the pass that overflows is still kept.
    TNMEALines full;
    // Stays 10 bytes under the limit. The next read ends this line, brings a whole sentence, then
    // leaves KMaxPending + 1 bytes without an end, one more than may stay pending.
    full.Feed(std::string(TNMEALines::KMaxPending - 10, 'y'));
    full.Feed("\n$GPRMC,kept\r\n" + std::string(TNMEALines::KMaxPending + 1, 'z'));
    EXPECT_EQ(full.LastRMC(), "$GPRMC,kept");
    EXPECT_EQ(full.Pending(), "");
}

TEST(NMEALines, RestartDropsThePendingTextAndKeepsTheSentences) {
    TNMEALines lines;
    lines.Feed("$GPRMC,1\r\n$GPRMC,2,cut off by the unplug");
    lines.Restart();
    // Without the restart this would complete "$GPRMC,2,cut off by the unplug,A*00". After it, the
    // text starts a line of its own, which has no tag.
    lines.Feed(",A*00\r\n");
    EXPECT_EQ(Kept(lines), std::vector<std::string>{"$GPRMC,1"});
    EXPECT_EQ(lines.LastRMC(), "$GPRMC,1");
}

// The real receiver logs, fed from their start in reads of 66 bytes (the reader's own size):
// what each gives is known (../shared/fixtures/README.md).
struct TLogCase {
    const char* legend;
    const char* file;
    // Can exceed kept, which stops at 99: one log gives 772 taken and 99 kept.
    std::size_t taken;
    std::size_t kept;
    const char* last;
};

class NMEALogs : public ::testing::TestWithParam<TLogCase> {};

// The last read is as short as what remains. The views carry a length, so a NUL byte in a log
// reaches Feed instead of ending the read early.
TEST_P(NMEALogs, GiveTheKnownSentences) {
    const auto& tc = GetParam();
    ZZ_WITH_FIXTURES({
        const auto log = ReadFixture(std::string("nmea/") + tc.file);
        TNMEALines lines;
        for (std::size_t at = 0; at < log.size(); at += 66)
            lines.Feed(std::string_view(reinterpret_cast<const char*>(log.data()) + at,
                                        std::min<std::size_t>(66, log.size() - at)));
        EXPECT_EQ(lines.Taken(), tc.taken);
        EXPECT_EQ(lines.Lines().size(), tc.kept);
        EXPECT_EQ(lines.LastRMC(), tc.last);
        EXPECT_LT(lines.Pending().size(), 100u);
    });
}

// The LF-only log gives nothing because no CR ends its sentences, while its CRLF form gives 772.
// The rows ch4711 and gp320fwColdBoot end with a sentence marked V, so the status field does not
// decide what is kept.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, NMEALogs,
    ::testing::Values(
        TLogCase{"bu353s4LfOnly", "bu353s4.log", 0, 0, ""},
        TLogCase{"bu353s4CrLf", "bu353s4.CRLF-restored.log", 772, 99,
                 "$GPRMC,032009.000,A,3747.0880,S,17518.8892,E,0.66,153.43,311214,,,A*79"},
        TLogCase{"bundgZeus9", "bundg_zeus_9.log", 146, 99,
                 "$GPRMC,095003,A,5250.8736,N,00518.5095,E,5.3,233.1,200818,1.4,E,A*1A"},
        TLogCase{"meinbergGps164", "meinberg-gps164.log", 90, 90,
                 "$GPRMC,221121.00,A,4742.21,N,01200.76,E,0.0,0.0,181223,0.0,E*54"},
        TLogCase{"nmeaRtkEndsWithGnrmc", "nmea-rtk.log", 72, 72,
                 "$GPRMC,132829.90,A,4134.49950965,N,09345.03456915,W,0.306,242.975,180320,"
                 "11.5985,E,D*20"},
        TLogCase{"ch4711", "ch-4711.log", 7, 7,
                 "$GPRMC,135704.997,V,5543.0314,N,03724.7214,E,00.79,159.0,051209,,,N*7A"},
        TLogCase{"telitCrCrLf", "telit-pls83-w.log", 10, 10,
                 "$GPRMC,043548.00,A,4333.190127,N,00127.618382,E,0.0,,040925,1.7,W,A,V*78"},
        TLogCase{"neoM8nOnlyGnrmc", "neo-m8n.log", 0, 0, ""},
        TLogCase{"ac12Binary", "ac12_binary.log", 5, 5,
                 "$GPRMC,183534.00,A,2037.7601,N,08704.0736,W,00.0,359.4,231207,01,W,A*23"},
        TLogCase{"gp320fwColdBoot", "gp-320fw-2019-04-07-coldboot.log", 17, 17,
                 "$GPRMC,000435.00,V,0000.0000,N,00000.0000,E,,,220899,,,N*4C"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

} // namespace
} // namespace zz::test
