// Reading a fix out of a $GPRMC sentence: what is taken, what is refused, and every RMC
// sentence of the real receiver logs.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "Fixtures.h"
#include "gps/Fix.h"

namespace zz::test {
namespace {

// Checks ParseRMC, which turns the text of one sentence into an optional TGPSFix, from three
// sides. One table pairs accepted sentences with the exact time and place they must give, a second
// lists sentences that must give nothing, and a last test runs the lines of recorded receiver logs
// through the same call. Each table row becomes a test of its own, named by its legend. The rows
// share no state, so they can run in any order or alone.
struct TFixCase {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores, or GoogleTest rejects the suite.
    const char* legend;
    std::string sentence;
    // Time is in microseconds since 1970 UTC. Latitude and longitude are degrees times 10,000,000,
    // negative for south and west: 3351,S is 33 + 51/60 = 33.85 degrees, so -338500000.
    TGPSFix fix; // expected times and places worked out by hand (or Python's datetime)
};

class RMCFix : public ::testing::TestWithParam<TFixCase> {};

// Compares field by field, so a failure shows which of the three values is off. The comparison is
// exact, which makes the rounding of the last digit part of what is tested.
TEST_P(RMCFix, GivesTheTimeAndPlace) {
    const auto& tc = GetParam();
    const auto fix = ParseRMC(tc.sentence);
    // Must be an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(fix.has_value()) << tc.sentence;
    EXPECT_EQ(fix->Time, tc.fix.Time);
    EXPECT_EQ(fix->Latitude, tc.fix.Latitude);
    EXPECT_EQ(fix->Longitude, tc.fix.Longitude);
}

// The rows fix how digits are dropped. Places round to the nearest unit: 55 + 46.9411/60 =
// 55.78235166... gives 557823517, and 8959.99999999 becomes a full 900000000. Time is cut instead:
// .123456789 s gives 123456 microseconds, where rounding would give 123457. Two-digit years turn
// at 80: 79 is 2079 and 80 is 1980. The checksum may be absent, but the refused table shows that
// one which is present has to match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RMCFix,
    ::testing::Values(
        // 2024-05-16T10:15:20Z, 55 + 46.9411/60, 37 + 37.2502/60
        TFixCase{"northEastWithChecksum",
                 "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*50",
                 {1715854520000000, 557823517, 376208367}},
        TFixCase{"withoutChecksum",
                 "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A",
                 {1715854520000000, 557823517, 376208367}},
        TFixCase{"crLf",
                 "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*50\r\n",
                 {1715854520000000, 557823517, 376208367}},
        TFixCase{"lfOnly",
                 "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,,,160524,,,A\n",
                 {1715854520000000, 557823517, 376208367}},
        TFixCase{"lowerCaseChecksum",
                 "$GPRMC,000000.5,A,0000.0000,S,00000.0000,W,,,060180,,,A*6b",
                 {315964800500000, 0, 0}},
        TFixCase{"minutesWithoutFraction",
                 "$GPRMC,123456.78,A,3351,S,15112,E,,,151026*25",
                 {1792067696780000, -338500000, 1512000000}},
        // NMEA 2.0, no mode field; 1998-09-13T08:18:36Z
        TFixCase{"southEastYear98",
                 "$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62",
                 {905674716000000, -378608333, 1451226667}},
        TFixCase{"northWestYear79Is2079",
                 "$GPRMC,235959.999,A,4042.7706,N,07400.3600,W,0.0,0.0,311279,,,A*79",
                 {3471292799999000, 407128433, -740060000}},
        TFixCase{"year80Is1980TheGpsEpoch",
                 "$GPRMC,000000.5,A,0000.0000,S,00000.0000,W,,,060180,,,A*6B",
                 {315964800500000, 0, 0}},
        TFixCase{"year00Is2000",
                 "$GPRMC,120000,A,8959.99999999,S,17959.999999,W,,,010100,,,A*72",
                 {946728000000000, -900000000, -1800000000}},
        TFixCase{"poleAnd180thMeridianLeapDay",
                 "$GPRMC,120000,A,9000.0000,N,18000.0000,E,,,290224,,*11",
                 {1709208000000000, 900000000, 1800000000}},
        TFixCase{"nineFractionDigitsOfASecond",
                 "$GPRMC,101520.123456789,A,5546.9411,N,03737.2502,E,,,160524,,,A",
                 {1715854520123456, 557823517, 376208367}}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// Holds no expected value, because a refusal carries no reason. A row therefore proves a rule only
// if nothing else in its sentence could be refused: statusVoidWithPosition keeps a whole position
// and date, which leaves the V as the cause.
struct TRefusedCase {
    const char* legend;
    // A std::string, since controlCharacterInside contains a NUL. A plain C string would end
    // there, and what is left is an acceptable sentence.
    std::string sentence;
};

class RMCRefused : public ::testing::TestWithParam<TRefusedCase> {};

TEST_P(RMCRefused, GivesNoFix) {
    EXPECT_EQ(ParseRMC(GetParam().sentence), std::nullopt) << GetParam().sentence;
}

// Many rows sit one step past an accepted one. 9000.0001 is refused where 9000.0000 passes, ten
// fraction digits where nine pass, and 29 February in 2023 where 2024 passes. Field widths are
// exact: reading only the first six digits of 16052024 would quietly give 2020-05-16. Most rows
// leave out the checksum, so that a wrong one cannot be what refuses them; add new rows the same
// way.
INSTANTIATE_TEST_SUITE_P(
    Cases, RMCRefused,
    ::testing::Values(
        TRefusedCase{"empty", ""}, TRefusedCase{"tagOnly", "$GPRMC"},
        TRefusedCase{"garbage", "\x01\xff$GPRMC,\x80\x80,,,*"},
        TRefusedCase{"otherSentence", "$GPGGA,101520.000,5546.9411,N,03737.2502,E,1,07,1.2*6C"},
        TRefusedCase{"otherTalker", "$GNRMC,101520.000,A,5546.9411,N,03737.2502,E,,,160524,,,A"},
        TRefusedCase{"textBeforeTheTag",
                     " $GPRMC,101520.000,A,5546.9411,N,03737.2502,E,,,160524,,,A"},
        // Its bytes XOR to 0x50.
        TRefusedCase{"badChecksum",
                     "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*6B"},
        TRefusedCase{"oneChecksumDigit",
                     "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*5"},
        TRefusedCase{"textAfterTheChecksum",
                     "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*50x"},
        TRefusedCase{"statusVoid", "$GPRMC,101520.000,V,,,,,,,160524,,,N*4E"},
        TRefusedCase{"statusVoidWithPosition",
                     "$GPRMC,101520.000,V,5546.9411,N,03737.2502,E,,,160524,,,N"},
        TRefusedCase{"truncatedBeforeTheDate",
                     "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35"},
        TRefusedCase{"truncatedInTheDate",
                     "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,1605"},
        TRefusedCase{"missingTime", "$GPRMC,,A,5546.9411,N,03737.2502,E,,,160524,,,A"},
        TRefusedCase{"missingHemisphere", "$GPRMC,101520,A,5546.9411,,03737.2502,E,,,160524"},
        TRefusedCase{"missingLongitude", "$GPRMC,101520,A,5546.9411,N,,E,,,160524"},
        TRefusedCase{"hour24", "$GPRMC,241520,A,5546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"minute60", "$GPRMC,106020,A,5546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"second60", "$GPRMC,101560,A,5546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"timeFractionWithoutDigits",
                     "$GPRMC,101520.,A,5546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"timeFractionOfTenDigits",
                     "$GPRMC,101520.1234567890,A,5546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"shortTime", "$GPRMC,10152,A,5546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"latitudeMinute60", "$GPRMC,101520,A,5560.0000,N,03737.2502,E,,,160524"},
        TRefusedCase{"longitudeMinute60", "$GPRMC,101520,A,5546.9411,N,03760.0000,E,,,160524"},
        TRefusedCase{"latitudePast90", "$GPRMC,101520,A,9000.0001,N,03737.2502,E,,,160524"},
        TRefusedCase{"latitude91", "$GPRMC,101520,A,9100.0000,S,03737.2502,E,,,160524"},
        TRefusedCase{"longitudePast180", "$GPRMC,101520,A,5546.9411,N,18000.0001,W,,,160524"},
        TRefusedCase{"latitudeWithThreeDegreeDigits",
                     "$GPRMC,101520,A,05546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"longitudeWithTwoDegreeDigits",
                     "$GPRMC,101520,A,5546.9411,N,3737.2502,E,,,160524"},
        TRefusedCase{"signInTheLatitude", "$GPRMC,101520,A,-546.9411,N,03737.2502,E,,,160524"},
        TRefusedCase{"hemisphereSwapped", "$GPRMC,101520,A,5546.9411,E,03737.2502,N,,,160524"},
        TRefusedCase{"lowerCaseHemisphere", "$GPRMC,101520,A,5546.9411,n,03737.2502,e,,,160524"},
        TRefusedCase{"month13", "$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,161324"},
        TRefusedCase{"month0", "$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,160024"},
        TRefusedCase{"day0", "$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,000524"},
        TRefusedCase{"april31", "$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,310424"},
        TRefusedCase{"february29NotALeapYear", "$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,290223"},
        TRefusedCase{"fourDigitYear", "$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,16052024"},
        TRefusedCase{"controlCharacterInside",
                     std::string("$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,160524,,,A") + '\0' +
                         "x"},
        TRefusedCase{"lineEndInside",
                     "$GPRMC,101520,A,5546.9411,N,03737.2502,E,,,160524,,,A\r\n$GPRMC,1"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The $GPRMC sentences of real receivers: every one with status A gives a fix, the others
// none. The cold-boot log has torn sentences with status A (a line cut off by the next one):
// only its one whole sentence with status A gives a fix.
TEST(RMCFromReceivers, EverySentenceWithStatusAGivesAFix) {
    // The counts are needed besides the check on each line: a log that yielded no lines would pass
    // that check without testing anything.
    const struct {
        const char* log;
        int fixes;
        // Turns off the check on each line, since a torn sentence can show status A and still be
        // refused. Such a log is then judged by its count alone.
        bool torn; // has sentences cut off by the next one
    } logs[] = {{"nmea/bu353s4.log", 772, false},
                {"nmea/bundg_zeus_9.log", 146, false},
                {"nmea/meinberg-gps164.log", 70, false},
                {"nmea/nmea-rtk.log", 72, false},
                {"nmea/telit-pls83-w.log", 10, false},
                {"nmea/ac12_binary.log", 5, false},
                {"nmea/ch-4711.log", 0, false},
                {"nmea/gp-320fw-2019-04-07-coldboot.log", 1, true}};
    // The names bind by position, so they must follow the order of the struct's fields.
    for (const auto& [log, fixes, torn] : logs) {
        std::vector<uint8_t> bytes;
        ZZ_WITH_FIXTURES(bytes = ReadFixture(log));
        // Built from the iterator pair, so NUL bytes in a log are kept and do not cut the text
        // short.
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        int given = 0;
        // getline removes only the LF. A log with CR LF line ends thus hands ParseRMC a sentence
        // ending in a bare CR, a form the tables above do not contain.
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("$GPRMC,"))
                continue;
            const auto fix = ParseRMC(line);
            given += fix ? 1 : 0;
            if (!torn) {
                // Position 7 is the first character after "$GPRMC,", so the right side finds the
                // comma that closes the time field. The two are equal only if ",A," starts at that
                // comma, which means the status is A. In "$GPRMC,101520.000,A," both are 17. With
                // status V, an A in a later field is found further on and does not count.
                // Comparing the two booleans checks both directions: A must give a fix, and
                // anything else must not.
                EXPECT_EQ(fix.has_value(), line.find(",A,") == line.find(',', 7))
                    << log << ": " << line;
            }
        }
        EXPECT_EQ(given, fixes) << log;
    }
    // Its whole one: 2019-04-07T00:03:45.03Z, 48 + 8.9993/60 N, 11 + 35.0798/60 E.
    EXPECT_EQ(
        ParseRMC("$GPRMC,000345.03,A,4808.9993,N,01135.0798,E,000.1,000.0,070419,003.0,E,A*33"),
        (TGPSFix{1554595425030000, 481499883, 115846633}));
}

} // namespace
} // namespace zz::test
