// The uploader against a real S3 store (Ceph's RADOS Gateway) through a proxy that cuts,
// stalls and answers errors on the way; what arrived is read back by s3cmd, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "Daemon.h"
#include "FakeCapture.h"
#include "FaultProxy.h"
#include "Output.h"
#include "S3Store.h"
#include "events/Events.h"
#include "upload/S3Client.h"
#include "upload/Uploader.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* KBucket = "zz-fleet";
constexpr int64_t KMiB = 1 << 20;

// How many notices begin with prefix.
std::size_t Count(const std::vector<std::string>& notices, const std::string& prefix) {
    return std::size_t(std::count_if(notices.begin(), notices.end(), [&](const std::string& line) {
        return line.starts_with(prefix);
    }));
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

class UploadStore : public ::testing::Test {
  protected:
    void SetUp() override {
        Store = std::make_unique<TS3Store>();
        if (!Store->Missing().empty())
            GTEST_SKIP() << Store->Missing();
        ASSERT_TRUE(Store->MakeBucket(KBucket));
        Proxy = std::make_unique<TFaultProxy>("127.0.0.1", Store->Port());
        fs::create_directories(Home / "Events");
        WriteCredentials(Store->SecretKey(), 0600);
        Settings.Target.Endpoint = "http://127.0.0.1:" + std::to_string(Proxy->Port());
        Settings.Target.Bucket = KBucket;
        Settings.Target.Region = Store->Region();
        Settings.Target.VirtualHost = false;
        Settings.Vehicle = "bus-7";
        Settings.CredentialsFile = Home / "credentials";
        Settings.StateDir = Home / "Upload";
        Settings.PartBytes = 5 * KMiB;
        Settings.RetryMaxSeconds = 1;
        Settings.StallSeconds = 2;
        Sources.EventsDir = Home / "Events";
        Sources.EventFinished = [](const std::string& folder) { return EventFinished(folder); };
    }

    void TearDown() override {
        Uploader.reset();
        Proxy.reset();
    }

    void WriteCredentials(const std::string& secret, mode_t mode) {
        const std::string path = Home / "credentials";
        WriteText(path, "# the depot's store\n[default]\naws_access_key_id = " +
                            Store->AccessKey() + "\naws_secret_access_key = " + secret + "\n");
        ::chmod(path.c_str(), mode);
    }

    // A finished event folder with files; state "open" makes one still being written.
    void MakeEvent(const std::string& name,
                   const std::map<std::string, std::vector<uint8_t>>& files,
                   const std::string& state = "complete") {
        fs::create_directories(Home / ("Events/" + name));
        for (const auto& [file, bytes] : files)
            WriteBytes(Home / ("Events/" + name + "/" + file), bytes);
        WriteText(Home / ("Events/" + name + "/event.json"),
                  "{\n  \"event\": \"" + name + "\",\n  \"state\": \"" + state + "\"\n}\n");
    }

    void StartUploader() { Uploader = std::make_unique<TUploader>(Settings, Sources, Health); }

    void Collect() {
        for (std::string& line : Health->TakeNotices())
            Notices.push_back(std::move(line));
    }

    // Waits until the uploader confirmed objects objects and nothing is left.
    bool WaitSent(uint64_t objects, std::chrono::seconds limit = 90s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            Collect();
            if (Health->Objects.Get() >= objects && Health->QueuedObjects.load() == 0)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        Collect();
        return false;
    }

    // Every object of the bucket against the files it came from.
    void ExpectStoreHolds(const std::map<std::string, std::vector<uint8_t>>& objects) {
        std::vector<std::string> expected;
        for (const auto& [key, bytes] : objects)
            expected.push_back(key);
        EXPECT_EQ(Store->Keys(KBucket), expected);
        for (const auto& [key, bytes] : objects)
            EXPECT_TRUE(Store->Get(KBucket, key) == bytes) << key << " differs";
    }

    TTempDir Home;
    std::unique_ptr<TS3Store> Store;
    std::unique_ptr<TFaultProxy> Proxy;
    TUploadSettings Settings;
    TUploadSources Sources;
    std::shared_ptr<TUploadHealth> Health = std::make_shared<TUploadHealth>();
    std::unique_ptr<TUploader> Uploader;
    std::vector<std::string> Notices;
};

// Events in the order they were made, each manifest after its files, a large file in parts;
// on the way two 503s, a connection cut in the middle of a part and a stall longer than the
// uploader waits: every object arrives whole, an open event is left alone, and a second
// uploader on the same state sends nothing again.
TEST_F(UploadStore, EveryObjectArrivesWholeAndOnceThroughCutsStallsAndErrors) {
    const auto big = RandomBytes(12 * KMiB + 12345, 1); // three parts
    const auto small = RandomBytes(300 * 1000, 2);
    const auto track = RandomBytes(2000, 3);
    MakeEvent("20261217T114500Z_crash", {{"Front.avi", big}, {"track.gpx", track}});
    MakeEvent("20261217T114600Z", {{"Rear.avi", small}});
    MakeEvent("20261217T114700Z_open", {{"Front.avi", small}}, "open");

    Proxy->Answer(503, 2);
    Proxy->DropAfter(7 * KMiB);
    Proxy->StallAfter(10 * KMiB);
    StartUploader();
    ASSERT_TRUE(WaitFor([&] { return Proxy->UpstreamBytes() >= 10 * KMiB; }, 60s))
        << Joined(Notices);
    // The stalled transfer is given up (and tried again, stalled again) until the link moves.
    const uint64_t failures = Health->Failures.Get();
    ASSERT_TRUE(WaitFor([&] { return Health->Failures.Get() > failures; }, 30s));
    Collect();
    EXPECT_EQ(std::count_if(Notices.begin(), Notices.end(),
                            [&](const std::string& line) {
                                return line.find("no answer from " + Settings.Target.Endpoint +
                                                 " (Timeout was reached)") != std::string::npos;
                            }),
              1)
        << Joined(Notices);
    Proxy->Pass();
    ASSERT_TRUE(WaitSent(5)) << Joined(Notices);

    const std::string event = "bus-7/events/20261217T114500Z_crash/";
    const std::string manifest1 = ReadText(Home / "Events/20261217T114500Z_crash/event.json");
    const std::string manifest2 = ReadText(Home / "Events/20261217T114600Z/event.json");
    ExpectStoreHolds(
        {{event + "Front.avi", big},
         {event + "track.gpx", track},
         {event + "event.json", {manifest1.begin(), manifest1.end()}},
         {"bus-7/events/20261217T114600Z/Rear.avi", small},
         {"bus-7/events/20261217T114600Z/event.json", {manifest2.begin(), manifest2.end()}}});
    EXPECT_EQ(Health->Objects.Get(), 5u);
    EXPECT_GE(Health->Failures.Get(), 3u);
    // The link's trouble in a line when it began, one per change of it, and one when it ended.
    EXPECT_GE(Count(Notices, "cannot send: "), 1u) << Joined(Notices);
    EXPECT_GE(Count(Notices, "sending again"), 1u) << Joined(Notices);
    EXPECT_EQ(Count(Notices, "event 20261217T114500Z_crash sent to s3://zz-fleet/" + event), 1u)
        << Joined(Notices);
    // The multipart upload's state is gone once the object is complete.
    EXPECT_FALSE(fs::exists(Home / "Upload/multipart"));

    // Restarted on the same state: nothing more crosses the link.
    Uploader.reset();
    const uint64_t before = Proxy->UpstreamBytes();
    Health = std::make_shared<TUploadHealth>();
    StartUploader();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Proxy->UpstreamBytes(), before);
    EXPECT_EQ(Health->Objects.Get(), 0u);
    EXPECT_EQ(Health->QueuedObjects.load(), 0u);

    // The list of objects sent lost (a power cut before its sync): the store is asked, each
    // object is found there whole by its size and checksum, and none is sent again.
    Uploader.reset();
    fs::remove(Home / "Upload/sent");
    Health = std::make_shared<TUploadHealth>();
    StartUploader();
    ASSERT_TRUE(WaitSent(5)) << Joined(Notices);
    EXPECT_LT(Proxy->UpstreamBytes() - before, 64u * 1024) << "objects were sent again";
}

