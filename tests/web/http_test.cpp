// The live view in process: the service object with its real server and virtual cameras, and
// raw-socket clients. Requests and responses, the camera match over the whole device list, the
// fan-out of every frame, the 20 ms and frame-number rules, slow and silent clients, activation
// and deactivation.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "CameraAt.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "HttpClient.h"
#include "JpegTestUtil.h"
#include "PushedDevice.h"
#include "base/Error.h"
#include "capture/CaptureDevice.h"
#include "capture/Utils.h"
#include "capture/virtual/VirtualCamera.h"
#include "media/mjpegtojpeg.h"
#include "recorder/Camera.h"
#include "service/main.h"
#include "web/MJPEGServer.h"
#include "web/Request.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto KLimit = 10s; // for things that take milliseconds; only a hang reaches it

TMoniker Pattern(const std::string& name, int width, int height, int fps) {
    TVirtualCameraConfig cameraOption;
    std::string error;
    EXPECT_TRUE(ParseVirtualCamera(name + "=pattern:" + std::to_string(width) + "x" +
                                       std::to_string(height) + "@" + std::to_string(fps),
                                   cameraOption, error))
        << error;
    return MakeVirtualCamera(cameraOption);
}

// The pushed camera's frames: pattern pictures with a running counter, so every one differs.
class TPushCamera {
  public:
    explicit TPushCamera(std::string name)
        : FDevice(std::move(name), TMediaType{MEDIASUBTYPE_MJPG, 320, 240, 24, 333333}) {}
    TMoniker Moniker() const { return FDevice.Moniker(); }
    // Delivers frame n and returns the standalone JPEG a viewer must receive for it.
    std::string Push(uint32_t n) {
        auto frame = FRenderer.Render(n, std::chrono::system_clock::now());
        std::vector<uint8_t> jpeg;
        WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
        FDevice.Push(frame.data(), frame.size());
        return {jpeg.begin(), jpeg.end()};
    }

  private:
    TPushedDevice FDevice;
    TPatternRenderer FRenderer{320, 240};
};

// A device whose enumeration waits until the test opens the gate: the server is active while
// the start has not built the device list yet.
class TGateDescriptor : public IDeviceDescriptor {
  public:
    TGateDescriptor(TMoniker inner, std::shared_future<void> open)
        : FInner(std::move(inner)), FOpen(std::move(open)) {}
    std::string FriendlyName() const override {
        FOpen.wait();
        return FInner->FriendlyName();
    }
    int Bind(std::unique_ptr<ICaptureDevice>& device) const override {
        return FInner->Bind(device);
    }

  private:
    TMoniker FInner;
    std::shared_future<void> FOpen;
};

// The client's socket holds bytes it does not read, and no more arrive: the server's write to
// it is stuck.
bool Stalled(THttpClient& client) {
    const int before = client.Unread();
    std::this_thread::sleep_for(300ms);
    return before > 0 && client.Unread() == before;
}

class Http : public ::testing::Test {
  protected:
    ~Http() override { Service.reset(); }

    TServiceParts Parts() {
        TServiceParts parts;
        parts.MakeServer = [this](const ILiveViewSource& service) {
            auto server = MakeMJPEGServer(service, Live);
            Server = server.get();
            return server;
        };
        return parts;
    }

    // The service started and running with these devices; its live view listens on a port the
    // system chose (WEBAccess/Port 0). Keys at the head of config, before its first section,
    // are WEBAccess keys.
    void Start(const std::string& config, std::vector<TMoniker> devices) {
        WriteText(Home / "config.ini", "[WEBAccess]\nPort=0\n" + config);
        TServiceParts parts = Parts();
        parts.Devices = {false, std::move(devices)};
        Service = std::make_unique<TzudaZezede>(Home.Path().string(), std::move(parts));
        Service->ServiceStart();
        Service->SetStatus(TServiceState::ssRunning);
        ASSERT_TRUE(Server->Active());
        Port = Server->LocalPort();
        ASSERT_GT(Port, 0);
    }

    TCameraClass* Camera(std::size_t index) { return CameraAt(*Service, index); }

