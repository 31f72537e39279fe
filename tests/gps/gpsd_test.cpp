// The GPS reader through gpsd: the address in the port setting, the watch request and the
// reconnection against a scripted peer, and a real gpsd fed by gpsfake with the receiver logs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "Daemon.h"
#include "FakeCapture.h"
#include "Fixtures.h"
#include "GpsPeers.h"
#include "base/FileHandle.h"
#include "gps/GPS.h"
#include "gps/GpsdClient.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;

struct TAddressCase {
    const char* legend;
    std::string port;
    bool valid;
    std::string host;
    std::string service;
};

class GpsdAddress : public ::testing::TestWithParam<TAddressCase> {};

TEST_P(GpsdAddress, IsReadFromThePortSetting) {
    const auto& tc = GetParam();
    TGpsdAddress address;
    EXPECT_EQ(ParseGpsdAddress(tc.port, address), tc.valid);
    if (tc.valid) {
        EXPECT_EQ(address.Host, tc.host);
        EXPECT_EQ(address.Service, tc.service);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpsdAddress,
    ::testing::Values(
        TAddressCase{"hostOnly", "gpsd://gpsbox", true, "gpsbox", "2947"},
        TAddressCase{"hostAndPort", "gpsd://192.168.7.2:2948", true, "192.168.7.2", "2948"},
        TAddressCase{"schemeInAnyCase", "GPSD://localhost:02947", true, "localhost", "2947"},
        TAddressCase{"nothingGiven", "gpsd://", true, "localhost", "2947"},
        TAddressCase{"portOnly", "gpsd://:3000", true, "localhost", "3000"},
        TAddressCase{"ipv6InBrackets", "gpsd://[::1]:2950", true, "::1", "2950"},
        TAddressCase{"ipv6DefaultPort", "gpsd://[fe80::1%eth0]", true, "fe80::1%eth0", "2947"},
        TAddressCase{"colonWithoutPort", "gpsd://gpsbox:", false, "", ""},
        TAddressCase{"portTooLarge", "gpsd://gpsbox:65536", false, "", ""},
        TAddressCase{"signedPort", "gpsd://gpsbox:+2947", false, "", ""},
        TAddressCase{"bareIPv6", "gpsd://fe80::1", false, "", ""},
        TAddressCase{"unclosedBracket", "gpsd://[::1:2947", false, "", ""},
        TAddressCase{"textAfterBracket", "gpsd://[::1]2947", false, "", ""},
        TAddressCase{"withPath", "gpsd://gpsbox/dev/ttyUSB0", false, "", ""},
        TAddressCase{"withUser", "gpsd://me@gpsbox", false, "", ""},
        TAddressCase{"serialDevice", "/dev/ttyUSB0", false, "", ""},
        TAddressCase{"otherScheme", "gps://gpsbox", false, "", ""}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// A loopback listener standing in for gpsd: each connection gets its script of bytes, then is
// closed. What the client sent first on each connection is kept.
class TScriptedGpsd {
  public:
    explicit TScriptedGpsd(std::vector<std::string> scripts) : FScripts(std::move(scripts)) {
        FListener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(FListener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(FListener.Get(), 4);
        ::getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FThread = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    int Port() const { return FPort; }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(FLock);
        return FRequests;
    }

  private:
    void Serve(std::stop_token stop) {
        for (const auto& script : FScripts) {
            TFileHandle client;
            while (!stop.stop_requested() && !client.Valid()) {
                pollfd wait{FListener.Get(), POLLIN, 0};
                if (::poll(&wait, 1, 50) > 0)
                    client.Reset(::accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
            if (!client.Valid())
                return;
            std::string request;
            char c;
            while (request.find('\n') == std::string::npos && ::read(client.Get(), &c, 1) == 1)
                request += c;
            {
                std::lock_guard lock(FLock);
                FRequests.push_back(request);
            }
            WriteAll(client.Get(), script.data(), script.size());
            // Let the client read it all before the close.
            std::this_thread::sleep_for(100ms);
        }
    }

    std::vector<std::string> FScripts;
    TFileHandle FListener;
    int FPort = 0;
    mutable std::mutex FLock; // guards FRequests
    std::vector<std::string> FRequests;
    std::jthread FThread;
};

// gpsd's replies are JSON lines and never taken; a connection that ends is made again, and
// text cut off by its end is not joined to the next connection's.
TEST(GpsdClient, WatchesForNMEAAndReconnectsWhenGpsdGoes) {
    TScriptedGpsd gpsd({
        "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n"
        "{\"class\":\"WATCH\",\"enable\":true,\"json\":false,\"nmea\":true}\r\n"
        "$GPGGA,1*00\r\n$GPRMC,1*00\r\n$GPRMC,cut off",
        "{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n,A*00\r\n$GPRMC,2*00\r\n",
    });
    TGPSThread gps("gpsd://127.0.0.1:" + std::to_string(gpsd.Port()), 4200);
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,1*00"; }));
    ASSERT_TRUE(WaitFor([&] { return Latest(gps) == "$GPRMC,2*00"; }));
    EXPECT_EQ(gps.LineCount(), 2u);
    const std::string watch = "?WATCH={\"enable\":true,\"nmea\":true}\n";
    EXPECT_EQ(gpsd.Requests(), (std::vector<std::string>{watch, watch}));
}

// A real gpsd, started by gpsfake on a free loopback port; skipped when gpsd is not installed.
class RealGpsd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (FindProgram("gpsfake").empty() || FindProgram("gpsd").empty())
            GTEST_SKIP() << "gpsd and gpsfake (Debian gpsd, gpsd-clients) are not installed";
    }
    TTempDir Work;
};

struct TGpsdLogCase {
    const char* legend;
    const char* file;
    std::string last;
};

class RealGpsdLogs : public RealGpsd, public ::testing::WithParamInterface<TGpsdLogCase> {};

// gpsd passes the receiver's sentences on: through gpsd:// the reader keeps the same last
// sentence as on the serial port.
TEST_P(RealGpsdLogs, GiveTheSameLastSentence) {
    const auto& tc = GetParam();
    ZZ_WITH_FIXTURES({
        const std::string log = FixturePath(std::string("nmea/") + tc.file);
        const auto bytes = ReadFixture(std::string("nmea/") + tc.file);
        const int port = FreeLoopbackPort();
        TGpsFake gpsd(Work.Path(), port, {log}, true);
        ASSERT_TRUE(WaitFor([&] { return gpsd.Listening(); })) << gpsd.Output();
        TGPSThread gps("gpsd://127.0.0.1:" + std::to_string(port), 4200);
        // gpsd opens its receiver for its first watcher; only then does the log flow.
        ASSERT_TRUE(WaitFor([&] { return gpsd.ReceiverOpened(); })) << gpsd.Output();
        gpsd.Feed(int(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
        EXPECT_TRUE(WaitFor([&] { return Latest(gps) == tc.last; }, 60s))
            << Latest(gps) << "\n"
            << gpsd.Output().substr(0, 2000);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealGpsdLogs,
    ::testing::Values(
        TGpsdLogCase{"meinbergGps164", "meinberg-gps164.log",
                     "$GPRMC,221121.00,A,4742.21,N,01200.76,E,0.0,0.0,181223,0.0,E*54"},
        TGpsdLogCase{"nmeaRtkEndsWithGnrmc", "nmea-rtk.log",
                     "$GPRMC,132829.90,A,4134.49950965,N,09345.03456915,W,0.306,242.975,180320,"
                     "11.5985,E,D*20"},
        TGpsdLogCase{"ch4711", "ch-4711.log",
                     "$GPRMC,135704.997,V,5543.0314,N,03724.7214,E,00.79,159.0,051209,,,N*7A"},
        TGpsdLogCase{"bundgZeus9", "bundg_zeus_9.log",
                     "$GPRMC,095003,A,5250.8736,N,00518.5095,E,5.3,233.1,200818,1.4,E,A*1A"},
        TGpsdLogCase{"ac12Binary", "ac12_binary.log",
                     "$GPRMC,183534.00,A,2037.7601,N,08704.0736,W,00.0,359.4,231207,01,W,A*23"},
        TGpsdLogCase{"gp320fwColdBoot", "gp-320fw-2019-04-07-coldboot.log",
                     "$GPRMC,000435.00,V,0000.0000,N,00000.0000,E,,,220899,,,N*4C"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The $GPRMC lines of a log, without their line ends.
std::set<std::string> Sentences(const std::vector<uint8_t>& log) {
    std::set<std::string> sentences;
    std::string line;
    for (uint8_t byte : log) {
        if (byte == '\n') {
            if (line.starts_with("$GPRMC"))
                sentences.insert(line.substr(0, line.find('\r')));
            line.clear();
        } else {
            line += char(byte);
        }
    }
    return sentences;
}

// The daemon reads gpsd; gpsd dies, and a new one starts on the same port with another
// receiver: the sidecars keep the last sentence meanwhile, then carry the new receiver's,
// without a restart of the daemon.
TEST_F(RealGpsd, DaemonSidecarsResumeWhenGpsdComesBack) {
    ZZ_WITH_FIXTURES({
        const auto before = Sentences(ReadFixture("nmea/meinberg-gps164.log"));
        const auto after = Sentences(ReadFixture("nmea/ch-4711.log"));
        const int port = FreeLoopbackPort();
        TTempDir home;
        WriteText(home / "config.ini",
                  "[GPS]\nActive=1\nPORT=gpsd://127.0.0.1:" + std::to_string(port) +
                      "\n[Cam]\nActive=1\nLongOfRecordPerSec=3600\n");
        auto gpsd = std::make_unique<TGpsFake>(
            Work.Path(), port, std::vector<std::string>{FixturePath("nmea/meinberg-gps164.log")},
            false);
        TDaemon daemon(home.Path(), {"--home", home.Path().string(), "--no-v4l2",
                                     "--virtual-camera", "Cam=pattern:160x120@25"});
        const std::string records = home / "Records/Cam";
        auto sidecar = [&] { return LatestSidecar(records); };
        ASSERT_TRUE(WaitFor([&] { return before.count(sidecar()) == 1; }, 60s))
            << sidecar() << daemon.Output() << gpsd->Output();

        gpsd->Kill();
        const int32_t down = ReadIndex(records);
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(records) >= down + 10; }));
        EXPECT_EQ(before.count(sidecar()), 1u) << "the last sentence stays while gpsd is down";

        gpsd = std::make_unique<TGpsFake>(
            Work.Path(), port, std::vector<std::string>{FixturePath("nmea/ch-4711.log")}, false);
        EXPECT_TRUE(WaitFor([&] { return after.count(sidecar()) == 1; }, 60s))
            << sidecar() << gpsd->Output();
        EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
    });
}

} // namespace
} // namespace zz::test