// The store's ETag of an object made of parts is the MD5 of the parts' MD5s: the uploader's
// own reckoning of it, which confirms a completed upload, matches the store's.
TEST_F(UploadStore, ConfirmationMatchesTheStoresETags) {
    const auto big = RandomBytes(11 * KMiB, 4);
    const auto small = RandomBytes(1000, 5);
    TS3Credentials credentials{Store->AccessKey(), Store->SecretKey(), ""};
    TS3Target target = Settings.Target;
    target.Endpoint = Store->Endpoint();
    TS3Client client(target, credentials, {}, {});

    const TS3Reply put = client.Put("a b/é.bin", small, "application/octet-stream");
    ASSERT_TRUE(put.Ok()) << put.Text() << put.Body;
    EXPECT_EQ(put.ETag, Md5Hex(small));

    const TS3Reply create = client.CreateMultipart("big.bin", "application/octet-stream");
    ASSERT_TRUE(create.Ok()) << create.Text();
    const std::string id = XmlValue(create.Body, "UploadId");
    std::vector<TS3Part> parts;
    std::vector<std::string> md5s;
    for (int32_t n = 1; n <= 3; ++n) {
        const std::size_t from = std::size_t(n - 1) * 5 * KMiB;
        const std::span<const uint8_t> part(big.data() + from,
                                            std::min<std::size_t>(5 * KMiB, big.size() - from));
        const TS3Reply reply = client.PutPart("big.bin", id, n, part);
        ASSERT_TRUE(reply.Ok()) << reply.Text();
        parts.push_back({n, reply.ETag});
        md5s.push_back(Md5Hex(part));
        EXPECT_EQ(reply.ETag, md5s.back());
    }
    ASSERT_TRUE(client.Complete("big.bin", id, parts).Ok());
    const TS3Reply head = client.Head("big.bin");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.ContentLength, int64_t(big.size()));
    EXPECT_EQ(head.ETag, MultipartETag(md5s));
    EXPECT_TRUE(Store->Get(KBucket, "big.bin") == big);
    EXPECT_TRUE(Store->Get(KBucket, "a b/é.bin") == small);
}

