// The operator's view: log lines per change with flapping summed up, the STATUS text, the
// metrics text, and --metrics-file on the command line.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/CommandLine.h"
#include "host/Operator.h"

namespace zz {
namespace {

using namespace std::chrono_literals;

// One look at a single subject. Total is a running count, not the number since the previous look,
// so the log finds new changes by difference: 1 then 1 means nothing happened, 1 then 2 means one
// change.
struct TChange {
    int Second;      // when the log looks, from the start
    uint64_t Total;  // the subject's changes so far
    const char* Now; // its state then
};

// Looks are played in order through one log and Lines is everything it said over them, so a case
// pins the silent looks as well as the lines.
struct TLogCase {
    const char* Legend;
    std::vector<TChange> Looks;
    std::vector<std::string> Lines;
};

// In the third case the first six changes, at seconds 0 to 5, each get a line. The seventh, at
// second 6, is held, and so are those after it. At second 66 the held ones come out as one line:
// the total went from 6 to 12, so 6 changes in 60 s. By second 200 the subject has been quiet, and
// change 13 is reported plainly.
const TLogCase LogCases[] = {
    {"OneLinePerChange",
     {{0, 1, "lost"}, {1, 1, "lost"}, {2, 2, "recording"}, {3, 2, "recording"}},
     {"camera A: lost", "camera A: recording"}},
    {"SeveralChangesBetweenTwoLooksAreOneFlapLine",
     {{0, 3, "lost"}},
     {"camera A: flapping, 3 changes in the last seconds, now lost"}},
    {"AFlappingSubjectIsSummedUpOnceAMinute",
     {{0, 1, "lost"},
      {1, 2, "recording"},
      {2, 3, "lost"},
      {3, 4, "recording"},
      {4, 5, "lost"},
      {5, 6, "recording"},
      {6, 7, "lost"}, // the seventh within the minute: held
      {7, 8, "recording"},
      {30, 12, "recording"},
      {66, 12, "recording"}, // the minute since the first held change has passed
      {200, 13, "lost"}},    // a minute later a change is a line of its own again
     {"camera A: lost", "camera A: recording", "camera A: lost", "camera A: recording",
      "camera A: lost", "camera A: recording",
      "camera A: flapping, 6 changes in 60 s, now recording", "camera A: lost"}},
};

class ChangeLogTest : public testing::TestWithParam<TLogCase> {};

// Time is passed in with each look, so 200 seconds of flapping are played without waiting.
TEST_P(ChangeLogTest, SaysWhatChanged) {
    TChangeLog log;
    const TOperatorClock::time_point start{};
    std::vector<std::string> lines;
    for (const TChange& look : GetParam().Looks) {
        log.Note("camera A", look.Now, "", look.Total, start + std::chrono::seconds(look.Second));
        // Taking the lines must also empty the log: they are collected after every look, and a
        // line handed out twice would show up as a duplicate in the comparison.
        for (std::string& line : log.Take())
            lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, GetParam().Lines);
}

INSTANTIATE_TEST_SUITE_P(Operator, ChangeLogTest, testing::ValuesIn(LogCases),
                         [](const testing::TestParamInfo<TLogCase>& item) {
                             // The legend becomes part of the test's name, so it must be unique in
                             // the table and hold only letters, digits and underscores.
                             return std::string(item.param.Legend);
                         });

// Two looks 2 s apart bracket all the counting. The first sets the baseline for rates, the second
// gives 50 frames / 2 s = 25.0 fps. The log lines of both looks pile up until they are taken, so
// one call returns them together.
TEST(OperatorViewTest, StatusAndMetricsShowStatesRatesAndFailures) {
    auto board = std::make_shared<THealthBoard>();
    auto front = std::make_shared<TCameraHealth>("Front");
    // The quotes show which outputs escape: STATUS and the log carry the name as it is, while the
    // metrics write each quote as \" because there it sits inside a quoted label value.
    auto rear = std::make_shared<TCameraHealth>("Rear \"2\"");
    auto main = std::make_shared<TRecordDirHealth>("/var/rec/Front");
    auto backup = std::make_shared<TRecordDirHealth>("/mnt/usb/Front");
    front->SetDirs({main, backup});
    board->AddCamera(front);
    board->AddCamera(rear);
    TOperatorView view(board);

    const TOperatorClock::time_point start{};
    front->State.Set(int(TCameraState::csRecording));
    view.Look(start);
    front->Frames.Add(50);
    main->Frames.Add(50);
    main->Bytes.Add(2000000);
    backup->Frames.Add(20);
    backup->Failed.Add(30);
    // Only this directory is set to failing, and only it appears in STATUS, after the cameras. The
    // directory that records normally is left out there but still has its metrics.
    backup->State.Set(int(TDirState::dsFailing), "No space left on device");
    rear->State.Set(int(TCameraState::csLost), "/dev/video2 went away");
    view.Look(start + 2s);

    EXPECT_EQ(view.Status(), "Recording: Front recording 25.0 fps, Rear \"2\" lost; "
                             "/mnt/usb/Front failing: No space left on device");
    // Lines follow the board within a look: a camera, then its directories, then the next camera.
    // The first expected line comes from the earlier look, the other two from the later one.
    const std::vector<std::string> lines = view.TakeLogLines();
    const std::vector<std::string> expected = {
        "camera Front: recording",
        "camera Front, directory /mnt/usb/Front: failing (No space left on device)",
        "camera Rear \"2\": lost (/dev/video2 went away)"};
    EXPECT_EQ(lines, expected);

    const std::string metrics = view.Metrics();
    // Each sample ends in its line feed so that the whole value is compared: without it "50" would
    // also match "500". The state metric has a sample per state, 1 for the current one and 0 for
    // another.
    for (const char* sample : {
             "# TYPE zudazezede_camera_frames_total counter\n",
             "zudazezede_camera_frames_total{camera=\"Front\"} 50\n",
             "zudazezede_camera_frame_rate{camera=\"Front\"} 25\n",
             "zudazezede_camera_state{camera=\"Rear \\\"2\\\"\",state=\"lost\"} 1\n",
             "zudazezede_camera_state{camera=\"Rear \\\"2\\\"\",state=\"recording\"} 0\n",
             "zudazezede_record_bytes_total{camera=\"Front\",directory=\"/var/rec/Front\"} "
             "2000000\n",
             "zudazezede_record_frames_failed_total{camera=\"Front\",directory=\"/mnt/usb/"
             "Front\"} 30\n",
             "zudazezede_record_directory_failing{camera=\"Front\",directory=\"/mnt/usb/"
             "Front\"} 1\n",
         })
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    EXPECT_EQ(metrics.find("zudazezede_gps"), std::string::npos); // no receiver: no GPS lines
}

// A camera's name is its USB descriptor's, outside input: a line feed in it would start a line
// of its own in the journal, or a STATUS assignment of its own ("WATCHDOG=trigger").
TEST(OperatorViewTest, ControlCharactersInNamesAndReasonsStayInTheirLine) {
    auto board = std::make_shared<THealthBoard>();
    // The C++ escape \x1b ends at the bracket, which is no hex digit, so the name holds one ESC
    // byte followed by "[2J".
    auto camera = std::make_shared<TCameraHealth>("Cam\nWATCHDOG=trigger\x1b[2J");
    auto dir = std::make_shared<TRecordDirHealth>("/rec/a\rb");
    camera->SetDirs({dir});
    board->AddCamera(camera);
    TOperatorView view(board);
    camera->State.Set(int(TCameraState::csRecording));
    dir->State.Set(int(TDirState::dsFailing), "bad\tthing\x7f");
    camera->Notice("index.dat holds -1\n");
    view.Look(TOperatorClock::time_point{});

    // A control byte is written as a backslash, x and two hex digits. In the directory the
    // carriage return becomes \x0d and the b after it is the path's own letter, hence \x0db.
    EXPECT_EQ(view.Status(), "Recording: Cam\\x0aWATCHDOG=trigger\\x1b[2J recording; "
                             "/rec/a\\x0db failing: bad\\x09thing\\x7f");
    const auto lines = view.TakeLogLines();
    // This loop would pass on an empty list; the count of the notice below is what proves that
    // lines were produced.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\n\r\t\x1b\x7f"), std::string::npos) << line;
        EXPECT_NE(line.find("Cam\\x0aWATCHDOG=trigger"), std::string::npos) << line;
    }
    // A notice is said once, in its camera's name, and gone at the next look.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "camera Cam\\x0aWATCHDOG=trigger\\x1b[2J: index.dat holds -1\\x0a"),
              1);
    view.Look(TOperatorClock::time_point{} + std::chrono::seconds(1));
    EXPECT_TRUE(view.TakeLogLines().empty());
    // Printable text passes unchanged, backslashes and quotes included; escaping quotes for labels
    // is left to the metrics.
    EXPECT_EQ(OneLine("plain text, \\ and \"quotes\""), "plain text, \\ and \"quotes\"");
}

