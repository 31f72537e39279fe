// Events: marks, the copying of each event's frames out of the rings, its files and manifest,
// the events a stop or a crash left open, and the retention of Events/.
//
// One thread copies for every open event, oldest frames first: the frames before a mark are in
// the ring already and are the first the ring will overwrite; the frames after it are taken as
// they are recorded, a few frames behind the camera. Frames are read back from the record
// directories as written (the frame handler does no more work for an open event than without
// one); the time index says which frame each slot holds, and whether the ring came back to a
// frame while it was read.
#include "Events.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "EventFiles.h"
#include "RingFrames.h"
#include "base/AtomicFile.h"
#include "base/FileHandle.h"
#include "base/Thread.h"
#include "media/AVIRepair.h"
#include "media/MJPEGReader.h"
#include "media/mjpegutils.h"

namespace zz {

namespace {

constexpr int64_t KSecond = 1000000;
// Frames copied for one camera before the thread looks at the other cameras and events.
constexpr int KBatch = 16;
// How long past its window's end an event waits for a camera that sends nothing.
constexpr int64_t KLateFrames = 2 * KSecond;
constexpr const char* KManifest = "event.json";
constexpr const char* KTrack = "track.gpx";
constexpr const char* KWriting = ".part";

int64_t WallClock() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * KSecond + now.tv_nsec / 1000;
}

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    return text;
}

int64_t FileSize(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
}

// Puts a file written through another descriptor on the disk.
void SyncFile(const std::string& path) {
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd >= 0) {
        TFileHandle file(fd);
        ::fdatasync(file.Get());
    }
}

void SyncDirectory(const std::string& path) {
    const int fd = OpenFile(path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        TFileHandle dir(fd);
        ::fsync(dir.Get());
    }
}

// The names in dir of the given kind (directories or regular files), sorted; links never.
std::vector<std::string> ListDir(const std::string& dir, bool directories) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        if (::fstatat(::dirfd(d), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (directories ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode))
            names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The manifest's "sha256": every file of the folder but the manifest (and files still being
// written), each put on the disk first.
void WriteChecksums(TJsonWriter& json, const std::string& folder) {
    json.Key("sha256");
    json.BeginObject();
    for (const std::string& file : ListDir(folder, false)) {
        if (file == KManifest || file.ends_with(KWriting) || file.starts_with("."))
            continue;
        std::string hex;
        SyncFile(folder + "/" + file);
        if (Sha256OfFile(folder + "/" + file, hex) == 0) {
            json.Key(file);
            json.String(hex);
        }
    }
    json.EndObject();
}

int64_t FolderSize(const std::string& folder) {
    int64_t size = 0;
    for (const std::string& name : ListDir(folder, false))
        size += FileSize(folder + "/" + name);
    return size;
}

// One camera's share of an event: the worker's alone.
struct TCameraCopy {
    const TEventCamera* Camera = nullptr;
    std::unique_ptr<TRingReader> Reader;
    std::unique_ptr<TAVIContainer> Writer;
    std::string File;  // "<camera>.avi" in the folder
    std::string Path;  // and with the folder
    std::string Error; // why its file could not be written
    bool Listed = false;
    bool Done = false;
    int64_t DoneAt = 0; // the window's end it was done at
    // The frames before the mark, (sequence, slot) oldest first, and how far they are copied.
    std::vector<std::pair<int64_t, int32_t>> Before;
    std::size_t BeforeAt = 0;
    int64_t MarkSequence = 0; // the last frame written at the mark
    int64_t NextSequence = 0; // after the mark: the next frame to take
    int32_t LastSlot = 0;
    int32_t Frames = 0;
    int32_t FramesBefore = 0;
    int32_t Missing = 0;     // in no record directory
    int32_t Overwritten = 0; // the ring came back to them before they were copied
    int64_t FirstTime = 0;
    int64_t LastTime = 0;
    int64_t HeldFrom = 0; // the oldest frame the ring held at the mark
    int64_t Bytes = 0;
    std::vector<std::string> Sources;
    std::vector<TTrackPoint> Track;
    std::vector<uint8_t> Frame;
};

struct TOpenEvent {
    std::string Name;
    std::string Folder;
    std::string Label;
    int64_t Mark = 0;
    int64_t Start = 0;
    int32_t Before = 0;
    int32_t After = 0;
    // Under the desk's lock: a later mark extends the window and waits for the same end.
    int64_t End = 0;
    std::vector<int64_t> Marks;
    std::vector<TEventDone> Waiters;
    // The worker's.
    bool Opened = false;
    std::vector<TCameraCopy> Cameras;
    int64_t LastSync = 0;
};

} // namespace

