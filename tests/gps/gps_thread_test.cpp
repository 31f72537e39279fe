// The GPS reader thread on a fake serial port: opening and setting up the port, the sentences
// it shares, a receiver unplugged and back, and a stop whatever the receiver does.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Daemon.h"
#include "FakeSerial.h"
#include "GpsPeers.h"
#include "base/Error.h"
#include "gps/GPS.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;

const std::string Port = "/dev/ttyUSB0";

// Destroys the reader on another thread: true when that returned within the (generous) limit.
bool EndsWithoutWaiting(std::unique_ptr<TGPSThread>& gps) {
    std::atomic<bool> ended{false};
    std::thread end([&] {
        gps.reset();
        ended = true;
    });
    const bool done = WaitFor([&] { return ended.load(); }, 20s);
    if (done)
        end.join();
    else
        end.detach(); // hung: the test fails, and the thread is left to the process end
    return done;
}

// A USB adapter someone configured 7E2 with hardware flow control and XOFF sending.
termios2 ConfiguredLine() {
    termios2 line = FreshTtyLine();
    line.c_cflag = B9600 | CS7 | PARENB | CSTOPB | CRTSCTS | CREAD | HUPCL;
    line.c_iflag |= IXOFF | INPCK;
    line.c_ispeed = line.c_ospeed = 9600;
    return line;
}

struct TLineCase {
    const char* legend;
    int32_t bitRate;
    speed_t speed;       // read back both ways
    tcflag_t speedFlags; // CBAUD bits in force
};

class GPSPortSetUp : public ::testing::TestWithParam<TLineCase> {};

// Any bit rate, through BOTHER; the adapter's own byte size, parity, stop bits and flow control
// stay; the tty's processing of input goes, so CR arrives as CR; the port is exclusive.
TEST_P(GPSPortSetUp, KeepsTheLineAndSetsTheRate) {
    const auto& tc = GetParam();
    TFakeSerialKernel kernel;
    kernel.Plug(Port, ConfiguredLine());
    auto gps = std::make_unique<TGPSThread>(Port, tc.bitRate, kernel);
    const termios2 line = kernel.Line(Port);
    EXPECT_TRUE(kernel.Exclusive(Port));
    EXPECT_EQ(line.c_cflag & CBAUD, tc.speedFlags);
    EXPECT_EQ(line.c_ospeed, tc.speed);
    EXPECT_EQ(line.c_ispeed, tc.speed);
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL),
              CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL);
    EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
    EXPECT_EQ(line.c_iflag, tcflag_t(IXON | IXOFF | INPCK)) << "no CR/NL translation";
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_cc[VMIN], 1);

    kernel.Send(Port, "$GPRMC,1*00\r\n");
    EXPECT_TRUE(WaitFor([&] { return Latest(*gps) == "$GPRMC,1*00"; }));
}

