// The real daemon's uploader against a real S3 store (Ceph's RADOS Gateway) through the fault
// proxy, read back by s3cmd and ffprobe: a large event resumed after kill -9 without sending
// its acknowledged parts again, the bandwidth cap, a recording camera's closed parts, an event
// marked and removed locally once the store confirmed it, the log and the metrics.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "Command.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "FaultProxy.h"
#include "GpsPeers.h"
#include "Output.h"
#include "S3Store.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* KBucket = "zz-fleet";
constexpr uint64_t KMiB = 1 << 20;

// The parts the multipart state file says the store acknowledged.
int StatedParts(const std::string& path) {
    std::ifstream file(path);
    int parts = 0;
    for (std::string line; std::getline(file, line);)
        parts += line.starts_with("part ") ? 1 : 0;
    return parts;
}

class UploadDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        Store = std::make_unique<TS3Store>();
        if (!Store->Missing().empty())
            GTEST_SKIP() << Store->Missing();
        if (FindProgram("ffprobe").empty())
            GTEST_SKIP() << "ffprobe is not installed";
        ASSERT_TRUE(Store->MakeBucket(KBucket));
        Proxy = std::make_unique<TFaultProxy>("127.0.0.1", Store->Port());
        const std::string credentials = Home / "credentials";
        WriteText(credentials, "[default]\naws_access_key_id = " + Store->AccessKey() +
                                   "\naws_secret_access_key = " + Store->SecretKey() + "\n");
        ::chmod(credentials.c_str(), 0600);
    }

    std::string UploadSection(const std::string& more) const {
        return "[Upload]\nActive=1\nEndpoint=http://127.0.0.1:" + std::to_string(Proxy->Port()) +
               "\nBucket=" + KBucket + "\nRegion=" + Store->Region() +
               "\nAddressingStyle=path\nVehicle=bus-7\nCredentialsFile=" + (Home / "credentials") +
               "\nPartSizeMB=5\nRetryMaxSeconds=1\n" + more;
    }

    void Start(const std::string& config, const std::string& camera) {
        WriteText(Home / "config.ini", config);
        Daemon = std::make_unique<TDaemon>(
            Home.Path().string(),
            std::vector<std::string>{"--home", Home.Path().string(), "--no-v4l2",
                                     "--virtual-camera", camera, "--metrics-file", Metrics});
    }

    TTempDir Home;
    const std::string Metrics = Home / "zudazezede.prom";
    std::unique_ptr<TS3Store> Store;
    std::unique_ptr<TFaultProxy> Proxy;
    std::unique_ptr<TDaemon> Daemon;
};

// A 26 MB event file goes in six parts of 5 MiB under a cap of 2 MiB/s; kill -9 after two or
// more parts were acknowledged; the next start sends the rest only, counted by the proxy.
TEST_F(UploadDaemon, ALargeFileResumesAfterKill9WithoutSendingItsPartsAgain) {
    const std::string event = "20261217T080000Z_big";
    const auto big = RandomBytes(26 * KMiB + 4321, 7);
    fs::create_directories(Home / ("Events/" + event));
    WriteBytes(Home / ("Events/" + event + "/Front.avi"), big);
    WriteText(Home / ("Events/" + event + "/event.json"),
              "{\n  \"event\": \"" + event + "\",\n  \"state\": \"complete\"\n}\n");
    const std::string config = "[WEBAccess]\nActive=0\n[Front]\nActive=1\n";
    const std::string state = Home / "Upload/multipart";

    Start(config + UploadSection("MaxRateKBps=2048\n"), "Front=pattern:160x120@5");
    ASSERT_TRUE(WaitFor([&] { return StatedParts(state) >= 2; }, 60s)) << Daemon->Output();
    Daemon->Signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(Daemon->WaitExit(10s, status));
    const int acknowledged = StatedParts(state);
    const uint64_t before = Proxy->UpstreamBytes();

    // The cap, measured on the link: every byte of the first run (headers included) went at
    // no more than 2 MiB/s with a little slack for the library's own pacing.
    const auto timeline = Proxy->UpstreamTimeline();
    ASSERT_GE(timeline.size(), 2u);
    const auto from = std::find_if(timeline.begin(), timeline.end(),
                                   [](const auto& sample) { return sample.second >= KMiB; });
    ASSERT_NE(from, timeline.end());
    const double seconds =
        std::chrono::duration<double>(timeline.back().first - from->first).count();
    const double rate = double(timeline.back().second - from->second) / seconds;
    EXPECT_LE(rate, 1.15 * 2048 * 1024) << seconds << " s";
    EXPECT_GE(rate, 0.25 * 2048 * 1024) << seconds << " s";

    Start(config + UploadSection(""), "Front=pattern:160x120@5");
    const std::string key = "bus-7/events/" + event + "/Front.avi";
    ASSERT_TRUE(WaitFor(
        [&] {
            return fs::exists(Home / "Upload/sent") &&
                   Occurrences(ReadText(Home / "Upload/sent"), key) == 1;
        },
        90s))
        << Daemon->Output();
    const uint64_t resumed = Proxy->UpstreamBytes() - before;
    const uint64_t rest = big.size() - uint64_t(acknowledged) * 5 * KMiB;
    EXPECT_GE(resumed, rest);
    // The rest, the manifest and the requests' heads; not one acknowledged part again.
    EXPECT_LT(resumed, rest + 256 * 1024) << acknowledged << " parts acknowledged before";
    EXPECT_TRUE(Store->Get(KBucket, key) == big);
    EXPECT_EQ(Daemon->Stop(), 0);
    const std::string log = Daemon->Output();
    EXPECT_EQ(Occurrences(log, "upload: resuming s3://zz-fleet/" + key + ": " +
                                   std::to_string(acknowledged) + " of 6 parts were sent before"),
              1u)
        << log;
    EXPECT_EQ(Occurrences(log, "upload: event " + event + " sent to s3://zz-fleet/bus-7/events/" +
                                   event + "/"),
              1u)
        << log;
}

