// Events of the real daemon, marked through its control socket by `zudaZezede event` and read
// back by readers no one here wrote (ffprobe, ffmpeg, mediainfo, sha256sum, Python's json and
// xml): the frames of the window against what the ring recorded, the GPS track, a heavy live
// view, windows the ring does not hold, stops and crashes while an event is open, retention,
// and `zudaZezede export` of the same windows.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "AviReaders.h"
#include "Command.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "GpsPeers.h"
#include "Output.h"
#include "media/MJPEGReader.h"
#include "recorder/RingLayout.h"
#include "recorder/TimeIndex.h"
#include "web/HttpClient.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t KSecond = 1000000;
constexpr int64_t KMillisecond = 1000;

using TBytes = std::vector<uint8_t>;
using TFields = std::map<std::string, std::string>;

// What the tests run besides the daemon; empty when all of it is here.
std::string MissingTools() {
    if (std::string missing = MissingAviReaders(); !missing.empty())
        return missing;
    for (const char* tool : {"python3", "sha256sum"})
        if (FindProgram(tool).empty())
            return std::string(tool) + " is not installed";
    return "";
}

// "2026-12-17T11:45:00.123Z" (as the manifest and the track write times) in microseconds
// since 1970; -1 when the text is no such time.
int64_t ParseUtc(const std::string& text) {
    std::tm parts{};
    int milliseconds = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                    &milliseconds) != 7)
        return -1;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return int64_t(::timegm(&parts)) * KSecond + milliseconds * KMillisecond;
}

// A time for export's --from and --to, to the microsecond.
std::string UtcArgument(int64_t microseconds) {
    const time_t seconds = time_t(microseconds / KSecond);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long long>(microseconds % KSecond));
    return text;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Zz() {
    return Quoted(DaemonPath());
}

// Runs a Python script on file and gives what it printed; a failed script fails the test.
std::string Python(const std::string& script, const std::string& file) {
    TTempDir dir;
    WriteText(dir / "script.py", script);
    std::string output;
    EXPECT_EQ(RunCommand("python3 " + Quoted(dir / "script.py") + " " + Quoted(file), output), 0)
        << output;
    return output;
}

// A JSON document as "path=value" pairs, read by Python's own parser: "state", "reasons.0",
// "cameras.0.frames", "sha256.Front.avi"; "reasons.#" holds an array's length.
TFields JsonFields(const std::string& path) {
    const std::string output = Python(R"(import json, sys
def walk(path, value):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(path + [key], item)
    elif isinstance(value, list):
        print(".".join(path + ["#"]) + "=" + str(len(value)))
        for index, item in enumerate(value):
            walk(path + [str(index)], item)
    elif value is None:
        print(".".join(path) + "=null")
    elif isinstance(value, bool):
        print(".".join(path) + "=" + ("true" if value else "false"))
    else:
        print(".".join(path) + "=" + str(value))
walk([], json.load(open(sys.argv[1], encoding="utf-8")))
)",
                                      path);
    TFields fields;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t equals = line.find('='); equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    return fields;
}

std::string Field(const TFields& fields, const std::string& key) {
    const auto found = fields.find(key);
    return found == fields.end() ? "<missing>" : found->second;
}

// The reasons of a manifest, one a line.
std::string Reasons(const TFields& manifest) {
    std::string reasons;
    for (int i = 0; i < std::atoi(Field(manifest, "reasons.#").c_str()); ++i)
        reasons += Field(manifest, "reasons." + std::to_string(i)) + "\n";
    return reasons;
}

struct TTrackPoint {
    int64_t Time;
    double Latitude;
    double Longitude;
};

// The points of a GPX file in order, read by Python's xml.etree.
std::vector<TTrackPoint> GpxPoints(const std::string& path) {
    const std::string output = Python(R"(import sys, xml.etree.ElementTree as tree
ns = {"gpx": "http://www.topografix.com/GPX/1/1"}
root = tree.parse(sys.argv[1]).getroot()
for point in root.iterfind("gpx:trk/gpx:trkseg/gpx:trkpt", ns):
    print(point.get("lat"), point.get("lon"), point.find("gpx:time", ns).text)
)",
                                      path);
    std::vector<TTrackPoint> points;
    std::istringstream lines(output);
    std::string latitude, longitude, time;
    while (lines >> latitude >> longitude >> time)
        points.push_back({ParseUtc(time), std::stod(latitude), std::stod(longitude)});
    return points;
}

std::vector<TBytes> AviFrames(const std::string& path) {
    const TBytes bytes = ReadBytes(path);
    int64_t period = 0;
    std::vector<TBytes> frames;
    for (const auto& frame : ParseMJPEGAvi(bytes, period))
        frames.emplace_back(frame.begin(), frame.end());
    return frames;
}

