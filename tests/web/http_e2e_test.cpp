// The live view of the real daemon with virtual cameras: the bytes of the stream, pause,
// continue and stop, and real clients (ffmpeg, curl, headless Chromium) that show the pictures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Command.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "HttpClient.h"
#include "JpegTestUtil.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto KLimit = 10s; // for things that take milliseconds; only a hang reaches it
const std::string KBoundary = "--boundarydonotcross\r\n";

struct TPicture {
    int Width = 0, Height = 0, Components = 0;
    std::vector<uint8_t> Pixels;
};

bool Decode(const std::string& jpeg, TPicture& picture) {
    return DecodeJpeg({jpeg.begin(), jpeg.end()}, picture.Pixels, picture.Width, picture.Height,
                      picture.Components);
}

// Splits a body at its boundary lines into the parts that are complete (followed by the next
// boundary line), each checked against its own head: the head lines exactly, the empty line,
// then as many picture bytes as Content-Length says up to the CR LF in front of the next
// boundary. Returns the pictures; failures are reported through gtest.
std::vector<std::string> CheckedParts(const std::string& body) {
    std::vector<std::string> pictures;
    EXPECT_EQ(body.compare(0, KBoundary.size(), KBoundary), 0) << "the body starts with a part";
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = body.find("\r\n" + KBoundary, at + KBoundary.size());
        if (next == std::string::npos)
            break;
        const std::string part = body.substr(at, next - at); // boundary line .. picture
        const std::size_t empty = part.find("\r\n\r\n");
        EXPECT_NE(empty, std::string::npos);
        if (empty == std::string::npos)
            break;
        std::vector<std::string> lines;
        for (std::size_t line = 0; line < empty + 2;) {
            const std::size_t end = part.find("\r\n", line);
            lines.push_back(part.substr(line, end - line));
            line = end + 2;
        }
        const std::string picture = part.substr(empty + 4);
        auto expected = KPartLines;
        expected.push_back("Content-Length: " + std::to_string(picture.size()));
        EXPECT_EQ(lines, expected) << "part " << pictures.size();
        pictures.push_back(picture);
        at = next + 2;
    }
    return pictures;
}

class HttpDaemon : public ::testing::Test {
  protected:
    // The daemon with device Off (disabled) and Front (enabled, 320x240 at 25 frames per
    // second), its live view on a free port; returns once a viewer of Front gets a part (the
    // server listens before the start has built the device list and set the running state).
    std::unique_ptr<TDaemon> Start() {
        Port = FreePort();
        EXPECT_GT(Port, 0);
        WriteText(Home / "config.ini",
                  "[WEBAccess]\nPort=" + std::to_string(Port) + "\n[Front]\nActive=1\n");
        auto daemon = std::make_unique<TDaemon>(
            Home.Path().string(),
            std::vector<std::string>{"--home", Home.Path().string(), "--no-v4l2",
                                     "--virtual-camera", "Off=pattern:320x240@25",
                                     "--virtual-camera", "Front=pattern:320x240@25"});
        EXPECT_TRUE(WaitFor([&] {
            THttpClient probe(Port);
            probe.Send("GET /camera1 HTTP/1.1\r\n\r\n");
            std::string head;
            TPart part;
            return probe.Connected() && probe.ReadHead(head, KLimit) && probe.ReadPart(part, 2s);
        })) << daemon->Output();
        return daemon;
    }
    int Stop(TDaemon& daemon) {
        daemon.Signal(SIGTERM);
        int status = -1;
        return daemon.WaitExit(20s, status) ? status : -1;
    }
    // A client that asked for path and read the response head.
    std::unique_ptr<THttpClient> Viewer(const std::string& path = "/camera1") {
        auto client = std::make_unique<THttpClient>(Port);
        EXPECT_TRUE(client->Connected());
        client->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string head;
        EXPECT_TRUE(client->ReadHead(head, KLimit));
        EXPECT_EQ(head, KResponseHead);
        return client;
    }
    std::string Url(const std::string& path = "/camera1") {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }

    TTempDir Home;
    int Port = 0;
};

