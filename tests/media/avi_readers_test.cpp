// Real readers that no one here wrote accept every file the AVI writer makes: a plain one, one
// repaired after a crash, OpenDML ones (small RIFFs here) and one that really passes 1 GiB.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>

#include "media/AVIRepair.h"
#include "media/mjpegutils.h"
#include "support/AviReaders.h"
#include "support/FakeCapture.h"
#include "support/JpegTestUtil.h"

namespace zz {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Frames as a UVC camera sends them (no Huffman tables), each picture a little different.
std::vector<std::vector<uint8_t>> CameraFrames(int count) {
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(MakeUvcFrame(EncodeJpeg(TestPicture(160, 120, i), 160, 120, 80), 16));
    return frames;
}

class AVIReaders : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string missing = MissingAviReaders(); !missing.empty())
            GTEST_SKIP() << missing;
    }

    // Records the frames; close: false leaves the file as a crash does.
    std::string Record(const std::string& name, const std::vector<std::vector<uint8_t>>& frames,
                       int32_t microSecPerFrame, bool close = true, TAVILimits limits = {}) {
        const std::string path = Dir / name;
        auto writer = std::make_unique<TAVIContainer>(limits);
        writer->Open(path, 160, 120, microSecPerFrame, 24, "1", "QIVO", "3");
        for (const auto& frame : frames)
            writer->WriteFrame(frame.data(), int32_t(frame.size()));
        if (close) {
            writer->Close();
        } else {
            // What a crash leaves: the bytes written so far, with nothing finished.
            WriteBytes(path + ".crashed", ReadBytes(path));
            writer.reset();
            fs::rename(path + ".crashed", path);
        }
        return path;
    }

    TTempDir Dir;
};

TEST_F(AVIReaders, AcceptPlainRepairedAndOpenDMLFiles) {
    const auto frames = CameraFrames(30);
    ExpectReadersAccept(Record("plain.avi", frames, 40000), 30, "25/1");
    ExpectReadersAccept(Record("ntsc.avi", frames, 33333), 30, "1000000/33333");

    const std::string crashed = Record("crashed.avi", frames, 40000, false);
    ASSERT_EQ(RepairAVIFile(crashed).Outcome, TAVIRepairResult::TOutcome::roRepaired);
    ExpectReadersAccept(crashed, 30, "25/1");

    const TAVILimits small{.RiffSize = 64 * 1024};
    ExpectReadersAccept(Record("opendml.avi", frames, 40000, true, small), 30, "25/1", true);
    const std::string crashedODML = Record("crashed-opendml.avi", frames, 40000, false, small);
    ASSERT_EQ(RepairAVIFile(crashedODML).Outcome, TAVIRepairResult::TOutcome::roRepaired);
    ExpectReadersAccept(crashedODML, 30, "25/1", true);
}

// Frames of about 1 MiB (a small picture padded with comment segments), so that a file passes
// 1 GiB in about 1100 frames.
std::vector<uint8_t> MegabyteFrame() {
    std::vector<uint8_t> frame = CameraFrames(1)[0];
    std::vector<uint8_t> padding;
    for (int i = 0; i < 16; ++i) {
        const uint8_t segment[] = {0xFF, 0xFE, 0xFF, 0xFF};
        padding.insert(padding.end(), segment, segment + 4);
        padding.resize(padding.size() + 0xFFFF - 2, uint8_t('a' + i));
    }
    frame.insert(frame.begin() + 2, padding.begin(), padding.end());
    return frame;
}

// A directory with room for a file past 1 GiB, in memory when /dev/shm has the room.
std::string RoomyDirectory(const std::string& fallback) {
    struct statvfs shm {};
    if (::statvfs("/dev/shm", &shm) == 0 && uint64_t(shm.f_bavail) * shm.f_frsize > (4ull << 30))
        return "/dev/shm";
    return fallback;
}

TEST_F(AVIReaders, AcceptAFileThatPassesOneGigabyte) {
    const std::vector<uint8_t> frame = MegabyteFrame();
    const int count = int((int64_t(1) << 30) / int64_t(frame.size())) + 60;
    const std::string dir = RoomyDirectory(Dir.Path().string());
    const std::string path = dir + "/zz-avi-" + std::to_string(::getpid()) + ".avi";
    struct TRemove {
        std::string Path;
        ~TRemove() { fs::remove(Path); }
    } remove{path};
    {
        TAVIContainer writer;
        writer.Open(path, 160, 120, 40000, 24, "1", "QIVO", "3");
        for (int i = 0; i < count; ++i)
            writer.WriteFrame(frame.data(), int32_t(frame.size()));
        writer.Close();
    }
    ASSERT_GT(fs::file_size(path), uint64_t(1) << 30);
    EXPECT_EQ(CheckAVIFile(path), TAVIState::asComplete);
    ExpectReadersAccept(path, count, "25/1", true);
}

} // namespace
} // namespace zz