std::string Sha256Sum(const std::string& path) {
    std::string output;
    EXPECT_EQ(RunCommand("sha256sum " + Quoted(path), output), 0) << output;
    return output.substr(0, 64);
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every file of the folder but the manifest has its checksum in the manifest, as sha256sum
// computes it, and the manifest names no other file.
void ExpectChecksumsMatch(const std::string& folder, const TFields& manifest) {
    std::set<std::string> listed;
    for (const auto& [key, value] : manifest)
        if (key.starts_with("sha256."))
            listed.insert(key.substr(7));
    std::set<std::string> files;
    for (const std::string& name : FilesIn(folder))
        if (name != "event.json")
            files.insert(name);
    EXPECT_EQ(listed, files) << folder;
    for (const std::string& name : files)
        EXPECT_EQ(Field(manifest, "sha256." + name), Sha256Sum(folder + "/" + name)) << name;
}

// A ring slot's record, with its slot.
struct TRecorded {
    int32_t Slot;
    TFrameTime Time;
};

// The frames times.dat of the record directory lists with times in [from, to], oldest first.
std::vector<TRecorded> RecordedBetween(const std::string& records, int64_t from, int64_t to) {
    TTimeIndexHeader header;
    std::vector<TFrameTime> times;
    EXPECT_EQ(ReadTimeIndex(records + "/" + KTimeIndexName, header, times), 0) << records;
    std::vector<TRecorded> window;
    for (std::size_t i = 0; i < times.size(); ++i)
        if (times[i].Sequence >= 1 && times[i].Time >= from && times[i].Time <= to)
            window.push_back({int32_t(i) + 1, times[i]});
    std::sort(window.begin(), window.end(), [](const TRecorded& a, const TRecorded& b) {
        return a.Time.Sequence < b.Time.Sequence;
    });
    return window;
}

// What `zudaZezede event` did: its exit status, what it printed, and the event's name (its
// first line).
struct TMarked {
    int Status = -1;
    std::string Output;
    std::string Event;
};

TMarked MarkEvent(const std::string& home, const std::string& options) {
    TMarked marked;
    marked.Status =
        RunCommand(Zz() + " event --home " + Quoted(home) + " " + options, marked.Output);
    marked.Event = marked.Output.substr(0, marked.Output.find('\n'));
    return marked;
}

// The daemon in a temporary home with virtual cameras.
class EventsDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string missing = MissingTools(); !missing.empty())
            GTEST_SKIP() << missing;
    }

    void Start(const std::string& config, const std::vector<std::string>& cameras,
               std::vector<std::string> more = {}) {
        WriteText(Home / "config.ini", config);
        std::vector<std::string> args{"--home", Home.Path().string(), "--no-v4l2"};
        for (const std::string& camera : cameras) {
            args.push_back("--virtual-camera");
            args.push_back(camera);
        }
        args.insert(args.end(), more.begin(), more.end());
        Daemon = std::make_unique<TDaemon>(Home.Path().string(), args);
    }

    // Waits until the main record directory of the camera holds frame number.
    void WaitForFrame(const std::string& records, int32_t number,
                      std::chrono::milliseconds limit = 30s) {
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(records) >= number; }, limit))
            << records << "\n"
            << Daemon->Output();
    }

    std::string Folder(const std::string& event) const { return Home / ("Events/" + event); }

    TTempDir Home;
    std::unique_ptr<TDaemon> Daemon;
};

// ---------------------------------------------------------------------------------------------
// The frames of an event are the frames the ring recorded in its window.

// 100 distinct pictures as JPEG files, replayed at 10 frames a second: 10 s before one comes
// again, longer than any window here.
class TReplay {
  public:
    TReplay() {
        std::string output;
        if (RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=10 "
                       "-frames:v 100 " +
                           Quoted(FDir / "%04d.jpg"),
                       output) != 0)
            throw std::runtime_error("ffmpeg made no pictures: " + output);
        for (const std::string& name : FilesIn(FDir.Path()))
            FFrames.push_back(ReadBytes(FDir / name));
        for (std::size_t i = 0; i < FFrames.size(); ++i)
            FIndex.emplace(std::string(FFrames[i].begin(), FFrames[i].end()), int(i));
    }
    std::string Camera(const std::string& name) const {
        return name + "=replay:" + FDir.Path().string() + "@10";
    }
    const std::vector<TBytes>& Frames() const { return FFrames; }
    std::size_t Distinct() const { return FIndex.size(); }
    // The position of a picture in the replay; -1 when it is none of them.
    int IndexOf(const TBytes& frame) const {
        const auto found = FIndex.find(std::string(frame.begin(), frame.end()));
        return found == FIndex.end() ? -1 : found->second;
    }

  private:
    TTempDir FDir;
    std::vector<TBytes> FFrames;
    std::map<std::string, int> FIndex;
};

struct TReplayCase {
    const char* legend;
    std::string section; // [Front] lines besides Active and the ring's length; {home} is the home
    int32_t partSize;
    bool video;
    bool replayBytes; // the ring keeps the pictures as the camera sent them
    bool mainLoses;   // frames of the window are gone from the main directory, not the backup
    bool wrap;        // the window reaches back across the ring's end
};

void PrintTo(const TReplayCase& c, std::ostream* out) {
    *out << c.legend;
}

