// Events and exports over rings recorded by the real sinks: each event's AVI holds exactly the
// frames of its window byte for byte, its manifest and track tell the truth, a stop or a crash
// leaves whole files, Events/ keeps within its size, and an export of a window matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AviReaders.h"
#include "Command.h"
#include "FakeCapture.h"
#include "RecordingFixture.h"
#include "base/Health.h"
#include "events/EventFiles.h"
#include "events/Events.h"
#include "events/Export.h"
#include "media/MJPEGReader.h"
#include "media/mjpegutils.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t KSecond = 1000000;
constexpr int64_t KStart = 1800000000LL * KSecond;
constexpr int64_t KPeriod = 100000; // 10 frames a second
constexpr auto KWait = std::chrono::seconds(8);

// The outcomes the desk reports, as they come on its thread.
class TOutcomes {
  public:
    TEventDone Callback() {
        return [this](const TEventOutcome& outcome) {
            std::lock_guard lock(FLock);
            FOutcomes.push_back(outcome);
            FChanged.notify_all();
        };
    }
    // The first count outcomes, or fewer when they do not come in time.
    std::vector<TEventOutcome> Wait(std::size_t count) {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, KWait, [&] { return FOutcomes.size() >= count; });
        return FOutcomes;
    }

  private:
    std::mutex FLock; // guards FOutcomes
    std::condition_variable FChanged;
    std::vector<TEventOutcome> FOutcomes;
};

// A home with cameras recording on one clock, and the events desk over them.
class TBench {
  public:
    TBench() { std::filesystem::create_directories(FHome / "cams"); }

    TRecording& AddCamera(TRingSetup setup) {
        const std::string dir = FHome / ("cams/" + setup.Camera);
        FCameras.push_back(std::make_unique<TRecording>(std::move(setup), dir, Clock));
        FCameras.back()->Start();
        return *FCameras.back();
    }
    void StartDesk(TEventSettings settings) {
        settings.Dir = EventsDir();
        std::vector<TEventCamera> cameras;
        for (const auto& camera : FCameras)
            cameras.push_back({camera->Layout(), &camera->Times()});
        Desk = std::make_unique<TEvents>(std::move(settings), std::move(cameras), Health,
                                         [this] { return Clock(); });
    }
    void Ticks(int count) {
        std::vector<TRecording*> cameras;
        for (const auto& camera : FCameras)
            cameras.push_back(camera.get());
        RecordTicks(cameras, Clock, count, KPeriod);
    }
    std::string EventsDir() const { return FHome / "Events"; }
    std::string Home() const { return FHome.Path().string(); }

    TFakeClock Clock{KStart};
    std::shared_ptr<TEventsHealth> Health = std::make_shared<TEventsHealth>();
    std::unique_ptr<TEvents> Desk;

  private:
    TTempDir FHome;
    std::vector<std::unique_ptr<TRecording>> FCameras;
};

std::vector<std::vector<uint8_t>> AviFrames(const std::string& path) {
    std::vector<std::vector<uint8_t>> frames;
    if (!fs::exists(path))
        return frames;
    const std::vector<uint8_t> bytes = ReadBytes(path);
    int64_t period = 0;
    for (const auto& frame : ParseMJPEGAvi(bytes, period))
        frames.emplace_back(frame.begin(), frame.end());
    return frames;
}

// The AVI holds exactly these frames of the recording, in order, byte for byte.
void ExpectFrames(const std::string& path, const TRecording& recording,
                  const std::vector<int64_t>& sequences, const std::string& legend) {
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_NO_THROW(frames = AviFrames(path)) << legend;
    ASSERT_EQ(frames.size(), sequences.size()) << legend;
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], recording.Frame(sequences[i]).Bytes)
            << legend << ", frame " << i << " (sequence " << sequences[i] << ")";
}

// ffprobe's own count of the frames it decodes; -1 when ffprobe is missing.
int FfprobeFrames(const std::string& path) {
    if (!fs::exists("/usr/bin/ffprobe"))
        return -1;
    std::string output;
    RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
               "stream=nb_read_frames -of csv=p=0 " +
                   Quoted(path) + " 2>/dev/null",
               output);
    return std::atoi(output.c_str());
}