    // A client that sent the request line and read the whole response head; from a loopback
    // address of its own when from is not empty.
    std::unique_ptr<THttpClient> Viewer(const std::string& path = "/camera0",
                                        const std::string& from = "") {
        auto client = std::make_unique<THttpClient>("127.0.0.1", Port, from);
        EXPECT_TRUE(client->Connected());
        client->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string head;
        EXPECT_TRUE(client->ReadHead(head, KLimit));
        EXPECT_EQ(head, KResponseHead);
        return client;
    }

    TTempDir Home;
    // What the server counts of its connections.
    std::shared_ptr<TLiveViewHealth> Live = std::make_shared<TLiveViewHealth>();
    std::unique_ptr<TzudaZezede> Service;
    IMJPEGServer* Server = nullptr;
    int Port = 0;
};

// ---------------------------------------------------------------------------------------------
// Request lines and what they get, with devices Off (disabled) and Cam (enabled), in that order.

enum TOutcome { oNothing, oHeadOnly, oParts };

struct TRequestCase {
    const char* legend;
    std::string request;
    TOutcome outcome;
    bool clientStopsSending = false; // shuts its side after the request
};

void PrintTo(const TRequestCase& c, std::ostream* out) {
    *out << c.legend;
}

class HttpRequest : public Http, public ::testing::WithParamInterface<TRequestCase> {};

TEST_P(HttpRequest, GetsWhatTheRequestLineAsksFor) {
    Start("[Cam]\nActive=1\n", {Pattern("Off", 160, 120, 25), Pattern("Cam", 160, 120, 25)});
    THttpClient client(Port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(GetParam().request));
    if (GetParam().clientStopsSending)
        ::shutdown(client.Fd(), SHUT_WR);

    switch (GetParam().outcome) {
    case oNothing:
        EXPECT_TRUE(client.ReadToEnd(KLimit));
        EXPECT_EQ(client.Received(), "");
        break;
    case oHeadOnly:
        EXPECT_TRUE(client.ReadToEnd(KLimit));
        EXPECT_EQ(client.Received(), KResponseHead);
        break;
    case oParts: {
        std::string head;
        ASSERT_TRUE(client.ReadHead(head, KLimit));
        EXPECT_EQ(head, KResponseHead);
        for (int i = 0; i < 2; ++i) {
            TPart part;
            std::string error;
            ASSERT_TRUE(client.ReadPart(part, KLimit, &error)) << error;
            auto lines = KPartLines;
            lines.push_back("Content-Length: " + std::to_string(part.Picture.size()));
            EXPECT_EQ(part.Lines, lines);
            std::vector<uint8_t> pixels;
            int width = 0, height = 0, components = 0;
            ASSERT_TRUE(DecodeJpeg({part.Picture.begin(), part.Picture.end()}, pixels, width,
                                   height, components));
            EXPECT_EQ(width, 160);
            EXPECT_EQ(height, 120);
        }
        EXPECT_FALSE(client.Closed());
        break;
    }
    }
}

