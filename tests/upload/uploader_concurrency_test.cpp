// The uploader stopped from another thread at any moment of its work: while it waits between
// tries, while a request is under way and while a store takes the request and never answers.
// Under ThreadSanitizer this shows the stop and the uploader's thread share nothing unguarded.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeCapture.h"
#include "upload/Uploader.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store that takes connections (the kernel completes them) and never reads or answers.
class TSilentStore {
  public:
    TSilentStore() {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(FSocket, 64);
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
    }
    ~TSilentStore() { ::close(FSocket); }
    int Port() const { return FPort; }

  private:
    int FSocket = -1;
    int FPort = 0;
};

TEST(UploaderConcurrency, AStopAtAnyMomentEndsTheThreadAtOnce) {
    TTempDir home;
    TSilentStore silent;
    fs::create_directories(home / "Events/20261217T114500Z");
    WriteBytes(home / "Events/20261217T114500Z/Front.avi", std::vector<uint8_t>(3 << 20, 7));
    WriteText(home / "Events/20261217T114500Z/event.json", "{\"state\": \"complete\"}\n");
    WriteText(home / "credentials",
              "[default]\naws_access_key_id = a\naws_secret_access_key = b\n");
    ::chmod((home / "credentials").c_str(), 0600);

    // A port nobody listens on (the link is down) and a store that never answers.
    for (const int port : {1, silent.Port()}) {
        for (const auto delay : {0ms, 1ms, 20ms, 200ms}) {
            TUploadSettings settings;
            settings.Target = {"http://127.0.0.1:" + std::to_string(port), "zz-fleet", "us-east-1",
                               false, ""};
            settings.Vehicle = "bus-7";
            settings.CredentialsFile = home / "credentials";
            settings.StateDir = home / "Upload";
            settings.RetryMaxSeconds = 1;
            TUploadSources sources;
            sources.EventsDir = home / "Events";
            auto health = std::make_shared<TUploadHealth>();
            auto uploader = std::make_unique<TUploader>(settings, sources, health);
            std::this_thread::sleep_for(delay);
            std::thread reader([&] {
                for (int i = 0; i < 100; ++i) {
                    (void)health->Problem();
                    (void)health->QueuedObjects.load();
                }
            });
            const auto start = std::chrono::steady_clock::now();
            uploader.reset();
            reader.join();
            // Far below a request's own limits (15 s to connect, 60 s without progress).
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << port << " " << delay.count();
            EXPECT_EQ(health->Objects.Get(), 0u);
        }
    }
}

} // namespace
} // namespace zz::test