// A Python expression over the manifest m, printed by Python's own JSON parser.
std::string Manifest(const std::string& folder, const std::string& expression) {
    std::string output;
    RunCommand("python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(" + expression +
                   ")' " + Quoted(folder + "/event.json"),
               output);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// "ok" when every sha256 of the manifest is the file's own (computed by Python), with the count.
std::string ChecksumsHold(const std::string& folder) {
    return Manifest(folder,
                    "[__import__(\"hashlib\").sha256(open(sys.argv[1][:-10]+f,\"rb\").read())"
                    ".hexdigest()==h for f,h in m[\"sha256\"].items()].count(False) == 0 and "
                    "\"ok %d\" % len(m[\"sha256\"]) or \"mismatch\"");
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != text.npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

bool WaitFor(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + KWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TRingSetup Camera(const std::string& name, bool video) {
    TRingSetup setup;
    setup.Camera = name;
    setup.Video = video;
    return setup; // 40 slots of 100 ms, parts of 10, a backup directory
}

TEST(Events, AnEventHoldsExactlyItsWindowAndAnExportMatchesIt) {
    TBench bench;
    TRecording& front = bench.AddCamera(Camera("front", false));
    TRecording& rear = bench.AddCamera(Camera("rear", true));
    // 44 frames: the window's frames before the mark lie in slots 35..40 and 1..4, across the
    // ring's end and part boundaries; the frames after it cross the boundary at slot 10.
    bench.Ticks(44);
    bench.StartDesk({1, 1, "", 0});
    TOutcomes outcomes;
    const TMarkAnswer answer = bench.Desk->Mark({{}, {}, "crash"}, outcomes.Callback());
    ASSERT_TRUE(answer.Ok) << answer.Message;
    const int64_t mark = bench.Clock.Now();
    bench.Ticks(12); // the last one past the window's end
    const std::vector<TEventOutcome> done = outcomes.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Event, answer.Event);
    EXPECT_TRUE(done[0].Complete) << done[0].Summary;

    const std::string folder = bench.EventsDir() + "/" + answer.Event;
    const std::vector<int64_t> window = front.Window(mark - KSecond, mark + KSecond);
    ASSERT_EQ(window.size(), 21u); // both ends belong to the window
    EXPECT_EQ(rear.Window(mark - KSecond, mark + KSecond), window);
    for (const TRecording* camera : {&front, &rear}) {
        const std::string avi = folder + "/" + camera->RingSetup().Camera + ".avi";
        ExpectFrames(avi, *camera, window, camera->RingSetup().Camera);
        if (const int frames = FfprobeFrames(avi); frames >= 0) {
            EXPECT_EQ(frames, 21) << avi;
        }
    }
    EXPECT_FALSE(fs::exists(folder + "/front.avi.part"));
    EXPECT_EQ(Manifest(folder,
                       "m[\"state\"], [(c[\"name\"], c[\"frames\"], c[\"framesBeforeMark\"], "
                       "c[\"file\"]) for c in m[\"cameras\"]]"),
              "complete [('front', 21, 10, 'front.avi'), ('rear', 21, 10, 'rear.avi')]");
    EXPECT_EQ(ChecksumsHold(folder), "ok 3"); // both AVIs and the track
    const std::string gpx = ReadText(folder + "/track.gpx");
    EXPECT_EQ(Count(gpx, "<trkpt"), 21u);                   // the cameras' equal fixes once
    EXPECT_EQ(Count(gpx, "lat=\"55.7000350\""), 1u) << gpx; // the window's first frame
    EXPECT_EQ(Count(gpx, "lat=\"55.7000550\""), 1u) << gpx; // and its last
    EXPECT_EQ(Count(gpx, "lat=\"55.7000340\""), 0u) << gpx;
    EXPECT_EQ(Count(gpx, "lat=\"55.7000560\""), 0u) << gpx;
    EXPECT_EQ(bench.Health->Complete.Get(), 1u);
    EXPECT_EQ(bench.Health->Frames.Get(), 42u);

    // The export of the same window, from times.dat, holds the same frames.
    for (TRecording* camera : {&front, &rear}) {
        camera->Store();
        const std::string out = bench.Home() + "/" + camera->RingSetup().Camera + "-export.avi";
        const TExportReport report = ExportWindow(
            camera->Layout(), {mark - KSecond, mark + KSecond, out, bench.Home() + "/x.gpx", 0});
        ASSERT_TRUE(report.Ok) << (report.Lines.empty() ? "" : report.Lines[0]);
        EXPECT_EQ(report.Frames, 21);
        EXPECT_EQ(AviFrames(out), AviFrames(folder + "/" + camera->RingSetup().Camera + ".avi"));
        EXPECT_EQ(Count(ReadText(bench.Home() + "/x.gpx"), "<trkpt"), 21u);
    }
}

TEST(Events, ASecondMarkInsideTheWindowExtendsIt) {
    TBench bench;
    TRingSetup setup = Camera("cam", true);
    setup.RingLength = 80; // the window's first frames stay in the ring however late the copy
    TRecording& cam = bench.AddCamera(setup);
    bench.Ticks(20);
    bench.StartDesk({1, 1, "", 0});
    TOutcomes outcomes;
    const TMarkAnswer first = bench.Desk->Mark({{}, {}, "one"}, outcomes.Callback());
    ASSERT_TRUE(first.Ok);
    const int64_t mark = bench.Clock.Now();
    bench.Ticks(5);
    const TMarkAnswer second = bench.Desk->Mark({{}, 2, "two"}, outcomes.Callback());
    ASSERT_TRUE(second.Ok);
    EXPECT_EQ(second.Event, first.Event);
    const int64_t end = bench.Clock.Now() + 2 * KSecond;
    bench.Ticks(27);
    const std::vector<TEventOutcome> done = outcomes.Wait(2);
    ASSERT_EQ(done.size(), 2u);
    for (const TEventOutcome& outcome : done) {
        EXPECT_EQ(outcome.Event, first.Event);
        EXPECT_TRUE(outcome.Complete) << outcome.Summary;
    }
    const std::string folder = bench.EventsDir() + "/" + first.Event;
    ExpectFrames(folder + "/cam.avi", cam, cam.Window(mark - KSecond, end), "extended");
    EXPECT_EQ(Manifest(folder, "len(m[\"marks\"]), m[\"to\"]"), "2 " + UtcText(end));
    EXPECT_EQ(bench.Health->Marks.Get(), 2u);
}

// The desk's worker looks at its cameras one after the other with the window's end as it read
// it at the start of its round; a mark that moves the end meanwhile must hold for every camera,
// also one whose frames past the old end arrive within that round.
TEST(Events, AMarkThatMovesTheEndDuringARoundHoldsForEveryCamera) {
    TBench bench;
    TRecording& a = bench.AddCamera(Camera("a", false));
    TRecording& b = bench.AddCamera(Camera("b", false));
    bench.Ticks(20);
    bench.StartDesk({1, 1, "", 0});
    TOutcomes outcomes;
    const TMarkAnswer answer = bench.Desk->Mark({{}, {}, ""}, outcomes.Callback());
    ASSERT_TRUE(answer.Ok);
    const int64_t mark = bench.Clock.Now();
    bench.Ticks(10); // up to the end; the clock stands at it
    ASSERT_EQ(bench.Clock.Now(), mark + KSecond);

    // Once the worker has copied all and waited (a pause between its clock reads), the first
    // read of its next round is camera a's, which has nothing new: there the second mark comes
    // and both cameras record past the old end, before the worker looks at camera b.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    bench.Clock.ArmHook(
        [&] {
            const TMarkAnswer again = bench.Desk->Mark({{}, {}, ""}, outcomes.Callback());
            EXPECT_EQ(again.Event, answer.Event);
            bench.Ticks(6);
        },
        [last] {
            const auto now = std::chrono::steady_clock::now();
            const bool paused = *last != std::chrono::steady_clock::time_point{} &&
                                now - *last > std::chrono::milliseconds(30);
            *last = now;
            return paused;
        });
    ASSERT_TRUE(WaitFor([&] { return bench.Clock.HookRan(); }));
    bench.Ticks(6); // past the new end
    const std::vector<TEventOutcome> done = outcomes.Wait(2);
    ASSERT_EQ(done.size(), 2u);
    const std::vector<int64_t> window = a.Window(mark - KSecond, mark + 2 * KSecond);
    ASSERT_EQ(window.size(), 31u);
    const std::string folder = bench.EventsDir() + "/" + answer.Event;
    ExpectFrames(folder + "/a.avi", a, window, "camera a");
    ExpectFrames(folder + "/b.avi", b, window, "camera b");
}

TEST(Events, AWindowPastWhatTheRingHoldsIsIncompleteNamingTheCamera) {
    TBench bench;
    TRecording& cam = bench.AddCamera(Camera("cam", false));
    bench.Ticks(10); // one second recorded; three asked for
    bench.StartDesk({3, 1, "", 0});
    TOutcomes outcomes;
    const TMarkAnswer answer = bench.Desk->Mark({}, outcomes.Callback());
    ASSERT_TRUE(answer.Ok) << answer.Message;
    const int64_t mark = bench.Clock.Now();
    bench.Ticks(12);
    const std::vector<TEventOutcome> done = outcomes.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].Complete);
    EXPECT_NE(done[0].Summary.find("camera cam: the ring held frames only from " + UtcText(KStart)),
              std::string::npos)
        << done[0].Summary;
    const std::string folder = bench.EventsDir() + "/" + answer.Event;
    ExpectFrames(folder + "/cam.avi", cam, cam.Window(mark - 3 * KSecond, mark + KSecond),
                 "what the ring held");
    EXPECT_EQ(Manifest(folder, "m[\"state\"], len(m[\"reasons\"])"), "incomplete 1");
    EXPECT_EQ(bench.Health->Incomplete.Get(), 1u);
}