TEST_F(HttpDaemon, StreamIsTheHeadThenPartsWhoseLengthsMatchTheirBytes) {
    auto daemon = Start();
    THttpClient client(Port);
    client.Send("GET /camera1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: raw\r\n\r\n");
    auto boundaries = [](const std::string& r) {
        std::size_t count = 0;
        for (std::size_t at = r.find(KBoundary); at != r.npos; at = r.find(KBoundary, at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(client.ReadUntil([&](const std::string& r) { return boundaries(r) >= 7; }, KLimit));
    const std::string& received = client.Received();
    ASSERT_EQ(received.compare(0, KResponseHead.size(), KResponseHead), 0)
        << received.substr(0, 400);
    const auto pictures = CheckedParts(received.substr(KResponseHead.size()));
    ASSERT_GE(pictures.size(), 6u);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        TPicture picture;
        ASSERT_TRUE(Decode(pictures[i], picture)) << "part " << i;
        EXPECT_EQ(picture.Width, 320);
        EXPECT_EQ(picture.Height, 240);
        if (i > 0) {
            EXPECT_NE(pictures[i], pictures[i - 1]) << "part " << i;
        }
    }
    EXPECT_EQ(Stop(*daemon), 0) << daemon->Output();
}

TEST_F(HttpDaemon, PauseEndsEveryStreamAndContinueStreamsAgain) {
    auto daemon = Start();
    auto first = Viewer(), second = Viewer();
    TPart part;
    ASSERT_TRUE(first->ReadPart(part, KLimit));
    ASSERT_TRUE(second->ReadPart(part, KLimit));

    daemon->Signal(SIGUSR1);
    EXPECT_TRUE(first->ReadToEnd(KLimit));
    EXPECT_TRUE(second->ReadToEnd(KLimit));
    // While paused a new viewer gets the head only.
    {
        THttpClient paused(Port);
        paused.Send("GET /camera1 HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(paused.ReadToEnd(KLimit));
        EXPECT_EQ(paused.Received(), KResponseHead);
    }
    EXPECT_TRUE(daemon->Running());

    daemon->Signal(SIGUSR2);
    // The continue is carried out on the service thread; until then viewers get the head only.
    EXPECT_TRUE(WaitFor([&] {
        THttpClient again(Port);
        again.Send("GET /camera1 HTTP/1.1\r\n\r\n");
        std::string head;
        TPart next;
        return again.ReadHead(head, KLimit) && again.ReadPart(next, 2s);
    }));
    EXPECT_EQ(Stop(*daemon), 0) << daemon->Output();
}

TEST_F(HttpDaemon, StopEndsEveryStreamOfTwoViewers) {
    auto daemon = Start();
    auto first = Viewer(), second = Viewer();
    for (int i = 0; i < 3; ++i) {
        TPart part;
        ASSERT_TRUE(first->ReadPart(part, KLimit));
        ASSERT_TRUE(second->ReadPart(part, KLimit));
    }
    daemon->Signal(SIGTERM);
    EXPECT_TRUE(first->ReadToEnd(KLimit));
    EXPECT_TRUE(second->ReadToEnd(KLimit));
    int status = -1;
    ASSERT_TRUE(daemon->WaitExit(20s, status)) << daemon->Output();
    EXPECT_EQ(status, 0);
}

TEST_F(HttpDaemon, FfmpegDecodesThirtyFrames) {
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "/usr/bin/ffmpeg is not installed (Debian package ffmpeg)";
    auto daemon = Start();
    // framecrc writes one line per decoded frame (and comment lines starting with #).
    std::string output;
    const int status =
        RunCommand("timeout 60 /usr/bin/ffmpeg -hide_banner -nostdin -loglevel error "
                   "-f mpjpeg -i " +
                       Url() + " -frames:v 30 -f framecrc -",
                   output);
    EXPECT_EQ(status, 0) << output;
    int frames = 0;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end - at);
        if (!line.empty() && line[0] == '0')
            ++frames; // stream 0, one decoded frame of 320x240 gray-and-colour pixels
        at = end == std::string::npos ? output.size() : end + 1;
    }
    EXPECT_EQ(frames, 30) << output;
    EXPECT_EQ(Stop(*daemon), 0) << daemon->Output();
}

TEST_F(HttpDaemon, CurlSavesAStreamOfDecodablePictures) {
    if (!fs::exists("/usr/bin/curl"))
        GTEST_SKIP() << "/usr/bin/curl is not installed (Debian package curl)";
    auto daemon = Start();
    const std::string file = Home / "stream.bin";
    std::string output;
    // The stream never ends: curl gives up after 3 s with status 28 (time-out).
    const int status =
        RunCommand("/usr/bin/curl -s -S --max-time 3 -o " + Quoted(file) + " " + Url(), output);
    EXPECT_EQ(status, 28) << output;
    const auto bytes = ReadBytes(file);
    const auto pictures = CheckedParts({bytes.begin(), bytes.end()});
    ASSERT_GE(pictures.size(), 2u);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        TPicture picture;
        ASSERT_TRUE(Decode(pictures[i], picture)) << "part " << i;
        EXPECT_EQ(picture.Width, 320);
    }
    EXPECT_EQ(Stop(*daemon), 0) << daemon->Output();
}