class EventFrames : public EventsDaemon, public ::testing::WithParamInterface<TReplayCase> {
  protected:
    static void SetUpTestSuite() {
        try {
            if (MissingTools().empty())
                Replay = std::make_unique<TReplay>();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    static void TearDownTestSuite() { Replay.reset(); }
    static std::unique_ptr<TReplay> Replay;
};

std::unique_ptr<TReplay> EventFrames::Replay;

constexpr int32_t KRingSeconds = 8; // at 10 frames a second: 80 slots

TEST_P(EventFrames, AreTheFramesTheRingRecordedInTheWindow) {
    const TReplayCase& c = GetParam();
    ASSERT_TRUE(Replay);
    ASSERT_EQ(Replay->Frames().size(), 100u);
    ASSERT_EQ(Replay->Distinct(), 100u) << "the pictures are not distinct";
    const std::string main = Home / "Records/Front", backup = Home / "Backup";
    fs::create_directory(backup);
    std::string section = c.section;
    if (const std::size_t at = section.find("{home}"); at != std::string::npos)
        section.replace(at, 6, Home.Path().string());
    Start("[WEBAccess]\nActive=0\n[Front]\nActive=1\nLongOfRecordPerSec=" +
              std::to_string(KRingSeconds) + "\n" + section,
          {Replay->Camera("Front")});
    const int32_t ring = KRingSeconds * 10;
    if (c.wrap) {
        // Marked early in the second lap: the 3 s before reach back into the first.
        ASSERT_NO_FATAL_FAILURE(WaitForFrame(main, ring - 10));
        ASSERT_TRUE(WaitFor(
            [&] {
                const int32_t at = ReadIndex(main);
                return at >= 5 && at <= 25;
            },
            30s))
            << Daemon->Output();
    } else {
        ASSERT_NO_FATAL_FAILURE(WaitForFrame(main, 40));
    }
    if (c.mainLoses) {
        // Writes that failed on the main card: the frames are only in the backup.
        const int32_t at = ReadIndex(main);
        for (int32_t n = at - 15; n <= at - 11; ++n)
            ASSERT_TRUE(fs::remove(FrameFilePath(main, n, c.partSize))) << n;
    }

    const TMarked marked = MarkEvent(Home.Path(), "--before 3 --after 1 --label replay");
    ASSERT_EQ(marked.Status, 0) << marked.Output << Daemon->Output();
    EXPECT_NE(marked.Output.find("\ncomplete: 1 cameras, "), std::string::npos) << marked.Output;
    // Stopped at once, so that the ring still holds every frame of the window.
    ASSERT_EQ(Daemon->Stop(), 0) << Daemon->Output();

    const std::string folder = Folder(marked.Event);
    const TFields manifest = JsonFields(folder + "/event.json");
    EXPECT_EQ(Field(manifest, "state"), "complete") << Reasons(manifest);
    EXPECT_EQ(Field(manifest, "label"), "replay");
    EXPECT_EQ(Field(manifest, "cameras.0.name"), "Front");
    EXPECT_EQ(Field(manifest, "cameras.0.file"), "Front.avi");
    EXPECT_EQ(Field(manifest, "cameras.0.mode"), c.video ? "video" : "frames");
    ExpectChecksumsMatch(folder, manifest);

    const std::vector<TBytes> frames = AviFrames(folder + "/Front.avi");
    ASSERT_GE(frames.size(), 30u);
    EXPECT_EQ(Field(manifest, "cameras.0.frames"), std::to_string(frames.size()));
    ExpectReadersAccept(folder + "/Front.avi", int(frames.size()), "10/1");

    const int64_t from = ParseUtc(Field(manifest, "from")), to = ParseUtc(Field(manifest, "to"));
    const int64_t first = ParseUtc(Field(manifest, "cameras.0.firstFrame"));
    const int64_t last = ParseUtc(Field(manifest, "cameras.0.lastFrame"));
    ASSERT_GT(from, 0);
    EXPECT_EQ(to - from, 4 * KSecond);
    EXPECT_GE(first, from);
    EXPECT_LE(last, to);
    EXPECT_LT(first, last);

    // The manifest's times are cut to the millisecond: a frame within that millisecond of an
    // edge may belong to the window or not.
    std::vector<TRecorded> window = RecordedBetween(main, from, to + KMillisecond - 1);
    if (window.size() == frames.size() + 1) {
        if (window.back().Time.Time > to)
            window.pop_back();
        else if (window.front().Time.Time < from + KMillisecond)
            window.erase(window.begin());
    }
    ASSERT_EQ(window.size(), frames.size()) << "frames the ring recorded in the window";
    EXPECT_EQ(window.back().Time.Sequence - window.front().Time.Sequence + 1,
              int64_t(window.size()))
        << "the ring recorded every frame in between";
    EXPECT_EQ(window.front().Time.Time / KMillisecond * KMillisecond, first);
    EXPECT_EQ(window.back().Time.Time / KMillisecond * KMillisecond, last);

    if (c.replayBytes) {
        // Consecutive pictures of the replay, none missing or doubled.
        const int start = Replay->IndexOf(frames.front());
        ASSERT_GE(start, 0) << "the first frame is not a replayed picture";
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(frames[i] == Replay->Frames()[(std::size_t(start) + i) % 100])
                << "frame " << i << " is picture " << Replay->IndexOf(frames[i]) << ", not "
                << (std::size_t(start) + i) % 100;
    }
    if (!c.video) {
        // The ring's own files, from the first directory that holds the frame.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            std::string file = FrameFilePath(main, window[i].Slot, c.partSize);
            if (!fs::exists(file))
                file = FrameFilePath(backup, window[i].Slot, c.partSize);
            EXPECT_TRUE(frames[i] == ReadBytes(file)) << "frame " << i << ", " << file;
        }
    }
    std::set<std::string> sources;
    for (int i = 0; i < std::atoi(Field(manifest, "cameras.0.sources.#").c_str()); ++i)
        sources.insert(Field(manifest, "cameras.0.sources." + std::to_string(i)));
    if (c.mainLoses) {
        EXPECT_EQ(sources, (std::set<std::string>{main, backup}));
    } else {
        ASSERT_FALSE(sources.empty());
        for (const std::string& source : sources)
            EXPECT_TRUE(source.starts_with(main + "/") || source == main) << source;
    }
    if (c.wrap) {
        // What the case is about: the window holds the ring's last slot and its first.
        std::set<int32_t> slots, parts;
        for (const TRecorded& frame : window) {
            slots.insert(frame.Slot);
            parts.insert(frame.Slot / std::max(c.partSize, 1));
        }
        EXPECT_TRUE(slots.count(ring) == 1 && slots.count(1) == 1) << "no wrap in the window";
        EXPECT_GE(parts.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventFrames,
    ::testing::Values(
        TReplayCase{"framesOriginal", "OutputType=Original\n", 0, false, true, false, false},
        TReplayCase{"framesJpg", "OutputType=JPG\n", 0, false, false, false, false},
        TReplayCase{"video", "DVRType=VIDEO\nPartSize=20\n", 20, true, true, false, false},
        TReplayCase{"backupHoldsWhatMainLost", "Backup1={home}/Backup\n", 0, false, true, true,
                    false},
        TReplayCase{"framesPartsAcrossTheRingsEnd", "PartSize=20\n", 20, false, true, false, true},
        TReplayCase{"videoPartsAcrossTheRingsEnd", "DVRType=VIDEO\nPartSize=20\n", 20, true, true,
                    false, true}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// ---------------------------------------------------------------------------------------------
// GPS: a serial receiver on a pseudo-terminal sends a valid $GPRMC every 200 ms, its time the
// wall clock's and its position moving.

class GpsEvents : public EventsDaemon {
  protected:
    // The daemon with camera Front and the receiver, once the receiver has been heard.
    void StartWithReceiver() {
        ASSERT_TRUE(Receiver.Valid());
        Start("[WEBAccess]\nActive=0\n[GPS]\nActive=1\nPORT=" + Receiver.Path() +
                  "\nBitRate=4800\n[Front]\nActive=1\n",
              {"Front=pattern:160x120@25"});
        ASSERT_TRUE(WaitFor([&] { return Receiver.PassesBytesUnchanged(); }, 30s))
            << Daemon->Output();
        Sender = std::jthread([this](std::stop_token stop) {
            for (int step = 0; !stop.stop_requested(); ++step) {
                Send(step);
                std::this_thread::sleep_for(200ms);
            }
        });
    }

    // "$GPRMC,114500.123,A,5546.9411,N,03737.2502,E,23.4,271.3,171226,,,A*hh": now, and a
    // place a little further on at every step.
    void Send(int step) {
        const int64_t now = Now() / KMillisecond * KMillisecond;
        const time_t seconds = time_t(now / KSecond);
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        const double latitudeMinutes = 30.0 + step * 0.0113,
                     longitudeMinutes = 20.0 + step * 0.0071;
        char body[128];
        std::snprintf(
            body, sizeof body,
            "GPRMC,%02d%02d%02d.%03d,A,55%07.4f,N,037%07.4f,E,23.4,271.3,%02d%02d%02d,,,A",
            utc.tm_hour, utc.tm_min, utc.tm_sec, int(now % KSecond / KMillisecond), latitudeMinutes,
            longitudeMinutes, utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
        uint8_t checksum = 0;
        for (const char* c = body; *c != 0; ++c)
            checksum ^= uint8_t(*c);
        char sentence[160];
        std::snprintf(sentence, sizeof sentence, "$%s*%02X\r\n", body, checksum);
        {
            std::lock_guard lock(SentLock);
            Sent[now] = {now, 55 + latitudeMinutes / 60, 37 + longitudeMinutes / 60};
        }
        Receiver.Write(sentence);
    }

    // The points are fixes the receiver sent, each as sent, in order of time, none twice.
    void ExpectSentFixes(const std::vector<TTrackPoint>& points) {
        std::lock_guard lock(SentLock);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto sent = Sent.find(points[i].Time);
            ASSERT_NE(sent, Sent.end()) << "point " << i << " was never sent";
            EXPECT_NEAR(points[i].Latitude, sent->second.Latitude, 2e-7) << "point " << i;
            EXPECT_NEAR(points[i].Longitude, sent->second.Longitude, 2e-7) << "point " << i;
            if (i > 0) {
                EXPECT_GT(points[i].Time, points[i - 1].Time) << "point " << i;
            }
        }
    }

    // The receiver's sentences whose times lie in [from, to].
    std::size_t SentBetween(int64_t from, int64_t to) {
        std::lock_guard lock(SentLock);
        return std::size_t(std::distance(Sent.lower_bound(from), Sent.upper_bound(to)));
    }

    void TearDown() override {
        Sender = {};
        if (Daemon) {
            EXPECT_EQ(Daemon->Stop(), 0) << Daemon->Output();
        }
    }

    const std::string Records = Home / "Records/Front";
    TPseudoTerminal Receiver;
    std::mutex SentLock;                 // guards Sent
    std::map<int64_t, TTrackPoint> Sent; // by time
    std::jthread Sender;                 // last: stopped before the receiver goes
};

// The track lists the fixes of the window's frames: each as the receiver sent it, in order;
// the first may be the fix in force when the window began (one sentence interval earlier).
TEST_F(GpsEvents, TrackHoldsTheFixesOfTheWindowInOrder) {
    ASSERT_NO_FATAL_FAILURE(StartWithReceiver());
    ASSERT_NO_FATAL_FAILURE(WaitForFrame(Records, 5 * 25));
    const TMarked marked = MarkEvent(Home.Path(), "--before 3 --after 1");
    ASSERT_EQ(marked.Status, 0) << marked.Output << Daemon->Output();

    const std::string folder = Folder(marked.Event);
    const TFields manifest = JsonFields(folder + "/event.json");
    EXPECT_EQ(Field(manifest, "state"), "complete") << Reasons(manifest);
    EXPECT_EQ(Field(manifest, "track"), "track.gpx");
    ExpectChecksumsMatch(folder, manifest);
    const int64_t from = ParseUtc(Field(manifest, "from")), to = ParseUtc(Field(manifest, "to"));

    const std::vector<TTrackPoint> points = GpxPoints(folder + "/track.gpx");
    ExpectSentFixes(points);
    ASSERT_FALSE(points.empty());
    EXPECT_GE(points.front().Time, from - 500 * KMillisecond);
    EXPECT_LE(points.back().Time, to);
    // A fix is in force for five frames: a loaded machine may still merge two sentences, yet
    // never lose most of them.
    EXPECT_GE(points.size(), SentBetween(from, to) / 2) << points.size() << " points";
}

// export of an event's window writes the same frames as the event, and the same track; a
// window the ring no longer holds is refused, saying so.
TEST_F(GpsEvents, ExportOfAnEventsWindowHoldsItsFramesAndFixes) {
    ASSERT_NO_FATAL_FAILURE(StartWithReceiver());
    ASSERT_NO_FATAL_FAILURE(WaitForFrame(Records, 5 * 25));
    const TMarked marked = MarkEvent(Home.Path(), "--before 3 --after 1");
    ASSERT_EQ(marked.Status, 0) << marked.Output << Daemon->Output();
    const std::string folder = Folder(marked.Event);
    const TFields manifest = JsonFields(folder + "/event.json");
    ASSERT_EQ(Field(manifest, "state"), "complete") << Reasons(manifest);

    // From the first frame's time to the last's (cut to the millisecond): no other frame.
    const int64_t first = ParseUtc(Field(manifest, "cameras.0.firstFrame"));
    const int64_t last = ParseUtc(Field(manifest, "cameras.0.lastFrame")) + KMillisecond - 1;
    const std::string avi = Home / "export.avi", gpx = Home / "export.gpx";
    // The recorder writes times.dat once a second.
    ASSERT_TRUE(WaitFor([&] { return !RecordedBetween(Records, last + 1, Now()).empty(); }, 10s));
    std::string output;
    EXPECT_EQ(RunCommand(Zz() + " export --home " + Quoted(Home.Path()) +
                             " --camera Front --from " + UtcArgument(first) + " --to " +
                             UtcArgument(last) + " -o " + Quoted(avi) + " --gpx " + Quoted(gpx),
                         output),
              0)
        << output;
    const std::vector<TBytes> event = AviFrames(folder + "/Front.avi");
    const std::vector<TBytes> exported = AviFrames(avi);
    EXPECT_EQ(exported.size(), event.size()) << output;
    EXPECT_TRUE(exported == event) << "the frames differ";
    EXPECT_NE(output.find("camera Front: " + std::to_string(event.size()) + " frames from "),
              std::string::npos)
        << output;
    ExpectReadersAccept(avi, int(exported.size()), "25/1");

    const std::vector<TTrackPoint> track = GpxPoints(folder + "/track.gpx");
    const std::vector<TTrackPoint> exportedTrack = GpxPoints(gpx);
    ASSERT_EQ(exportedTrack.size(), track.size());
    for (std::size_t i = 0; i < track.size(); ++i) {
        EXPECT_EQ(exportedTrack[i].Time, track[i].Time) << "point " << i;
        EXPECT_EQ(exportedTrack[i].Latitude, track[i].Latitude) << "point " << i;
        EXPECT_EQ(exportedTrack[i].Longitude, track[i].Longitude) << "point " << i;
    }
    EXPECT_NE(output.find(" GPS fixes written to " + gpx), std::string::npos) << output;
}

// export says how many fixes its track holds: each fix once, not once per frame that carries it
// (it said "100 GPS fixes written" for 100 frames at 25 frames a second and a sentence each
// 200 ms, while the file held 20 points).
TEST_F(GpsEvents, ExportSaysHowManyFixesTheTrackHolds) {
    ASSERT_NO_FATAL_FAILURE(StartWithReceiver());
    ASSERT_NO_FATAL_FAILURE(WaitForFrame(Records, 5 * 25));
    const std::string gpx = Home / "export.gpx";
    std::string output;
    ASSERT_EQ(RunCommand(Zz() + " export --home " + Quoted(Home.Path()) +
                             " --camera Front --from -4s --to -2s -o " +
                             Quoted(Home / "export.avi") + " --gpx " + Quoted(gpx),
                         output),
              0)
        << output;
    const std::size_t points = GpxPoints(gpx).size();
    EXPECT_GE(points, 5u);
    EXPECT_NE(output.find("\n" + std::to_string(points) + " GPS fixes written to " + gpx),
              std::string::npos)
        << output;
}

// A window the ring held once and no longer does: export writes nothing and says what the
// ring holds; a window only partly overwritten is written, saying which part is gone.
TEST_F(EventsDaemon, ExportOfAWindowOlderThanTheRingSaysSo) {
    const std::string records = Home / "Records/Front";
    Start("[WEBAccess]\nActive=0\n[Front]\nActive=1\nLongOfRecordPerSec=4\n",
          {"Front=pattern:160x120@25"});
    ASSERT_NO_FATAL_FAILURE(WaitForFrame(records, 1));
    // The first frame's time, once times.dat holds it (the recorder writes it once a second).
    int64_t started = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto recorded = RecordedBetween(records, 0, Now());
            started = recorded.empty() ? 0 : recorded.front().Time.Time;
            return started != 0;
        },
        30s))
        << Daemon->Output();
    // The ring came round: its first second is overwritten.
    ASSERT_TRUE(
        WaitFor([&] { return RecordedBetween(records, 0, started + KSecond).empty(); }, 30s))
        << Daemon->Output();

    const std::string avi = Home / "old.avi";
    std::string output;
    EXPECT_EQ(RunCommand(Zz() + " export --home " + Quoted(Home.Path()) +
                             " --camera Front --from " + UtcArgument(started) + " --to " +
                             UtcArgument(started + KSecond) + " -o " + Quoted(avi),
                         output),
              1)
        << output;
    EXPECT_NE(output.find("camera Front: the ring holds no frame from " +
                          UtcArgument(started).substr(0, 23) + "Z to "),
              std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(avi));
    EXPECT_FALSE(fs::exists(avi + ".part"));

    output.clear();
    EXPECT_EQ(RunCommand(Zz() + " export --home " + Quoted(Home.Path()) +
                             " --camera Front --from " + UtcArgument(started) + " --to now -o " +
                             Quoted(avi),
                         output),
              0)
        << output;
    EXPECT_NE(
        output.find("the ring no longer holds " + UtcArgument(started).substr(0, 23) + "Z to "),
        std::string::npos)
        << output;
    // What a running recorder may overwrite within its lag (its oldest 2 s) is left out.
    EXPECT_GE(AviFrames(avi).size(), 20u) << output;
    EXPECT_EQ(Daemon->Stop(), 0) << Daemon->Output();
}

// ---------------------------------------------------------------------------------------------
// Heavy load: four cameras of 640x480 at 15 frames a second and 100 live viewers reading every
// part, while an event copies from every ring.

// Viewers of the live view that read everything the server sends, on a thread of their own.
class TViewers {
  public:
    TViewers(int port, int count, int cameras) {
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<THttpClient>(port);
            client->Send("GET /camera" + std::to_string(i % cameras) + " HTTP/1.1\r\n\r\n");
            FClients.push_back(std::move(client));
        }
        FBytes = std::vector<std::atomic<uint64_t>>(FClients.size());
        FReader = std::jthread([this](std::stop_token stop) { Read(stop); });
    }
    bool Connected() const {
        return std::all_of(FClients.begin(), FClients.end(),
                           [](const auto& client) { return client->Connected(); });
    }
    // The fewest bytes any viewer received so far.
    uint64_t Least() const {
        uint64_t least = UINT64_MAX;
        for (const auto& bytes : FBytes)
            least = std::min<uint64_t>(least, bytes.load());
        return least;
    }

  private:
    void Read(std::stop_token stop) {
        std::vector<pollfd> fds;
        for (const auto& client : FClients)
            fds.push_back({client->Fd(), POLLIN, 0});
        std::vector<char> buffer(1 << 16);
        while (!stop.stop_requested()) {
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0)
                    FBytes[i] += uint64_t(got);
                else if (got == 0)
                    fds[i].fd = -1; // closed: poll leaves it alone
            }
        }
    }

    std::vector<std::unique_ptr<THttpClient>> FClients;
    std::vector<std::atomic<uint64_t>> FBytes; // written by the reader
    std::jthread FReader;                      // last: stopped before the clients go
};

