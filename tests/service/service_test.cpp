// The service object in process: the order and write-backs of its start, the optional
// facilities, the brightness camera, and a start/stop cycle that leaks nothing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <thread>

#include "CameraAt.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "FakeV4L2.h"
#include "JpegTestUtil.h"
#include "base/Error.h"
#include "capture/virtual/VirtualCamera.h"
#include "recorder/Camera.h"
#include "service/main.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// Writes each call into a log the test owns, in call order, so a test can compare the whole
// sequence. The log is held by reference and must outlive the server.
class TFakeServer : public IMJPEGServer {
  public:
    explicit TFakeServer(std::vector<std::string>& log, bool failActivation = false)
        : FLog(log), FFail(failActivation) {}
    void SetDefaultPort(int32_t port) override { FLog.push_back("port " + std::to_string(port)); }
    // The call is logged before the failure is thrown, so a refused activation still shows as
    // "active" in the log. The throw skips the assignment, and Active() keeps its former value.
    void SetActive(bool active) override {
        FLog.push_back(active ? "active" : "inactive");
        if (active && FFail)
            throw TException("port in use");
        FActive = active && !FFail;
    }
    bool Active() const override { return FActive; }

  private:
    std::vector<std::string>& FLog;
    bool FFail;
    bool FActive = false;
};

// The height is three quarters of the width: 160 gives "160x120@25", 320 gives "320x240@25". A
// spec that does not parse fails the test with the parser's message, but EXPECT does not stop it,
// so the camera is still made.
TMoniker Pattern(const std::string& name, int size = 160) {
    TVirtualCameraConfig cameraOption;
    std::string error;
    EXPECT_TRUE(ParseVirtualCamera(name + "=pattern:" + std::to_string(size) + "x" +
                                       std::to_string(size * 3 / 4) + "@25",
                                   cameraOption, error))
        << error;
    return MakeVirtualCamera(cameraOption);
}

// Fixture for tests that write config.ini into a temporary home, name the devices, then make and
// start a service. Home belongs to the fixture and so outlives a service held in a local of the
// test body.
class Service : public ::testing::Test {
  protected:
    // The devices the next service made enumerates (and no V4L2 device of the machine).
    void Devices(std::vector<TMoniker> devices) { FDevices = std::move(devices); }
    // Replaces whatever the caller put into parts.Devices and moves the list out of the fixture. A
    // second Make would see no devices unless Devices is called again first.
    std::unique_ptr<TzudaZezede> Make(TServiceParts parts = {}) {
        parts.Devices = {false, std::move(FDevices)};
        return std::make_unique<TzudaZezede>(Home.Path().string(), std::move(parts));
    }
    // Opens the file anew on each call, so it sees what the service has written back by then. The
    // "<absent>" default tells a missing key from an empty one.
    std::string Key(const char* section, const char* key) {
        return TSettings(Home / "config.ini").ReadString(section, key, "<absent>");
    }
    TTempDir Home;

  private:
    std::vector<TMoniker> FDevices;
};

// One [WEBAccess] section, the exact calls the server must get from it, and the two values to be
// found in config.ini afterwards, compared as text.
struct TWebCase {
    const char* legend;
    const char* config;
    bool fail;
    std::vector<std::string> calls;
    const char* activeAfter;
    const char* portAfter;
};

class ServiceWeb : public Service, public ::testing::WithParamInterface<TWebCase> {};

TEST_P(ServiceWeb, ServerFollowsItsSection) {
    WriteText(Home / "config.ini", GetParam().config);
    Devices({});
    // Declared before the service, so it is destroyed after it: the fake server keeps a reference
    // to this log.
    std::vector<std::string> log;
    TServiceParts parts;
    parts.MakeServer = [&](const ILiveViewSource&) {
        return std::make_unique<TFakeServer>(log, GetParam().fail);
    };
    auto service = Make(std::move(parts));
    // In the portInUse case the server throws from SetActive, and that exception must not get out
    // of the start.
    EXPECT_NO_THROW(service->ServiceStart());
    // Compared before ServiceStop, so that it holds the calls of the start alone.
    EXPECT_EQ(log, GetParam().calls);
    EXPECT_EQ(Key("WEBAccess", "Active"), GetParam().activeAfter);
    EXPECT_EQ(Key("WEBAccess", "Port"), GetParam().portAfter);
    service->ServiceStop();
}