// The metrics file often lies in a directory others may write (/run, /tmp): a link planted at
// its name is replaced, never written through, or a recorder running as root would overwrite
// whatever the link names with metrics text.
TEST(OperatorReportsTest, AMetricsFileNameThatIsALinkIsReplacedNotFollowed) {
    std::string dir = (std::filesystem::temp_directory_path() / "zz-metrics-XXXXXX").string();
    // mkdtemp fills in the X's inside the string's own buffer, so the two paths below can only be
    // built after it. The assertion ends the test before anything is written if no directory was
    // made.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string victim = dir + "/passwd", metrics = dir + "/zz.prom";
    // The unnamed stream is closed at the end of the statement, so the text is on file before the
    // link is made and read back.
    std::ofstream(victim) << "root:x:0:0::/root:/bin/sh\n";
    std::filesystem::create_symlink(victim, metrics);

    TOperatorReports reports(std::make_shared<THealthBoard>(), metrics);
    reports.Finish(TOperatorClock::time_point{});

    // A file that can't be opened reads as an empty string, so the check on the victim also fails
    // if the file was removed.
    auto text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text(victim), "root:x:0:0::/root:/bin/sh\n");
    // is_symlink looks at the name itself, not at its target. It is also false when nothing is
    // there, so the content check after it is needed to show that a real metrics file took the
    // link's place.
    EXPECT_FALSE(std::filesystem::is_symlink(metrics));
    EXPECT_NE(text(metrics).find("# TYPE"), std::string::npos) << text(metrics);
    std::filesystem::remove_all(dir);
}

