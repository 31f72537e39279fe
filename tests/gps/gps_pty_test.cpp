// The GPS reader on the kernel's own tty layer: a pseudo-terminal replays the real receiver
// logs, at a receiver's pace or as fast as the reader takes them, and is unplugged and back.
#include <gtest/gtest.h>

#include <filesystem>

#include "Daemon.h"
#include "FakeCapture.h"
#include "Fixtures.h"
#include "GpsPeers.h"
#include "gps/GPS.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;

// A receiver log among the fixtures, as the bytes the receiver sent.
std::string ReceiverLog(const char* file) {
    const std::vector<uint8_t> bytes = ReadFixture(std::string("nmea/") + file);
    return {bytes.begin(), bytes.end()};
}

// Written after a log: once the reader has taken it, the whole log has been read.
const std::string Marker = "$GPRMC,end of the replay";

struct TReplayCase {
    const char* legend;
    const char* file;
    std::size_t kept; // sentences on the list after the log (unused where NULs make it vary)
    std::string last;
};

class GPSReplay : public ::testing::TestWithParam<TReplayCase> {};

// The whole log through the tty as fast as the reader takes it (reads of at most 66 bytes, cut
// wherever the tty's buffer stands): the same last sentence, byte for byte, and nothing taken
// after it.
TEST_P(GPSReplay, KeepsTheLastSentenceOfTheLog) {
    const auto& tc = GetParam();
    ZZ_WITH_FIXTURES({
        const std::string log = ReceiverLog(tc.file);
        TPseudoTerminal receiver;
        ASSERT_TRUE(receiver.Valid());
        TGPSThread gps(receiver.Path(), 115200);
        ASSERT_TRUE(receiver.PassesBytesUnchanged());
        ASSERT_TRUE(receiver.Write(log));
        if (!tc.last.empty()) {
            ASSERT_TRUE(WaitFor([&] { return Latest(gps) == tc.last; })) << Latest(gps);
        }
        ASSERT_TRUE(receiver.Write("\n" + Marker + "\r\n"));
        ASSERT_TRUE(WaitFor([&] { return Latest(gps) == Marker; })) << Latest(gps);
        if (log.find('\0') == std::string::npos) {
            EXPECT_EQ(gps.LineCount(), std::min<std::size_t>(tc.kept + 1, 99));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GPSReplay,
    ::testing::Values(
        TReplayCase{"bu353s4LfOnly", "bu353s4.log", 0, ""},
        TReplayCase{"bu353s4CrLf", "bu353s4.CRLF-restored.log", 99,
                    "$GPRMC,032009.000,A,3747.0880,S,17518.8892,E,0.66,153.43,311214,,,A*79"},
        TReplayCase{"bundgZeus9", "bundg_zeus_9.log", 99,
                    "$GPRMC,095003,A,5250.8736,N,00518.5095,E,5.3,233.1,200818,1.4,E,A*1A"},
        TReplayCase{"meinbergGps164", "meinberg-gps164.log", 90,
                    "$GPRMC,221121.00,A,4742.21,N,01200.76,E,0.0,0.0,181223,0.0,E*54"},
        TReplayCase{"nmeaRtk", "nmea-rtk.log", 72,
                    "$GPRMC,132829.90,A,4134.49950965,N,09345.03456915,W,0.306,242.975,180320,"
                    "11.5985,E,D*20"},
        TReplayCase{"ch4711", "ch-4711.log", 7,
                    "$GPRMC,135704.997,V,5543.0314,N,03724.7214,E,00.79,159.0,051209,,,N*7A"},
        TReplayCase{"telitCrCrLf", "telit-pls83-w.log", 10,
                    "$GPRMC,043548.00,A,4333.190127,N,00127.618382,E,0.0,,040925,1.7,W,A,V*78"},
        TReplayCase{"neoM8nOnlyGnrmc", "neo-m8n.log", 0, ""},
        TReplayCase{"ac12Binary", "ac12_binary.log", 0,
                    "$GPRMC,183534.00,A,2037.7601,N,08704.0736,W,00.0,359.4,231207,01,W,A*23"},
        TReplayCase{"gp320fwColdBoot", "gp-320fw-2019-04-07-coldboot.log", 0,
                    "$GPRMC,000435.00,V,0000.0000,N,00000.0000,E,,,220899,,,N*4C"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

struct TPaceCase {
    const char* legend;
    int bitRate;
    const char* file;
    const char* last;
};

class GPSPaced : public ::testing::TestWithParam<TPaceCase> {};

// A receiver's pace at the port's bit rate (a byte every 2.4 ms at 4200 bit/s, so the 10 ms
// gap never ends a read early; bursts at 115200): the rate is in force on the port both ways
// and the last sentence arrives whole.
TEST_P(GPSPaced, ReadsAReceiverAtItsBitRate) {
    const auto& tc = GetParam();
    ZZ_WITH_FIXTURES({
        const std::string log = ReceiverLog(tc.file);
        TPseudoTerminal receiver;
        ASSERT_TRUE(receiver.Valid());
        TGPSThread gps(receiver.Path(), tc.bitRate);
        EXPECT_EQ(receiver.OutputRate(), uint32_t(tc.bitRate));
        EXPECT_EQ(receiver.InputRate(), uint32_t(tc.bitRate));
        EXPECT_TRUE(OpenedExclusively(receiver.Path()));
        ASSERT_TRUE(receiver.Send(log, tc.bitRate));
        EXPECT_TRUE(WaitFor([&] { return Latest(gps) == tc.last; })) << Latest(gps);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Rates, GPSPaced,
    ::testing::Values(
        TPaceCase{"at4200", 4200, "ch-4711.log",
                  "$GPRMC,135704.997,V,5543.0314,N,03724.7214,E,00.79,159.0,051209,,,N*7A"},
        TPaceCase{"at115200", 115200, "meinberg-gps164.log",
                  "$GPRMC,221121.00,A,4742.21,N,01200.76,E,0.0,0.0,181223,0.0,E*54"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The receiver's port goes away (the pseudo-terminal closes, as a USB adapter's tty hangs up
// when pulled) and another appears under the same name: the reader reads it without a restart.
TEST(GPSPseudoTerminal, ReceiverUnpluggedAndBackIsReadAgain) {
    TTempDir dir;
    const std::string port = dir / "gps0"; // the stable name udev would give the adapter
    auto first = std::make_unique<TPseudoTerminal>();
    ASSERT_TRUE(first->Valid());
    std::filesystem::create_symlink(first->Path(), port);
    TGPSThread gps(port, 4800);
    ASSERT_TRUE(first->Write("$GPRMC,1*00\r\n$GPRMC,cut"));
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,1*00"; }));
    first.reset();

    TPseudoTerminal second;
    ASSERT_TRUE(second.Valid());
    std::filesystem::remove(port);
    std::filesystem::create_symlink(second.Path(), port);
    ASSERT_TRUE(WaitFor([&] { return second.PassesBytesUnchanged(); }))
        << "opened and set up again";
    EXPECT_EQ(second.OutputRate(), 4800u);
    EXPECT_EQ(Latest(gps), "$GPRMC,1*00");
    ASSERT_TRUE(second.Write(",A*00\r\n$GPRMC,2*00\r\n"));
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,2*00"; }));
    EXPECT_EQ(gps.LineCount(), 2u);
}

} // namespace
} // namespace zz::test
