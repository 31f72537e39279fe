// Recording that survives power cuts: the frames after the last sync checked at start, the
// sync thread that moves index.dat only past durable frames, index.dat made whole, and a
// read-only card.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "CameraHome.h"
#include "JpegTestUtil.h"
#include "recorder/Camera.h"
#include "recorder/SyncWindow.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a slot of the ring holds before the start.
enum TKind {
    kWhole,    // a frame of the new lap: FF D8 ... FF D9, as new as the durable frame
    kOldLap,   // a whole frame a lap older (older mtime)
    kZeros,    // its length reached the disk, its data did not
    kZeroTail, // torn: FF D8, then a 512-byte block of zeros
    kEmpty,    // 0 bytes
    kNoEnd,    // FF D8 without FF D9 (torn in JPG form only)
    kMixed,    // overwritten in place: the new frame's start, the old frame's end (FF D9 too)
    kBadGps,   // a whole new frame whose sidecar holds NUL bytes
};

// A real picture, different for every tag: the start-up check decodes what it keeps.
std::vector<uint8_t> WholeFrame(uint8_t tag) {
    return EncodeJpeg(TestPicture(96, 64, tag), 96, 64);
}

// What an in-place overwrite cut short leaves: frame tag's first half, then the bytes of the
// frame a lap older at the same places, up to frame tag's length.
std::vector<uint8_t> MixedFrame(uint8_t tag) {
    std::vector<uint8_t> bytes = WholeFrame(tag);
    // The tag offset by 100 stands for the older lap's picture, so the two halves come from
    // different images.
    const std::vector<uint8_t> old = WholeFrame(uint8_t(tag + 100));
    // Bounded by both lengths, since two pictures need not encode to the same size.
    for (std::size_t at = bytes.size() / 2; at < bytes.size() && at < old.size(); ++at)
        bytes[at] = old[at];
    // Puts the end marker back whatever the old bytes were, so looking at the first and last bytes
    // cannot tell this file from a whole one.
    bytes[bytes.size() - 2] = 0xFF, bytes[bytes.size() - 1] = 0xD9;
    return bytes;
}

// One frame to write before the check; its .gps sidecar is written next to it.
struct TSlot {
    int Dir; // 0 main, 1 backup
    int32_t Number;
    TKind Kind;
};

struct TWindowCase {
    const char* Legend;
    // Durable is the frame index.dat would name, and Window is how many frames after it are
    // checked, wrapping at Ring. PartSize 0 means no part directories.
    int32_t Ring, PartSize, Window, Durable;
    std::vector<TSlot> Slots;
    // Resume is the frame the ring goes on from, Kept the unbroken run of good frames after
    // Durable, and Removed a count of files, so a damaged frame with its sidecar counts 2.
    int32_t Resume, Kept, Removed;
    std::vector<std::string> Gone; // "<dir>/<number>.jpg|gps"
};