// A page with the stream as an image on a white background: the screenshot's image area holds
// the pattern's bars, not a blank or a broken-image icon.
TEST_F(HttpDaemon, ChromiumShowsTheStreamInAnImage) {
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "/usr/bin/chromium is not installed (Debian package chromium)";
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "/usr/bin/ffmpeg is needed to read the screenshot";
    auto daemon = Start();
    const std::string page = Home / "page.html", shot = Home / "shot.png";
    WriteText(page, "<!DOCTYPE html><html><body style=\"margin:0;background:#ffffff\">"
                    "<img src=\"" +
                        Url() + "\" width=\"320\" height=\"240\"></body></html>");
    std::string output;
    // Chromium may take long to start on a loaded machine.
    const int status = RunCommand(
        "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
        "--disable-quic --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --user-data-dir=" +
            Quoted(Home / "chromium") + " --screenshot=" + Quoted(shot) +
            " --window-size=800,600 --virtual-time-budget=3000 " + Quoted("file://" + page),
        output);
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(fs::exists(shot)) << output;

    std::string gray;
    ASSERT_EQ(RunCommand("/usr/bin/ffmpeg -v error -i " + Quoted(shot) +
                             " -f rawvideo -pix_fmt gray - 2>/dev/null",
                         gray),
              0);
    ASSERT_EQ(gray.size(), 800u * 600u);
    double sum = 0, squares = 0;
    const int count = 320 * 240;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const double v = uint8_t(gray[std::size_t(y) * 800 + std::size_t(x)]);
            sum += v;
            squares += v * v;
        }
    const double mean = sum / count, variance = squares / count - mean * mean;
    // The bars and the ramp give a variance in the thousands; white paper gives 0.
    EXPECT_GT(variance, 1000) << "mean " << mean;
    EXPECT_EQ(Stop(*daemon), 0) << daemon->Output();
}

// ---------------------------------------------------------------------------------------------
// The daemon under an open-file limit of 128 (prlimit sets both the soft and the hard limit, so
// the daemon cannot raise it), flooded with more clients than that: ones that never send their
// request line, ones that send half of it, ones that ask for a stream and never read.

