// The camera's shared frame block with readers in other processes: what a reader takes, when
// nothing is published, the capacity, a block or a lock of that name that was there before.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "FakeCapture.h"
#include "JpegTestUtil.h"
#include "SharedMemory.h"
#include "media/mjpegtojpeg.h"
#include "recorder/Camera.h"
#include "shm/zz_shared_frame.h"

namespace zz::test {
namespace {

// A frame as a UVC camera sends it: AVI1 and no Huffman tables; seeds give different pictures.
std::vector<uint8_t> CameraFrame(int seed) {
    return MakeUvcFrame(EncodeJpeg(TestPicture(64, 48, seed), 64, 48));
}

std::vector<uint8_t> Standalone(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> jpeg;
    WriteMJPEGAsJPEG(jpeg, frame.data(), static_cast<int32_t>(frame.size()));
    return jpeg;
}

// A frame of exactly size bytes that is passed on unchanged (no AVI1 mark).
std::vector<uint8_t> PlainFrame(std::size_t size, uint8_t tag) {
    std::vector<uint8_t> frame(size, tag);
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    return frame;
}

// A shared memory object of that name and size, made as someone other than the recorder would.
void MakeObject(const std::string& name, off_t size) {
    TFileHandle file(::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(file.Valid());
    ASSERT_EQ(::ftruncate(file.Get(), size), 0);
}

ino_t InodeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SharedFrame : public ::testing::Test {
  protected:
    SharedFrame() : Ini(Home / "config.ini"), Device(std::make_shared<TFakeDevice>()) {
        std::filesystem::create_directory(Home / "rec");
        Ini.WriteString(KName, "DirForRecords", Home / "rec");
    }

    std::unique_ptr<TCameraClass> Start() {
        auto camera = std::make_unique<TCameraClass>(KName, Ini, nullptr, nullptr,
                                                     FakeSessionFactory(Device));
        camera->StartCamera();
        return camera;
    }
    static void Feed(TCameraClass& camera, const std::vector<uint8_t>& frame) {
        camera.BufferCB(0, frame.data(), static_cast<int32_t>(frame.size()));
    }
    TBlockHeader Header() { return ReadHeader(MapObject(Names.BlockName(KName))); }

    const std::string KName = "Cam";
    TShmNamespace Names; // before anything that may start a thread
    TTempDir Home;
    TSettings Ini;
    std::shared_ptr<TFakeDevice> Device;
};

struct THexCase {
    const char* legend;
    std::string text, hex;
};

class StrToHexCases : public ::testing::TestWithParam<THexCase> {};

TEST_P(StrToHexCases, TwoUppercaseDigitsPerByte) {
    EXPECT_EQ(StrToHex(GetParam().text), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StrToHexCases,
    ::testing::Values(THexCase{"ascii", "Cam", "43616D"}, THexCase{"empty", "", ""},
                      THexCase{"highAndNul", std::string("\x00\xff\x10", 3), "00FF10"},
                      THexCase{"utf8", "Камера", "D09AD0B0D0BCD0B5D180D0B0"},
                      THexCase{"blankAndSlash", "USB 2.0/x", "55534220322E302F78"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST_F(SharedFrame, ReaderTakesEveryNewFrameAsAStandaloneJpeg) {
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    ASSERT_EQ(line, "ready");
    auto camera = Start();

    const TBlockHeader created = Header();
    EXPECT_EQ(created.Overhead, 17);
    EXPECT_EQ(created.Capacity, 640 * 480 * 4);
    EXPECT_EQ(created.FrameCounter, 0);
    EXPECT_EQ(created.FrameSize, 0);
    EXPECT_EQ(Take(*reader).Size, 0) << "no frame before the first one";

    // No viewer releases the latest-frame buffer, so it keeps the first frame; the block still
    // gets every new one.
    for (int seed = 1; seed <= 3; ++seed) {
        const auto frame = CameraFrame(seed);
        Feed(*camera, frame);
        const TTakenFrame taken = Take(*reader);
        EXPECT_EQ(taken.Counter, uint32_t(seed));
        EXPECT_EQ(taken.Bytes, Standalone(frame)) << "frame " << seed;
        EXPECT_EQ(taken.Size, int32_t(taken.Bytes.size()));
        std::vector<uint8_t> pixels;
        int width, height, components;
        EXPECT_TRUE(DecodeJpeg(taken.Bytes, pixels, width, height, components));
        EXPECT_EQ(width, 64);
    }
    EXPECT_EQ(*camera->Frames().Latest(), Standalone(CameraFrame(1)));
}

TEST_F(SharedFrame, NothingIsPublishedUntilAReaderMakesTheLock) {
    auto camera = Start();
    for (int seed = 1; seed <= 3; ++seed)
        Feed(*camera, CameraFrame(seed));
    EXPECT_EQ(Header().FrameCounter, 0);
    EXPECT_EQ(Header().FrameSize, 0);
    EXPECT_FALSE(std::filesystem::exists(TShmNamespace::PathOf(Names.LockName())));

    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    Feed(*camera, CameraFrame(4));
    const TTakenFrame taken = Take(*reader);
    EXPECT_EQ(taken.Counter, 1u);
    EXPECT_EQ(taken.Bytes, Standalone(CameraFrame(4)));
}

TEST_F(SharedFrame, FrameLargerThanCapacityOrEmptyIsSkipped) {
    Device->Format.Width = 4;
    Device->Format.Height = 4; // capacity 4 x 4 x 4 = 64
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    auto camera = Start();
    ASSERT_EQ(Header().Capacity, 64);

    const auto fits = PlainFrame(64, 1);
    Feed(*camera, fits);
    Feed(*camera, PlainFrame(65, 2));
    Feed(*camera, {});
    const TTakenFrame taken = Take(*reader);
    EXPECT_EQ(taken.Counter, 1u);
    EXPECT_EQ(taken.Bytes, fits);
    EXPECT_EQ(camera->FrameNumber(), 3) << "every frame is still recorded";
}

TEST_F(SharedFrame, SecondStartReusesAndResetsTheBlockAReaderHolds) {
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    auto camera = Start();
    for (int seed = 1; seed <= 3; ++seed)
        Feed(*camera, CameraFrame(seed));
    const std::string path = TShmNamespace::PathOf(Names.BlockName(KName));
    const TSharedMapping held = MapObject(Names.BlockName(KName)); // a reader keeps it mapped
    const ino_t inode = InodeOf(path);
    camera.reset();
    ASSERT_EQ(ReadHeader(held).FrameCounter, 3) << "the block outlives the camera";

    camera = Start();
    EXPECT_EQ(InodeOf(path), inode);
    const TBlockHeader reset = ReadHeader(held);
    EXPECT_EQ(reset.FrameCounter, 0);
    EXPECT_EQ(reset.FrameSize, 0);
    Feed(*camera, CameraFrame(9));
    EXPECT_EQ(ReadHeader(held).FrameCounter, 1);
    EXPECT_EQ(Take(*reader).Bytes, Standalone(CameraFrame(9)));
}

struct TCapacityCase {
    const char* legend;
    int32_t bitCount, perPixel;
};

class SharedFrameCapacity : public SharedFrame,
                            public ::testing::WithParamInterface<TCapacityCase> {};

TEST_P(SharedFrameCapacity, FollowsTheBitCountOfTheFormatInForce) {
    Device->Format = {320, 240, GetParam().bitCount, 25, 400000};
    auto camera = Start();
    const int32_t capacity = 320 * 240 * GetParam().perPixel;
    EXPECT_EQ(Header().Capacity, capacity);
    struct stat st;
    ASSERT_EQ(::stat(TShmNamespace::PathOf(Names.BlockName(KName)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, capacity + 17);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

INSTANTIATE_TEST_SUITE_P(Bits, SharedFrameCapacity,
                         ::testing::Values(TCapacityCase{"bits16", 16, 3},
                                           TCapacityCase{"bits24", 24, 4},
                                           TCapacityCase{"bits32", 32, 5},
                                           TCapacityCase{"bits12", 12, 2},
                                           TCapacityCase{"bits8", 8, 2}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// Someone else made a block of that name, too small for the format, before the camera started.
class ForeignBlock : public SharedFrame {
  protected:
    void MakeBlock(off_t size) {
        MakeObject(Names.BlockName(KName), size);
        TSharedMapping block = MapObject(Names.BlockName(KName), true);
        ASSERT_TRUE(block.Valid());
        zz_sf_set(block.Data(), ZZ_SF_CAPACITY, INT32_MAX); // a header that lies
    }
    off_t SizeOfBlock() {
        struct stat st;
        return ::stat(TShmNamespace::PathOf(Names.BlockName(KName)).c_str(), &st) == 0 ? st.st_size
                                                                                       : -1;
    }
};

TEST_F(ForeignBlock, IsGrownToTheFormatWhenItCanBe) {
    MakeBlock(100);
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    auto camera = Start();
    EXPECT_EQ(SizeOfBlock(), 640 * 480 * 4 + 17);
    EXPECT_EQ(Header().Capacity, 640 * 480 * 4);
    Feed(*camera, CameraFrame(1));
    EXPECT_EQ(Take(*reader).Bytes, Standalone(CameraFrame(1)));
}

TEST_F(ForeignBlock, ThatCannotGrowIsNeverWrittenPastItsEnd) {
    MakeBlock(100);
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    // A file size limit makes growing fail, as a size limit of /dev/shm would.
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto camera = Start();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedHandler);

    EXPECT_EQ(SizeOfBlock(), 100);
    EXPECT_EQ(Header().Capacity, 83) << "what the block can hold";
    Feed(*camera, PlainFrame(83, 1));
    EXPECT_EQ(Take(*reader).Bytes, PlainFrame(83, 1));

    // Whatever the header says later, the mapping bounds the write.
    TSharedMapping block = MapObject(Names.BlockName(KName), true);
    zz_sf_set(block.Data(), ZZ_SF_CAPACITY, INT32_MAX);
    Feed(*camera, PlainFrame(85, 2));
    Feed(*camera, PlainFrame(84, 3)); // ends on the last byte of the block
    const TTakenFrame taken = Take(*reader);
    EXPECT_EQ(taken.Counter, 2u);
    EXPECT_EQ(taken.Bytes, PlainFrame(84, 3));
    EXPECT_EQ(SizeOfBlock(), 100);
}

// An object named QivoLock that no reader finished making is never used; a lock that a reader
// makes anew in its place is found by the next frame.
struct TBadLockCase {
    const char* legend;
    std::function<void(const std::string& name)> make;
};

class UnusableLock : public SharedFrame, public ::testing::WithParamInterface<TBadLockCase> {};

TEST_P(UnusableLock, PublishesNothingUntilAReaderMakesItAnew) {
    GetParam().make(Names.LockName());
    auto camera = Start();
    Feed(*camera, CameraFrame(1));
    Feed(*camera, CameraFrame(2));
    EXPECT_EQ(Header().FrameCounter, 0);
    EXPECT_EQ(camera->FrameNumber(), 2);

    const std::string path = TShmNamespace::PathOf(Names.LockName());
    std::filesystem::remove(path);
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    Feed(*camera, CameraFrame(3));
    EXPECT_EQ(Take(*reader).Counter, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, UnusableLock,
    ::testing::Values(
        TBadLockCase{"empty", [](const std::string& name) { MakeObject(name, 0); }},
        TBadLockCase{"tooSmall", [](const std::string& name) { MakeObject(name, 32); }},
        TBadLockCase{"notReady", [](const std::string& name) { MakeObject(name, 64); }},
        TBadLockCase{"directory",
                     [](const std::string& name) {
                         std::filesystem::create_directory(TShmNamespace::PathOf(name));
                     }}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// A reader removed the lock the camera had open and made a new one, which it holds: the camera
// must wait on the new one (and skip), not publish under the old one.
TEST_F(SharedFrame, LockMadeAnewReplacesTheOneKeptOpen) {
    {
        auto first = StartFrameReader(Names.LockName(), Names.BlockName(KName));
        std::string line;
        ASSERT_TRUE(first->ReadLine(line));
    }
    auto camera = Start();
    Feed(*camera, CameraFrame(1));
    ASSERT_EQ(Header().FrameCounter, 1);

    ASSERT_EQ(::shm_unlink(Names.LockName().c_str()), 0);
    auto holder = StartLockHolder(Names.LockName());
    std::string line;
    ASSERT_TRUE(holder->ReadLine(line));
    ASSERT_EQ(line, "locked");
    Feed(*camera, CameraFrame(2));
    EXPECT_EQ(Header().FrameCounter, 1) << "published without the lock the reader holds";

    holder->Tell("release");
    ASSERT_TRUE(holder->ReadLine(line));
    Feed(*camera, CameraFrame(3));
    EXPECT_EQ(Header().FrameCounter, 2);
}

} // namespace
} // namespace zz::test