TEST(Events, AStopWhileOpenLeavesWholeFiles) {
    TBench bench;
    bench.AddCamera(Camera("front", false));
    bench.AddCamera(Camera("rear", true));
    bench.Ticks(20);
    bench.StartDesk({1, 5, "", 0});
    TOutcomes outcomes;
    const TMarkAnswer answer = bench.Desk->Mark({}, outcomes.Callback());
    ASSERT_TRUE(answer.Ok);
    bench.Ticks(3);
    const std::string folder = bench.EventsDir() + "/" + answer.Event;
    ASSERT_TRUE(WaitFor([&] {
        return fs::exists(folder + "/front.avi.part") && fs::exists(folder + "/rear.avi.part");
    }));
    bench.Desk->Stop();
    const std::vector<TEventOutcome> done = outcomes.Wait(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].Complete);
    EXPECT_NE(done[0].Summary.find("stopped"), std::string::npos) << done[0].Summary;
    for (const char* camera : {"front", "rear"}) {
        const std::string avi = folder + "/" + camera + ".avi";
        EXPECT_FALSE(fs::exists(avi + ".part")) << camera;
        std::vector<std::vector<uint8_t>> frames;
        ASSERT_NO_THROW(frames = AviFrames(avi)) << camera;
        EXPECT_GE(frames.size(), 1u) << camera;
        EXPECT_EQ(Manifest(folder, std::string("[c[\"frames\"] for c in m[\"cameras\"] if "
                                               "c[\"name\"]==\"") +
                                       camera + "\"][0]"),
                  std::to_string(frames.size()));
        if (const int probed = FfprobeFrames(avi); probed >= 0) {
            EXPECT_EQ(probed, int(frames.size())) << camera;
        }
    }
    EXPECT_EQ(Manifest(folder, "m[\"state\"]"), "incomplete");
    EXPECT_EQ(ChecksumsHold(folder), "ok 3"); // both AVIs and the track
}