class TEventDeskImpl {
  public:
    TEventDeskImpl(TEventSettings settings, std::vector<TEventCamera> cameras,
                   std::shared_ptr<TEventsHealth> health, TEvents::TClock clock)
        : FSettings(std::move(settings)), FCameras(std::move(cameras)),
          FHealth(health ? std::move(health) : std::make_shared<TEventsHealth>()),
          FClock(clock ? std::move(clock) : TEvents::TClock(WallClock)) {
        FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }

    ~TEventDeskImpl() { Stop(); }

    TMarkAnswer Mark(const TMarkRequest& request, TEventDone done);

    void Stop() {
        if (!FThread.joinable())
            return;
        FThread.request_stop();
        FWake.notify_all();
        FThread.join();
    }

  private:
    void Run(std::stop_token stop);
    void Open(TOpenEvent& event);
    // Copies up to a batch of the camera's frames; true when it did any work.
    bool Step(TOpenEvent& event, TCameraCopy& copy, int64_t end);
    void ListBefore(TOpenEvent& event, TCameraCopy& copy, int64_t end);
    void Take(TCameraCopy& copy, int32_t slot, const TFrameTime& time);
    void Finish(TOpenEvent& event, bool stopped);
    void Retain();
    std::string OpenManifest(const TOpenEvent& event) const;

    const TEventSettings FSettings;
    const std::vector<TEventCamera> FCameras;
    const std::shared_ptr<TEventsHealth> FHealth;
    const TEvents::TClock FClock;

    std::mutex FLock; // guards FEvents, and the End, Marks and Waiters of each event
    std::condition_variable_any FWake;
    std::vector<std::shared_ptr<TOpenEvent>> FEvents;
    std::string FLastBase; // the name the last mark made, without its "-n"
    int FLastSuffix = 0;
    std::jthread FThread; // last: stopped before the fields above go
};