// Credentials: a file others may read is refused before anything is sent; a wrong secret is
// one log line however often it is tried; both mended in the file without a restart.
TEST_F(UploadStore, CredentialsOthersMayReadOrAWrongSecretAreOneLineEach) {
    const auto bytes = RandomBytes(1000, 6);
    MakeEvent("20261217T120000Z", {{"Front.avi", bytes}});

    WriteCredentials(Store->SecretKey(), 0644);
    StartUploader();
    ASSERT_TRUE(WaitFor([&] { return !Health->Problem().empty(); }, 10s));
    EXPECT_NE(Health->Problem().find("may be read by others (mode 0644)"), std::string::npos)
        << Health->Problem();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Proxy->Connections(), 0u);

    WriteCredentials("not-the-secret", 0600);
    ASSERT_TRUE(WaitFor([&] { return Health->Failures.Get() >= 4; }, 60s)) << Health->Problem();
    Collect();
    EXPECT_EQ(Count(Notices, "the credentials file can be used (failing since "), 1u)
        << Joined(Notices);
    EXPECT_EQ(Count(Notices, "cannot send: the store refuses the secret key (403 "
                             "SignatureDoesNotMatch): check aws_secret_access_key in "),
              1u)
        << Joined(Notices);
    EXPECT_EQ(Count(Notices, "cannot send") + Count(Notices, "still cannot send"), 2u)
        << Joined(Notices);
    EXPECT_EQ(Health->Objects.Get(), 0u);

    WriteCredentials(Store->SecretKey(), 0600);
    ASSERT_TRUE(WaitSent(2)) << Joined(Notices);
    EXPECT_EQ(Count(Notices, "sending again"), 1u) << Joined(Notices);
    EXPECT_TRUE(Health->Problem().empty());
    EXPECT_TRUE(Store->Get(KBucket, "bus-7/events/20261217T120000Z/Front.avi") == bytes);
}

} // namespace
} // namespace zz::test