// A camera recording AVI parts: each part the ring closed arrives whole (ffprobe reads its
// frames), the part being written does not; an event marked meanwhile arrives and, with
// DeleteAfterUpload, leaves the recorder's disk once the store confirmed every file of it.
TEST_F(UploadDaemon, ClosedPartsAndAMarkedEventArriveAndTheEventLeavesTheDisk) {
    Start("[WEBAccess]\nActive=0\n[Front]\nActive=1\nLongOfRecordPerSec=8\nDVRType=VIDEO\n"
          "PartSize=20\n" +
              UploadSection("Parts=Front, Nobody\nDeleteAfterUpload=1\n"),
          "Front=pattern:160x120@10");
    std::this_thread::sleep_for(3s);
    std::string output;
    ASSERT_EQ(RunCommand(Quoted(DaemonPath()) + " event --home " + Quoted(Home.Path()) +
                             " --before 2 --after 1 --label crash",
                         output),
              0)
        << output;
    const std::string event = output.substr(0, output.find('\n'));
    const std::string prefix = "bus-7/events/" + event + "/";
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto keys = Store->Keys(KBucket, "bus-7/parts/Front/");
            return keys.size() >= 3 && !fs::exists(Home / ("Events/" + event));
        },
        90s))
        << Daemon->Output();
    // No GPS receiver: no track.
    EXPECT_EQ(Store->Keys(KBucket, prefix),
              (std::vector<std::string>{prefix + "Front.avi", prefix + "event.json"}));

    for (const std::string& key : Store->Keys(KBucket, "bus-7/parts/Front/")) {
        // The first frame's UTC time and its sequence: "20261217T080000Z_41.avi".
        EXPECT_TRUE(
            std::regex_match(key, std::regex("bus-7/parts/Front/[0-9]{8}T[0-9]{6}Z_[0-9]+\\.avi")))
            << key;
        const auto bytes = Store->Get(KBucket, key);
        WriteBytes(Home / "part.avi", bytes);
        output.clear();
        ASSERT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                             "stream=nb_read_frames -of csv=p=0 " +
                                 Quoted(Home / "part.avi"),
                             output),
                  0)
            << key << ": " << output;
        // Part 0 holds frames 1 to 19 (the ring counts from 1), the others 20 each.
        const int frames = std::atoi(output.c_str());
        EXPECT_TRUE(frames == 20 || frames == 19) << key << ": " << output;
    }

    EXPECT_EQ(Daemon->Stop(), 0);
    // The last metrics, written at the stop.
    const std::string metrics = ReadText(Metrics);
    EXPECT_GE(Sample(metrics, "zudazezede_upload_objects_total"), 5) << metrics;
    EXPECT_GT(Sample(metrics, "zudazezede_upload_last_success_seconds"), 0) << metrics;
    EXPECT_EQ(Sample(metrics, "zudazezede_upload_failing"), 0) << metrics;
    const std::string log = Daemon->Output();
    EXPECT_EQ(Occurrences(log, "upload: Parts names Nobody, which is no recording camera"), 1u)
        << log;
    EXPECT_EQ(Occurrences(log, "upload: event " + event +
                                   " removed here: the store confirmed "
                                   "every file (DeleteAfterUpload)"),
              1u)
        << log;
    EXPECT_GE(
        Occurrences(log, "upload: camera Front: part sent to s3://zz-fleet/bus-7/parts/Front/"), 3u)
        << log;
}

} // namespace
} // namespace zz::test