TEST(Events, AnEventLeftOpenByACrashIsFinishedAtTheNextStart) {
    TTempDir home;
    const std::string dir = home / "Events";
    const std::string name = "20261217T114500Z_crash";
    const std::string folder = dir + "/" + name;
    fs::create_directories(folder);
    const std::string opened = "{\n  \"event\": \"" + name +
                               "\",\n  \"label\": \"crash\",\n  \"state\": \"open\",\n"
                               "  \"cameras\": [\n    \"front\"\n  ]\n}\n";
    WriteText(folder + "/event.json", opened);
    // The AVI as a crash leaves it: frames written, the index and sizes never.
    std::vector<std::vector<uint8_t>> written;
    {
        TAVIContainer writer;
        writer.Open(home / "open.avi", 16, 8, 100000, 24, "1", "test", "event");
        for (uint8_t tag = 1; tag <= 7; ++tag) {
            written.push_back(TaggedFrame(tag, 300 + tag));
            ASSERT_EQ(writer.WriteFrame(written.back().data(), int32_t(written.back().size())), 0);
        }
        fs::copy_file(home / "open.avi", folder + "/front.avi.part");
        writer.Close();
    }
    // A folder finished before is left alone.
    fs::create_directories(dir + "/20261217T114400Z_done");
    WriteText(dir + "/20261217T114400Z_done/event.json", "{\"state\": \"complete\"}\n");

    EXPECT_EQ(FinishLeftOpenEvents(dir), std::vector<std::string>{name});
    EXPECT_FALSE(fs::exists(folder + "/front.avi.part"));
    EXPECT_EQ(AviFrames(folder + "/front.avi"), written);
    if (const int probed = FfprobeFrames(folder + "/front.avi"); probed >= 0) {
        EXPECT_EQ(probed, 7);
    }
    EXPECT_EQ(Manifest(folder, "m[\"state\"], m[\"cameras\"][0][\"file\"], "
                               "m[\"cameras\"][0][\"frames\"], m[\"opened\"][\"state\"], "
                               "m[\"opened\"][\"label\"]"),
              "incomplete front.avi 7 open crash");
    EXPECT_EQ(ChecksumsHold(folder), "ok 1");
    EXPECT_EQ(ReadText(dir + "/20261217T114400Z_done/event.json"), "{\"state\": \"complete\"}\n");
    // Finished once: a second start finds nothing left open.
    EXPECT_TRUE(FinishLeftOpenEvents(dir).empty());
}