TMarkAnswer TEventDeskImpl::Mark(const TMarkRequest& request, TEventDone done) {
    TMarkAnswer answer;
    const int32_t before = request.Before.value_or(FSettings.Before);
    const int32_t after = request.After.value_or(FSettings.After);
    if (before < 0 || after < 0 || before > 86400 || after > 86400) {
        answer.Message = "before and after are seconds from 0 to 86400";
        return answer;
    }
    std::vector<const TEventCamera*> cameras;
    for (const TEventCamera& camera : FCameras)
        if (!camera.Layout.Dirs.empty() && camera.Times != nullptr && camera.Times->Length() >= 1)
            cameras.push_back(&camera);
    if (cameras.empty()) {
        answer.Message = "no camera is recording";
        return answer;
    }
    // The frames before the mark must still be in every ring.
    for (const TEventCamera* camera : cameras) {
        const int64_t ring = int64_t(camera->Layout.Format.RingLength) *
                             std::max(camera->Layout.Format.MicroSecPerFrame, 1);
        if (before * KSecond >= ring) {
            char kept[32];
            std::snprintf(kept, sizeof kept, "%.1f", double(ring) / KSecond);
            answer.Message = "camera " + camera->Layout.Camera + "'s ring holds " + kept +
                             " s, not the " + std::to_string(before) + " s asked before the mark";
            return answer;
        }
    }

    const int64_t now = FClock();
    std::lock_guard lock(FLock);
    FHealth->Marks.Add();
    for (const auto& open : FEvents) {
        if (now <= open->End) {
            open->End = std::max(open->End, now + after * KSecond);
            open->Marks.push_back(now);
            if (done)
                open->Waiters.push_back(std::move(done));
            answer.Ok = true;
            answer.Event = open->Name;
            FWake.notify_all();
            return answer;
        }
    }
    if (const int error = MakeDirectory(FSettings.Dir); error < 0) {
        answer.Message = "cannot make " + FSettings.Dir + ": " + std::strerror(-error);
        return answer;
    }
    // The folder is made now, so the name answered is the one on the disk: two events within
    // one second get "-2", "-3", ...
    // A name made before in this run is never made again, even when retention removed its
    // folder meanwhile: the later event would pass for the older one.
    const std::string base = EventFolderName(now, request.Label);
    int n = base == FLastBase ? FLastSuffix + 1 : 1;
    std::string name;
    for (;; ++n) {
        name = n == 1 ? base : base + "-" + std::to_string(n);
        const std::string folder = FSettings.Dir + "/" + name;
        if (::mkdir(folder.c_str(), 0750) == 0)
            break;
        if (errno != EEXIST || n > 1000) {
            answer.Message = "cannot make " + folder + ": " + std::strerror(errno);
            return answer;
        }
    }
    FLastBase = base;
    FLastSuffix = n;
    auto event = std::make_shared<TOpenEvent>();
    event->Name = name;
    event->Folder = FSettings.Dir + "/" + name;
    event->Label = request.Label;
    event->Mark = now;
    event->Before = before;
    event->After = after;
    event->Start = now - before * KSecond;
    event->End = now + after * KSecond;
    event->Marks.push_back(now);
    if (done)
        event->Waiters.push_back(std::move(done));
    for (const TEventCamera* camera : cameras) {
        TCameraCopy copy;
        copy.Camera = camera;
        copy.MarkSequence = camera->Times->Written();
        copy.NextSequence = copy.MarkSequence + 1;
        copy.File = SafeName(camera->Layout.Camera) + ".avi";
        copy.Path = event->Folder + "/" + copy.File;
        event->Cameras.push_back(std::move(copy));
    }
    FEvents.push_back(std::move(event));
    FHealth->Open.fetch_add(1, std::memory_order_relaxed);
    FWake.notify_all();
    answer.Ok = true;
    answer.Event = name;
    return answer;
}

std::string TEventDeskImpl::OpenManifest(const TOpenEvent& event) const {
    TJsonWriter json;
    json.BeginObject();
    json.Key("event");
    json.String(event.Name);
    json.Key("label");
    json.String(event.Label);
    json.Key("state");
    json.String("open");
    json.Key("mark");
    json.String(UtcText(event.Mark));
    json.Key("before");
    json.Int(event.Before);
    json.Key("after");
    json.Int(event.After);
    json.Key("from");
    json.String(UtcText(event.Start));
    json.Key("cameras");
    json.BeginArray();
    for (const TCameraCopy& copy : event.Cameras)
        json.String(copy.Camera->Layout.Camera);
    json.EndArray();
    json.EndObject();
    return json.Text();
}

void TEventDeskImpl::Open(TOpenEvent& event) {
    event.Opened = true;
    // Said first, so that a crash from here on leaves a folder the next start recognises.
    ReplaceFile(event.Folder + "/" + KManifest, OpenManifest(event), 0640);
    for (TCameraCopy& copy : event.Cameras) {
        const TEventCamera& camera = *copy.Camera;
        copy.Reader = std::make_unique<TRingReader>(
            camera.Layout, [times = camera.Times](int32_t n) { return times->Get(n); });
    }
}