TEST_F(EventsDaemon, UnderHeavyLoadNoFrameFailsAndTheEventIsComplete) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::vector<std::string> names{"A", "B", "C", "D"};
    std::string config = "[WEBAccess]\nPort=" + std::to_string(port) + "\n";
    std::vector<std::string> cameras;
    for (const std::string& name : names) {
        config += "[" + name + "]\nActive=1\n";
        cameras.push_back(name + "=pattern:640x480@15");
    }
    const std::string metrics = Home / "zudazezede.prom";
    Start(config, cameras, {"--metrics-file", metrics});
    for (const std::string& name : names)
        ASSERT_NO_FATAL_FAILURE(WaitForFrame(Home / ("Records/" + name), 15));
    TViewers viewers(port, 100, 4);
    ASSERT_TRUE(viewers.Connected());
    // Every viewer gets pictures before the mark.
    ASSERT_TRUE(WaitFor([&] { return viewers.Least() > 100000; }, 30s)) << viewers.Least();
    for (const std::string& name : names)
        ASSERT_NO_FATAL_FAILURE(WaitForFrame(Home / ("Records/" + name), 4 * 15));

    const TMarked marked = MarkEvent(Home.Path(), "--before 3 --after 2");
    EXPECT_EQ(marked.Status, 0) << marked.Output << Daemon->Output();
    EXPECT_NE(marked.Output.find("\ncomplete: 4 cameras, "), std::string::npos) << marked.Output;
    const uint64_t received = viewers.Least();
    ASSERT_TRUE(WaitFor([&] { return viewers.Least() > received; }, 30s))
        << "a viewer stopped getting pictures";
    ASSERT_EQ(Daemon->Stop(), 0) << Daemon->Output();

    const std::string folder = Folder(marked.Event);
    const TFields manifest = JsonFields(folder + "/event.json");
    EXPECT_EQ(Field(manifest, "state"), "complete") << Reasons(manifest);
    ExpectChecksumsMatch(folder, manifest);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string camera = "cameras." + std::to_string(i);
        const int frames = std::atoi(Field(manifest, camera + ".frames").c_str());
        EXPECT_GE(frames, 4 * 15) << names[i];
        EXPECT_EQ(Field(manifest, camera + ".overwritten"), "0") << names[i];
        EXPECT_EQ(Field(manifest, camera + ".missing"), "0") << names[i];
        // 66666 us a frame, as ffprobe reduces 1000000/66666.
        ExpectReadersAccept(folder + "/" + Field(manifest, camera + ".file"), frames,
                            "500000/33333");
    }

    // The final metrics: every frame taken went to the ring, none failed.
    const std::string text = ReadText(metrics);
    for (const std::string& name : names) {
        const std::string labels =
            "{camera=\"" + name + "\",directory=\"" + (Home / ("Records/" + name)) + "\"}";
        const double taken =
            Sample(text, "zudazezede_camera_frames_total{camera=\"" + name + "\"}");
        EXPECT_GT(taken, 4 * 15) << name << "\n" << text;
        EXPECT_EQ(Sample(text, "zudazezede_record_frames_total" + labels), taken) << name;
        EXPECT_EQ(Sample(text, "zudazezede_record_frames_failed_total" + labels), 0) << name;
    }
    EXPECT_EQ(Sample(text, "zudazezede_events_total{state=\"complete\"}"), 1) << text;
    EXPECT_EQ(Sample(text, "zudazezede_events_marks_total"), 1) << text;
    EXPECT_EQ(Sample(text, "zudazezede_events_open"), 0) << text;
}