// The daemon run through prlimit; killed if the test leaves it running.
class TLimitedDaemon {
  public:
    TLimitedDaemon(const std::string& home, int openFiles, std::vector<std::string> arguments)
        : FOutput(home + "/daemon-output.txt") {
        std::vector<std::string> argv{"/usr/bin/prlimit",
                                      "--nofile=" + std::to_string(openFiles) + ":" +
                                          std::to_string(openFiles),
                                      DaemonPath()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        FPid = SpawnProgram(argv, FOutput);
    }
    ~TLimitedDaemon() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    TLimitedDaemon(const TLimitedDaemon&) = delete;
    TLimitedDaemon& operator=(const TLimitedDaemon&) = delete;

    // SIGTERM: the exit status, -1 when it did not exit in time.
    int Stop() {
        ::kill(FPid, SIGTERM);
        int raw = 0;
        const bool exited = WaitFor([&] { return ::waitpid(FPid, &raw, WNOHANG) == FPid; }, 20s);
        if (!exited)
            return -1;
        FPid = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    std::string Output() const { return ReadText(FOutput); }

  private:
    std::string FOutput;
    pid_t FPid = -1;
};

// The value of the sample written as name (with its labels) in a metrics text; -1 when absent.
double Sample(const std::string& metrics, const std::string& name) {
    const std::size_t at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1
                                   : std::strtod(metrics.c_str() + at + name.size() + 2, nullptr);
}

TEST_F(HttpDaemon, FloodUnderALowOpenFileLimitCostsTheRecorderNothing) {
    if (!fs::exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "/usr/bin/prlimit is not installed (Debian package util-linux)";
    Port = FreePort();
    ASSERT_GT(Port, 0);
    const std::string metrics = Home / "zudazezede.prom";
    // Deadlines shorter than the defaults (5 s, 30 s), so the flood ends sooner.
    WriteText(Home / "config.ini", "[WEBAccess]\nPort=" + std::to_string(Port) +
                                       "\nRequestTimeout=2000\nSendTimeout=3000\n"
                                       "[Front]\nActive=1\n");
    // 128 descriptors less the recorder's reserve (48, and 8 + 4 for the camera and its one
    // record directory) leave 68 connections; the flood brings 141.
    TLimitedDaemon daemon(Home.Path().string(), 128,
                          {"--home", Home.Path().string(), "--no-v4l2", "--virtual-camera",
                           "Front=pattern:320x240@25", "--metrics-file", metrics});
    auto viewer = std::make_unique<THttpClient>(Port);
    ASSERT_TRUE(WaitFor([&] {
        viewer = std::make_unique<THttpClient>(Port);
        viewer->Send("GET /camera0 HTTP/1.1\r\n\r\n");
        std::string head;
        TPart part;
        return viewer->ReadHead(head, KLimit) && viewer->ReadPart(part, 2s);
    })) << daemon.Output();
    std::atomic<int> parts{0};
    std::jthread reader([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            TPart part;
            if (viewer->ReadPart(part, 200ms))
                ++parts;
            else if (viewer->Closed())
                break;
        }
    });
    // The metrics file as it is now; empty while there is none.
    auto readMetrics = [&] {
        std::ifstream in(metrics);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    std::vector<std::unique_ptr<THttpClient>> stopped, idle;
    for (int i = 0; i < 10; ++i) {
        stopped.push_back(std::make_unique<THttpClient>(Port, 4096));
        stopped.back()->Send("GET /camera0 HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < 131; ++i) {
        idle.push_back(std::make_unique<THttpClient>(Port));
        ASSERT_TRUE(idle.back()->Connected()) << i;
        if (i % 4 == 0)
            idle.back()->Send("GET /cam"); // half a request line
    }
    // Each is refused at once (the open-file limit) or closed at its request line's deadline,
    // with nothing sent.
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + 20s; // one limit for them all
    for (auto& client : idle) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        EXPECT_TRUE(client->ReadToEnd(std::max(left, 0ms)));
        if (client->Received() == KRefusal)
            ++refused;
        else
            EXPECT_EQ(client->Received(), "");
    }
    EXPECT_GT(refused, 0);
    // The readers that stopped are closed at their send deadline: the viewer is left alone.
    std::string text;
    EXPECT_TRUE(WaitFor(
        [&] {
            text = readMetrics();
            return Sample(text, "zudazezede_live_connections") == 1;
        },
        30s))
        << text;
    EXPECT_EQ(Sample(text, "zudazezede_live_refused_total{reason=\"descriptors\"}"), refused);
    EXPECT_EQ(Sample(text, "zudazezede_live_timeouts_total{stage=\"request\"}"),
              double(idle.size() - std::size_t(refused)));
    EXPECT_GT(Sample(text, "zudazezede_live_timeouts_total{stage=\"send\"}"), 0);

    // Recording went on all along: every frame reached its file, and the metrics file is still
    // rewritten.
    const double frames =
        Sample(text, "zudazezede_record_frames_total{camera=\"Front\",directory=\"" +
                         (Home / "Records/Front") + "\"}");
    EXPECT_GT(frames, 0) << text;
    EXPECT_TRUE(WaitFor([&] {
        text = readMetrics();
        return Sample(text, "zudazezede_record_frames_total{camera=\"Front\",directory=\"" +
                                (Home / "Records/Front") + "\"}") > frames;
    }));
    EXPECT_EQ(Sample(text, "zudazezede_record_frames_failed_total{camera=\"Front\",directory=\"" +
                               (Home / "Records/Front") + "\"}"),
              0)
        << text;
    // And the viewer still gets frames.
    const int before = parts;
    EXPECT_TRUE(WaitFor([&] { return parts >= before + 10; }));
    reader.request_stop();
    reader.join();
    EXPECT_FALSE(viewer->Closed());

    EXPECT_EQ(daemon.Stop(), 0) << daemon.Output();
    const std::string output = daemon.Output();
    EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
    EXPECT_EQ(output.find("failing"), std::string::npos) << output;
}

} // namespace
} // namespace zz::test