// A crash while the frames before the mark were still copied leaves no manifest yet: the
// folder with files being written, or an empty one (a crash right after the mark), is finished
// all the same; a folder of something else is left as it is.
TEST(Events, AnEventLeftBeforeItsManifestIsFinishedToo) {
    TTempDir home;
    const std::string dir = home / "Events";
    const std::string writing = dir + "/20261217T114500Z", empty = dir + "/20261217T114600Z",
                      other = dir + "/notes";
    for (const std::string& folder : {writing, empty, other})
        fs::create_directories(folder);
    std::vector<std::vector<uint8_t>> written;
    {
        TAVIContainer writer;
        writer.Open(home / "open.avi", 16, 8, 100000, 24, "1", "test", "event");
        for (uint8_t tag = 1; tag <= 3; ++tag) {
            written.push_back(TaggedFrame(tag, 300 + tag));
            ASSERT_EQ(writer.WriteFrame(written.back().data(), int32_t(written.back().size())), 0);
        }
        fs::copy_file(home / "open.avi", writing + "/rear.avi.part");
        writer.Close();
    }
    WriteText(other + "/todo.txt", "not an event\n");

    EXPECT_EQ(FinishLeftOpenEvents(dir),
              (std::vector<std::string>{"20261217T114500Z", "20261217T114600Z"}));
    EXPECT_EQ(AviFrames(writing + "/rear.avi"), written);
    EXPECT_EQ(Manifest(writing, "m[\"state\"], m[\"cameras\"][0][\"frames\"]"), "incomplete 3");
    EXPECT_EQ(Manifest(empty, "m[\"state\"], len(m[\"cameras\"])"), "incomplete 0");
    EXPECT_FALSE(fs::exists(other + "/event.json"));
    EXPECT_EQ(ReadText(other + "/todo.txt"), "not an event\n");
    EXPECT_TRUE(FinishLeftOpenEvents(dir).empty());
}