// ---------------------------------------------------------------------------------------------
// Windows the ring does not hold.

TEST_F(EventsDaemon, AWindowBeyondTheRingIsIncompleteOrRefused) {
    const std::string records = Home / "Records/Front";
    Start("[WEBAccess]\nActive=0\n[Front]\nActive=1\nLongOfRecordPerSec=8\n",
          {"Front=pattern:160x120@10"});
    ASSERT_NO_FATAL_FAILURE(WaitForFrame(records, 2));
    // Right after the start the ring holds a second or so of the 7 asked.
    const TMarked marked = MarkEvent(Home.Path(), "--before 7 --after 0");
    EXPECT_EQ(marked.Status, 1) << marked.Output;
    EXPECT_NE(marked.Output.find("\nincomplete: 1 cameras, "), std::string::npos) << marked.Output;
    const TFields manifest = JsonFields(Folder(marked.Event) + "/event.json");
    EXPECT_EQ(Field(manifest, "state"), "incomplete");
    EXPECT_NE(Reasons(manifest).find("camera Front: the ring held frames only from "),
              std::string::npos)
        << Reasons(manifest);
    EXPECT_GT(ParseUtc(Field(manifest, "cameras.0.ringHeldFrom")),
              ParseUtc(Field(manifest, "from")) + 3 * KSecond);
    EXPECT_GE(std::atoi(Field(manifest, "cameras.0.frames").c_str()), 1);
    ExpectChecksumsMatch(Folder(marked.Event), manifest);

    // More than the ring ever holds: refused at once, nothing made.
    const TMarked refused = MarkEvent(Home.Path(), "--before 20");
    EXPECT_EQ(refused.Status, 3) << refused.Output;
    EXPECT_EQ(refused.Output, "zudaZezede: the recorder refused the mark: camera Front's ring "
                              "holds 8.0 s, not the 20 s asked before the mark\n");
    EXPECT_EQ(FilesIn(Home / "Events"), std::vector<std::string>{marked.Event});
    EXPECT_EQ(Daemon->Stop(), 0) << Daemon->Output();
}