// The port is set while the server is inactive, and the configured state is applied last.
// Hexadecimal is accepted: 0x7BB is 7*256 + 11*16 + 11 = 1979, written back in decimal. "no" and
// "4000abc" are not numbers, so the defaults 1 and 1979 replace them, though the lower-case
// section and keys are found. A failed activation leaves Active=1 in the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceWeb,
    ::testing::Values(
        TWebCase{"defaults", "", false, {"inactive", "port 1979", "active"}, "1", "1979"},
        TWebCase{"inactiveStillWritesPort",
                 "[WEBAccess]\nActive=0\nPort=0x7BB\n",
                 false,
                 {"inactive", "port 1979", "inactive"},
                 "0",
                 "1979"},
        TWebCase{"wordIsNotANumber",
                 "[webaccess]\nactive=no\nport=4000abc\n",
                 false,
                 {"inactive", "port 1979", "active"},
                 "1",
                 "1979"},
        TWebCase{"portInUseIsIgnored",
                 "[WEBAccess]\nPort=8080\n",
                 true,
                 {"inactive", "port 8080", "active"},
                 "1",
                 "8080"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST_F(Service, GpsThatCannotOpenLeavesCamerasWithoutSidecars) {
    WriteText(Home / "config.ini", "[GPS]\nActive=1\nPORT=/dev/nonexistent\n[Cam]\nActive=1\n");
    Devices({Pattern("Cam")});
    TServiceParts parts;
    std::string opened;
    // The return type must be spelled out: a lambda that only throws would be deduced as void and
    // would not convert to the callback's type.
    parts.OpenGPS = [&](const std::string& port, int32_t) -> std::shared_ptr<IGPSSource> {
        opened = port;
        throw TException("Error open port " + port);
    };
    auto service = Make(std::move(parts));
    service->ServiceStart();
    EXPECT_EQ(opened, "/dev/nonexistent");
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Home / "Records/Cam") >= 2; }));
    service->ServiceStop();
    // The picture has to be there for the next check to mean anything; without it a missing .gps
    // would prove nothing.
    EXPECT_TRUE(fs::exists(Home / "Records/Cam/0000000001.jpg"));
    EXPECT_FALSE(fs::exists(Home / "Records/Cam/0000000001.gps"));
    // The configuration names no BitRate, so this default was written by the service, even though
    // the port did not open.
    EXPECT_EQ(Key("GPS", "BitRate"), "4200");
}

TEST_F(Service, GpsReaderGivesEveryCameraItsSentence) {
    WriteText(Home / "config.ini", "[GPS]\nActive=1\nPORT=/dev/ttyFake\nBitRate=9600\n"
                                   "[Cam]\nActive=1\n");
    Devices({Pattern("Cam")});
    TServiceParts parts;
    int32_t rate = 0;
    parts.OpenGPS = [&](const std::string&, int32_t bitRate) -> std::shared_ptr<IGPSSource> {
        rate = bitRate;
        auto gps = std::make_shared<TFakeGPS>();
        // Set before the reader is handed over, so even the first recorded frame can find a
        // sentence.
        gps->Set("$GPRMC,1");
        return gps;
    };
    auto service = Make(std::move(parts));
    service->ServiceStart();
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Home / "Records/Cam") >= 2; }));
    service->ServiceStop();
    EXPECT_EQ(rate, 9600);
    EXPECT_EQ(ReadText(Home / "Records/Cam/0000000001.gps"), "$GPRMC,1");
}

// The timer and the chosen camera are separate expectations: in the activeOff case the source is
// found although no timer runs.
struct TBrightnessCase {
    const char* legend;
    const char* config;
    std::vector<std::string> devices;
    bool timer;
    int camera; // index of the brightness camera among the devices (a started one), -1 none
};

class ServiceBrightness : public Service, public ::testing::WithParamInterface<TBrightnessCase> {};