// In the second case frame 6 is whole, 7 is zeros, 8 whole and 9 empty. The run ends at 6, so
// Resume is 6 and Kept 1; 7 and 9 go with their sidecars, making Removed 4. Frame 8 stays on disk
// but is not counted, as it lies past the break. In the wrapping case, ring 8 with window 4 after
// frame 7 covers 8, 1, 2 and 3.
const TWindowCase WindowCases[] = {
    {"WholeNewFramesAreKept",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kWhole}, {0, 7, kWhole}},
     7,
     2,
     0,
     {}},
    {"DamagedFilesGoAndTheRingResumesBeforeTheFirst",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kWhole}, {0, 7, kZeros}, {0, 8, kWhole}, {0, 9, kEmpty}},
     6,
     1,
     4,
     {"0/7.jpg", "0/7.gps", "0/9.jpg", "0/9.gps"}},
    {"TornFrameGoesWithItsSidecar",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kZeroTail}},
     5,
     0,
     2,
     {"0/6.jpg", "0/6.gps"}},
    {"OldLapFrameStaysButTheRingDoesNotSkipIt",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kOldLap}, {0, 7, kWhole}},
     5,
     0,
     0,
     {}},
    {"AMissingFrameEndsTheRun",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kWhole}, {0, 8, kWhole}},
     6,
     1,
     0,
     {}},
    {"TheWindowWrapsFromTheRingsEndToOne",
     8,
     0,
     4,
     7,
     {{0, 7, kWhole}, {0, 8, kWhole}, {0, 1, kWhole}, {0, 2, kZeros}},
     1,
     2,
     2,
     {"0/2.jpg", "0/2.gps"}},
    {"ABackupHoldsWhatTheMainDirectoryLost",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {1, 5, kWhole}, {0, 6, kZeros}, {1, 6, kWhole}},
     6,
     1,
     2,
     {"0/6.jpg", "0/6.gps"}},
    {"ADamagedSidecarGoesAlone",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kBadGps}},
     6,
     1,
     1,
     {"0/6.gps"}},
    {"FramesInPartDirectories",
     30,
     10,
     6,
     9,
     {{0, 9, kWhole}, {0, 10, kWhole}, {0, 11, kZeros}},
     10,
     1,
     2,
     {"0/11.jpg", "0/11.gps"}},
    {"NothingOutsideTheWindowIsTouched",
     20,
     0,
     2,
     5,
     {{0, 5, kWhole}, {0, 6, kWhole}, {0, 7, kWhole}, {0, 8, kZeros}},
     7,
     2,
     0,
     {}},
    {"OverwrittenInPlaceHalfNewHalfOldIsTorn",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kWhole}, {0, 7, kMixed}, {1, 7, kMixed}},
     6,
     1,
     4,
     {"0/7.jpg", "0/7.gps", "1/7.jpg", "1/7.gps"}},
    {"JPGFormWithoutItsEndIsTorn",
     20,
     0,
     6,
     5,
     {{0, 5, kWhole}, {0, 6, kNoEnd}},
     5,
     0,
     2,
     {"0/6.jpg", "0/6.gps"}},
};

class SyncWindowTest : public ::testing::TestWithParam<TWindowCase> {
  protected:
    // Builds a frame's path without its extension. With part size 10, frame 9 belongs in
    // Part0000000000 and frame 10 in Part0000000001. The part directory is created on the way, so
    // the caller can write to the path at once.
    std::string Stem(int dir, int32_t number, int32_t partSize) {
        std::string base = Dirs[std::size_t(dir)];
        if (partSize >= 1) {
            base = NumberedPath(base, "/Part%.10d", number / partSize);
            fs::create_directories(base);
        }
        return NumberedPath(base, "/%.10d", number);
    }
    // Moves only the modification time back and passes the access time through unchanged.
    void Age(const std::string& path, int seconds) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        struct timespec times[2] = {status.st_atim, status.st_mtim};
        times[1].tv_sec -= seconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    TTempDir Home;
    std::vector<std::string> Dirs{Home / "main", Home / "backup"};
};

