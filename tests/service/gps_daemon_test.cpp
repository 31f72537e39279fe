// The real daemon with a GPS receiver on a pseudo-terminal and a virtual camera: the sidecars
// beside the frames, a port that is not there, and a stop while the receiver is silent.
#include <gtest/gtest.h>

#include <filesystem>

#include "Daemon.h"
#include "FakeCapture.h"
#include "GpsPeers.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GpsDaemon : public ::testing::Test {
  protected:
    void Configure(const std::string& port) {
        WriteText(Home / "config.ini", "[GPS]\nActive=1\nPORT=" + port +
                                           "\nBitRate=4800\n[Cam]\nActive=1\n"
                                           "LongOfRecordPerSec=3600\n");
    }
    std::unique_ptr<TDaemon> Start() {
        return std::make_unique<TDaemon>(
            Home.Path(), std::vector<std::string>{"--home", Home.Path().string(), "--no-v4l2",
                                                  "--virtual-camera", "Cam=pattern:160x120@25"});
    }
    // The daemon recording, its GPS reader on the receiver's port with the port set up.
    std::unique_ptr<TDaemon> StartWith(const TPseudoTerminal& receiver) {
        EXPECT_TRUE(receiver.Valid());
        Configure(receiver.Path());
        auto daemon = Start();
        EXPECT_TRUE(WaitFor([&] {
            return ReadIndex(Records) >= 5 && receiver.PassesBytesUnchanged();
        })) << daemon->Output();
        return daemon;
    }
    std::string Frame(int32_t number, const char* suffix) {
        char name[32];
        std::snprintf(name, sizeof name, "/%.10d%s", number, suffix);
        return Records + name;
    }

    TTempDir Home;
    const std::string Records = Home / "Records/Cam";
};

// Every frame recorded after the first sentence has a sidecar holding the sentence that was
// latest when the frame was written, byte for byte; the frames before it have none.
TEST_F(GpsDaemon, SidecarsHoldTheLatestSentenceBesideEveryFrame) {
    TPseudoTerminal receiver;
    auto daemon = StartWith(receiver);
    EXPECT_FALSE(fs::exists(Frame(1, ".gps")));

    const std::string first =
        "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.4,271.3,160524,,,A*6B";
    const std::string second = "$GPRMC,101521.000,A,5546.9400,N,03737.2300,E,23.5,271.3,160524,"
                               "\xB0\x01 kept as sent*00";
    ASSERT_TRUE(receiver.Write("$GPGGA,101520.000,5546.9411,N*00\r\n" + first + "\r\n"));
    ASSERT_TRUE(WaitFor([&] { return LatestSidecar(Records) == first; }));
    ASSERT_TRUE(receiver.Write(second + "\r\n$GPGSA,A,3*00\r\n"));
    ASSERT_TRUE(WaitFor([&] { return LatestSidecar(Records) == second; }));
    const int32_t last = ReadIndex(Records);
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Records) >= last + 5; }));
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Output();

    int32_t firstWithSidecar = 0, seenFirst = 0, seenSecond = 0;
    for (int32_t frame = 1; fs::exists(Frame(frame, ".jpg")); ++frame) {
        if (!fs::exists(Frame(frame, ".gps"))) {
            EXPECT_EQ(firstWithSidecar, 0) << "frame " << frame << " lacks its sidecar";
            continue;
        }
        if (firstWithSidecar == 0)
            firstWithSidecar = frame;
        const std::string sidecar = Sidecar(Records, frame);
        if (sidecar == first) {
            EXPECT_EQ(seenSecond, 0) << "frame " << frame << " went back to the older sentence";
            ++seenFirst;
        } else {
            EXPECT_EQ(sidecar, second) << "frame " << frame;
            ++seenSecond;
        }
    }
    EXPECT_GT(firstWithSidecar, 5);
    EXPECT_GT(seenFirst, 0);
    EXPECT_GT(seenSecond, 5);
}

// GPS/Active=1 on a port that does not exist: the daemon records as usual, without sidecars,
// and keeps the settings as they were.
TEST_F(GpsDaemon, PortThatDoesNotExistLeavesItRecordingWithoutSidecars) {
    Configure("/dev/zz-no-such-port");
    auto daemon = Start();
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Records) >= 10; })) << daemon->Output();
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Output();
    for (const auto& entry : fs::directory_iterator(Records))
        EXPECT_NE(entry.path().extension(), ".gps") << entry.path();
    EXPECT_NE(ReadText(Home / "config.ini").find("PORT=/dev/zz-no-such-port\n"), std::string::npos);
}

// The receiver has the port open and says nothing: a stop ends the daemon all the same.
TEST_F(GpsDaemon, StopDoesNotWaitForASilentReceiver) {
    TPseudoTerminal receiver;
    auto daemon = StartWith(receiver);
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Output();
}

} // namespace
} // namespace zz::test