// ---------------------------------------------------------------------------------------------
// A stop and a crash while an event is open.

class OpenEventStop : public EventsDaemon {
  protected:
    // The daemon recording, an event open for 30 s more, its file being written.
    std::string StartAndOpenAnEvent() {
        Start("[WEBAccess]\nActive=0\n[Front]\nActive=1\n", {"Front=pattern:320x240@25"});
        WaitForFrame(Records, 3 * 25);
        const TMarked marked = MarkEvent(Home.Path(), "--before 2 --after 30 --no-wait");
        EXPECT_EQ(marked.Status, 0) << marked.Output << Daemon->Output();
        EXPECT_EQ(Occurrences(marked.Output, "\n"), 1u) << "the name alone: " << marked.Output;
        const std::string part = Folder(marked.Event) + "/Front.avi.part";
        EXPECT_TRUE(WaitFor([&] { return fs::exists(part) && fs::file_size(part) > 100000; }, 30s))
            << Daemon->Output();
        std::this_thread::sleep_for(2s);
        return marked.Event;
    }

    // No file is left being written, every AVI plays with the frames the manifest gives, and
    // the checksums match.
    void ExpectPlayableAndIncomplete(const std::string& event, TFields& manifest) {
        const std::string folder = Folder(event);
        for (const std::string& name : FilesIn(folder))
            EXPECT_FALSE(name.ends_with(".part")) << name;
        manifest = JsonFields(folder + "/event.json");
        EXPECT_EQ(Field(manifest, "state"), "incomplete");
        EXPECT_EQ(Field(manifest, "cameras.0.file"), "Front.avi");
        const int frames = std::atoi(Field(manifest, "cameras.0.frames").c_str());
        EXPECT_GE(frames, 2 * 25);
        ExpectReadersAccept(folder + "/Front.avi", frames, "25/1");
        ExpectChecksumsMatch(folder, manifest);
    }

