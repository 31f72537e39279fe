// The uploader's parts that need no store: the credentials file, the queue found on the disk
// (events and closed ring parts), the ledger of what was sent, the multipart state, the S3
// helpers and the settings check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "FakeCapture.h"
#include "RecordingFixture.h"
#include "upload/Credentials.h"
#include "upload/S3Client.h"
#include "upload/UploadQueue.h"
#include "upload/Uploader.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// The tests that touch the disk write real files into temporary folders, run one piece of the
// uploader on them and compare the keys, sizes or error text that come back. ScanUploads turns
// finished event folders and closed ring parts into TUploadItem entries and leaves out what a
// TSentLedger already holds, so several tests feed the items of one scan into Add and scan again.
// Nothing here sleeps: the rings record on a fake clock, and file times are set by hand where age
// matters. The tests share constants and helpers but no changing state, so they do not depend on
// their order.
constexpr int64_t KSecond = 1000000;               // microseconds
constexpr int64_t KStart = 1800000000LL * KSecond; // 2027-01-15 08:00:00 UTC
constexpr int64_t KNsPerSecond = 1'000'000'000;

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Nanoseconds since 1970 fit in an int64_t for dates like these: 1800000000 s gives 1.8e18, under
// the limit of about 9.2e18. lstat reads a link's own time and not its target's. When it fails the
// test is marked failed and the zeroed struct gives 0.
int64_t ModifiedNs(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return int64_t(st.st_mtim.tv_sec) * KNsPerSecond + st.st_mtim.tv_nsec;
}