void TEventDeskImpl::ListBefore(TOpenEvent& event, TCameraCopy& copy, int64_t end) {
    copy.Listed = true;
    const TTimeIndex& times = *copy.Camera->Times;
    for (int32_t n = 1; n <= times.Length(); ++n) {
        const TFrameTime t = times.Get(n);
        if (t.Sequence < 1 || t.Sequence > copy.MarkSequence)
            continue;
        if (copy.HeldFrom == 0 || t.Time < copy.HeldFrom)
            copy.HeldFrom = t.Time;
        if (t.Time >= event.Start && t.Time <= end)
            copy.Before.emplace_back(t.Sequence, n);
    }
    std::sort(copy.Before.begin(), copy.Before.end());
}

void TEventDeskImpl::Take(TCameraCopy& copy, int32_t slot, const TFrameTime& time) {
    const int result = copy.Reader->Read(slot, time.Sequence, copy.Frame);
    if (result == -ESTALE) {
        ++copy.Overwritten;
        return;
    }
    if (result < 0) {
        ++copy.Missing;
        return;
    }
    if (!copy.Writer && copy.Error.empty()) {
        TTimeIndexHeader format = copy.Camera->Layout.Format;
        if (format.Width <= 0 || format.Height <= 0)
            ReadJpegSize(copy.Frame, format.Width, format.Height);
        copy.Writer = std::make_unique<TAVIContainer>();
        try {
            copy.Writer->Open(copy.Path + KWriting, format.Width, format.Height,
                              std::max(format.MicroSecPerFrame, 1), 24, "1", "zudaZezede", "event");
        } catch (const std::exception& e) {
            copy.Error = e.what();
        }
    }
    if (!copy.Error.empty())
        return;
    if (const int error = copy.Writer->WriteFrame(copy.Frame.data(), int32_t(copy.Frame.size()));
        error < 0) {
        copy.Error = "cannot write " + copy.File + ": " + std::strerror(-error);
        return;
    }
    ++copy.Frames;
    copy.Bytes += int64_t(copy.Frame.size());
    if (copy.FirstTime == 0)
        copy.FirstTime = time.Time;
    copy.LastTime = time.Time;
    if (time.FixTime != 0)
        copy.Track.push_back({time.FixTime, time.Latitude, time.Longitude});
    const std::string source =
        copy.Camera->Layout.Video ? copy.Reader->Source() : DirectoryOf(copy.Reader->Source());
    if (std::find(copy.Sources.begin(), copy.Sources.end(), source) == copy.Sources.end())
        copy.Sources.push_back(source);
}

bool TEventDeskImpl::Step(TOpenEvent& event, TCameraCopy& copy, int64_t end) {
    // A mark may move the end after a camera was done at the one read before it: the camera
    // goes on to the new end, from the frame that ended it.
    if (copy.Done && copy.Error.empty() && end > copy.DoneAt)
        copy.Done = false;
    if (copy.Done)
        return false;
    if (!copy.Listed)
        ListBefore(event, copy, end);
    const TTimeIndex& times = *copy.Camera->Times;
    int budget = KBatch;
    for (; budget > 0 && copy.BeforeAt < copy.Before.size(); --budget, ++copy.BeforeAt) {
        const auto [sequence, slot] = copy.Before[copy.BeforeAt];
        TFrameTime t = times.Get(slot);
        if (t.Sequence != sequence) {
            ++copy.Overwritten;
            continue;
        }
        Take(copy, slot, t);
        ++copy.FramesBefore;
    }
    if (copy.BeforeAt < copy.Before.size())
        return true;
    bool worked = budget < KBatch;
    const int32_t ring = times.Length();
    while (budget > 0 && copy.Error.empty()) {
        if (copy.NextSequence > times.Written()) {
            // Nothing new: the window has passed, or the camera sends nothing any more.
            if (FClock() > end + KLateFrames) {
                copy.Done = true;
                copy.DoneAt = end;
            }
            return worked;
        }
        // The frames of a run follow each other slot by slot; anything else is looked for.
        int32_t slot = copy.LastSlot % ring + 1;
        TFrameTime t = times.Get(slot);
        if (copy.LastSlot == 0 || t.Sequence != copy.NextSequence) {
            slot = 0;
            for (int32_t n = 1; n <= ring && slot == 0; ++n)
                if (times.Get(n).Sequence == copy.NextSequence)
                    slot = n;
            t = slot != 0 ? times.Get(slot) : TFrameTime{};
        }
        if (slot == 0) {
            ++copy.Overwritten;
        } else {
            if (t.Time > end) {
                copy.Done = true;
                copy.DoneAt = end;
                return true;
            }
            Take(copy, slot, t);
            copy.LastSlot = slot;
        }
        ++copy.NextSequence;
        --budget;
        worked = true;
    }
    if (!copy.Error.empty())
        copy.Done = true;
    return worked;
}

