// The camera's start and teardown: directories, settings written back, index.dat, backups.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "FakeCapture.h"
#include "base/Error.h"
#include "recorder/Camera.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// Starts with FF D8 and ends with FF D9 like a JPEG, but holds no decodable picture between them.
// That is enough for tests that look at frame numbers, file names and index.dat; a test whose
// frames get decoded needs a real picture.
const std::vector<uint8_t> KFrame = {0xFF, 0xD8, 0xFF, 0xDB, 1, 2, 3, 0xFF, 0xD9};

// Gives each test its own home directory, settings file and fake device. A test prepares the
// settings, calls Make and StartCamera, then checks what the start left on disk, in the settings
// and in the device.
class CameraStart : public ::testing::Test {
  protected:
    // index.dat rewritten after every frame, as these tests read it: no sync thread.
    CameraStart() : Ini(Home / "config.ini"), Device(std::make_shared<TFakeDevice>()) {
        // The interval is set per section, so it covers just these two camera names. A test that
        // makes a camera under another name and reads index.dat right after a frame has to set
        // SyncInterval there too.
        for (const char* camera : {"Cam", "USB Camera"})
            Ini.WriteInteger(camera, "SyncInterval", 0);
    }

    // Makes the camera without starting it, so a test can still catch the start's exception or
    // feed frames too early.
    std::unique_ptr<TCameraClass> Make(const std::string& name = "Cam") {
        return std::make_unique<TCameraClass>(name, Ini, nullptr, nullptr,
                                              FakeSessionFactory(Device));
    }
    int32_t IndexValue(const std::string& dir) {
        auto bytes = ReadBytes(dir + "/index.dat");
        EXPECT_EQ(bytes.size(), 4u);
        // Low byte first: D2 04 00 00 reads as 0x04D2 = 1234. The top byte is widened to unsigned
        // before the shift, because 0x80 << 24 does not fit a signed int.
        return static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                    uint32_t(bytes[3]) << 24);
    }
    // Plays the device's part by calling the frame handler on the test's own thread, so with
    // SyncInterval 0 the file and index.dat can be checked as soon as this returns.
    void Feed(TCameraClass& camera, int frames = 1) {
        for (int i = 0; i < frames; ++i)
            camera.BufferCB(0, KFrame.data(), static_cast<int32_t>(KFrame.size()));
    }

    // Declared before Ini, whose path is built from it. Members are destroyed in reverse order, so
    // the directory also outlives the settings.
    TTempDir Home;
    TSettings Ini;
    // Shared with the session factory: tests set FailBuild on it before the start, and read
    // Received and Sessions after it.
    std::shared_ptr<TFakeDevice> Device;
};

// With no DirForRecords set, the start uses Records/<camera name>, creates it and writes the path
// back. index.dat already holds 0 before a frame arrives, and the first frame gets number 1, not
// 0.
TEST_F(CameraStart, FirstStartMakesRecordsDirectoryAndRecordsFrameOne) {
    auto camera = Make("USB Camera");
    camera->StartCamera();
    const std::string dir = Home / "Records/USB Camera";
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(Ini.ReadString("USB Camera", "DirForRecords", ""), dir);
    EXPECT_EQ(IndexValue(dir), 0);
    Feed(*camera);
    EXPECT_TRUE(fs::exists(dir + "/0000000001.jpg"));
    EXPECT_EQ(IndexValue(dir), 1);
}