// Writes the slots, runs the check once, then compares both its numbers and what is left on disk.
TEST_P(SyncWindowTest, RemovesTheDamagedAndResumesAfterTheWhole) {
    const TWindowCase& c = GetParam();
    // Both directories exist in each case, even when no slot lies in the backup.
    for (const std::string& dir : Dirs)
        fs::create_directory(dir);
    for (const TSlot& slot : c.Slots) {
        const std::string stem = Stem(slot.Dir, slot.Number, c.PartSize);
        std::vector<uint8_t> bytes = WholeFrame(uint8_t(slot.Number));
        if (slot.Kind == kZeros)
            std::fill(bytes.begin(), bytes.end(), 0);
        // Keeps the first 512 bytes and clears the rest, so the encoded picture has to be longer
        // than 512 bytes.
        if (slot.Kind == kZeroTail)
            std::fill(bytes.begin() + 512, bytes.end(), 0);
        if (slot.Kind == kEmpty)
            bytes.clear();
        // Turns the closing FF D9 into FF 42 and leaves the other bytes alone.
        if (slot.Kind == kNoEnd)
            bytes.back() = 0x42;
        if (slot.Kind == kMixed)
            bytes = MixedFrame(uint8_t(slot.Number));
        WriteBytes(stem + ".jpg", bytes);
        // The explicit length 9 keeps the three NUL bytes after the six characters; without it the
        // string would end at the first NUL.
        WriteText(stem + ".gps", slot.Kind == kBadGps ? std::string("$GPRMC\0\0\0", 9) : "$GPRMC");
        // Has to come after the writes, which set a fresh modification time. 600 seconds puts the
        // frame clearly before the durable one.
        if (slot.Kind == kOldLap) {
            Age(stem + ".jpg", 600);
            Age(stem + ".gps", 600);
        }
    }
    const TSyncWindow found =
        CheckSyncWindow(Dirs, c.Durable, c.Window, c.Ring, c.PartSize, /*jpeg=*/true);
    EXPECT_EQ(found.Resume, c.Resume);
    EXPECT_EQ(found.Kept, c.Kept);
    EXPECT_EQ(found.Removed, c.Removed);
    // Checked both ways: a listed file must be gone and an unlisted one must still be there, so a
    // check that deletes too much fails as well.
    for (const TSlot& slot : c.Slots) {
        for (const char* ext : {"jpg", "gps"}) {
            const std::string key =
                std::to_string(slot.Dir) + "/" + std::to_string(slot.Number) + "." + ext;
            const bool gone = std::find(c.Gone.begin(), c.Gone.end(), key) != c.Gone.end();
            EXPECT_EQ(fs::exists(Stem(slot.Dir, slot.Number, c.PartSize) + "." + ext), !gone)
                << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Durable, SyncWindowTest, ::testing::ValuesIn(WindowCases),
                         [](const auto& item) { return std::string(item.param.Legend); });

// Three intervals of 1000 ms plus 5 s make 8 s, which at 30 frames a second is 240 frames. A ring
// of 100 caps that at 99, one less than the ring, so the window cannot come round to the durable
// frame. A ring of 0 gives 0, not -1.
TEST(SyncWindowFramesTest, ThreeIntervalsAndFiveSecondsNeverMoreThanTheRing) {
    EXPECT_EQ(SyncWindowFrames(1000, 30, 1800), 240);
    EXPECT_EQ(SyncWindowFrames(1000, 30, 100), 99);
    EXPECT_EQ(SyncWindowFrames(50, 25, 0), 0);
}

// ---------------------------------------------------------------------------------------------

std::vector<uint8_t> Jpeg(uint8_t tag) {
    return WholeFrame(tag);
}

class DurableCamera : public TCameraHome {
  protected:
    // Tests that compare file contents choose the tag, often the frame's own number, so a file
    // shows which frame it holds.
    void Feed(uint8_t tag = 1) {
        const auto frame = Jpeg(tag);
        Camera->BufferCB(0, frame.data(), int32_t(frame.size()));
    }
    // Gives -1 for a file that is not four bytes long, which matches no frame number, so a caller
    // that polls simply tries again.
    int32_t Index() {
        const auto b = ReadBytes(Main + "/index.dat");
        if (b.size() != 4)
            return -1;
        return int32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    }
    // Fills only the two low bytes, so it is good for values up to 65535.
    void SetIndex(int32_t value) {
        WriteBytes(Main + "/index.dat", {uint8_t(value), uint8_t(value >> 8), 0, 0});
    }
    // Waits until index.dat holds want, or a few seconds have passed.
    bool IndexReaches(int32_t want) {
        for (auto end = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
            if (Index() == want)
                return true;
        return false;
    }
};

// The feeding thread compares index.dat with the frame counter after each frame. The index may lag
// behind, but it must never name a frame that is not yet in its file.
TEST_F(DurableCamera, IndexLagsTheHandlerAndCatchesUpNeverAhead) {
    Ini.WriteInteger("Cam", "SyncInterval", 50);
    Ini.WriteInteger("Cam", "LongOfRecordPerSec", 100);
    const auto started = std::chrono::steady_clock::now();
    Start();
    Feed();
    // Index 0 can be expected only before the first 50 ms interval is over. On a slow machine the
    // check is left out instead of failing by chance.
    if (std::chrono::steady_clock::now() - started < 40ms) {
        EXPECT_EQ(Index(), 0) << "the handler moved index.dat itself";
    }
    for (int i = 2; i <= 40; ++i) {
        Feed(uint8_t(i));
        const int32_t index = Index();
        EXPECT_LE(index, Camera->FrameNumber());
        if (index > 0) {
            // Frame n was fed with tag n, so the file named by the index can be compared with the
            // exact picture. The ring must not wrap within these 40 frames.
            EXPECT_EQ(ReadBytes(NumberedPath(Main, "/%.10d.jpg", index)), Jpeg(uint8_t(index)));
        }
        std::this_thread::sleep_for(2ms);
    }
    // No more frames arrive here, so only the sync thread can bring the index up to 40.
    EXPECT_TRUE(IndexReaches(40)) << Index();
    EXPECT_GT(Camera->Health()->Syncs.Get(), 0u);
    EXPECT_EQ(Camera->Health()->Sync.Read().State, int(TSyncState::ssDurable));
    EXPECT_EQ(Ini.ReadString("Cam", "SyncInterval", ""), "50");
}

// Frame 13 with part size 10 lies in part 1, so the next part is 2 and teardown stores 2 * 10 + 1
// = 21. It does this itself, without the test waiting for a sync.
TEST_F(DurableCamera, TeardownLeavesIndexAtTheNextPart) {
    Ini.WriteInteger("Cam", "SyncInterval", 50);
    Ini.WriteInteger("Cam", "PartSize", 10);
    Start();
    for (int i = 1; i <= 13; ++i)
        Feed(uint8_t(i));
    Camera.reset();
    EXPECT_EQ(Index(), 21);
}

TEST_F(DurableCamera, WithoutAnIntervalIndexFollowsEveryFrameAndNothingSyncs) {
    Ini.WriteInteger("Cam", "SyncInterval", 0);
    Start();
    for (int i = 1; i <= 5; ++i) {
        Feed(uint8_t(i));
        EXPECT_EQ(Index(), i);
    }
    // Leaves time for a sync thread to show itself, if one had been started.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Camera->Health()->Syncs.Get(), 0u);
    EXPECT_EQ(Camera->Health()->Sync.Read().Changes, 0u);
}

TEST_F(DurableCamera, IndexFileIsCreatedWholeAndAShortOneIsMadeWhole) {
    struct TCase {
        const char* Legend;
        std::vector<uint8_t> Before; // index.dat before the start; empty: none
        // Tells a missing file from an empty one, since Before is empty in both cases.
        bool Exists;
        int32_t Position;
    };
    const TCase cases[] = {
        {"missing", {}, false, 0},
        {"cutWhileMade", {0, 0}, true, 0},
        {"empty", {}, true, 0},
        {"whole", {7, 0, 0, 0}, true, 7},
    };
    for (const TCase& c : cases) {
        // The cases share one directory, so the index the previous teardown left has to go first.
        fs::remove(Main + "/index.dat");
        if (c.Exists)
            WriteBytes(Main + "/index.dat", c.Before);
        Start();
        // No frame files follow position 7 in the last case, so the start-up check has nothing to
        // move it on to.
        EXPECT_EQ(Camera->FrameNumber(), c.Position) << c.Legend;
        EXPECT_EQ(ReadBytes(Main + "/index.dat").size(), 4u) << c.Legend; // before any frame
        // Releases the directory for the next case's start.
        Camera.reset();
    }
}

// A restart after a power cut: index.dat names frame 3, the card kept 4 whole and 5 as zeros.
TEST_F(DurableCamera, StartResumesAfterTheWholeFramesWrittenAfterTheLastSync) {
    for (int i = 1; i <= 5; ++i)
        WriteBytes(NumberedPath(Main, "/%.10d.jpg", i), Jpeg(uint8_t(i)));
    // Replaces the whole frame 5 written just before. There are no sidecars in this test, so the
    // removal counts one file.
    WriteBytes(NumberedPath(Main, "/%.10d.jpg", 5), std::vector<uint8_t>(700, 0));
    SetIndex(3);
    Start();
    EXPECT_EQ(Camera->FrameNumber(), 4);
    EXPECT_EQ(Index(), 4); // before the first frame
    EXPECT_FALSE(fs::exists(NumberedPath(Main, "/%.10d.jpg", 5)));
    EXPECT_EQ(Camera->Health()->Sync.Read().Reason,
              "1 frames after the last sync kept, 1 damaged files removed");
    // Becomes frame 5 again. Tag 9 makes it differ from the picture first written there, so the
    // last check proves that this is the new frame.
    Feed(9);
    EXPECT_EQ(ReadBytes(NumberedPath(Main, "/%.10d.jpg", 4)), Jpeg(4)); // not overwritten
    EXPECT_EQ(ReadBytes(NumberedPath(Main, "/%.10d.jpg", 5)), Jpeg(9));
}

// A card the kernel remounted read-only: a tmpfs of the test's own, in a mount namespace of
// its own, so nothing outside the test sees it.
class ReadOnlyCard : public DurableCamera {
  protected:
    // Needs the right to make mount namespaces and to mount. Without it the tests are skipped, not
    // failed.
    void SetUp() override {
        if (::unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
        // The mounts are made private first; otherwise the new tmpfs could propagate back to the
        // namespace the process came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("zztest", Main.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        Mounted = true;
    }
    // Runs after a skipped SetUp too, hence the Mounted flag. The camera goes first so that its
    // files are closed before the card is detached.
    void TearDown() override {
        Camera.reset();
        if (Mounted)
            ::umount2(Main.c_str(), MNT_DETACH);
    }
    // The kernel refuses this remount while a file on the card is open for writing, so a camera
    // recording there must have closed its files by the time this is called.
    void MakeReadOnly() {
        ASSERT_EQ(::mount(nullptr, Main.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }
    bool Mounted = false;
};

TEST_F(ReadOnlyCard, MainDirectoryReadOnlyAtStartTheBackupRecords) {
    const std::string backup = Home / "backup";
    fs::create_directory(backup);
    Ini.WriteString("Cam", "Backup1", backup);
    SetIndex(6);
    // Has to follow SetIndex, which still needs to write to the card.
    MakeReadOnly();
    Start();
    EXPECT_EQ(Camera->FrameNumber(), 6); // read, not written
    Feed(1);
    Feed(2);
    // The index read from the card was 6, so the two frames are 7 and 8 and go to the backup under
    // the ring's own numbers.
    EXPECT_EQ(ReadBytes(NumberedPath(backup, "/%.10d.jpg", 8)), Jpeg(2));
    const auto dirs = Camera->Health()->Dirs();
    const TStateCell::TView main = dirs.at(0)->State.Read();
    EXPECT_EQ(main.State, int(TDirState::dsFailing));
    EXPECT_EQ(main.Reason, "file system read-only, check the card");
    EXPECT_EQ(main.Changes, 1u); // said once
    EXPECT_EQ(dirs.at(1)->State.State(), int(TDirState::dsRecording));
    Camera.reset();
    // Two frames were recorded, but neither they nor the teardown could move index.dat on the
    // read-only card.
    EXPECT_EQ(Index(), 6);
}

// Frame 1 reaches the card and frames 2 to 5 do not. The four failures count as one state change,
// and the main directory still gets frame 5.
TEST_F(ReadOnlyCard, ABackupTurningReadOnlyIsReportedOnceAndTheMainRecords) {
    // Here the card is the backup: the main directory stays writable.
    const std::string main = Home / "main2";
    fs::create_directory(main);
    Ini.WriteString("Cam", "DirForRecords", main);
    Ini.WriteString("Cam", "Backup1", Main);
    Ini.WriteInteger("Cam", "SyncInterval", 50);
    Start();
    Feed(1);
    MakeReadOnly();
    for (int i = 2; i <= 5; ++i)
        Feed(uint8_t(i));
    const auto dirs = Camera->Health()->Dirs();
    const TStateCell::TView card = dirs.at(1)->State.Read();
    EXPECT_EQ(card.State, int(TDirState::dsFailing));
    EXPECT_EQ(card.Reason, "file system read-only, check the card");
    EXPECT_EQ(card.Changes, 1u);
    EXPECT_EQ(dirs.at(0)->State.State(), int(TDirState::dsRecording));
    EXPECT_EQ(ReadBytes(NumberedPath(main, "/%.10d.jpg", 5)), Jpeg(5));
}

} // namespace
} // namespace zz::test