TEST(Events, RetentionRemovesTheOldestButNeverTheOpenOrTheNewest) {
    TBench bench;
    bench.AddCamera(Camera("cam", false));
    bench.Ticks(20);
    const std::string dir = bench.EventsDir();
    // Four kept events of 100 kB; the mark's own event will sort after the first two and
    // before the last, which a clock set later on the way wrote.
    const std::vector<std::string> kept = {"20260101T000000Z_a", "20260102T000000Z_b",
                                           "20260103T000000Z_c", "20991231T000000Z_late"};
    for (const std::string& name : kept) {
        fs::create_directories(dir + "/" + name);
        WriteBytes(dir + "/" + name + "/cam.avi", std::vector<uint8_t>(100000, 1));
    }
    // Start: 400 kB against 250 kB: a and b go.
    bench.StartDesk({1, 1, "", 250000});
    ASSERT_TRUE(WaitFor([&] { return bench.Health->Removed.Get() == 2; }));
    EXPECT_FALSE(fs::exists(dir + "/" + kept[0]));
    EXPECT_FALSE(fs::exists(dir + "/" + kept[1]));
    EXPECT_TRUE(fs::exists(dir + "/" + kept[2]));
    EXPECT_EQ(bench.Health->Kept.load(), 2u);
    EXPECT_EQ(bench.Health->KeptBytes.load(), 200000u);

    // Two events: the first ends while the second is open, then c must go, not the open one.
    TOutcomes outcomes;
    const TMarkAnswer first = bench.Desk->Mark({0, 0, "first"}, outcomes.Callback());
    ASSERT_TRUE(first.Ok);
    bench.Clock.Advance(KPeriod);
    const TMarkAnswer second = bench.Desk->Mark({0, 3, "second"}, outcomes.Callback());
    ASSERT_TRUE(second.Ok);
    ASSERT_NE(second.Event, first.Event);
    // The open one is big: retention would reach it first if it did not skip it.
    WriteBytes(dir + "/" + second.Event + "/big.bin", std::vector<uint8_t>(300000, 2));
    bench.Ticks(2); // past the first one's window: it ends
    ASSERT_EQ(outcomes.Wait(1).size(), 1u);
    EXPECT_EQ(outcomes.Wait(1)[0].Event, first.Event);
    ASSERT_TRUE(WaitFor([&] { return bench.Health->Removed.Get() == 4; }))
        << bench.Health->Removed.Get();
    EXPECT_FALSE(fs::exists(dir + "/" + kept[2]));
    EXPECT_FALSE(fs::exists(dir + "/" + first.Event));
    EXPECT_TRUE(fs::exists(dir + "/" + second.Event));
    EXPECT_TRUE(fs::exists(dir + "/" + kept[3]));
    bench.Desk->Stop();
}

TEST(Events, AMarkThatCannotBeKeptSaysWhy) {
    struct TCase {
        const char* Legend;
        bool Camera;
        bool TimesOpen;
        TMarkRequest Request;
        const char* Message;
    };
    const TCase cases[] = {
        {"no camera", false, false, {}, "no camera is recording"},
        {"a camera whose ring is not open", true, false, {}, "no camera is recording"},
        {"before as long as the ring",
         true,
         true,
         {4, 1, ""},
         "camera cam's ring holds 4.0 s, not the 4 s asked before the mark"},
        {"before longer than the ring",
         true,
         true,
         {3600, 1, ""},
         "camera cam's ring holds 4.0 s, not the 3600 s asked before the mark"},
        {"negative seconds",
         true,
         true,
         {-1, 1, ""},
         "before and after are seconds from 0 to 86400"},
        {"more than a day",
         true,
         true,
         {1, 86401, ""},
         "before and after are seconds from 0 to 86400"},
    };
    for (const TCase& c : cases) {
        TTempDir home;
        TFakeClock clock(KStart);
        TTimeIndex closed;
        std::unique_ptr<TRecording> recording;
        std::vector<TEventCamera> cameras;
        if (c.Camera) {
            recording = std::make_unique<TRecording>(Camera("cam", false), home / "cam", clock);
            if (c.TimesOpen)
                recording->Start();
            cameras.push_back({recording->Layout(), c.TimesOpen ? &recording->Times() : &closed});
        }
        TEvents desk({1, 1, home / "Events", 0}, cameras, nullptr, [&] { return clock(); });
        const TMarkAnswer answer = desk.Mark(c.Request, {});
        EXPECT_FALSE(answer.Ok) << c.Legend;
        EXPECT_EQ(answer.Message, c.Message) << c.Legend;
        EXPECT_TRUE(answer.Event.empty()) << c.Legend;
        desk.Stop();
        EXPECT_TRUE(!fs::exists(home / "Events") || fs::is_empty(home / "Events")) << c.Legend;
    }
}