TEST_P(ServiceBrightness, SourceChoosesTheCameraByItsExactName) {
    WriteText(Home / "config.ini", GetParam().config);
    std::vector<TMoniker> devices;
    for (const auto& name : GetParam().devices)
        devices.push_back(Pattern(name));
    Devices(devices);
    auto service = Make();
    service->ServiceStart();
    // The reference is used again after ServiceStop, which is fine as long as the service object
    // itself lives.
    TAutoBrightness& brightness = service->AutoBrightness();
    EXPECT_EQ(brightness.Enabled(), GetParam().timer);
    EXPECT_EQ(brightness.Thread() != nullptr, GetParam().timer); // with the timer only
    EXPECT_EQ(brightness.NextTick().has_value(), GetParam().timer);
    if (GetParam().camera >= 0) {
        ASSERT_NE(CameraAt(*service, std::size_t(GetParam().camera)), nullptr); // started
        EXPECT_EQ(brightness.SourceName(), GetParam().devices[std::size_t(GetParam().camera)]);
    } else {
        EXPECT_EQ(brightness.SourceName(), "");
    }
    service->ServiceStop();
    // The stop must forget the source and the pending tick, also in the cases where a camera had
    // been chosen.
    EXPECT_EQ(brightness.SourceName(), "");
    EXPECT_EQ(brightness.NextTick(), std::nullopt);
}

// The source must match by exact case and belong to a started device: "b" does not find B, and B
// without Active=1 is not taken. With no Source key, a device that is really called NONE is still
// chosen.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceBrightness,
    ::testing::Values(
        TBrightnessCase{"exactName",
                        "[AutoBrightness]\nActive=1\nSource=B\n[A]\nActive=1\n"
                        "[B]\nActive=1\n",
                        {"A", "B"},
                        true,
                        1},
        TBrightnessCase{
            "otherCase", "[AutoBrightness]\nActive=1\nSource=b\n[B]\nActive=1\n", {"B"}, false, -1},
        TBrightnessCase{
            "disabledDevice", "[AutoBrightness]\nActive=1\nSource=B\n", {"B"}, false, -1},
        TBrightnessCase{
            "deviceNamedNone", "[AutoBrightness]\nActive=1\n[NONE]\nActive=1\n", {"NONE"}, true, 0},
        TBrightnessCase{
            "activeOff", "[AutoBrightness]\nSource=B\n[B]\nActive=1\n", {"B"}, false, 0},
        TBrightnessCase{"noDevices", "[AutoBrightness]\nActive=1\n", {}, false, -1}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// Section names are matched without regard to case, so the device "gps" reads the Active=0 of
// [GPS] and gets no camera.
TEST_F(Service, DeviceNamedLikeAGlobalSectionSharesIt) {
    WriteText(Home / "config.ini", "[GPS]\nActive=0\n");
    Devices({Pattern("gps")});
    auto service = Make();
    service->ServiceStart();
    EXPECT_EQ(CameraAt(*service, 0), nullptr);
    service->ServiceStop();
}

TEST_F(Service, StopReleasesTheDescriptorsOfDisabledDevices) {
    auto disabled = Pattern("Off");
    auto enabled = Pattern("On");
    WriteText(Home / "config.ini", "[On]\nActive=1\n");
    Devices({disabled, enabled});
    auto service = Make();
    // Read after Make, so that references the service holds before its start are in the baseline
    // and only those added by the start count.
    const long disabledBefore = disabled.use_count(), enabledBefore = enabled.use_count();
    service->ServiceStart();
    EXPECT_GT(disabled.use_count(), disabledBefore); // the device list holds them
    EXPECT_GT(enabled.use_count(), enabledBefore);
    service->ServiceStop();
    // Checked while the service object still exists: the stop has to drop the references, not the
    // destructor.
    EXPECT_EQ(disabled.use_count(), disabledBefore);
    EXPECT_EQ(enabled.use_count(), enabledBefore);
}

TEST_F(Service, UnpluggedCameraEndsItsStreamWhileTheOthersRecord) {
    auto node = UvcCameraNode("/dev/video0", "USB Cam");
    for (int i = 0; i < 3; ++i)
        node.Frames.push_back(MakeUvcFrame(EncodeJpeg(TestPicture(640, 480, i), 640, 480)));
    // Declared before the service, so the fake kernel is still there when the service is
    // destroyed.
    TFakeV4L2 kernel({node});
    auto found = EnumerateV4L2Devices(kernel);
    ASSERT_EQ(found.size(), 1u);
    // index.dat rewritten after every frame (no sync thread), so it stops when the frames do.
    WriteText(Home / "config.ini", "[USB Cam]\nActive=1\nType=MJPG\nWidth=640\nHeight=480\n"
                                   "BitCount=24\nSyncInterval=0\n[Pattern]\nActive=1\n"
                                   "SyncInterval=0\n");
    Devices({found[0], Pattern("Pattern")});
    // Drops the test's own handle on the USB camera, so it does not keep the device alive beyond
    // the service's use.
    found.clear();
    auto service = Make();
    service->ServiceStart();
    const std::string usb = Home / "Records/USB Cam", pattern = Home / "Records/Pattern";
    // Both cameras must be recording before the unplugging, so that it hits a running stream.
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(usb) >= 5 && ReadIndex(pattern) >= 5; }));

    kernel.Unplug("/dev/video0");
    // The USB index is read only after the fake has answered with a hangup; read sooner, it could
    // still move on and fail the comparison below.
    ASSERT_TRUE(kernel.WaitFor([](const TFakeStats& s) { return s.HangupAnswers > 0; }));
    const int32_t lastUsb = ReadIndex(usb), patternNow = ReadIndex(pattern);
    // Ten more pattern frames, about 0.4 s at 25 a second, give the USB index time to move if its
    // stream were still running.
    EXPECT_TRUE(WaitFor([&] { return ReadIndex(pattern) >= patternNow + 10; }));
    EXPECT_EQ(ReadIndex(usb), lastUsb);
    service->ServiceStop(); // returns: the unplugged camera's teardown does not hang
}

