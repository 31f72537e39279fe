// The repair of unfinished AVI files runs on its own thread while the streaming thread records:
// a file the handler reaches is claimed and replaced with the new frames, never repaired under
// it, and the files it does not reach are repaired with the frames they held.
#include <gtest/gtest.h>

#include <filesystem>

#include "AviReaders.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "media/AVIRepair.h"
#include "media/mjpegutils.h"
#include "recorder/Camera.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// Frames decode: a repair keeps only such frames.
std::vector<uint8_t> Frame(int tag, std::size_t size) {
    return TaggedFrame(uint8_t(tag), size);
}

// An unfinished file of many small frames, all tagged tag: its scan takes a while.
void PlaceCrashedFile(const std::string& path, int tag) {
    TAVIContainer writer;
    writer.Open(path + ".tmp", 64, 48, 40000, 24, "1", "QIVO", "3");
    const auto frame = Frame(tag, 40);
    for (int i = 0; i < 20000; ++i)
        writer.WriteFrame(frame.data(), int32_t(frame.size()));
    WriteBytes(path, ReadBytes(path + ".tmp"));
}

TEST(VideoRepairs, HandlerClaimsTheFilesItReplacesWhileTheRestAreRepaired) {
    for (int round = 0; round < 3; ++round) {
        TTempDir home;
        const std::string main = home / "main";
        fs::create_directory(main);
        for (int part = 1; part <= 5; ++part)
            PlaceCrashedFile(main + "/Part000000000" + std::to_string(part) + ".avi", 200 + part);

        TSettings ini(home / "config.ini");
        ini.WriteString("Cam", "DirForRecords", main);
        ini.WriteString("Cam", "DVRType", "VIDEO");
        ini.WriteInteger("Cam", "PartSize", 4);
        auto device = std::make_shared<TFakeDevice>();
        auto go = std::make_shared<std::atomic<bool>>(false); // the camera has started
        device->Stream = [go](ISampleGrabberCB& callback, std::stop_token stop) {
            while (!go->load() && !stop.stop_requested())
                std::this_thread::yield();
            for (int tag = 1; tag <= 11; ++tag) { // frames 1 to 11: parts 0, 1 and 2
                const auto frame = Frame(tag, 500);
                callback.BufferCB(0, frame.data(), int32_t(frame.size()));
            }
        };
        auto camera = std::make_unique<TCameraClass>("Cam", ini, nullptr, nullptr,
                                                     FakeSessionFactory(device));
        camera->StartCamera();
        go->store(true);
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(main) == 11; }));
        ASSERT_TRUE(WaitFor([&] {
            return CheckAVIFile(main + "/Part0000000005.avi") == TAVIState::asComplete &&
                   CheckAVIFile(main + "/Part0000000004.avi") == TAVIState::asComplete &&
                   CheckAVIFile(main + "/Part0000000003.avi") == TAVIState::asComplete;
        }));
        camera.reset();

        EXPECT_EQ(FrameTagsIn(main + "/Part0000000001.avi"), (std::vector<int>{4, 5, 6, 7}));
        EXPECT_EQ(FrameTagsIn(main + "/Part0000000002.avi"), (std::vector<int>{8, 9, 10, 11}));
        for (int part = 1; part <= 5; ++part)
            EXPECT_EQ(CheckAVIFile(main + "/Part000000000" + std::to_string(part) + ".avi"),
                      TAVIState::asComplete)
                << part;
        EXPECT_EQ(FrameTagsIn(main + "/Part0000000003.avi"), std::vector<int>(20000, 203));
    }
}

} // namespace
} // namespace zz::test