void TEventDeskImpl::Finish(TOpenEvent& event, bool stopped) {
    if (!event.Opened)
        Open(event);
    int64_t end = 0;
    {
        std::lock_guard lock(FLock);
        end = event.End;
    }
    std::vector<std::string> reasons;
    if (stopped)
        reasons.push_back("the recorder stopped before the window's end");
    std::vector<TTrackPoint> track;
    int32_t frames = 0;
    int64_t bytes = 0;
    for (TCameraCopy& copy : event.Cameras) {
        const std::string& name = copy.Camera->Layout.Camera;
        if (copy.Writer) {
            copy.Writer->Close();
            copy.Writer.reset();
            if (::rename((copy.Path + KWriting).c_str(), copy.Path.c_str()) != 0)
                copy.Error = "cannot name " + copy.File + ": " + std::strerror(errno);
        }
        frames += copy.Frames;
        bytes += copy.Bytes;
        track.insert(track.end(), copy.Track.begin(), copy.Track.end());
        // The ring did not reach back to the window's start (a frame period of slack).
        const int64_t period = std::max(copy.Camera->Layout.Format.MicroSecPerFrame, 1);
        if (copy.HeldFrom == 0 || copy.HeldFrom > event.Start + period)
            reasons.push_back(
                "camera " + name + ": the ring held frames only from " +
                (copy.HeldFrom == 0 ? std::string("the mark") : UtcText(copy.HeldFrom)));
        if (copy.Overwritten > 0)
            reasons.push_back("camera " + name + ": " + std::to_string(copy.Overwritten) +
                              " frames overwritten by the ring before they were copied");
        if (copy.Missing > 0)
            reasons.push_back("camera " + name + ": " + std::to_string(copy.Missing) +
                              " frames in no record directory");
        if (!copy.Error.empty())
            reasons.push_back("camera " + name + ": " + copy.Error);
        if (copy.Frames == 0 && copy.Error.empty())
            reasons.push_back("camera " + name + ": no frame in the window");
        // A camera lost or stalled within the window recorded nothing after its last frame.
        else if (!stopped && copy.Error.empty() && end - copy.LastTime > KLateFrames)
            reasons.push_back("camera " + name + ": no frame recorded from " +
                              UtcText(copy.LastTime) + " to the window's end");
    }
    SortTrack(track);
    const std::string folder = event.Folder;
    if (!track.empty())
        ReplaceFile(folder + "/" + KTrack, GpxTrack(event.Name, track), 0640);
    const bool complete = reasons.empty();

    TJsonWriter json;
    json.BeginObject();
    json.Key("event");
    json.String(event.Name);
    json.Key("label");
    json.String(event.Label);
    json.Key("state");
    json.String(complete ? "complete" : "incomplete");
    json.Key("reasons");
    json.BeginArray();
    for (const std::string& reason : reasons)
        json.String(reason);
    json.EndArray();
    json.Key("mark");
    json.String(UtcText(event.Mark));
    json.Key("marks");
    json.BeginArray();
    {
        std::lock_guard lock(FLock);
        for (int64_t mark : event.Marks)
            json.String(UtcText(mark));
    }
    json.EndArray();
    json.Key("before");
    json.Int(event.Before);
    json.Key("after");
    json.Int(event.After);
    json.Key("from");
    json.String(UtcText(event.Start));
    json.Key("to");
    json.String(UtcText(end));
    json.Key("cameras");
    json.BeginArray();
    for (const TCameraCopy& copy : event.Cameras) {
        const TRingLayout& layout = copy.Camera->Layout;
        json.BeginObject();
        json.Key("name");
        json.String(layout.Camera);
        json.Key("file");
        if (copy.Frames > 0 && copy.Error.empty())
            json.String(copy.File);
        else
            json.Null();
        json.Key("frames");
        json.Int(copy.Frames);
        json.Key("framesBeforeMark");
        json.Int(copy.FramesBefore);
        json.Key("missing");
        json.Int(copy.Missing);
        json.Key("overwritten");
        json.Int(copy.Overwritten);
        json.Key("frameRate");
        json.Double(layout.Format.MicroSecPerFrame > 0
                        ? double(KSecond) / layout.Format.MicroSecPerFrame
                        : 0.0);
        json.Key("measuredRate");
        json.Double(copy.Frames > 1 && copy.LastTime > copy.FirstTime
                        ? double(copy.Frames - 1) * KSecond / double(copy.LastTime - copy.FirstTime)
                        : 0.0);
        json.Key("firstFrame");
        if (copy.Frames > 0)
            json.String(UtcText(copy.FirstTime));
        else
            json.Null();
        json.Key("lastFrame");
        if (copy.Frames > 0)
            json.String(UtcText(copy.LastTime));
        else
            json.Null();
        json.Key("ringHeldFrom");
        if (copy.HeldFrom != 0)
            json.String(UtcText(copy.HeldFrom));
        else
            json.Null();
        json.Key("mode");
        json.String(layout.Video ? "video" : "frames");
        json.Key("sources");
        json.BeginArray();
        for (const std::string& source : copy.Sources)
            json.String(source);
        json.EndArray();
        json.EndObject();
    }
    json.EndArray();
    json.Key("track");
    if (!track.empty())
        json.String(KTrack);
    else
        json.Null();
    WriteChecksums(json, folder);
    json.EndObject();
    SyncDirectory(folder);
    ReplaceFile(folder + "/" + KManifest, json.Text(), 0640);

    (complete ? FHealth->Complete : FHealth->Incomplete).Add();
    FHealth->Frames.Add(uint64_t(frames));
    FHealth->Open.fetch_sub(1, std::memory_order_relaxed);
    TEventOutcome outcome;
    outcome.Event = event.Name;
    outcome.Complete = complete;
    outcome.Summary = std::to_string(event.Cameras.size()) + " cameras, " + std::to_string(frames) +
                      " frames, " + Megabytes(uint64_t(bytes));
    for (const std::string& reason : reasons)
        outcome.Summary += "; " + reason;
    FHealth->Notice(event.Name + (complete ? " kept: " : " kept incomplete: ") + outcome.Summary);
    std::vector<TEventDone> waiters;
    {
        std::lock_guard lock(FLock);
        waiters.swap(event.Waiters);
    }
    for (const TEventDone& done : waiters)
        done(outcome);
}