// The sync state goes durable, late, durable, with a look after each step, since a state that came
// and went between looks would not get its own line. The log tells all three with their reasons;
// STATUS mentions the sync only while it is late.
TEST(OperatorViewTest, ALateSyncIsSaidOncePerEpisodeAndCounted) {
    auto board = std::make_shared<THealthBoard>();
    auto front = std::make_shared<TCameraHealth>("Front");
    board->AddCamera(front);
    TOperatorView view(board);
    const TOperatorClock::time_point start{};
    front->State.Set(int(TCameraState::csRecording));
    front->Sync.Set(int(TSyncState::ssDurable),
                    "2 frames after the last sync kept, 1 damaged files removed");
    view.Look(start);
    front->Syncs.Add(3);
    // Counted in microseconds but reported in seconds: 2500000 becomes 2.5 in the metrics. The two
    // late syncs are counted there, while the log has a single line for the episode.
    front->SyncMicroseconds.Add(2500000);
    front->LateSyncs.Add(2);
    front->Sync.Set(int(TSyncState::ssLate),
                    "a sync took 1400 ms, longer than the interval of 1000 ms");
    view.Look(start + 1s);
    // No frames are added in this test, so the rate stays 0.0 even though the camera's state is
    // recording.
    EXPECT_EQ(view.Status(), "Recording: Front recording 0.0 fps; Front sync late: a sync took "
                             "1400 ms, longer than the interval of 1000 ms");
    front->Sync.Set(int(TSyncState::ssDurable), "keeping up again");
    view.Look(start + 2s);
    EXPECT_EQ(view.Status(), "Recording: Front recording 0.0 fps");
    EXPECT_EQ(view.TakeLogLines(),
              (std::vector<std::string>{
                  "camera Front: recording",
                  "camera Front, sync: durable (2 frames after the last sync kept, 1 damaged "
                  "files removed)",
                  "camera Front, sync: late (a sync took 1400 ms, longer than the interval of "
                  "1000 ms)",
                  "camera Front, sync: durable (keeping up again)"}));
    const std::string metrics = view.Metrics();
    for (const char* sample : {"zudazezede_sync_total{camera=\"Front\"} 3\n",
                               "zudazezede_sync_seconds_total{camera=\"Front\"} 2.5\n",
                               "zudazezede_sync_late_total{camera=\"Front\"} 2\n"})
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
}