const std::string KPad(KMaxRequestLine, 'v');

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequest,
    ::testing::Values(
        TRequestCase{"plain", "GET /camera1 HTTP/1.1\r\nHost: x\r\n\r\n", oParts},
        TRequestCase{"upperCasePath", "GET /CAMERA1 HTTP/1.0\r\n\r\n", oParts},
        TRequestCase{"mixedCasePath", "GET /Camera1 HTTP/1.0\r\n\r\n", oParts},
        TRequestCase{"lineFeedOnly", "GET /camera1 HTTP/1.1\n\n", oParts},
        TRequestCase{"extraToken", "GET /camera1 HTTP/1.1 x\r\n\r\n", oParts},
        TRequestCase{"versionIgnored", "GET /camera1 FTP/9\r\n", oParts},
        TRequestCase{"restIsNeverRead",
                     "GET /camera1 HTTP/1.1\r\nX-Long: " + KPad + KPad + "\r\n\r\n", oParts},
        TRequestCase{"longestLine", "GET /camera1 " + KPad.substr(13) + "\n", oParts},
        TRequestCase{"lineTooLong", "GET /camera1 " + KPad.substr(12) + "\n", oNothing},
        TRequestCase{"tooLongWithoutLineFeed", KPad + "v", oNothing},
        TRequestCase{"clientEndsBeforeLineFeed", "GET /camera1 HTTP/1.1", oNothing, true},
        TRequestCase{"disabledDevice", "GET /camera0 HTTP/1.1\r\n\r\n", oHeadOnly},
        TRequestCase{"noSuchDevice", "GET /camera2 HTTP/1.1\r\n\r\n", oHeadOnly},
        TRequestCase{"leadingZero", "GET /camera01 HTTP/1.1\r\n\r\n", oHeadOnly},
        TRequestCase{"trailingSlash", "GET /camera1/ HTTP/1.1\r\n\r\n", oHeadOnly},
        TRequestCase{"queryString", "GET /camera1?a=1 HTTP/1.1\r\n\r\n", oHeadOnly},
        TRequestCase{"root", "GET / HTTP/1.1\r\n\r\n", oHeadOnly},
        TRequestCase{"noVersionMeansNoPath", "GET /camera1\r\n\r\n", oHeadOnly},
        TRequestCase{"twoBlanksMeanNoPath", "GET  /camera1 HTTP/1.1\r\n\r\n", oHeadOnly},
        TRequestCase{"nulEndsTheLine", "GET /camera1\0 HTTP/1.1\r\n\r\n"s, oHeadOnly},
        TRequestCase{"lowerCaseMethod", "get /camera1 HTTP/1.1\r\n\r\n", oNothing},
        TRequestCase{"headMethod", "HEAD /camera1 HTTP/1.1\r\n\r\n", oNothing},
        TRequestCase{"postMethod", "POST /camera1 HTTP/1.1\r\n\r\n", oNothing},
        TRequestCase{"tabIsNoBlank", "GET\t/camera1 HTTP/1.1\r\n\r\n", oNothing},
        TRequestCase{"emptyLine", "\r\n", oNothing}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// ---------------------------------------------------------------------------------------------

TEST_F(Http, RequestBeforeTheDeviceListExistsGetsTheHeadOnly) {
    WriteText(Home / "config.ini", "[WEBAccess]\nPort=0\n[Cam]\nActive=1\n");
    std::promise<void> gate;
    TServiceParts parts = Parts();
    parts.Devices = {false,
                     {std::make_shared<TGateDescriptor>(Pattern("Cam", 160, 120, 25),
                                                        gate.get_future().share())}};
    Service = std::make_unique<TzudaZezede>(Home.Path().string(), std::move(parts));
    Service->SetStatus(TServiceState::ssRunning);
    std::thread start([&] { Service->ServiceStart(); });
    const bool active = WaitFor([&] { return Server->Active(); });
    if (active) {
        THttpClient early(Server->LocalPort());
        early.Send("GET /camera0 HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(early.ReadToEnd(KLimit));
        EXPECT_EQ(early.Received(), KResponseHead);
    }
    gate.set_value();
    start.join();
    ASSERT_TRUE(active);
    Port = Server->LocalPort();
    auto late = Viewer("/camera0");
    TPart part;
    EXPECT_TRUE(late->ReadPart(part, KLimit));
}

// Frames come 100 ms apart, as from a slow camera, so that both viewers wait in the camera's
// feed when the next one is marked ready: then each gets every frame, byte for byte the
// camera's frame as a standalone JPEG, and the first release does not take it from the other.
TEST_F(Http, EveryViewerGetsEveryFrameAndTheFirstReleaseFreesIt) {
    TPushCamera push("Push");
    Start("[Push]\nActive=1\n", {push.Moniker()});
    TCameraClass* camera = Camera(0);
    auto first = Viewer(), second = Viewer();

    // Until both viewers have joined the feed, a frame may reach one of them only.
    uint32_t n = 0;
    TPart part;
    bool joined = false;
    for (int tries = 0; tries < 100 && !joined; ++tries) {
        push.Push(++n);
        const bool a = first->ReadPart(part, 200ms), b = second->ReadPart(part, 200ms);
        joined = a && b;
    }
    ASSERT_TRUE(joined);
    // A part that came late in the rounds above is taken off here.
    while (first->ReadPart(part, 200ms) || second->ReadPart(part, 200ms)) {
    }

    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::string expected = push.Push(++n);
        for (THttpClient* viewer : {first.get(), second.get()}) {
            std::string error;
            ASSERT_TRUE(viewer->ReadPart(part, KLimit, &error)) << "frame " << n << error;
            EXPECT_EQ(part.Picture, expected) << "frame " << n;
        }
        // Each viewer released the frame after its send: it is no longer ready.
        EXPECT_TRUE(WaitFor([&] { return !camera->Frames().Ready(); }));
    }
    EXPECT_FALSE(camera->Frames().Ready());
}

// Frames pushed every 5 ms, each one marked ready: the viewer still gets at most
// one part per 20 ms (counted over the whole window, with a margin for delivery jitter), and
// never the same picture twice in a row.
TEST_F(Http, NoMoreThanOnePartPer20msAndNoRepeats) {
    TPushCamera push("Push");
    Start("[Push]\nActive=1\n", {push.Moniker()});
    auto viewer = Viewer();

    std::atomic<bool> pushing{true};
    std::vector<TPart> parts;
    std::thread reader([&] {
        for (;;) {
            TPart part;
            if (viewer->ReadPart(part, 300ms))
                parts.push_back(part);
            else if (!pushing || viewer->Closed())
                break;
        }
    });
    for (uint32_t n = 1; n <= 200; ++n) {
        push.Push(n);
        std::this_thread::sleep_for(5ms);
    }
    pushing = false;
    reader.join();

    ASSERT_GE(parts.size(), 3u);
    const double window = std::chrono::duration<double>(parts.back().At - parts.front().At).count();
    EXPECT_LE(double(parts.size()), window * 50 + 3) << parts.size() << " parts in " << window;
    for (std::size_t i = 1; i < parts.size(); ++i)
        EXPECT_NE(parts[i].Picture, parts[i - 1].Picture) << "part " << i;
}

// A ring of length 0 numbers every frame 1: the viewer gets the first one, and the frames after
// it, ready but carrying the number already sent, are neither sent nor released.
TEST_F(Http, FrameWithTheNumberAlreadySentIsNeitherSentNorReleased) {
    Start("[Cam]\nActive=1\nLongOfRecordPerSec=0\n", {Pattern("Cam", 160, 120, 25)});
    TCameraClass* camera = Camera(0);
    auto viewer = Viewer();
    TPart part;
    ASSERT_TRUE(viewer->ReadPart(part, KLimit));
    // The viewer released the first frame; the next one refilled the buffer and stays ready.
    EXPECT_TRUE(WaitFor([&] { return camera->Frames().Ready(); }));
    EXPECT_FALSE(viewer->ReadPart(part, 1s));
    EXPECT_FALSE(viewer->Closed());
    EXPECT_EQ(camera->FrameNumber(), 1);
    EXPECT_TRUE(camera->Frames().Ready());
}

TEST_F(Http, SlowViewerDoesNotHoldBackAnotherViewerOfTheSameCamera) {
    Start("[Cam]\nActive=1\n", {Pattern("Cam", 640, 480, 25)});
    THttpClient slow(Port, 4096);
    slow.Send("GET /camera0 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return Stalled(slow); }));

    auto fast = Viewer();
    std::string previous;
    for (int i = 0; i < 10; ++i) {
        TPart part;
        ASSERT_TRUE(fast->ReadPart(part, KLimit)) << "part " << i;
        EXPECT_NE(part.Picture, previous);
        previous = part.Picture;
    }
    // The slow viewer was kept waiting, not dropped: it reads on from where it stopped.
    std::string head;
    ASSERT_TRUE(slow.ReadHead(head, KLimit));
    EXPECT_EQ(head, KResponseHead);
    for (int i = 0; i < 3; ++i) {
        TPart part;
        std::string error;
        ASSERT_TRUE(slow.ReadPart(part, KLimit, &error)) << error;
    }
}

TEST_F(Http, DeactivationClosesEveryConnectionAndWaitsForThem) {
    Start("[Cam]\nActive=1\n", {Pattern("Cam", 640, 480, 25)});
    auto first = Viewer(), second = Viewer();
    THttpClient silent(Port);  // never sends its request line
    THttpClient partial(Port); // sends half of it
    partial.Send("GET /cam");
    THttpClient slow(Port, 4096); // stops reading
    slow.Send("GET /camera0 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return Stalled(slow); }));
    TPart part;
    ASSERT_TRUE(first->ReadPart(part, KLimit));

    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        Service->ServiceStop();
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return stopped.load(); }));
    stop.join();
    EXPECT_FALSE(Server->Active());
    for (THttpClient* client : {first.get(), second.get(), &silent, &partial, &slow}) {
        client->Received().clear();
        EXPECT_TRUE(client->ReadToEnd(KLimit));
    }
    EXPECT_EQ(partial.Received(), "");
    EXPECT_EQ(silent.Received(), "");
    // Deactivating an inactive server does nothing.
    Server->SetActive(false);
    EXPECT_FALSE(Server->Active());
    EXPECT_EQ(Server->LocalPort(), 0);
}