void TEventDeskImpl::Retain() {
    std::vector<std::string> open;
    {
        std::lock_guard lock(FLock);
        for (const auto& event : FEvents)
            open.push_back(event->Name);
    }
    std::vector<std::pair<std::string, int64_t>> kept;
    int64_t total = 0;
    for (const std::string& name : ListDir(FSettings.Dir, true)) {
        const int64_t size = FolderSize(FSettings.Dir + "/" + name);
        kept.emplace_back(name, size);
        total += size;
    }
    // Oldest first: by the mark's UTC second the names begin with, and within one second by
    // the time the manifest was written ("-10" sorts before "-2" by name); an open event, and
    // the newest one, are never removed.
    const auto age = [&](const std::string& name) {
        struct stat status {};
        ::stat((FSettings.Dir + "/" + name + "/" + KManifest).c_str(), &status);
        return std::make_pair(name.substr(0, 16),
                              int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec);
    };
    std::sort(kept.begin(), kept.end(),
              [&](const auto& a, const auto& b) { return age(a.first) < age(b.first); });
    std::size_t i = 0;
    while (FSettings.MaxBytes > 0 && total > FSettings.MaxBytes && i + 1 < kept.size()) {
        const auto& [name, size] = kept[i];
        if (std::find(open.begin(), open.end(), name) != open.end()) {
            ++i;
            continue;
        }
        std::error_code error;
        std::filesystem::remove_all(FSettings.Dir + "/" + name, error);
        if (error) {
            FHealth->Notice(name + " could not be removed: " + error.message());
            ++i;
            continue;
        }
        FHealth->Removed.Add();
        FHealth->Notice(name + " removed (" + Megabytes(uint64_t(size)) + "): the events held " +
                        Megabytes(uint64_t(total)) +
                        ", more than MaxSizeMB=" + std::to_string(FSettings.MaxBytes >> 20));
        total -= size;
        kept.erase(kept.begin() + std::ptrdiff_t(i));
    }
    FHealth->Kept.store(kept.size(), std::memory_order_relaxed);
    FHealth->KeptBytes.store(uint64_t(total), std::memory_order_relaxed);
}