// Nobody sets a receiver state here: the view infers it at each look from whether the sentence
// count has grown. A count that stands still for longer than KGPSSilence means silent, and the
// next sentence brings it back.
TEST(OperatorViewTest, AReceiverThatStopsSendingIsSilentUntilItSpeaksAgain) {
    auto board = std::make_shared<THealthBoard>();
    auto gps = std::make_shared<TGPSHealth>();
    board->SetGPS(gps);
    TOperatorView view(board);
    const TOperatorClock::time_point start{};
    gps->Sentences.Add();
    view.Look(start);
    // One second past the limit with the count still at 1, so this look must find the receiver
    // silent.
    view.Look(start + TOperatorView::KGPSSilence + 1s);
    EXPECT_EQ(view.Status(), "Recording: no camera; GPS silent");
    gps->Sentences.Add();
    view.Look(start + TOperatorView::KGPSSilence + 2s);
    EXPECT_EQ(view.TakeLogLines(),
              (std::vector<std::string>{"GPS receiver: receiving",
                                        "GPS receiver: silent (no sentence for 10 s)",
                                        "GPS receiver: receiving (back)"}));
    EXPECT_NE(view.Metrics().find("zudazezede_gps_sentences_total 2\n"), std::string::npos);
}

// The uploader in STATUS: what waits, and while sending fails since when and why; its notices
// go to the log as they come.
TEST(OperatorViewTest, UploadSaysWhatWaitsAndWhySendingFails) {
    auto board = std::make_shared<THealthBoard>();
    auto upload = std::make_shared<TUploadHealth>();
    board->SetUpload(upload);
    TOperatorView view(board);
    // STATUS is asked for before any look: the upload part is read from the shared health object
    // at the moment of the call. Notices differ, as they reach the log through a look.
    EXPECT_EQ(view.Status(), "Recording: no camera; upload: nothing queued");

    upload->QueuedEvents.store(3);
    upload->QueuedParts.store(1);
    // 120 shifted by 20 bits is 125829120 bytes, the figure in the metrics. STATUS shows it as
    // 120.0 MB, so its MB is 1048576 bytes.
    upload->QueuedBytes.store(uint64_t(120) << 20);
    upload->FailingSince.store(1797508800); // 2026-12-17 12:00:00 UTC
    upload->SetProblem("no answer from https://depot:7480 (Couldn't connect to server)");
    upload->Notice("cannot send: no answer from https://depot:7480 (Couldn't connect to server)");
    view.Look({});
    EXPECT_EQ(view.Status(), "Recording: no camera; upload: 3 events, 1 part queued (120.0 MB), "
                             "failing since 2026-12-17 12:00:00 UTC: no answer from "
                             "https://depot:7480 (Couldn't connect to server)");
    EXPECT_EQ(view.TakeLogLines(),
              (std::vector<std::string>{"upload: cannot send: no answer from https://depot:7480 "
                                        "(Couldn't connect to server)"}));
    const std::string failing = view.Metrics();
    EXPECT_NE(failing.find("zudazezede_upload_failing 1\n"), std::string::npos) << failing;
    EXPECT_NE(failing.find("zudazezede_upload_queue_bytes 125829120\n"), std::string::npos);

    // With the problem emptied and FailingSince at 0 the failing clause disappears. QueuedBytes
    // keeps its old value, yet STATUS says nothing queued, because the event and part counts
    // decide that.
    upload->SetProblem({});
    upload->FailingSince.store(0);
    upload->QueuedEvents.store(0);
    upload->QueuedParts.store(0);
    // 300 seconds after the failing time above, hence 12:05:00.
    upload->LastSuccess.store(1797509100);
    upload->Objects.Add(4);
    EXPECT_EQ(view.Status(),
              "Recording: no camera; upload: nothing queued, last sent 12:05:00 UTC");
    const std::string working = view.Metrics();
    EXPECT_NE(working.find("zudazezede_upload_objects_total 4\n"), std::string::npos) << working;
    EXPECT_NE(working.find("zudazezede_upload_last_success_seconds 1797509100\n"),
              std::string::npos);
}

// The relative name is resolved against the directory the command was typed in, and the resolved
// form is also what goes into RunArguments. A service runs in a working directory of its own,
// where the bare name would point elsewhere.
TEST(OperatorCommandLineTest, MetricsFileIsTakenAbsoluteAndPassedToTheUnit) {
    THostOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"--metrics-file", "zz.prom"}, options, error)) << error;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(options.MetricsFile, std::string(here) + "/zz.prom");
    EXPECT_EQ(options.RunArguments,
              (std::vector<std::string>{"--metrics-file", std::string(here) + "/zz.prom"}));

    // An empty name is refused rather than resolved to the current directory, and the error has to
    // name the option. Fresh options keep the first parse out of this one.
    THostOptions empty;
    EXPECT_FALSE(ParseCommandLine({"--metrics-file", ""}, empty, error));
    EXPECT_NE(error.find("--metrics-file"), std::string::npos) << error;
}

} // namespace
} // namespace zz