INSTANTIATE_TEST_SUITE_P(Rates, GPSPortSetUp,
                         ::testing::Values(TLineCase{"default4200", 4200, 4200, BOTHER},
                                           TLineCase{"fast115200", 115200, 115200, BOTHER},
                                           TLineCase{"zeroLeavesTheRate", 0, 9600, B9600},
                                           TLineCase{"negativeLeavesTheRate", -4800, 9600, B9600}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

TEST(GPSThread, ARefusedSetUpGoesUnnoticed) {
    TFakeSerialKernel kernel;
    kernel.Plug(Port);
    kernel.FailSetLine(Port, EINVAL);
    TGPSThread gps(Port, 4200, kernel);
    kernel.Send(Port, "$GPRMC,2*00\r\n");
    EXPECT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,2*00"; }));
}

struct TOpenCase {
    const char* legend;
    std::string port;
    int error; // Open fails with it; 0: the path is not there at all
};

class GPSPortOpen : public ::testing::TestWithParam<TOpenCase> {};

TEST_P(GPSPortOpen, FailureRaisesTheMessageWithThePortName) {
    const auto& tc = GetParam();
    TFakeSerialKernel kernel;
    if (tc.error != 0)
        kernel.FailOpen(tc.port, tc.error);
    try {
        TGPSThread gps(tc.port, 4200, kernel);
        FAIL() << "opened";
    } catch (const TException& e) {
        EXPECT_STREQ(e.what(), ("Error open port " + tc.port).c_str());
    }
    EXPECT_EQ(kernel.OpenNow(tc.port), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GPSPortOpen,
    ::testing::Values(TOpenCase{"missing", "/dev/ttyUSB7", 0},
                      TOpenCase{"heldExclusivelyByAnother", "/dev/ttyACM0", EBUSY},
                      TOpenCase{"noPermission", "/dev/ttyS0", EACCES},
                      TOpenCase{"emptyName", "", 0},
                      TOpenCase{"gpsdPortZero", "gpsd://localhost:0", 0},
                      TOpenCase{"gpsdPortNotANumber", "gpsd://localhost:gps", 0},
                      TOpenCase{"gpsdBareIPv6", "gpsd://::1", 0},
                      TOpenCase{"gpsdWithAPath", "gpsd://localhost/gps", 0}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST(GPSThread, RealPortThatDoesNotExistRaisesTheMessage) {
    EXPECT_THROW(
        {
            try {
                TGPSThread gps("/dev/zz-no-such-port", 4200);
            } catch (const TException& e) {
                EXPECT_STREQ(e.what(), "Error open port /dev/zz-no-such-port");
                throw;
            }
        },
        TException);
}

TEST(GPSThread, SharesTheLatestSentenceAndItsCount) {
    TFakeSerialKernel kernel;
    kernel.Plug(Port);
    TGPSThread gps(Port, 4200, kernel);
    std::string sentence;
    EXPECT_FALSE(gps.LatestSentence(sentence));
    kernel.Send(Port, "$GPGGA,1\r\n$GPRMC,1*00\r\n$GPGSV,1\r\n");
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,1*00"; }));
    kernel.Send(Port, "$GPRMC,2*00\r\n$GPRMC,3");
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,2*00"; }));
    EXPECT_EQ(gps.LineCount(), 2u);
    // Reads never ask for more than the reader's 66 bytes, however much is waiting.
    kernel.Send(Port, "*00\r\n" + std::string(1000, 'x') + "\n$GPRMC,4*00\r\n");
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,4*00"; }));
    EXPECT_EQ(gps.LineCount(), 4u);
    EXPECT_EQ(kernel.LargestRead(), 66u);
}

// The adapter is pulled out and plugged in again: the reader opens it again on its own, the
// cameras keep the last sentence meanwhile, and text cut off by the unplug is not joined to
// what comes after.
TEST(GPSThread, UnpluggedReceiverIsReadAgainWhenItIsBack) {
    TFakeSerialKernel kernel;
    kernel.Plug(Port, ConfiguredLine());
    TGPSThread gps(Port, 4200, kernel);
    kernel.Send(Port, "$GPRMC,1*00\r\n$GPRMC,cut off");
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,1*00"; }));
    kernel.Unplug(Port);
    ASSERT_TRUE(WaitFor([&] { return kernel.OpenNow(Port) == 0; })) << "the hung-up port is closed";
    EXPECT_EQ(Latest(gps), "$GPRMC,1*00");

    kernel.Plug(Port, ConfiguredLine());
    ASSERT_TRUE(WaitFor([&] { return kernel.Opens(Port) == 2; }));
    EXPECT_TRUE(kernel.Exclusive(Port));
    EXPECT_EQ(kernel.Line(Port).c_ospeed, 4200u) << "set up again";
    kernel.Send(Port, ",A*00\r\n$GPRMC,2*00\r\n");
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,2*00"; }));
    EXPECT_EQ(gps.LineCount(), 2u);
}

// Ending the reader never waits for the receiver: not in a read with nothing coming, not
// while it waits for an unplugged adapter, not while gpsd cannot be reached.
TEST(GPSThread, StopsWhateverTheReceiverDoes) {
    TFakeSerialKernel kernel;
    kernel.Plug(Port);
    auto silent = std::make_unique<TGPSThread>(Port, 4200, kernel);
    ASSERT_TRUE(WaitFor([&] { return kernel.OpenNow(Port) == 1; }));
    EXPECT_TRUE(EndsWithoutWaiting(silent)) << "silent receiver";
    EXPECT_EQ(kernel.OpenNow(Port), 0) << "the port is closed";

    auto unplugged = std::make_unique<TGPSThread>(Port, 4200, kernel);
    kernel.Unplug(Port);
    ASSERT_TRUE(WaitFor([&] { return kernel.OpenNow(Port) == 0; }));
    EXPECT_TRUE(EndsWithoutWaiting(unplugged)) << "unplugged receiver";

    // Port 1 on loopback refuses: the reader waits between attempts.
    auto refused = std::make_unique<TGPSThread>("gpsd://127.0.0.1:1", 4200, kernel);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(EndsWithoutWaiting(refused)) << "gpsd refusing";
}

} // namespace
} // namespace zz::test