void TEventDeskImpl::Run(std::stop_token stop) {
    // Copying is bulk work beside the recording, which must never wait for it: well below
    // the cameras, yet not idle, or a busy machine would let the ring overwrite the window.
    LowerThisThreadPriority(10);
    for (const std::string& name : FinishLeftOpenEvents(FSettings.Dir))
        FHealth->Notice(name + " was left open by a crash or a power cut: kept incomplete");
    Retain();
    while (!stop.stop_requested()) {
        std::vector<std::shared_ptr<TOpenEvent>> events;
        std::vector<int64_t> ends;
        {
            std::lock_guard lock(FLock);
            events = FEvents;
            for (const auto& event : events)
                ends.push_back(event->End);
        }
        bool worked = false;
        for (std::size_t i = 0; i < events.size() && !stop.stop_requested(); ++i) {
            TOpenEvent& event = *events[i];
            if (!event.Opened)
                Open(event);
            bool done = true;
            for (TCameraCopy& copy : event.Cameras) {
                worked = Step(event, copy, ends[i]) || worked;
                done = done && copy.Done;
            }
            // What is copied reaches the card about once a second, not only at the end.
            if (const int64_t now = FClock(); now - event.LastSync > KSecond) {
                event.LastSync = now;
                const int fd = OpenFile(event.Folder, O_RDONLY | O_DIRECTORY);
                if (fd >= 0) {
                    TFileHandle folder(fd);
                    ::syncfs(folder.Get());
                }
            }
            if (done) {
                // A mark that came meanwhile may have moved the end: then not done yet.
                {
                    std::lock_guard lock(FLock);
                    if (event.End != ends[i])
                        continue;
                    FEvents.erase(std::find(FEvents.begin(), FEvents.end(), events[i]));
                }
                Finish(event, false);
                Retain();
                worked = true;
            }
        }
        if (!worked) {
            std::unique_lock lock(FLock);
            FWake.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
        }
    }
    std::vector<std::shared_ptr<TOpenEvent>> left;
    {
        std::lock_guard lock(FLock);
        left.swap(FEvents);
    }
    for (const auto& event : left)
        Finish(*event, true);
}

TEvents::TEvents(TEventSettings settings, std::vector<TEventCamera> cameras,
                 std::shared_ptr<TEventsHealth> health, TClock clock)
    : FImpl(std::make_unique<TEventDeskImpl>(std::move(settings), std::move(cameras),
                                             std::move(health), std::move(clock))) {}

TEvents::~TEvents() = default;