    const std::string Records = Home / "Records/Front";
};

TEST_F(OpenEventStop, AStopEndsTheEventIncompleteWithPlayableFiles) {
    const std::string event = StartAndOpenAnEvent();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Daemon->Stop(), 0) << Daemon->Output();
    TFields manifest;
    ExpectPlayableAndIncomplete(event, manifest);
    EXPECT_EQ(Reasons(manifest), "the recorder stopped before the window's end\n");
    EXPECT_NE(Daemon->Output().find("zudaZezede: events: " + event + " kept incomplete: "),
              std::string::npos)
        << Daemon->Output();
}

TEST_F(OpenEventStop, ACrashLeavesTheEventForTheNextStartToFinish) {
    const std::string event = StartAndOpenAnEvent();
    ASSERT_FALSE(HasFatalFailure());
    const std::string folder = Folder(event);
    Daemon->Signal(SIGKILL);
    int status = -1;
    ASSERT_TRUE(Daemon->WaitExit(20s, status));
    // What the crash left: the file being written and the manifest of an open event.
    ASSERT_TRUE(fs::exists(folder + "/Front.avi.part"));
    ASSERT_EQ(Field(JsonFields(folder + "/event.json"), "state"), "open");

    Start(ReadText(Home / "config.ini"), {"Front=pattern:320x240@25"});
    const std::string line = "zudaZezede: events: " + event +
                             " was left open by a crash or a power cut: kept incomplete\n";
    ASSERT_TRUE(WaitFor([&] { return Daemon->Output().find(line) != std::string::npos; }, 30s))
        << Daemon->Output();
    ASSERT_EQ(Daemon->Stop(), 0) << Daemon->Output();
    EXPECT_EQ(Occurrences(Daemon->Output(), line), 1u) << Daemon->Output();

    TFields manifest;
    ExpectPlayableAndIncomplete(event, manifest);
    EXPECT_NE(Reasons(manifest).find("the recorder stopped while the event was open"),
              std::string::npos)
        << Reasons(manifest);
    // What the mark said, kept.
    EXPECT_EQ(Field(manifest, "opened.state"), "open");
    EXPECT_EQ(Field(manifest, "opened.event"), event);
    EXPECT_EQ(Field(manifest, "opened.after"), "30");
}