// Covers three treatments of a key: a number is rewritten in decimal (0x10 becomes 16), an absent
// key the camera owns gets its default (PartSize 0), and an absent format key such as Height stays
// absent.
TEST_F(CameraStart, WritesBackItsKeysInCanonicalFormAndLeavesFormatKeysAlone) {
    WriteText(Home / "config.ini", "[Cam]\nLongOfRecordPerSec=0x10\nDVRType=video\nWidth=640\n"
                                   "Type=mjpg\nBitCount=16\n");
    auto camera = Make();
    camera->StartCamera();
    EXPECT_EQ(Ini.ReadString("Cam", "LongOfRecordPerSec", ""), "16");
    EXPECT_EQ(Ini.ReadString("Cam", "PartSize", ""), "0");
    EXPECT_EQ(Ini.ReadString("Cam", "OutputType", ""), "Original");
    EXPECT_EQ(Ini.ReadString("Cam", "DVRType", ""), "video"); // kept as the user wrote it
    EXPECT_EQ(Ini.ReadString("Cam", "Height", "absent"), "absent");
    EXPECT_EQ(Ini.ReadString("Cam", "Type", ""), "mjpg");

    // The session receives resolved values, not the text of the settings: an absent Height arrives
    // as -1, lower-case mjpg gives the same subtype as MJPG, and the output type stored as
    // "Original" arrives as otMJPG.
    const TCameraSettings& got = Device->Received;
    EXPECT_EQ(got.Width, 640);
    EXPECT_EQ(got.Height, -1);
    EXPECT_EQ(got.BitCount, 16);
    EXPECT_EQ(got.Subtype, SubtypeFromName("MJPG"));
    EXPECT_EQ(got.DVRType, TDVRType::dtVideo);
    EXPECT_EQ(got.OutputType, TOutputType::otMJPG);
    EXPECT_EQ(got.FrameRate, 0);
}

TEST_F(CameraStart, AbsentDVRTypeIsWrittenAsFrames) {
    auto camera = Make();
    camera->StartCamera();
    EXPECT_EQ(Ini.ReadString("Cam", "DVRType", ""), "FRAMES");
    EXPECT_EQ(Device->Received.DVRType, TDVRType::dtFrames);
}

