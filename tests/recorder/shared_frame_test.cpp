// The camera's shared frame block with readers in other processes: what a reader takes, when
// nothing is published, the capacity, a block or a lock of that name that was there before,
// a block damaged under a running camera.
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

// The expected bytes come from WriteMJPEGAsJPEG itself, so a comparison with them checks that the
// block carries the converted picture byte for byte. That the conversion gives a readable JPEG is
// checked apart, with DecodeJpeg.
std::vector<uint8_t> Standalone(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> jpeg;
    WriteMJPEGAsJPEG(jpeg, frame.data(), static_cast<int32_t>(frame.size()));
    return jpeg;
}

// A frame of exactly size bytes that is passed on unchanged (no AVI1 mark).
std::vector<uint8_t> PlainFrame(std::size_t size, uint8_t tag) {
    // size has to be at least 2, because the first two bytes are overwritten with FF D8, the
    // marker that starts a JPEG. The tag fills the rest, so two frames of one size, such as tags 1
    // and 4 at 83 bytes, can be told apart.
    std::vector<uint8_t> frame(size, tag);
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    return frame;
}

// A shared memory object of that name and size, made as someone other than the recorder would.
void MakeObject(const std::string& name, off_t size) {
    // Without O_EXCL an object that is already there is opened and resized, not refused. The
    // ASSERTs leave just this function; a caller goes on after a failure here.
    TFileHandle file(::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(file.Valid());
    ASSERT_EQ(::ftruncate(file.Get(), size), 0);
}

// Returns 0 when the path cannot be examined. stat follows links, so for a link this is the inode
// of its target.
ino_t InodeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps what a camera needs around it: a private set of shared memory names, a temporary directory
// with its settings file, and a fake device. A test that wants another picture format changes
// Device->Format before Start, since the capacity is derived from the format when the camera
// starts.
class SharedFrame : public ::testing::Test {
  protected:
    SharedFrame() : Ini(Home / "config.ini"), Device(std::make_shared<TFakeDevice>()) {
        std::filesystem::create_directory(Home / "rec");
        Ini.WriteString(KName, "DirForRecords", Home / "rec");
    }

    // The tests read the header as soon as this returns, so StartCamera has to have made the block
    // by then. The camera belongs to the test and is destroyed before the fixture's directory and
    // names.
    std::unique_ptr<TCameraClass> Start() {
        auto camera = std::make_unique<TCameraClass>(KName, Ini, nullptr, nullptr,
                                                     FakeSessionFactory(Device));
        camera->StartCamera();
        return camera;
    }
    // Calls the capture callback directly on the test's thread. The tests look at the block right
    // after it without waiting, so they rely on publication being finished, or given up, when
    // BufferCB returns.
    static void Feed(TCameraClass& camera, const std::vector<uint8_t>& frame) {
        camera.BufferCB(0, frame.data(), static_cast<int32_t>(frame.size()));
    }
    // Maps the block by name on each call, so it shows the object that the name leads to now. To
    // watch one particular object across a restart, a test keeps a mapping of its own.
    TBlockHeader Header() { return ReadHeader(MapObject(Names.BlockName(KName))); }

    const std::string KName = "Cam";
    TShmNamespace Names; // before anything that may start a thread
    TTempDir Home;
    TSettings Ini;
    std::shared_ptr<TFakeDevice> Device;
};

// legend becomes part of the test's name, for which GoogleTest accepts letters, digits and
// underscores, so it has no blanks. text is a std::string because one case holds a NUL byte.
struct THexCase {
    const char* legend;
    std::string text, hex;
};

class StrToHexCases : public ::testing::TestWithParam<THexCase> {};

// Each byte gives two digits, leading zero included: 'C', 'a', 'm' are 43, 61, 6D, so "Cam"
// becomes 43616D.
TEST_P(StrToHexCases, TwoUppercaseDigitsPerByte) {
    EXPECT_EQ(StrToHex(GetParam().text), GetParam().hex);
}

// The explicit length 3 is needed: built from the bare literal, the string would end at its
// leading NUL and be empty. The 0xFF byte must give FF, which a sign-extended char would not. The
// UTF-8 case counts bytes, not letters: 6 letters are 12 bytes and 24 digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrToHexCases,
    ::testing::Values(THexCase{"ascii", "Cam", "43616D"}, THexCase{"empty", "", ""},
                      THexCase{"highAndNul", std::string("\x00\xff\x10", 3), "00FF10"},
                      THexCase{"utf8", "Камера", "D09AD0B0D0BCD0B5D180D0B0"},
                      THexCase{"blankAndSlash", "USB 2.0/x", "55534220322E302F78"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST_F(SharedFrame, ReaderTakesEveryNewFrameAsAStandaloneJpeg) {
    // The reader is started before the camera because its lock is what allows publication. Waiting
    // for its "ready" line makes sure it has got that far before the first frame is fed.
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    ASSERT_EQ(line, "ready");
    auto camera = Start();

    // Overhead is 17: four 4-byte fields make a 16-byte header, and one spare byte follows the
    // frame area. Capacity counts frame bytes alone, 640 * 480 * 4 = 1228800, so the whole object
    // is 1228817 bytes.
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
        // Taking a frame after each Feed shows that the counter moves by one per publication and
        // that the block holds the newest frame, not a queue of them.
        const TTakenFrame taken = Take(*reader);
        EXPECT_EQ(taken.Counter, uint32_t(seed));
        EXPECT_EQ(taken.Bytes, Standalone(frame)) << "frame " << seed;
        EXPECT_EQ(taken.Size, int32_t(taken.Bytes.size()));
        // Equal bytes would not show that the picture can be used, so it is decoded too; a width
        // of 64 matches the picture made by CameraFrame.
        std::vector<uint8_t> pixels;
        int width, height, components;
        EXPECT_TRUE(DecodeJpeg(taken.Bytes, pixels, width, height, components));
        EXPECT_EQ(width, 64);
    }
    EXPECT_EQ(*camera->Frames().Latest(), Standalone(CameraFrame(1)));
}

TEST_F(SharedFrame, NothingIsPublishedUntilAReaderMakesTheLock) {
    auto camera = Start();
    // These three frames find no lock. They are dropped for sharing and are not kept for a later
    // reader, as the counter shows further down.
    for (int seed = 1; seed <= 3; ++seed)
        Feed(*camera, CameraFrame(seed));
    EXPECT_EQ(Header().FrameCounter, 0);
    EXPECT_EQ(Header().FrameSize, 0);
    // The camera must not make the lock itself. Its absence is how the camera knows that nobody
    // reads.
    EXPECT_FALSE(std::filesystem::exists(TShmNamespace::PathOf(Names.LockName())));

    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    Feed(*camera, CameraFrame(4));
    const TTakenFrame taken = Take(*reader);
    // The fourth frame of the camera is the first one published, hence 1. The counter counts
    // publications, not camera frames, and the camera finds the new lock without a restart.
    EXPECT_EQ(taken.Counter, 1u);
    EXPECT_EQ(taken.Bytes, Standalone(CameraFrame(4)));
}

TEST_F(SharedFrame, FrameLargerThanCapacityOrEmptyIsSkipped) {
    // Has to be set before Start. The small format makes the limit easy to hit exactly: 64 bytes
    // fit, 65 do not.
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
    // An empty vector gives size 0 and possibly a null data pointer, so the callback has to cope
    // with both.
    Feed(*camera, {});
    // Both later frames were skipped whole: the counter stays at 1 and the bytes are still those
    // of the first frame, so a refused frame does not disturb what was published before it.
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
    // Stays mapped over the restart and stands for a reader that does not open the block again. If
    // the second start made a new object, this mapping would go on showing the old one.
    const TSharedMapping held = MapObject(Names.BlockName(KName)); // a reader keeps it mapped
    const ino_t inode = InodeOf(path);
    // Destroys the first camera before the second is made, so the two do not share the block at
    // the same time.
    camera.reset();
    ASSERT_EQ(ReadHeader(held).FrameCounter, 3) << "the block outlives the camera";

    camera = Start();
    // The same inode means the same object, which is what keeps existing mappings useful. The
    // header is then read through the old mapping, to see the reset as such a reader sees it.
    EXPECT_EQ(InodeOf(path), inode);
    const TBlockHeader reset = ReadHeader(held);
    EXPECT_EQ(reset.FrameCounter, 0);
    EXPECT_EQ(reset.FrameSize, 0);
    Feed(*camera, CameraFrame(9));
    // Counting starts again at 1 after the reset, so a reader may see the counter go down, here
    // from 3 to 0, when the recorder restarts.
    EXPECT_EQ(ReadHeader(held).FrameCounter, 1);
    EXPECT_EQ(Take(*reader).Bytes, Standalone(CameraFrame(9)));
}

// perPixel is the whole bytes of bitCount plus one: 24 / 8 + 1 = 4. The division drops the
// remainder, so 12 bits give 1 + 1 = 2, the same as 8 bits.
struct TCapacityCase {
    const char* legend;
    int32_t bitCount, perPixel;
};

class SharedFrameCapacity : public SharedFrame,
                            public ::testing::WithParamInterface<TCapacityCase> {};

TEST_P(SharedFrameCapacity, FollowsTheBitCountOfTheFormatInForce) {
    // Set before Start, which reads it. With 16 bits the capacity is 320 * 240 * 3 = 230400 and
    // the object's size 230417.
    Device->Format = {320, 240, GetParam().bitCount, 25, 400000};
    auto camera = Start();
    const int32_t capacity = 320 * 240 * GetParam().perPixel;
    EXPECT_EQ(Header().Capacity, capacity);
    struct stat st;
    ASSERT_EQ(::stat(TShmNamespace::PathOf(Names.BlockName(KName)).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, capacity + 17);
    // The owner reads and writes, the group reads, others get nothing. A reader of another user
    // therefore needs the group.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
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
    // The object is made by the test's own user with mode 0600, so it counts as the recorder's own
    // and is kept, not replaced. size must cover the 16-byte header, since the capacity field is
    // written through the mapping.
    void MakeBlock(off_t size) {
        MakeObject(Names.BlockName(KName), size);
        TSharedMapping block = MapObject(Names.BlockName(KName), true);
        ASSERT_TRUE(block.Valid());
        zz_sf_set(block.Data(), ZZ_SF_CAPACITY, INT32_MAX); // a header that lies
    }
    // Returns -1 for a missing block, which keeps it apart from one that is there with size 0.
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
    // The size has to follow the format and not the header: had the INT32_MAX written by MakeBlock
    // been believed, 100 bytes would have passed for enough.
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
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the call that grows the object fails with an error instead, and that failure
    // is what the test needs.
    auto* savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // 4096 lies above the 100 bytes present and far below the 1228817 wanted. Just the soft limit
    // is lowered, so an ordinary user can raise it again afterwards.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit is in force for this call alone. The reader was started earlier and so does not
    // inherit it, and the frames fed later are handled under the old limit.
    auto camera = Start();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedHandler);

    EXPECT_EQ(SizeOfBlock(), 100);
    // 100 bytes less the 17 of overhead leave 83.
    EXPECT_EQ(Header().Capacity, 83) << "what the block can hold";
    Feed(*camera, PlainFrame(83, 1));
    EXPECT_EQ(Take(*reader).Bytes, PlainFrame(83, 1));

    // Whatever the header says later, the recorder's own capacity bounds the write: a header
    // that promises more is not believed, one that promises nothing does not stop it.
    TSharedMapping block = MapObject(Names.BlockName(KName), true);
    zz_sf_set(block.Data(), ZZ_SF_CAPACITY, INT32_MAX);
    Feed(*camera, PlainFrame(85, 2));
    // With the 16-byte header, 84 bytes would end at 100, exactly the end of the object, but they
    // would take the spare byte. The limit is 83, so this frame is refused like the one of 85.
    Feed(*camera, PlainFrame(84, 3)); // would end on the spare byte
    TTakenFrame taken = Take(*reader);
    // Still the one publication from before the header was changed; neither of the two larger
    // frames was counted.
    EXPECT_EQ(taken.Counter, 1u);
    // The opposite lie: a frame of 83 bytes must still go out, which shows that the header's
    // capacity is information for readers and not an input of the recorder.
    zz_sf_set(block.Data(), ZZ_SF_CAPACITY, 0);
    Feed(*camera, PlainFrame(83, 4));
    taken = Take(*reader);
    EXPECT_EQ(taken.Counter, 2u);
    EXPECT_EQ(taken.Bytes, PlainFrame(83, 4));
    EXPECT_EQ(SizeOfBlock(), 100);
}

// What a reader leaves in the lock's file does not matter: the lock is flock on the file.
struct TLockFileCase {
    const char* legend;
    std::size_t size;
};

class AnyLockFile : public SharedFrame, public ::testing::WithParamInterface<TLockFileCase> {};

TEST_P(AnyLockFile, ServesWhateverItHolds) {
    // No reader process runs in this test. A regular file at the lock's name that nobody has
    // locked is enough for publishing, whether it is empty or holds a megabyte.
    WriteText(TShmNamespace::PathOf(Names.LockName()), std::string(GetParam().size, '\x5a'));
    auto camera = Start();
    Feed(*camera, CameraFrame(1));
    EXPECT_EQ(Header().FrameCounter, 1);
    EXPECT_EQ(Header().FrameSize, int32_t(Standalone(CameraFrame(1)).size()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnyLockFile,
                         ::testing::Values(TLockFileCase{"empty", 0},
                                           TLockFileCase{"oldMutexSize", 64},
                                           TLockFileCase{"large", std::size_t(1) << 20}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// An object at QivoLock's name that is no lock file is never used (nor followed, nor waited on);
// a lock that a reader makes in its place is found by the next frame.
struct TBadLockCase {
    const char* legend;
    // Puts the object at the given path, which is the place of the lock, before the camera starts.
    std::function<void(const std::string& path)> make;
};

class UnusableLock : public SharedFrame, public ::testing::WithParamInterface<TBadLockCase> {};

TEST_P(UnusableLock, PublishesNothingUntilAReaderMakesItAnew) {
    // The object is put in place before Start, so the camera meets it on its first frame already.
    const std::string path = TShmNamespace::PathOf(Names.LockName());
    GetParam().make(path);
    auto camera = Start();
    Feed(*camera, CameraFrame(1));
    Feed(*camera, CameraFrame(2));
    // Nothing was published, yet both frames were recorded: an unusable lock must not hold up or
    // stop the recording.
    EXPECT_EQ(Header().FrameCounter, 0);
    EXPECT_EQ(camera->FrameNumber(), 2);

    // Removes a link itself and not its target, and the directory case is empty, so one call
    // clears the name for each case. The reader can then make a regular lock file there.
    std::filesystem::remove(path);
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    Feed(*camera, CameraFrame(3));
    // The counter is 1 after three frames, since the two that met the unusable object were not
    // published.
    EXPECT_EQ(Take(*reader).Counter, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, UnusableLock,
    ::testing::Values(
        TBadLockCase{"directory",
                     [](const std::string& path) { std::filesystem::create_directory(path); }},
        TBadLockCase{"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0666); }},
        TBadLockCase{"linkToAFile",
                     [](const std::string& path) {
                         // The target is there, so following the link would lead to a regular file
                         // that can be locked. The counter staying at 0 shows that the link itself
                         // was turned down.
                         WriteText(path + ".target", "");
                         ::symlink((path + ".target").c_str(), path.c_str());
                     }},
        TBadLockCase{
            "danglingLink",
            [](const std::string& path) { ::symlink((path + ".nowhere").c_str(), path.c_str()); }}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// What stood at the block's name before the camera started. Others' objects, and ones others
// may write, are replaced by a block of the recorder's own; the recorder's own is reused.
struct TObjectCase {
    // reused tells whether the block must still be the same object, by inode, after the camera has
    // started.
    const char* legend;
    std::function<void(const std::string& path)> make;
    bool reused;
};

class ObjectBeforeStart : public SharedFrame, public ::testing::WithParamInterface<TObjectCase> {};

TEST_P(ObjectBeforeStart, IsReplacedUnlessItIsTheRecordersOwn) {
    // Giving a file to another user needs root. It also makes uid 0 the recorder's own user here,
    // which the cases with owner 0 rely on.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make objects of another user";
    const std::string path = TShmNamespace::PathOf(Names.BlockName(KName));
    GetParam().make(path);
    // lstat describes a link itself. stat would give the target's inode and hide whether the link
    // was replaced.
    struct stat before {};
    ::lstat(path.c_str(), &before);
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    auto camera = Start();

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_ino == before.st_ino, GetParam().reused);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The mask takes in the set-id and sticky bits too. The reused object arrives with mode 0600
    // and 100 bytes, so a block that is kept still has to be given its mode and size.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 640 * 480 * 4 + 17);
    Feed(*camera, CameraFrame(1));
    EXPECT_EQ(Take(*reader).Bytes, Standalone(CameraFrame(1)));
    // Each case writes this file, so the check can be the same for all. It matters for the link,
    // where writing through it would have changed the text.
    EXPECT_EQ(ReadText(path + ".target"), "untouched") << "a link is not written through";
}

// The mode is set with chmod because the umask may have narrowed the one the file was created
// with. The 100 bytes are too few for the format, so a reused file has to grow.
void MakeFile(const std::string& path, uid_t owner, mode_t mode) {
    WriteText(path, std::string(100, 'x'));
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(Objects, ObjectBeforeStart,
                         ::testing::Values(TObjectCase{"othersWritable",
                                                       [](const std::string& path) {
                                                           // Owner and mode both rule this one out. Uid 65534
                                                           // serves as a user other than the recorder's.
                                                           MakeFile(path, 65534, 0666);
                                                           WriteText(path + ".target", "untouched");
                                                       },
                                                       false},
                                           TObjectCase{"anotherUsersPrivate",
                                                       [](const std::string& path) {
                                                           // Nobody else can write it, but it is still not the
                                                           // recorder's: an owner can change the mode or cut
                                                           // the file short at any time.
                                                           MakeFile(path, 65534, 0600);
                                                           WriteText(path + ".target", "untouched");
                                                       },
                                                       false},
                                           TObjectCase{"oursGroupWritable",
                                                       [](const std::string& path) {
                                                           // The right owner is not enough. Members of the
                                                           // group could write to it, so it is replaced.
                                                           MakeFile(path, 0, 0660);
                                                           WriteText(path + ".target", "untouched");
                                                       },
                                                       false},
                                           TObjectCase{"oursPrivate",
                                                       [](const std::string& path) {
                                                           // The one case that is kept: right owner, and no
                                                           // write permission for anyone else.
                                                           MakeFile(path, 0, 0600);
                                                           WriteText(path + ".target", "untouched");
                                                       },
                                                       true},
                                           TObjectCase{"linkToAFile",
                                                       [](const std::string& path) {
                                                           WriteText(path + ".target", "untouched");
                                                           ::symlink((path + ".target").c_str(),
                                                                     path.c_str());
                                                       },
                                                       false},
                                           TObjectCase{"fifo",
                                                       [](const std::string& path) {
                                                           ::mkfifo(path.c_str(), 0666);
                                                           // Nothing leads to this file; it is there for the
                                                           // common check at the end of the test.
                                                           WriteText(path + ".target", "untouched");
                                                       },
                                                       false}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// A directory at the block's name cannot be removed: the camera shares nothing, records every
// frame, and says why on one line.
TEST_F(SharedFrame, ObjectThatCannotBeReplacedCostsSharingOnly) {
    const std::string path = TShmNamespace::PathOf(Names.BlockName(KName));
    // The inner directory keeps the outer one from being empty, so rmdir would fail on it as well
    // as unlink. The last check sees that the content was left alone.
    std::filesystem::create_directories(path + "/inside");
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    auto camera = Start();
    // Taken before any frame is fed, so the notice has to come from the start. Comparing the whole
    // list also fails on a second notice.
    const std::vector<std::string> said = camera->Health()->TakeNotices();
    EXPECT_EQ(said, std::vector<std::string>{"frames not shared: " + path +
                                             " is a directory and cannot be replaced (Is a "
                                             "directory)"});
    for (int seed = 1; seed <= 3; ++seed)
        Feed(*camera, CameraFrame(seed));
    EXPECT_EQ(camera->FrameNumber(), 3);
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

// The recorder's own block cut short or removed under a running camera (only its own user or
// root can): the next publication makes it whole again, never writes past its end.
struct TBlockDamageCase {
    const char* legend;
    std::function<void(const std::string& path)> damage;
};

class DamagedBlock : public SharedFrame, public ::testing::WithParamInterface<TBlockDamageCase> {};

TEST_P(DamagedBlock, IsMadeWholeByTheNextPublication) {
    auto reader = StartFrameReader(Names.LockName(), Names.BlockName(KName));
    std::string line;
    ASSERT_TRUE(reader->ReadLine(line));
    auto camera = Start();
    Feed(*camera, CameraFrame(1));
    // One good publication comes first, so that the damage hits a block already in use and the
    // count has a value to go on from.
    ASSERT_EQ(Take(*reader).Counter, 1u);

    const std::string path = TShmNamespace::PathOf(Names.BlockName(KName));
    GetParam().damage(path);
    Feed(*camera, CameraFrame(2)); // a write past the end would end the test with SIGBUS
    const TTakenFrame taken = Take(*reader);
    // The count goes on from 1 to 2 even where the block was emptied or made anew, so it must not
    // restart with a fresh header.
    EXPECT_EQ(taken.Counter, 2u);
    EXPECT_EQ(taken.Bytes, Standalone(CameraFrame(2)));
    struct stat st {};
    // stat follows links. Had the link to /dev/null stayed, the size would be 0 and not 1228817,
    // so this check covers that case too.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 640 * 480 * 4 + 17);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Cutting to 0 loses the header as well, cutting to 16 keeps the header and loses the frame area.
// After unlink the recorder's mapping still works but leads to an object that has no name, so
// writing there would reach no new reader. The link puts something that is no regular file at the
// name.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedBlock,
    ::testing::Values(
        TBlockDamageCase{"truncatedToNothing",
                         [](const std::string& path) { ::truncate(path.c_str(), 0); }},
        TBlockDamageCase{"truncatedToTheHeader",
                         [](const std::string& path) { ::truncate(path.c_str(), 16); }},
        TBlockDamageCase{"removed", [](const std::string& path) { ::unlink(path.c_str()); }},
        TBlockDamageCase{"replacedByALink",
                         [](const std::string& path) {
                             ::unlink(path.c_str());
                             ::symlink("/dev/null", path.c_str());
                         }}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// A reader removed the lock the camera had open and made a new one, which it holds: the camera
// must wait on the new one (and skip), not publish under the old one.
TEST_F(SharedFrame, LockMadeAnewReplacesTheOneKeptOpen) {
    {
        // This reader is there to make the lock. The lock's object stays behind when the reader is
        // gone, and the camera publishes under it below.
        auto first = StartFrameReader(Names.LockName(), Names.BlockName(KName));
        std::string line;
        ASSERT_TRUE(first->ReadLine(line));
    }
    auto camera = Start();
    Feed(*camera, CameraFrame(1));
    ASSERT_EQ(Header().FrameCounter, 1);

    // Takes away the name alone. A descriptor the camera has open still leads to the old object,
    // and locking that would succeed without keeping anyone out.
    ASSERT_EQ(::shm_unlink(Names.LockName().c_str()), 0);
    auto holder = StartLockHolder(Names.LockName());
    std::string line;
    ASSERT_TRUE(holder->ReadLine(line));
    // The holder has the new lock from here on, so the next frame meets a lock that is taken.
    ASSERT_EQ(line, "locked");
    Feed(*camera, CameraFrame(2));
    EXPECT_EQ(Header().FrameCounter, 1) << "published without the lock the reader holds";

    holder->Tell("release");
    // The answer has to be read before the next frame is fed; otherwise the lock might still be
    // held and the frame skipped.
    ASSERT_TRUE(holder->ReadLine(line));
    Feed(*camera, CameraFrame(3));
    // 2 and not 3: the frame that met the held lock was dropped, not put off until the release.
    EXPECT_EQ(Header().FrameCounter, 2);
}

} // namespace
} // namespace zz::test