// ---------------------------------------------------------------------------------------------
// What no client can take from the recorder: a connection without its request line, more
// connections than the caps allow, a part that is never read.

struct TSilentCase {
    const char* legend;
    std::string sent; // what the client sends at once
    bool drips;       // then one more character every 100 ms, never a line feed
};

void PrintTo(const TSilentCase& c, std::ostream* out) {
    *out << c.legend;
}

class HttpRequestDeadline : public Http, public ::testing::WithParamInterface<TSilentCase> {};

// A viewer that came first streams on long after its own request line's deadline, while the
// client that never completes its request line is closed with nothing sent.
TEST_P(HttpRequestDeadline, ClosesAClientWithoutItsRequestLineAndNoViewer) {
    Start("RequestTimeout=500\n[Cam]\nActive=1\n", {Pattern("Cam", 160, 120, 25)});
    auto viewer = Viewer();
    THttpClient client(Port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(GetParam().sent));
    if (GetParam().drips) {
        // Each character arrives well within the deadline: the deadline is the whole line's.
        for (int i = 0; i < 200 && client.Send("v"); ++i)
            if (client.ReadToEnd(100ms))
                break;
    }
    EXPECT_TRUE(client.ReadToEnd(KLimit));
    EXPECT_EQ(client.Received(), "");
    EXPECT_EQ(Live->RequestTimeouts.Get(), 1u);
    EXPECT_TRUE(WaitFor([&] { return Live->Connections.load() == 1; }));

    // What the viewer has not read yet came before the deadline; a second of new parts after it.
    const auto until = std::chrono::steady_clock::now() + 1s;
    int parts = 0;
    while (std::chrono::steady_clock::now() < until) {
        TPart part;
        ASSERT_TRUE(viewer->ReadPart(part, KLimit)) << "after " << parts << " parts";
        ++parts;
    }
    EXPECT_EQ(Live->RequestTimeouts.Get(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequestDeadline,
    ::testing::Values(TSilentCase{"silent", "", false}, TSilentCase{"halfLine", "GET /cam", false},
                      TSilentCase{"noLineFeed", "GET /camera0 HTTP/1.1\r", false},
                      TSilentCase{"dripping", "GET /camera0 ", true}),
    [](const auto& tc) { return std::string(tc.param.legend); });

struct TCapCase {
    const char* legend;
    std::string settings;              // WEBAccess keys
    std::vector<std::string> admitted; // the viewers' addresses, in the order they connect
    std::string refused;               // the address whose next connection passes a cap
    TCounter TLiveViewHealth::*counted;
};

void PrintTo(const TCapCase& c, std::ostream* out) {
    *out << c.legend;
}

class HttpCaps : public Http, public ::testing::WithParamInterface<TCapCase> {};

// The connection past a cap gets the short refusal and the end at once, whatever it sends;
// the viewers let in go on getting frames, and once one of them leaves, the refused address
// comes in.
TEST_P(HttpCaps, RefuseTheConnectionPastACapAndNoViewer) {
    const TCapCase& c = GetParam();
    Start(c.settings + "[Cam]\nActive=1\n", {Pattern("Cam", 160, 120, 25)});
    std::vector<std::unique_ptr<THttpClient>> viewers;
    for (const std::string& from : c.admitted) {
        viewers.push_back(Viewer("/camera0", from));
        TPart part;
        ASSERT_TRUE(viewers.back()->ReadPart(part, KLimit)) << from;
    }
    THttpClient refused("127.0.0.1", Port, c.refused);
    ASSERT_TRUE(refused.Connected());
    refused.Send("GET /camera0 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(refused.ReadToEnd(KLimit));
    EXPECT_EQ(refused.Received(), KRefusal);
    EXPECT_EQ(((*Live).*c.counted).Get(), 1u);
    EXPECT_EQ(
        Live->RefusedTotal.Get() + Live->RefusedAddress.Get() + Live->RefusedDescriptors.Get(), 1u);
    EXPECT_EQ(Live->Connections.load(), int64_t(c.admitted.size()));
    for (auto& viewer : viewers) {
        TPart part;
        EXPECT_TRUE(viewer->ReadPart(part, KLimit));
    }

    viewers.front().reset();
    EXPECT_TRUE(WaitFor([&] { return Live->Connections.load() == int64_t(viewers.size()) - 1; }));
    auto again = Viewer("/camera0", c.refused);
    TPart part;
    EXPECT_TRUE(again->ReadPart(part, KLimit));
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpCaps,
                         ::testing::Values(TCapCase{"total",
                                                    "MaxConnections=3\n",
                                                    {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                                                    "127.0.0.4",
                                                    &TLiveViewHealth::RefusedTotal},
                                           TCapCase{
                                               "totalAlsoForAnAddressBelowItsCap",
                                               "MaxConnections=2\nMaxConnectionsPerAddress=2\n",
                                               {"127.0.0.2", "127.0.0.3"},
                                               "127.0.0.2",
                                               &TLiveViewHealth::RefusedTotal},
                                           TCapCase{"perAddress",
                                                    "MaxConnectionsPerAddress=2\n",
                                                    {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
                                                    "127.0.0.1",
                                                    &TLiveViewHealth::RefusedAddress},
                                           TCapCase{"perAddressOnAnother",
                                                    "MaxConnectionsPerAddress=1\n",
                                                    {"127.0.0.2", "127.0.0.1"},
                                                    "127.0.0.2",
                                                    &TLiveViewHealth::RefusedAddress}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// Values below 1 take the defaults (2000, 1000), not "nobody": every viewer is let in.
TEST_F(Http, CapsBelowOneAreTheDefaults) {
    Start("MaxConnections=0\nMaxConnectionsPerAddress=-1\n[Cam]\nActive=1\n",
          {Pattern("Cam", 160, 120, 25)});
    std::vector<std::unique_ptr<THttpClient>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(Viewer());
        TPart part;
        EXPECT_TRUE(viewers.back()->ReadPart(part, KLimit));
    }
    EXPECT_EQ(Live->RefusedTotal.Get() + Live->RefusedAddress.Get(), 0u);
}

// A viewer that stops reading for good is closed once a part has been under way for
// SendTimeout, which frees the picture it held; a viewer that reads streams on.
TEST_F(Http, ViewerThatStopsReadingIsClosedAfterTheSendDeadline) {
    Start("SendTimeout=1000\n[Cam]\nActive=1\n", {Pattern("Cam", 640, 480, 25)});
    TCameraClass* camera = Camera(0);
    auto reading = Viewer();
    std::atomic<bool> done{false};
    std::atomic<int> parts{0};
    std::thread reader([&] {
        while (!done) {
            TPart part;
            if (reading->ReadPart(part, 200ms))
                ++parts;
            else if (reading->Closed())
                break;
        }
    });

    THttpClient stopped(Port, 4096);
    stopped.Send("GET /camera0 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(WaitFor([&] { return Stalled(stopped); }));
    EXPECT_TRUE(WaitFor([&] { return Live->SendTimeouts.Get() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return camera->Health()->Viewers.load() == 1; }));
    // What its socket holds, then the end.
    EXPECT_TRUE(stopped.ReadToEnd(KLimit));

    const int before = parts;
    EXPECT_TRUE(WaitFor([&] { return parts >= before + 5; }));
    done = true;
    reader.join();
    EXPECT_FALSE(reading->Closed());
    EXPECT_EQ(Live->SendTimeouts.Get(), 1u);
}

// A server of a service that has not started: no device list, so every GET gets the head only.
class HttpIdle : public Http {
  protected:
    HttpIdle() {
        WriteText(Home / "config.ini", "");
        Idle = std::make_unique<TzudaZezede>(Home.Path().string(), TServiceParts{});
        Alone = MakeMJPEGServer(*Idle);
    }
    std::unique_ptr<TzudaZezede> Idle;
    std::unique_ptr<IMJPEGServer> Alone;
};

TEST_F(HttpIdle, PortInUseRaisesAndLeavesTheServerInactive) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    int off = 0;
    ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(uint16_t(port));
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    Alone->SetDefaultPort(port);
    EXPECT_THROW(Alone->SetActive(true), TException);
    EXPECT_FALSE(Alone->Active());
    EXPECT_EQ(Alone->LocalPort(), 0);

    ::close(blocker);
    Alone->SetActive(true);
    EXPECT_TRUE(Alone->Active());
    EXPECT_EQ(Alone->LocalPort(), port);
    Alone->SetActive(true); // already active: nothing changes
    EXPECT_EQ(Alone->LocalPort(), port);
}

// The server closes its side first, so its end of every finished connection lingers in
// TIME_WAIT; activating again on the same port must not fail on them.
TEST_F(HttpIdle, ActivatesAgainOnThePortOfClosedConnections) {
    Alone->SetDefaultPort(0);
    Alone->SetActive(true);
    const int port = Alone->LocalPort();
    ASSERT_GT(port, 0);
    for (bool ipv6 : {false, true}) {
        THttpClient client(port, 0, ipv6);
        if (!client.Connected()) {
            EXPECT_TRUE(ipv6) << "IPv4 connection refused";
            continue; // no IPv6 on this machine
        }
        client.Send("GET /camera0 HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(client.ReadToEnd(KLimit));
        EXPECT_EQ(client.Received(), KResponseHead);
    }
    Alone->SetActive(false);
    Alone->SetDefaultPort(port);
    EXPECT_NO_THROW(Alone->SetActive(true));
    EXPECT_EQ(Alone->LocalPort(), port);
    Alone->SetActive(false);
    Alone->SetActive(false);
    EXPECT_FALSE(Alone->Active());
}

// ---------------------------------------------------------------------------------------------
// WEBAccess/Bind: the live view kept to one address.

// Whether this machine has IPv6 (::1) at all.
bool HasIPv6() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

struct TBindCase {
    const char* legend;
    std::string bind;
    std::vector<std::string> reachable, unreachable;
};

void PrintTo(const TBindCase& c, std::ostream* out) {
    *out << c.legend;
}

class HttpBind : public HttpIdle, public ::testing::WithParamInterface<TBindCase> {};

TEST_P(HttpBind, ListensOnTheAddressSetOnly) {
    const TBindCase& c = GetParam();
    const bool ipv6 = HasIPv6();
    if (c.bind.find(':') != std::string::npos && !ipv6)
        GTEST_SKIP() << "no IPv6 on this machine";
    Alone->SetBindAddress(c.bind);
    Alone->SetDefaultPort(0);
    Alone->SetActive(true);
    const int port = Alone->LocalPort();
    ASSERT_GT(port, 0);
    for (const std::string& to : c.reachable) {
        if (to.find(':') != std::string::npos && !ipv6)
            continue;
        THttpClient client(to, port, "");
        ASSERT_TRUE(client.Connected()) << to;
        client.Send("GET /camera0 HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(client.ReadToEnd(KLimit)) << to;
        EXPECT_EQ(client.Received(), KResponseHead) << to;
    }
    for (const std::string& to : c.unreachable)
        EXPECT_FALSE(THttpClient(to, port, "").Connected()) << to;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBind,
    ::testing::Values(TBindCase{"everyAddress", "", {"127.0.0.1", "127.0.0.2", "::1"}, {}},
                      TBindCase{"ipv4Loopback", "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}},
                      TBindCase{
                          "anotherIpv4Loopback", "127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "::1"}},
                      TBindCase{"ipv6Loopback", "::1", {"::1"}, {"127.0.0.1"}}),
    [](const auto& tc) { return std::string(tc.param.legend); });

struct TBadBindCase {
    const char* legend;
    std::string bind;
    std::string line; // what the live view logs, on one line
};

void PrintTo(const TBadBindCase& c, std::ostream* out) {
    *out << c.legend;
}

class HttpBadBind : public HttpIdle, public ::testing::WithParamInterface<TBadBindCase> {};

// The server does not start, says why on one line, and starts once the address is right.
TEST_P(HttpBadBind, LeavesTheServerInactiveWithOneLogLine) {
    const TBadBindCase& c = GetParam();
    Alone->SetBindAddress(c.bind);
    Alone->SetDefaultPort(0);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(Alone->SetActive(true), TException);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "zudaZezede: live view: " + c.line + "\n");
    EXPECT_FALSE(Alone->Active());
    EXPECT_EQ(Alone->LocalPort(), 0);

    Alone->SetBindAddress("127.0.0.1");
    Alone->SetActive(true);
    EXPECT_TRUE(Alone->Active());
}

const std::string KNotAnAddress = "\" is not an IPv4 or IPv6 address: the live view is not started";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBadBind,
    ::testing::Values(
        TBadBindCase{"hostName", "localhost", "WEBAccess/Bind \"localhost" + KNotAnAddress},
        TBadBindCase{"withPort", "127.0.0.1:1979",
                     "WEBAccess/Bind \"127.0.0.1:1979" + KNotAnAddress},
        TBadBindCase{"bracketed", "[::1]", "WEBAccess/Bind \"[::1]" + KNotAnAddress},
        TBadBindCase{"fiveNumbers", "10.0.0.0.1", "WEBAccess/Bind \"10.0.0.0.1" + KNotAnAddress},
        TBadBindCase{"blank", " ", "WEBAccess/Bind \" " + KNotAnAddress},
        // A documentation address (TEST-NET-1) that no interface here has.
        TBadBindCase{"notOnThisMachine", "192.0.2.1",
                     "Could not bind socket on 192.0.2.1 port 0: Cannot assign requested address"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The recorder does not depend on the live view: with a Bind it cannot use, the cameras record
// and the one log line says why there is no live view.
TEST_F(Http, InvalidBindLeavesTheRecorderRunningWithoutTheLiveView) {
    WriteText(Home / "config.ini", "[WEBAccess]\nPort=0\nBind=camera.local\n[Cam]\nActive=1\n");
    TServiceParts parts = Parts();
    parts.Devices = {false, {Pattern("Cam", 160, 120, 25)}};
    Service = std::make_unique<TzudaZezede>(Home.Path().string(), std::move(parts));
    ::testing::internal::CaptureStderr();
    Service->ServiceStart();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        log.find("zudaZezede: live view: WEBAccess/Bind \"camera.local" + KNotAnAddress + "\n"),
        std::string::npos)
        << log;
    EXPECT_FALSE(Server->Active());
    TCameraClass* camera = Camera(0);
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(WaitFor([&] { return camera->Health()->Frames.Get() > 0; }));
    // Read, not written back: the file keeps what the operator wrote.
    EXPECT_NE(ReadText(Home / "config.ini").find("Bind=camera.local"), std::string::npos);
}

} // namespace
} // namespace zz::test