// ---------------------------------------------------------------------------------------------
// Retention: MaxSizeMB=1 and events of about 0.45 MB each (20 frames of 22 kB), in a folder
// inside the camera's record directory, whose ring comes round every 4 s.

TEST_F(EventsDaemon, RetentionRemovesTheOldestFirstAndTheRingLeavesEventsAlone) {
    const std::string records = Home / "Records/Front", events = records + "/Events";
    const std::string metrics = Home / "zudazezede.prom";
    Start("[WEBAccess]\nActive=0\n[Front]\nActive=1\nLongOfRecordPerSec=4\n[Events]\n"
          "MaxSizeMB=1\nDir=" +
              events + "\n",
          {"Front=pattern:640x480@20"}, {"--metrics-file", metrics});
    ASSERT_NO_FATAL_FAILURE(WaitForFrame(records, 2 * 20));

    std::vector<std::string> marked;
    for (int i = 0; i < 5; ++i) {
        // One mark a second, so that the names (to the second) sort by time.
        const int64_t second = Now() / KSecond;
        const TMarked event = MarkEvent(Home.Path(), "--before 1 --after 0");
        ASSERT_EQ(event.Status, 0) << event.Output << Daemon->Output();
        marked.push_back(event.Event);
        std::this_thread::sleep_for(std::chrono::microseconds((second + 1) * KSecond - Now()));
    }

    // The newest kept, the oldest removed first: what is left is the end of the list.
    std::vector<std::string> kept = FilesIn(events);
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), marked.size()) << "nothing removed";
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), marked.end() - std::ptrdiff_t(kept.size())))
        << "kept: " << kept.front() << " ... " << kept.back();
    uintmax_t keptBytes = 0;
    std::map<std::string, std::string> sums;
    for (const std::string& event : kept) {
        const TFields manifest = JsonFields(events + "/" + event + "/event.json");
        ExpectChecksumsMatch(events + "/" + event, manifest);
        for (const std::string& file : FilesIn(events + "/" + event)) {
            keptBytes += fs::file_size(events + "/" + event + "/" + file);
            sums[event + "/" + file] = Sha256Sum(events + "/" + event + "/" + file);
        }
        EXPECT_GE(std::atoi(Field(manifest, "cameras.0.frames").c_str()), 15);
    }
    if (kept.size() > 1) {
        EXPECT_LE(keptBytes, uintmax_t(1) << 20);
    }
    const std::size_t removed = marked.size() - kept.size();

    // The ring comes round twice with the events inside its directory.
    int32_t laps = 0, previous = ReadIndex(records);
    ASSERT_TRUE(WaitFor(
        [&] {
            const int32_t at = ReadIndex(records);
            laps += at < previous ? 1 : 0;
            previous = at;
            return laps >= 2;
        },
        30s));
    ASSERT_EQ(Daemon->Stop(), 0) << Daemon->Output();
    EXPECT_EQ(FilesIn(events), kept);
    for (const auto& [file, sum] : sums)
        EXPECT_EQ(Sha256Sum(events + "/" + file), sum) << file;

    // One line for each removal, oldest first.
    const std::string log = Daemon->Output();
    std::size_t at = 0;
    for (std::size_t i = 0; i < removed; ++i) {
        const std::string line = "zudaZezede: events: " + marked[i] + " removed (";
        EXPECT_EQ(Occurrences(log, line), 1u) << log;
        const std::size_t found = log.find(line);
        EXPECT_TRUE(found != std::string::npos && found >= at) << marked[i] << "\n" << log;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(Occurrences(log, " removed ("), removed) << log;
    const std::string text = ReadText(metrics);
    EXPECT_EQ(Sample(text, "zudazezede_events_removed_total"), double(removed)) << text;
    EXPECT_EQ(Sample(text, "zudazezede_events_kept"), double(kept.size())) << text;
    EXPECT_EQ(Sample(text, "zudazezede_events_kept_bytes"), double(keptBytes)) << text;
    EXPECT_EQ(Sample(text, "zudazezede_events_marks_total"), double(marked.size())) << text;
}

// Marks within one second while retention removes events of that second: the first event's
// folder, removed once the third is kept, must not be made again for the fourth mark (its name
// was freed), or retention, taking names for ages, removes that newest event and keeps the
// older "-2" and "-3".
TEST_F(EventsDaemon, MarksWithinOneSecondKeepTheNewestEvent) {
    const std::string records = Home / "Records/Front", events = Home / "Events";
    Start("[WEBAccess]\nActive=0\n[Front]\nActive=1\n[Events]\nMaxSizeMB=1\n",
          {"Front=pattern:640x480@20"});
    ASSERT_NO_FATAL_FAILURE(WaitForFrame(records, 2 * 20));
    // At the start of a second: four marks of about 0.45 MB each fit in it.
    ASSERT_TRUE(WaitFor([] { return Now() % KSecond < 50 * KMillisecond; }, 5s));
    std::vector<std::string> marked;
    for (int i = 0; i < 4; ++i) {
        const TMarked event = MarkEvent(Home.Path(), "--before 1 --after 0");
        ASSERT_EQ(event.Status, 0) << event.Output << Daemon->Output();
        marked.push_back(event.Event);
    }
    EXPECT_EQ(std::set<std::string>(marked.begin(), marked.end()).size(), marked.size())
        << "two events were given one name";
    EXPECT_TRUE(fs::exists(events + "/" + marked.back())) << "the newest event was removed";
    EXPECT_EQ(Daemon->Stop(), 0) << Daemon->Output();
}

} // namespace
} // namespace zz::test