// Sets the access time together with the modification time. ns must not be negative, or the
// remainder would be no valid nanosecond field. A failed ASSERT leaves only this helper; the
// calling test runs on, already marked as failed.
void SetModifiedNs(const std::string& path, int64_t ns) {
    const timespec times[2] = {{ns / KNsPerSecond, ns % KNsPerSecond},
                               {ns / KNsPerSecond, ns % KNsPerSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Keeps the order of the scan, so comparing the result with a list checks the order of sending as
// well as the choice of files.
std::vector<std::string> KeysOf(const std::vector<TUploadItem>& items) {
    std::vector<std::string> keys;
    for (const TUploadItem& item : items)
        keys.push_back(item.Key);
    return keys;
}

// ---- The credentials file ----

constexpr const char* KSecret = "wJalrXUtnFEMIK7MDENGbPxRfiCYSECRET";

// Says what stands at the credentials path. For fLink the text and mode go to a second file that
// the path points to; for fDirectory the text is not used.
enum class TFileKind { fRegular, fLink, fDirectory, fOtherOwner };

// One row of the table below. Read and Refused fill it, leaving empty the fields that the expected
// outcome does not use.
struct TCredentialsCase {
    const char* legend;
    std::string text;
    std::string profile;
    mode_t mode;
    TFileKind kind;
    bool ok;
    std::string accessKey;  // when ok
    std::string token;      // when ok
    std::string errorHolds; // when not ok
};

// A row that must succeed: a regular file with mode 0600, so that its text and profile alone
// decide the result.
TCredentialsCase Read(const char* legend, std::string text, std::string profile,
                      std::string accessKey, std::string token = {}) {
    return {legend, std::move(text),      std::move(profile), 0600, TFileKind::fRegular,
            true,   std::move(accessKey), std::move(token),   {}};
}

// A row that must fail. errorHolds is a fragment to be found in the error, not the whole message.
TCredentialsCase Refused(const char* legend, std::string text, std::string profile, mode_t mode,
                         TFileKind kind, std::string errorHolds) {
    return {legend, std::move(text),      std::move(profile), mode, kind, false, {},
            {},     std::move(errorHolds)};
}

// Mixes what the parser has to accept: both comment signs, CRLF ends, an indented key, '=' with
// and without spaces, and blanks after the secret. It must end with a line break, because the
// session token row appends another line to it.
const std::string KGoodDefault = "# the fleet's uploader\r\n"
                                 "; written by the provisioning\r\n"
                                 "[default]\r\n"
                                 "aws_access_key_id = AKIAFLEET\r\n"
                                 "  aws_secret_access_key=" +
                                 std::string(KSecret) + "  \r\n";
// The default section comes first and holds WRONG values, so a parser that ignored section names
// or stopped at the first keys would be caught. The section is written "[profile fleet]" while the
// caller asks for "fleet".
const std::string KTwoProfiles =
    "[default]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n"
    "[profile fleet]\naws_access_key_id = AKIAOTHER\naws_secret_access_key = " +
    std::string(KSecret) + "\n";

// Copies the two texts above while the program's globals are being set up, so it has to stay below
// them: globals of one source file are initialised in the order they are written. In the "[other]
// ; the depot's" row, a parser that missed that header would read on inside fleet and meet
// AKIADEPOT where AKIAOTHER is expected.
const std::vector<TCredentialsCase> KCredentialsCases = {
    Read("default profile, spaces, comments, CRLF", KGoodDefault, "default", "AKIAFLEET"),
    Read("[profile fleet] section", KTwoProfiles, "fleet", "AKIAOTHER"),
    Read("a comment after a section's name ends the profile before it",
         KTwoProfiles + "[other] ; the depot's\naws_access_key_id = AKIADEPOT\n", "fleet",
         "AKIAOTHER"),
    Read("session token", KGoodDefault + "aws_session_token = FQoGZXIvYXdzEJr\n", "default",
         "AKIAFLEET", "FQoGZXIvYXdzEJr"),
    Refused("missing profile", KGoodDefault, "fleet", 0600, TFileKind::fRegular,
            "has no [fleet] profile"),
    Refused("missing secret key", "[default]\naws_access_key_id = AKIAFLEET\n", "default", 0600,
            TFileKind::fRegular, "lacks aws_access_key_id or aws_secret_access_key"),
    Refused("missing access key", "[default]\naws_secret_access_key = " + std::string(KSecret),
            "default", 0600, TFileKind::fRegular,
            "lacks aws_access_key_id or aws_secret_access_key"),
    Refused("mode 0644", KGoodDefault, "default", 0644, TFileKind::fRegular,
            "may be read by others (mode 0644)"),
    Refused("mode 0640", KGoodDefault, "default", 0640, TFileKind::fRegular,
            "may be read by others (mode 0640)"),
    Refused("mode 0604", KGoodDefault, "default", 0604, TFileKind::fRegular,
            "may be read by others (mode 0604)"),
    Refused("mode 0620", KGoodDefault, "default", 0620, TFileKind::fRegular,
            "may be read by others (mode 0620)"),
    Refused("symbolic link to a good file", KGoodDefault, "default", 0600, TFileKind::fLink,
            "cannot be opened"),
    Refused("directory", "", "default", 0700, TFileKind::fDirectory, "is not a regular file"),
    Refused("file of another owner", KGoodDefault, "default", 0600, TFileKind::fOtherOwner,
            "belongs to user 65534"),
};

TEST(Credentials, FileContentsAndModes) {
    for (const TCredentialsCase& c : KCredentialsCases) {
        SCOPED_TRACE(c.legend);
        // Only root may give a file away, so for other users this one row is passed over with a
        // note and the rest of the table still runs.
        if (c.kind == TFileKind::fOtherOwner && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.legend
                      << ": giving a file to another user needs root\n";
            continue;
        }
        // A new directory for each row, so that no file, link or mode of the row before can affect
        // it.
        TTempDir dir;
        const std::string good = dir / "good";
        const std::string path = dir / "credentials";
        if (c.kind == TFileKind::fDirectory) {
            fs::create_directory(path);
            ::chmod(path.c_str(), c.mode);
        } else {
            // For a link the text and the mode go to the target, which is then a good file in
            // itself; the refusal can come only from the link.
            WriteText(c.kind == TFileKind::fLink ? good : path, c.text);
            ASSERT_EQ(::chmod((c.kind == TFileKind::fLink ? good : path).c_str(), c.mode), 0);
            if (c.kind == TFileKind::fLink)
                fs::create_symlink(good, path);
            if (c.kind == TFileKind::fOtherOwner) {
                // The same number is expected in the error text, "belongs to user 65534", so the
                // two must change together.
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
        }

        TS3Credentials credentials;
        std::string error;
        const bool ok = ReadCredentials(path, c.profile, credentials, error);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(credentials.AccessKey, c.accessKey);
            EXPECT_EQ(credentials.SecretKey, KSecret);
            EXPECT_EQ(credentials.SessionToken, c.token);
        } else {
            // The reason must be named, and the secret must not appear in the message even when
            // the file that was refused contains it.
            EXPECT_NE(error.find(c.errorHolds), std::string::npos) << error;
            EXPECT_EQ(error.find(KSecret), std::string::npos) << error;
        }
    }
}

// ---- The events found on the disk ----

// An events folder the way the events desk leaves it: one UTC-named folder per event.
class TEventsDir {
  public:
    std::string Dir() const { return FHome / "Events"; }
    std::string Folder(const std::string& event) const { return Dir() + "/" + event; }
    // Creates the folder when needed and replaces a file that exists. A second call with the same
    // name therefore plays a file changed after it was sent.
    void File(const std::string& event, const std::string& name, const std::string& text) {
        fs::create_directories(Folder(event));
        WriteText(Folder(event) + "/" + name, text);
    }
    TUploadSources Sources() const {
        TUploadSources sources;
        // The folder is named here but is created by the first call of File, so a test has to add
        // a file before it scans or opens a ledger beside the folder.
        sources.EventsDir = Dir();
        // An event still being written holds its marker.
        sources.EventFinished = [](const std::string& folder) {
            return !fs::exists(folder + "/.open");
        };
        return sources;
    }

  private:
    TTempDir FHome;
};

// The expected order is by folder name, then by file name with event.json moved to the end; plain
// sorting would put it before front.avi and z.avi. The .part file, the dot file, the symbolic link
// and the folder with the .open marker must all be missing from the queue.
TEST(ScanEvents, FinishedFoldersOldestFirstWithTheirManifestLast) {
    TEventsDir events;
    // Made out of order: the disk lists them in no order of its own.
    events.File("20270115T080200Z", "z.avi", "zzzz");
    events.File("20270115T080200Z", "event.json", "{}");
    events.File("20270115T080200Z", "b.avi", "bbbbbb");
    events.File("20270115T080200Z", "a.gpx", "aa");
    events.File("20270115T080200Z", "c.avi.part", "being written");
    events.File("20270115T080200Z", ".event.json.tmp", "a replace under way");
    fs::create_symlink("a.gpx", events.Folder("20270115T080200Z") + "/link.gpx");
    events.File("20270115T080000Z", "front.avi", "ffffffff");
    events.File("20270115T080000Z", "event.json", "{\"a\":1}");
    events.File("20270115T080100Z", "rear.avi", "still growing");
    events.File("20270115T080100Z", ".open", "");

    TSentLedger ledger;
    // The ledger lies beside the Events folder, not in it, where the scan would meet it. The ".."
    // in the path resolves only because Events exists by now.
    ASSERT_EQ(ledger.Open(events.Dir() + "/../sent"), 0);
    // The time given is 0, far before the files' real modification times, and the finished events
    // are expected all the same: the settling time tested for ring parts does not hold them back.
    const TUploadScan scan = ScanUploads(events.Sources(), "VH", ledger, 0);

    EXPECT_EQ(KeysOf(scan.Items), (std::vector<std::string>{
                                      "VH/events/20270115T080000Z/front.avi",
                                      "VH/events/20270115T080000Z/event.json",
                                      "VH/events/20270115T080200Z/a.gpx",
                                      "VH/events/20270115T080200Z/b.avi",
                                      "VH/events/20270115T080200Z/z.avi",
                                      "VH/events/20270115T080200Z/event.json",
                                  }));
    for (const TUploadItem& item : scan.Items) {
        // EventEnd marks the manifest, which closes its event. Camera is -1 for whatever does not
        // come from a ring.
        EXPECT_EQ(item.EventEnd, item.Key.ends_with("/event.json")) << item.Key;
        EXPECT_EQ(item.Camera, -1) << item.Key;
        EXPECT_EQ(fs::file_size(item.Path), uint64_t(item.Size)) << item.Key;
    }
    EXPECT_EQ(scan.Items[0].Event, "20270115T080000Z");
    EXPECT_EQ(scan.Events, 2u);
    // In queue order: front.avi 8 and its manifest 7, then a.gpx 2, b.avi 6, z.avi 4 and the
    // manifest 2, 29 bytes in all. The files left out add nothing.
    EXPECT_EQ(scan.Bytes, 8u + 7u + 2u + 6u + 4u + 2u);
    EXPECT_TRUE(scan.SentEvents.empty());
}

TEST(ScanEvents, FolderWhollySentIsReportedOnlyWithItsManifest) {
    TEventsDir events;
    events.File("20270115T075800Z", "front.avi", "no manifest yet");
    events.File("20270115T075900Z", "front.avi", "ffff");
    events.File("20270115T075900Z", "event.json", "{}");
    events.File("20270115T080000Z", "front.avi", "left to send");
    events.File("20270115T080000Z", "event.json", "{}");

    TSentLedger ledger;
    ASSERT_EQ(ledger.Open(events.Dir() + "/../sent"), 0);
    // Records as sent what the first scan queued outside 20270115T080000Z. The loop's range keeps
    // the whole temporary scan alive, not just its Items, and Add does not touch the list being
    // walked.
    for (const TUploadItem& item : ScanUploads(events.Sources(), "VH", ledger, 0).Items)
        if (item.Event != "20270115T080000Z") {
            ASSERT_EQ(ledger.Add(item), 0);
        }

    const TUploadScan scan = ScanUploads(events.Sources(), "VH", ledger, 0);
    EXPECT_EQ(KeysOf(scan.Items), (std::vector<std::string>{
                                      "VH/events/20270115T080000Z/front.avi",
                                      "VH/events/20270115T080000Z/event.json",
                                  }));
    // Two folders have nothing left to send, but 20270115T075800Z has no event.json, so it is not
    // reported as complete.
    EXPECT_EQ(scan.SentEvents, std::vector<std::string>{events.Folder("20270115T075900Z")});
    EXPECT_EQ(scan.Events, 1u);
    EXPECT_EQ(scan.Keys.size(), 5u); // the disk's objects, sent or not: kept by Compact

    // The same file changed since it was sent is sent again.
    events.File("20270115T075900Z", "front.avi", "longer than before");
    // The file grew from 4 to 18 bytes, so the change shows in its size even if both writes got
    // the same modification time. Its folder has something to send again and must leave
    // SentEvents.
    const TUploadScan changed = ScanUploads(events.Sources(), "VH", ledger, 0);
    EXPECT_EQ(KeysOf(changed.Items).front(), "VH/events/20270115T075900Z/front.avi");
    EXPECT_TRUE(changed.SentEvents.empty());
}

// ---- The ring's closed parts ----

// Two cameras in video mode on one clock, a frame a second; "b" starts two seconds after "a",
// so their parts' first frames interleave.
class TTwoRings {
  public:
    // The order of the names fixes the camera numbers: "a" becomes 0 and "b" becomes 1, both in
    // FRings and in the Camera field of scanned items.
    TTwoRings() {
        for (const char* name : {"a", "b"}) {
            TRingSetup setup;
            setup.Camera = name;
            setup.Video = true;
            setup.RingLength = 16;
            setup.PartSize = 4; // part 0: slots 1-3; 1: 4-7; 2: 8-11; 3: 12-15; 4: 16
            FRings.push_back(std::make_unique<TRecording>(setup, FHome / name, Clock));
            FRings.back()->Start();
        }
    }
    TRecording& A() { return *FRings[0]; }
    TRecording& B() { return *FRings[1]; }
    // Moves the shared clock one second per tick. A camera left out of the list records nothing
    // meanwhile, which is how b comes to start later than a.
    void Ticks(const std::vector<TRecording*>& cameras, int count) {
        RecordTicks(cameras, Clock, count, KSecond);
    }
    // The sources point into the recordings' own time tables, so they are good only as long as
    // this object lives. They are made anew for each scan.
    TUploadSources Sources() {
        TUploadSources sources;
        for (const auto& ring : FRings)
            sources.Cameras.push_back({ring->Layout(), &ring->Times()});
        return sources;
    }
    // Part files are found by slot: part 2 is asked for as 2 * 4, slot 8. Part 0 is asked for as
    // slot 0 although its first frame is in slot 1.
    std::string PartFile(TRecording& ring, int32_t part) const {
        return PartFilePath(ring.MainDir(), part * ring.RingSetup().PartSize,
                            ring.RingSetup().PartSize);
    }
    // Every part file of both rings modified at ns, so that the test decides what settled.
    void Age(int64_t ns) {
        for (const auto& ring : FRings)
            for (const std::string& dir : ring->Layout().Dirs)
                for (const auto& entry : fs::directory_iterator(dir))
                    if (entry.path().extension() == ".avi")
                        SetModifiedNs(entry.path(), ns);
    }

    // Declared before the recordings that are given it, so it is built before them and destroyed
    // after them. FRings comes last for the same reason: the recordings go before their folder
    // does.
    TFakeClock Clock{KStart};

  private:
    TTempDir FHome;
    std::vector<std::unique_ptr<TRecording>> FRings;
};

// A key carries the time of the part's first frame and its first slot. For a, slots 1-3 hold :00
// to :02, so part 1 starts at :03 in slot 4 and gives 20270115T080003Z_4. For b, two seconds
// later, the same part gives 20270115T080005Z_4.
TEST(ScanParts, ClosedPartsOldestFirstAcrossCamerasWhenSettled) {
    TTwoRings rings;
    rings.Ticks({&rings.A()}, 2);             // a: 08:00:00, :01
    rings.Ticks({&rings.A(), &rings.B()}, 8); // a: to :09 (slot 10); b: :02 to :09 (slot 8)
    // Taken from a file's real modification time, not from the fake clock, because file ages are
    // what the scan measures. Age then gives all part files one time 100 seconds back, so the
    // expected order cannot come from file times.
    const int64_t now = ModifiedNs(rings.PartFile(rings.A(), 0)) + 100 * KNsPerSecond;
    rings.Age(now - 100 * KNsPerSecond);

    TSentLedger ledger;
    TTempDir state;
    ASSERT_EQ(ledger.Open(state / "sent"), 0);
    const TUploadScan scan = ScanUploads(rings.Sources(), "VH", ledger, now);
    // The parts being written (a's 2, b's 2) hold the newest frames: never queued.
    EXPECT_EQ(KeysOf(scan.Items), (std::vector<std::string>{
                                      "VH/parts/a/20270115T080000Z_1.avi", // a, part 0
                                      "VH/parts/b/20270115T080002Z_1.avi", // b, part 0
                                      "VH/parts/a/20270115T080003Z_4.avi", // a, part 1
                                      "VH/parts/b/20270115T080005Z_4.avi", // b, part 1
                                  }));
    ASSERT_EQ(scan.Items.size(), 4u);
    EXPECT_EQ(scan.Parts, 4u);
    EXPECT_EQ(scan.Events, 0u);
    uint64_t bytes = 0;
    for (const TUploadItem& item : scan.Items) {
        EXPECT_EQ(item.ContentType, "video/x-msvideo");
        EXPECT_GT(item.Size, 0);
        bytes += uint64_t(item.Size);
    }
    EXPECT_EQ(scan.Bytes, bytes);
    EXPECT_EQ(scan.Items[0].Path, rings.PartFile(rings.A(), 0));
    EXPECT_EQ(scan.Items[2].Path, rings.PartFile(rings.A(), 1));
    // The second item is b's: its part 0 starts at :02, before a's part 1 at :03.
    EXPECT_EQ(scan.Items[1].Camera, 1);
    EXPECT_EQ(scan.Items[1].Part, 0);

    // A part written within the last two seconds is left for the next look.
    SetModifiedNs(rings.PartFile(rings.A(), 1), now - KNsPerSecond);
    EXPECT_EQ(KeysOf(ScanUploads(rings.Sources(), "VH", ledger, now).Items),
              (std::vector<std::string>{"VH/parts/a/20270115T080000Z_1.avi",
                                        "VH/parts/b/20270115T080002Z_1.avi",
                                        "VH/parts/b/20270115T080005Z_4.avi"}));
    EXPECT_EQ(KeysOf(ScanUploads(rings.Sources(), "VH", ledger, now + KNsPerSecond).Items).size(),
              4u);

    // Sent ones stay out of the queue, and in the keys the disk holds.
    ASSERT_EQ(ledger.Add(scan.Items[0]), 0);
    // Gives the part its old age back, so that the item just added to the ledger is the one reason
    // for the count to fall from 4 to 3.
    SetModifiedNs(rings.PartFile(rings.A(), 1), now - 100 * KNsPerSecond);
    const TUploadScan after = ScanUploads(rings.Sources(), "VH", ledger, now);
    EXPECT_EQ(after.Items.size(), 3u);
    // Compact drops ledger lines whose key is not in its list, so a part that was sent but is
    // still on the disk has to stay among the keys.
    EXPECT_NE(std::find(after.Keys.begin(), after.Keys.end(), scan.Items[0].Key), after.Keys.end());
}

TEST(ScanParts, PartIsNoLongerHeldOnceTheRingWroteItAgain) {
    TTwoRings rings;
    // Both cameras start in the same second here, so their first parts tie. The checks below need
    // the item at the front of the queue to be a's.
    rings.Ticks({&rings.A(), &rings.B()}, 10);
    const int64_t now = ModifiedNs(rings.PartFile(rings.A(), 0)) + 100 * KNsPerSecond;
    rings.Age(now - 100 * KNsPerSecond);
    TSentLedger ledger;
    TTempDir state;
    ASSERT_EQ(ledger.Open(state / "sent"), 0);
    const TUploadScan scan = ScanUploads(rings.Sources(), "VH", ledger, now);
    ASSERT_FALSE(scan.Items.empty());
    const TUploadItem first = scan.Items.front();
    ASSERT_EQ(first.Part, 0);
    EXPECT_TRUE(PartStillHeld(rings.Sources(), first));

    // Another lap of a alone: its part 0 holds newer frames, b's does not.
    rings.Ticks({&rings.A()}, 16);
    EXPECT_FALSE(PartStillHeld(rings.Sources(), first));
    // Finds b's earliest queued part. b recorded nothing in the meantime, so a lap of one ring
    // must not make another camera's part count as lost.
    const auto ofB = std::find_if(scan.Items.begin(), scan.Items.end(),
                                  [](const TUploadItem& item) { return item.Camera == 1; });
    ASSERT_NE(ofB, scan.Items.end());
    EXPECT_TRUE(PartStillHeld(rings.Sources(), *ofB));
}

// ---- The ledger of what was sent ----

TUploadItem Sent(const std::string& key, int64_t size, int64_t modified) {
    TUploadItem item;
    item.Key = key;
    item.Size = size;
    item.ModifiedNs = modified;
    return item;
}

TEST(SentLedger, ReadBackOnlyWhatMatchesKeySizeAndTime) {
    TTempDir dir;
    const std::string path = dir / "sent";
    {
        TSentLedger ledger;
        ASSERT_EQ(ledger.Open(path), 0);
        ASSERT_EQ(ledger.Add(Sent("VH/events/E/front.avi", 1000, 17)), 0);
        ASSERT_EQ(ledger.Add(Sent("VH/events/E/with space.gpx", 20, 18)), 0);
        // A key may begin with a space or hold one. A ledger line is size, time, key, so the key
        // has to be read as the whole rest of the line after one separating space, not as a word.
        ASSERT_EQ(ledger.Add(Sent(" bus 7/events/E/a.avi", 30, 19)), 0); // a vehicle's space
    }
    // A second ledger, opened after the first was destroyed, so its answers can come only from the
    // file.
    TSentLedger ledger;
    ASSERT_EQ(ledger.Open(path), 0);
    EXPECT_EQ(ledger.Size(), 3u);
    EXPECT_TRUE(ledger.Sent(Sent(" bus 7/events/E/a.avi", 30, 19)));
    EXPECT_TRUE(ledger.Sent(Sent("VH/events/E/front.avi", 1000, 17)));
    EXPECT_TRUE(ledger.Sent(Sent("VH/events/E/with space.gpx", 20, 18)));
    // Each of the three refusals changes one field of a recorded entry; 19 is a time that the
    // ledger does hold, but for another key.
    EXPECT_FALSE(ledger.Sent(Sent("VH/events/E/front.avi", 1001, 17))) << "another size";
    EXPECT_FALSE(ledger.Sent(Sent("VH/events/E/front.avi", 1000, 19))) << "another mtime";
    EXPECT_FALSE(ledger.Sent(Sent("VH/events/E/rear.avi", 1000, 17))) << "another key";
}

TEST(SentLedger, LineCutShortIsIgnoredAndWhatFollowsIsReadBack) {
    TTempDir dir;
    const std::string path = dir / "sent";
    // The last line would parse as a complete entry for the key "VH/events/E/re"; the missing line
    // break is the one sign that it was cut.
    WriteText(path, "1000 17 VH/events/E/front.avi\n2000 18 VH/events/E/re"); // a power cut
    {
        TSentLedger ledger;
        ASSERT_EQ(ledger.Open(path), 0);
        EXPECT_EQ(ledger.Size(), 1u);
        EXPECT_TRUE(ledger.Sent(Sent("VH/events/E/front.avi", 1000, 17)));
        EXPECT_FALSE(ledger.Sent(Sent("VH/events/E/re", 2000, 18)));
        // Added behind the broken tail. If the new line were simply joined to it, "re3000 19 ..."
        // would spoil this entry too, which the second ledger would show.
        ASSERT_EQ(ledger.Add(Sent("VH/events/E/rear.avi", 3000, 19)), 0);
    }
    TSentLedger ledger;
    ASSERT_EQ(ledger.Open(path), 0);
    EXPECT_TRUE(ledger.Sent(Sent("VH/events/E/front.avi", 1000, 17)));
    EXPECT_TRUE(ledger.Sent(Sent("VH/events/E/rear.avi", 3000, 19)));
}

TEST(SentLedger, CompactKeepsOnlyLiveKeysOnceLinesOutnumberThem) {
    const std::vector<std::string> live = {"VH/parts/a/1.avi", "VH/parts/a/2.avi",
                                           "VH/events/E/event.json"};
    // Lines of live keys (one sent twice: the later line wins) and of keys the disk lost.
    auto ledgerText = [&](int lines) {
        std::string text = "1 1 VH/parts/a/1.avi\n5 5 VH/parts/a/1.avi\n2 2 VH/parts/a/2.avi\n"
                           "3 3 VH/events/E/event.json\n";
        for (int i = 4; i < lines; ++i)
            text += "9 9 VH/parts/a/gone-" + std::to_string(i) + ".avi\n";
        return text;
    };
    // With 3 live keys this is 2 * 3 + 1024 = 1030 lines. The test uses 1029, which must change
    // nothing, and 1030, which must trigger the rewrite. It repeats the rule Compact follows, so
    // both have to change together.
    const int threshold = 2 * int(live.size()) + 1024;
    TTempDir dir;
    const std::string path = dir / "sent";

    // Below the threshold the file is left alone: appends stay cheap.
    WriteText(path, ledgerText(threshold - 1));
    TSentLedger below;
    ASSERT_EQ(below.Open(path), 0);
    below.Compact(live);
    EXPECT_EQ(ReadText(path), ledgerText(threshold - 1));

    WriteText(path, ledgerText(threshold));
    TSentLedger at;
    ASSERT_EQ(at.Open(path), 0);
    at.Compact(live);
    EXPECT_EQ(at.Size(), 3u);
    // Of the two lines for 1.avi the later one, "5 5", is kept, and the 1026 lines of lost keys
    // are gone.
    EXPECT_EQ(ReadText(path), "5 5 VH/parts/a/1.avi\n2 2 VH/parts/a/2.avi\n"
                              "3 3 VH/events/E/event.json\n");
    // Opened once more to show that the rewritten file is itself a ledger that can be read back,
    // not just that the memory is right.
    TSentLedger reopened;
    ASSERT_EQ(reopened.Open(path), 0);
    EXPECT_TRUE(reopened.Sent(Sent("VH/parts/a/1.avi", 5, 5)));
    EXPECT_TRUE(reopened.Sent(Sent("VH/events/E/event.json", 3, 3)));
    EXPECT_FALSE(reopened.Sent(Sent("VH/parts/a/gone-4.avi", 9, 9)));
}

// ---- The multipart upload under way ----

TMultipartState UnderWay() {
    TMultipartState state;
    state.Key = "VH/parts/a/20270115T080000Z_1.avi";
    state.Path = "/rec/a/main/Part0000000000.avi";
    state.Size = 20 << 20;
    // The digits below a second are there so that a state saved in whole seconds or through a
    // double would fail the comparison.
    state.ModifiedNs = 1800000000123456789;
    state.Inode = 4242;
    state.PartBytes = 8 << 20;
    state.UploadId = "2~abcDEF-ghi";
    state.Parts = {{1, "0cc175b9c0f1b6a831c399e269772661", "0cc175b9c0f1b6a831c399e269772661"},
                   {2, "92eb5ffee6ae2fec3ad71c777531578f", "92eb5ffee6ae2fec3ad71c777531578f"}};
    return state;
}

TEST(Multipart, RoundTrip) {
    TTempDir dir;
    const TMultipartState saved = UnderWay();
    ASSERT_EQ(SaveMultipart(dir / "multipart", saved), 0);
    TMultipartState loaded;
    ASSERT_TRUE(LoadMultipart(dir / "multipart", loaded));
    EXPECT_EQ(loaded.Key, saved.Key);
    EXPECT_EQ(loaded.Path, saved.Path);
    EXPECT_EQ(loaded.Size, saved.Size);
    EXPECT_EQ(loaded.ModifiedNs, saved.ModifiedNs);
    EXPECT_EQ(loaded.Inode, saved.Inode);
    EXPECT_EQ(loaded.PartBytes, saved.PartBytes);
    EXPECT_EQ(loaded.UploadId, saved.UploadId);
    // Must stop the test when it fails, since the loop below indexes both parts.
    ASSERT_EQ(loaded.Parts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(loaded.Parts[i].Number, saved.Parts[i].Number);
        EXPECT_EQ(loaded.Parts[i].Md5, saved.Parts[i].Md5);
        EXPECT_EQ(loaded.Parts[i].ETag, saved.Parts[i].ETag);
    }
}

// A state that cannot be read in full has to count as no state at all. The files are made by
// damaging one that SaveMultipart wrote, so the cases follow the real format.
TEST(Multipart, DamagedStateIsNone) {
    TTempDir dir;
    const std::string path = dir / "multipart";
    ASSERT_EQ(SaveMultipart(path, UnderWay()), 0);
    const std::string good = ReadText(path);
    // The text looked for must occur in the saved file: otherwise find gives npos and replace
    // throws std::out_of_range, which fails the test instead of letting an undamaged file through.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char* legend;
        std::string text;
    } cases[] = {
        {"no end line", replaced("end\n", "")},
        {"cut inside a part line", good.substr(0, good.find("part 2 ") + 10)},
        {"part number gap", replaced("part 2 ", "part 3 ")},
        {"wrong first line", replaced("ZZUPLOAD1", "ZZUPLOAD2")},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        WriteText(path, c.text);
        TMultipartState state;
        EXPECT_FALSE(LoadMultipart(path, state));
    }
    TMultipartState state;
    // A file that does not exist gives the same answer as a damaged one.
    EXPECT_FALSE(LoadMultipart(dir / "none", state));
}

// ---- The S3 helpers ----

TEST(S3Helpers, EncodeKey) {
    // Encoding goes byte by byte with upper-case hex digits: the three Cyrillic letters are six
    // bytes and become 18 characters. '%' is encoded as well, so a key that already looks encoded
    // is not mistaken for one.
    const struct {
        const char* legend;
        std::string key;
        std::string encoded;
    } cases[] = {
        {"unreserved and '/' kept", "VH/parts/a-b_c.d~e/AZaz09.avi",
         "VH/parts/a-b_c.d~e/AZaz09.avi"},
        {"space", "a b", "a%20b"},
        {"UTF-8 bytes", "\xd0\x9a\xd0\xb0\xd0\xbc.avi", "%D0%9A%D0%B0%D0%BC.avi"},
        {"plus", "a+b", "a%2Bb"},
        {"percent", "50%", "50%25"},
        {"equals", "k=v", "k%3Dv"},
        {"control and DEL", "a\x01\x7f", "a%01%7F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeKey(c.key), c.encoded) << c.legend;
}

TEST(S3Helpers, MultipartETag) {
    // md5("a"), md5("b"); the expected values are the MD5s of their 16-byte digests joined
    // (printf <hex> | xxd -r -p | openssl md5).
    const std::string a = "0cc175b9c0f1b6a831c399e269772661";
    const std::string b = "92eb5ffee6ae2fec3ad71c777531578f";
    // The number after the dash is the count of parts. One part still gets "-1" and a checksum of
    // its checksum, so it differs from the plain MD5 of the same bytes.
    EXPECT_EQ(MultipartETag({a, b}), "96e024ba2074fe77e8e965ba43a704be-2");
    EXPECT_EQ(MultipartETag({a}), "b6ff9a06b7e20bcb2858c5b8ff744aea-1");
    // 31 digits instead of 32, and below it a 'g' as the last digit. Both give an empty string,
    // which cannot pass for a checksum.
    EXPECT_EQ(MultipartETag({a, "92eb5ffee6ae2fec3ad71c777531578"}), "") << "short";
    EXPECT_EQ(MultipartETag({a, "92eb5ffee6ae2fec3ad71c777531578g"}), "") << "not hex";
    const std::string text = "a";
    EXPECT_EQ(Md5Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), a);
}

TEST(S3Helpers, XmlValue) {
    const std::string initiated =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult>"
        "<Bucket>fleet</Bucket><Key>VH/a.avi</Key><UploadId>2~xyz</UploadId>"
        "</InitiateMultipartUploadResult>";
    EXPECT_EQ(XmlValue(initiated, "UploadId"), "2~xyz");
    EXPECT_EQ(XmlValue(initiated, "Key"), "VH/a.avi");
    // Empty means not found, and an element with nothing in it gives the same, so a caller cannot
    // tell the two apart. The first of several elements wins, and a value without its closing tag
    // is dropped instead of being returned in part.
    EXPECT_EQ(XmlValue(initiated, "Code"), "");
    EXPECT_EQ(XmlValue("<Error><Code>SlowDown</Code><Code>Second</Code></Error>", "Code"),
              "SlowDown");
    EXPECT_EQ(XmlValue("<Error><Code>SlowDo", "Code"), "") << "cut short";
    EXPECT_EQ(XmlValue("<Code></Code>", "Code"), "");
}

// ---- The [Upload] settings ----

TUploadSettings GoodSettings() {
    TUploadSettings settings;
    settings.Target.Endpoint = "https://s3.eu-central-1.amazonaws.com";
    settings.Target.Bucket = "zz-fleet.video";
    settings.Vehicle = "truck-7";
    settings.StateDir = "/var/lib/zz/upload";
    return settings;
}

TEST(UploadSettings, Check) {
    EXPECT_EQ(CheckUploadSettings(GoodSettings()), "");
    TUploadSettings http = GoodSettings();
    http.Target.Endpoint = "http://depot:7480";
    EXPECT_EQ(CheckUploadSettings(http), "");

    const struct {
        const char* legend;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*change)(TUploadSettings&);
    } cases[] = {
        {"endpoint without scheme", [](TUploadSettings& s) { s.Target.Endpoint = "depot:7480"; }},
        {"endpoint with no host", [](TUploadSettings& s) { s.Target.Endpoint = "https://"; }},
        {"bucket too short", [](TUploadSettings& s) { s.Target.Bucket = "zz"; }},
        {"bucket in upper case", [](TUploadSettings& s) { s.Target.Bucket = "ZZ-Fleet"; }},
        {"vehicle with '/'", [](TUploadSettings& s) { s.Vehicle = "truck/7"; }},
        {"vehicle empty", [](TUploadSettings& s) { s.Vehicle = ""; }},
        {"part of 4 MiB", [](TUploadSettings& s) { s.PartBytes = int64_t(4) << 20; }},
        {"part of 65 MiB", [](TUploadSettings& s) { s.PartBytes = int64_t(65) << 20; }},
    };
    for (const auto& c : cases) {
        // Starts from good settings for each row, so the changes do not add up.
        TUploadSettings settings = GoodSettings();
        c.change(settings);
        // An empty string means the settings are accepted. Any message counts as a refusal here;
        // its wording is not compared.
        EXPECT_NE(CheckUploadSettings(settings), "") << c.legend;
    }
}

} // namespace
} // namespace zz::test