// Entries of a directory whose names start with the prefix.
std::size_t Count(const char* directory, const std::string& prefix = "") {
    // A directory that cannot be opened counts as 0. With an empty prefix the count includes "."
    // and "..", and for /proc/self/fd the descriptor opendir itself holds. These extras are the
    // same in each call, so compare two counts and do not read one as an exact number.
    std::size_t n = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir))
            n += std::string(entry->d_name).starts_with(prefix);
        ::closedir(dir);
    }
    return n;
}

TEST_F(Service, StartAndStopWithFourCamerasLeakNothing) {
    std::string config;
    std::vector<TMoniker> devices;
    for (int i = 0; i < 4; ++i) {
        std::string name = "Cam" + std::to_string(i);
        config += "[" + name + "]\nActive=1\nPartSize=10\n";
        devices.push_back(Pattern(name, 320));
    }
    WriteText(Home / "config.ini", config);
    Devices(devices);
    // The fixture has its own copy of the list, which Make moves on to the service, so after this
    // the test holds no camera itself.
    devices.clear();
    const std::size_t threads = Count("/proc/self/task"), fds = Count("/proc/self/fd"),
                      shm = Count("/dev/shm", "F43616D"); // the blocks of "Cam..."
    {
        auto service = Make();
        service->ServiceStart();
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(Home / "Records/Cam3") >= 5; }));
        // Shows that the count does see the service's threads; otherwise the equality after the
        // stop could hold for nothing.
        EXPECT_GT(Count("/proc/self/task"), threads);
        // With PartSize=10, part 0 ends at frame 9. A stop within it is expected to leave an index
        // such as 11, inside part 1, and 11 % 10 is 1.
        service->ServiceStop();
        // Every camera's ring moved on to its next part.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ReadIndex(Home / ("Records/Cam" + std::to_string(i))) % 10, 1);
    }
    // Compared at once, without waiting, after the inner block has destroyed the service: its
    // threads must have ended by then.
    EXPECT_EQ(Count("/proc/self/task"), threads);
    EXPECT_EQ(Count("/proc/self/fd"), fds);
    EXPECT_EQ(Count("/dev/shm", "F43616D"), shm);
}

} // namespace
} // namespace zz::test