// Only the default directory is created on demand. One named in the settings has to exist, so a
// mistyped path shows up as an error instead of a new directory.
TEST_F(CameraStart, MissingDirForRecordsFailsOnIndexFileNamingIt) {
    const std::string missing = Home / "no/such/dir";
    Ini.WriteString("Cam", "DirForRecords", missing);
    auto camera = Make();
    try {
        camera->StartCamera();
        // FAIL returns from the test, so the checks after the catch block run only when the start
        // threw.
        FAIL() << "start succeeded";
    } catch (const TException& e) {
        EXPECT_NE(std::string(e.what()).find(missing + "/index.dat"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(missing));
    // The start fails before a capture session is opened.
    EXPECT_EQ(Device->Sessions, 0);
}

struct TBadName {
    const char* legend;
    std::string name;
    std::string failingPath; // relative to the home directory
};

class CameraBadName : public CameraStart, public ::testing::WithParamInterface<TBadName> {};

// "a/b" would need a nested directory, ".." leads back to the home directory and "." to Records
// itself, so none of them names a directory of the camera's own. The message carries the path as
// joined, with its dots unresolved.
TEST_P(CameraBadName, FailsWithTheDirectoryMessage) {
    auto camera = Make(GetParam().name);
    try {
        camera->StartCamera();
        FAIL() << "start succeeded";
    } catch (const TException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Не могу создать папку для записи " + (Home / GetParam().failingPath));
    }
}

// Test names may hold only letters, digits and underscores, so the legend names the case instead
// of the camera name under test.
INSTANTIATE_TEST_SUITE_P(Names, CameraBadName,
                         ::testing::Values(TBadName{"slash", "a/b", "Records/a/b"},
                                           TBadName{"parent", "..", "Records/.."},
                                           TBadName{"dot", ".", "Records/."}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

TEST_F(CameraStart, RecordsThatIsAFileFailsWithItsPath) {
    WriteText(Home / "Records", "not a directory");
    auto camera = Make();
    EXPECT_THROW(
        {
            try {
                camera->StartCamera();
            } catch (const TException& e) {
                // The path is Records, not Records/Cam: the start already fails at the parent
                // directory.
                EXPECT_EQ(std::string(e.what()),
                          "Не могу создать папку для записи " + (Home / "Records"));
                // Thrown again so that EXPECT_THROW sees the exception too; the inner catch is
                // there just to check its text.
                throw;
            }
        },
        TException);
}

struct TIndexCase {
    const char* legend;
    std::vector<uint8_t> bytes;
    // The number the first frame after the start must get: the stored number plus one, or 1 when
    // the ring starts again.
    int32_t firstFrame;
    bool damaged = false; // outside the ring: the start says so once
};

class CameraIndex : public CameraStart, public ::testing::WithParamInterface<TIndexCase> {};

// Bytes missing from a short index.dat count as zero, so 01 02 reads as 0x0201 and the next frame
// is 0x0202. A number outside the ring is not an error: the start reports it in one notice and
// goes on from frame 1.
TEST_P(CameraIndex, ShortOrFullIndexFillsFromTheLowByte) {
    const std::string dir = Home / "rec";
    fs::create_directory(dir);
    WriteBytes(dir + "/index.dat", GetParam().bytes);
    Ini.WriteString("Cam", "DirForRecords", dir);
    // The ring has to be longer than 0x030201 = 197121 frames, or the threeBytes case would count
    // as damaged.
    Ini.WriteInteger("Cam", "LongOfRecordPerSec", 100000);
    auto camera = Make();
    camera->StartCamera();
    const auto notices = camera->Health()->TakeNotices();
    if (GetParam().damaged) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("index.dat holds "), std::string::npos) << notices[0];
        EXPECT_NE(notices[0].find("the ring starts again at frame 1"), std::string::npos)
            << notices[0];
    } else {
        // The streamed text is evaluated only when the expectation fails, so an empty list is
        // never indexed here.
        EXPECT_TRUE(notices.empty()) << notices[0];
    }
    Feed(*camera);
    EXPECT_EQ(camera->FrameNumber(), GetParam().firstFrame);
    EXPECT_EQ(IndexValue(dir), GetParam().firstFrame);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CameraIndex,
    ::testing::Values(TIndexCase{"empty", {}, 1}, TIndexCase{"oneByte", {0x05}, 6},
                      TIndexCase{"twoBytes", {0x01, 0x02}, 0x0202},
                      TIndexCase{"threeBytes", {0x01, 0x02, 0x03}, 0x030202},
                      TIndexCase{"value1234", {0xD2, 0x04, 0, 0}, 1235},
                      TIndexCase{"aboveRingWraps", {0xFF, 0xFF, 0xFF, 0x7F}, 1, true},
                      // A negative number would count up from below the ring, which then no
                      // longer bounds the disk: it starts the ring again.
                      TIndexCase{"topBitSetStartsAtOne", {0x00, 0x00, 0x00, 0x80}, 1, true},
                      TIndexCase{"minusOneStartsAtOne", {0xFF, 0xFF, 0xFF, 0xFF}, 1, true}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// A FIFO planted as index.dat would hang the start (no READY, a restart loop): the start fails
// at once, naming the file.
TEST_F(CameraStart, AFifoAsIndexDatFailsTheStartInsteadOfHangingIt) {
    const std::string dir = Home / "rec";
    fs::create_directory(dir);
    // Nothing opens the other end, so a plain blocking open for reading would wait here without
    // end.
    ASSERT_EQ(::mkfifo((dir + "/index.dat").c_str(), 0666), 0);
    Ini.WriteString("Cam", "DirForRecords", dir);
    auto camera = Make();
    try {
        camera->StartCamera();
        ADD_FAILURE() << "started on a FIFO";
    } catch (const TException& e) {
        EXPECT_NE(std::string(e.what()).find(dir + "/index.dat"), std::string::npos) << e.what();
    }
}

// Backup2 is absent, so the search stops there and Backup3 is not reached. Dirs lists the main
// directory first, which makes two entries: the main one and b1.
TEST_F(CameraStart, BackupsAreTakenInOrderUpToTheFirstEmptyKey) {
    Ini.WriteString("Cam", "Backup1", Home / "b1");
    Ini.WriteString("Cam", "Backup3", Home / "b3");
    auto camera = Make();
    camera->StartCamera();
    const auto dirs = camera->Health()->Dirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[1]->Path, Home / "b1");
}

TEST_F(CameraStart, SixteenBackupsAtMost) {
    for (int n = 1; n <= 17; ++n)
        Ini.WriteString("Cam", "Backup" + std::to_string(n), Home / ("b" + std::to_string(n)));
    auto camera = Make();
    camera->StartCamera();
    const auto dirs = camera->Health()->Dirs();
    // The main directory plus sixteen backups. Entry 16 is therefore b16, and Backup17 is left
    // out.
    ASSERT_EQ(dirs.size(), 17u);
    EXPECT_EQ(dirs[16]->Path, Home / "b16");
}

// The first camera has to stay alive during the second start. Once it is destroyed the same
// directory can be started again, as the CameraTeardown tests do.
TEST_F(CameraStart, SecondRecorderOnTheSameRingIsRefused) {
    auto first = Make();
    first->StartCamera();
    auto second = Make();
    EXPECT_THROW(second->StartCamera(), TException);
}

TEST_F(CameraStart, FramesBeforeStartAreIgnored) {
    auto camera = Make();
    Feed(*camera, 3);
    camera->StartCamera();
    EXPECT_EQ(camera->FrameNumber(), 0);
}

struct TTeardownCase {
    // Each case: frames per part directory, the last frame recorded before teardown, and the
    // number index.dat must hold afterwards.
    const char* legend;
    int32_t partSize;
    int32_t stopAt;
    int32_t stored;
};

class CameraTeardown : public CameraStart, public ::testing::WithParamInterface<TTeardownCase> {};

// With parts, teardown stores (stopAt / partSize + 1) * partSize + 1. For 250 and 100 that is (2 +
// 1) * 100 + 1 = 301, and the restarted camera records frame 302. With part size 0 the index stays
// at the last frame.
TEST_P(CameraTeardown, AdvancesIndexToTheNextPartAndTheRestartResumesThere) {
    const std::string dir = Home / "rec";
    fs::create_directory(dir);
    Ini.WriteString("Cam", "DirForRecords", dir);
    Ini.WriteInteger("Cam", "PartSize", GetParam().partSize);
    const int32_t before = GetParam().stopAt - 1;
    // Starts one frame short of stopAt, so a single fed frame reaches it. Only the two low bytes
    // are written, which limits stopAt to 65536.
    WriteBytes(dir + "/index.dat", {uint8_t(before), uint8_t(before >> 8), 0, 0});
    {
        // Scoped so that the camera's destructor moves index.dat and releases the directory before
        // the file is read and the second camera starts.
        auto camera = Make();
        camera->StartCamera();
        Feed(*camera);
        ASSERT_EQ(camera->FrameNumber(), GetParam().stopAt);
    }
    EXPECT_EQ(IndexValue(dir), GetParam().stored);
    auto again = Make();
    again->StartCamera();
    Feed(*again);
    EXPECT_EQ(again->FrameNumber(), GetParam().stored + 1);
}

INSTANTIATE_TEST_SUITE_P(Parts, CameraTeardown,
                         ::testing::Values(TTeardownCase{"insidePart", 100, 250, 301},
                                           TTeardownCase{"lastOfPart", 100, 299, 301},
                                           TTeardownCase{"firstOfPart", 100, 300, 401},
                                           TTeardownCase{"noParts", 0, 250, 250}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// index.dat is opened before the device is built, so teardown moves it even after a failed start:
// from frame 0 with part size 10 to (0 + 1) * 10 + 1 = 11.
TEST_F(CameraStart, FailedBuildStillAdvancesTheOpenIndex) {
    Device->FailBuild = true;
    Ini.WriteInteger("Cam", "PartSize", 10);
    const std::string dir = Home / "Records/Cam";
    {
        auto camera = Make();
        EXPECT_ANY_THROW(camera->StartCamera());
        Feed(*camera); // still stopped: ignored
        EXPECT_EQ(camera->FrameNumber(), 0);
    }
    EXPECT_EQ(IndexValue(dir), 11);
}

} // namespace
} // namespace zz::test