TMarkAnswer TEvents::Mark(const TMarkRequest& request, TEventDone done) {
    return FImpl->Mark(request, std::move(done));
}

void TEvents::Stop() {
    FImpl->Stop();
}

bool EventFinished(const std::string& folder) {
    std::string manifest;
    if (ReadWholeFile(folder + "/" + KManifest, manifest) < 0)
        return false;
    // The event's own state is its manifest's first "state" (see below).
    const std::size_t state = manifest.find("\"state\": ");
    if (state == std::string::npos || manifest.compare(state + 9, 6, "\"open\"") == 0)
        return false;
    const std::vector<std::string> files = ListDir(folder, false);
    return std::none_of(files.begin(), files.end(),
                        [](const std::string& file) { return file.ends_with(KWriting); });
}

std::vector<std::string> FinishLeftOpenEvents(const std::string& dir) {
    std::vector<std::string> finished;
    for (const std::string& name : ListDir(dir, true)) {
        const std::string folder = dir + "/" + name;
        std::string manifest;
        if (const int error = ReadWholeFile(folder + "/" + KManifest, manifest); error < 0) {
            // No manifest yet: a crash while the frames before the mark were copied (files
            // being written) or right after the mark (nothing yet). Anything else is not ours.
            const std::vector<std::string> files = ListDir(folder, false);
            const bool writing = std::any_of(files.begin(), files.end(), [](const auto& file) {
                return file.ends_with(std::string(".avi") + KWriting);
            });
            if (error != -ENOENT || !(writing || (files.empty() && ListDir(folder, true).empty())))
                continue;
            manifest.clear();
        } else {
            // The event's own state is its manifest's first "state": a finished one keeps the
            // mark's manifest, "open" included, under "opened" after it; a label is escaped
            // and never holds the key.
            const std::size_t state = manifest.find("\"state\": ");
            if (state == std::string::npos || manifest.compare(state + 9, 6, "\"open\"") != 0)
                continue;
        }
        TJsonWriter json;
        json.BeginObject();
        json.Key("event");
        json.String(name);
        json.Key("state");
        json.String("incomplete");
        json.Key("reasons");
        json.BeginArray();
        json.String("the recorder stopped while the event was open (a crash or a power cut): "
                    "the files hold the frames that reached the disk");
        json.EndArray();
        json.Key("cameras");
        json.BeginArray();
        for (const std::string& file : ListDir(folder, false)) {
            if (!file.ends_with(std::string(".avi") + KWriting))
                continue;
            const std::string path = folder + "/" + file;
            const std::string kept = path.substr(0, path.size() - std::strlen(KWriting));
            const TAVIRepairResult repair = RepairAVIFile(path);
            json.BeginObject();
            json.Key("file");
            if (repair.Outcome == TAVIRepairResult::TOutcome::roFailed) {
                // Nothing playable in it: no broken file is left behind.
                ::unlink(path.c_str());
                json.Null();
            } else {
                ::rename(path.c_str(), kept.c_str());
                json.String(kept.substr(folder.size() + 1));
            }
            json.Key("frames");
            json.Int(repair.Outcome == TAVIRepairResult::TOutcome::roFailed ? 0 : repair.Frames);
            json.Key("repair");
            json.String(repair.Message);
            json.EndObject();
        }
        json.EndArray();
        WriteChecksums(json, folder);
        json.EndObject();
        // What the mark said is kept as it was written, under "opened".
        std::string text = json.Text();
        while (!manifest.empty() && (manifest.back() == '\n' || manifest.back() == ' '))
            manifest.pop_back();
        if (const std::size_t close = text.rfind('}');
            manifest.starts_with("{") && manifest.ends_with("}") && close != text.npos) {
            text = text.substr(0, close) + ",\n  \"opened\": " + manifest + "\n}\n";
        }
        SyncDirectory(folder);
        ReplaceFile(folder + "/" + KManifest, text, 0640);
        finished.push_back(name);
    }
    return finished;
}

} // namespace zz