TEST(Events, LabelsBecomeSafeFolderNamesInsideTheEventsDirectory) {
    struct TCase {
        const char* Label;
        const char* Holds; // a piece of the folder's name
    };
    const TCase cases[] = {
        {"a/b", "_a_b"},
        {"..", ""},
        {"../../etc/passwd", "etc_passwd"},
        {"/absolute", "__absolute"},
        {"Авария на МКАД", "_Авария_на_МКАД"},
        {"a\\b:c*?\"<>|", "_a_b_c"},
        {"\n\t", "__"},
    };
    TBench bench;
    bench.AddCamera(Camera("cam", false));
    bench.Ticks(20);
    bench.StartDesk({0, 0, "", 0});
    const fs::path dir = fs::canonical(bench.Home()) / "Events";
    std::vector<std::string> names;
    for (const TCase& c : cases) {
        const TMarkAnswer answer = bench.Desk->Mark({{}, {}, c.Label}, {});
        ASSERT_TRUE(answer.Ok) << c.Label << ": " << answer.Message;
        EXPECT_NE(answer.Event.find(c.Holds), std::string::npos) << c.Label << ": " << answer.Event;
        EXPECT_EQ(answer.Event.find('/'), std::string::npos) << answer.Event;
        EXPECT_NE(answer.Event.substr(0, 1), ".") << answer.Event;
        const fs::path folder = dir / answer.Event;
        EXPECT_TRUE(fs::is_directory(folder)) << answer.Event;
        EXPECT_EQ(fs::canonical(folder).parent_path(), dir) << answer.Event;
        names.push_back(answer.Event);
        // Past this event's window: the next mark opens one of its own.
        bench.Clock.Advance(3 * KSecond);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    bench.Desk->Stop();
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, std::size(cases));
}

struct TExportCase {
    const char* Legend;
    int64_t From; // seconds after the first frame
    int64_t To;
    int32_t LagFrames; // the recorder's lag, in frames
    bool Ok;
    int32_t Frames;
    std::vector<std::string> Lines; // pieces the report's lines hold
};

TEST(Export, TheReportSaysWhatTheRingNoLongerHolds) {
    // 60 frames in a ring of 40: it holds the frames of 2.0 s to 5.9 s.
    const TExportCase cases[] = {
        {"inside the ring", 3, 4, 0, true, 11, {"11 frames from"}},
        {"partly before the ring",
         1,
         3,
         0,
         true,
         11,
         {"the ring no longer holds " + UtcText(KStart + KSecond) + " to " +
              UtcText(KStart + 2 * KSecond),
          "its oldest frame is of " + UtcText(KStart + 2 * KSecond)}},
        {"partly after the newest frame",
         5,
         7,
         0,
         true,
         10,
         {"nothing was recorded yet from " + UtcText(KStart + 59 * KPeriod)}},
        {"nothing held",
         10,
         11,
         0,
         false,
         0,
         {"camera cam: the ring holds no frame from " + UtcText(KStart + 10 * KSecond) + " to " +
          UtcText(KStart + 11 * KSecond) + " (it holds " + UtcText(KStart + 2 * KSecond) + " to " +
          UtcText(KStart + 59 * KPeriod) + ")"}},
        {"the frames about to be overwritten left out", 0, 10, 3, true, 37, {"3 frames left out"}},
    };
    TBench bench;
    TRecording& cam = bench.AddCamera(Camera("cam", false));
    bench.Ticks(60);
    cam.Store();
    for (const TExportCase& c : cases) {
        const std::string out = bench.Home() + "/export.avi";
        fs::remove(out);
        const TExportReport report =
            ExportWindow(cam.Layout(), {KStart + c.From * KSecond, KStart + c.To * KSecond, out, "",
                                        c.LagFrames * KPeriod});
        std::string lines;
        for (const std::string& line : report.Lines)
            lines += line + "\n";
        EXPECT_EQ(report.Ok, c.Ok) << c.Legend << "\n" << lines;
        EXPECT_EQ(report.Frames, c.Frames) << c.Legend << "\n" << lines;
        for (const std::string& piece : c.Lines)
            EXPECT_NE(lines.find(piece), std::string::npos)
                << c.Legend << ": no \"" << piece << "\" in\n"
                << lines;
        if (!c.Ok) {
            EXPECT_FALSE(fs::exists(out)) << c.Legend;
            EXPECT_FALSE(fs::exists(out + ".part")) << c.Legend;
            continue;
        }
        // The frames held of the window, oldest first, less those about to go.
        std::vector<int64_t> expected = cam.Window(
            std::max(KStart + c.From * KSecond, KStart + 2 * KSecond + c.LagFrames * KPeriod),
            KStart + c.To * KSecond);
        ExpectFrames(out, cam, expected, c.Legend);
    }
}

} // namespace
} // namespace zz::test
