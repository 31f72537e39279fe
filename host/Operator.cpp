// The operator's view of the recorder: STATUS, log lines of changes, Prometheus metrics.
//
// A STATUS line as `systemctl status zudaZezede` shows it:
//
//   Status: "Recording: Front recording 30.0 fps, Rear lost; /mnt/usb/Front failing: No space
//            left on device"
//
// Log lines, one per change (stderr, so the journal under systemd):
//
//   zudaZezede: camera Rear: lost (/dev/video2 went away)
//   zudaZezede: camera Rear: recording (back as /dev/video2)
//   zudaZezede: camera Front, directory /mnt/usb/Front: failing (No space left on device)
//   zudaZezede: camera Rear: flapping, 14 changes in 60 s, now recording (back as /dev/video2)
//   zudaZezede: GPS receiver: silent (no sentence for 10 s)
//   zudaZezede: camera Front, sync: durable (12 frames after the last sync kept, 3 damaged files
//               removed)
//   zudaZezede: camera Front, sync: late (a sync took 1450 ms, longer than the interval of 1000 ms)
//
// And the metrics file, for node_exporter's textfile collector:
//
//   # HELP zudazezede_camera_frames_total Frames the camera delivered to the recorder.
//   # TYPE zudazezede_camera_frames_total counter
//   zudazezede_camera_frames_total{camera="Front"} 81230
//   ...
//   zudazezede_record_frames_total{camera="Front",directory="/mnt/usb/Front"} 80002
#include "Operator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "base/AtomicFile.h"

namespace zz {

namespace {

// Metrics writes one sample per entry of this table. A state added to TCameraState has to be added
// here too, or a camera in that state would show 0 in all its samples.
const TCameraState KCameraStates[] = {TCameraState::csStarting, TCameraState::csRecording,
                                      TCameraState::csLost,     TCameraState::csStalled,
                                      TCameraState::csStopped,  TCameraState::csNotRecording};

std::string CameraSubject(const std::string& camera) {
    return "camera " + camera;
}

// The subject is both the start of the log line and the key under which TChangeLog counts changes.
// With the camera in it, one path recorded by two cameras has two separate histories.
std::string DirSubject(const std::string& camera, const std::string& dir) {
    return "camera " + camera + ", directory " + dir;
}

std::string StateWithReason(const std::string& state, const std::string& reason) {
    return reason.empty() ? state : state + " (" + reason + ")";
}

// Writes one metric family: its help, its type and a sample per labelled value.
class TFamily {
  public:
    // The header goes out at once, so a family without samples still shows its help and type. The
    // name is kept as a pointer and must outlive the object; the callers here pass string
    // literals.
    TFamily(std::ostringstream& out, const char* name, const char* type, const char* help)
        : FOut(out), FName(name) {
        FOut << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    // Returning the family lets a caller chain samples on a temporary, which lives until the end
    // of the full expression. Label values are escaped here, but label names are written as given.
    // An empty list leaves out the braces.
    TFamily& Sample(const std::vector<std::pair<const char*, std::string>>& labels, double value) {
        FOut << FName;
        if (!labels.empty()) {
            FOut << '{';
            for (std::size_t i = 0; i < labels.size(); ++i)
                FOut << (i ? "," : "") << labels[i].first << "=\""
                     << PrometheusLabel(labels[i].second) << '"';
            FOut << '}';
        }
        // Fifteen significant digits print whole numbers below 10^15 in full and 0.1 as "0.1";
        // larger values are rounded and may get an exponent. The longest result, with sign, point
        // and exponent, is well within 40 characters.
        char number[40];
        std::snprintf(number, sizeof number, "%.15g", value);
        FOut << ' ' << number << '\n';
        return *this;
    }

  private:
    std::ostringstream& FOut;
    const char* FName;
};

// "2 events, 1 part queued (120.0 MB), failing since ...: why"
std::string UploadStatus(const TUploadHealth& upload) {
    // The counts are loaded one by one, so the text may mix figures from slightly different
    // moments.
    const uint64_t events = upload.QueuedEvents.load();
    const uint64_t parts = upload.QueuedParts.load();
    std::string text;
    if (events == 0 && parts == 0) {
        text = "nothing queued";
    } else {
        // Two 20-digit counts and the size of 2^64 bytes in MB make 84 characters, so nothing is
        // cut. A MB is 2^20 bytes here: 125829120 bytes read "120.0 MB".
        char queued[96];
        std::snprintf(queued, sizeof queued, "%llu event%s, %llu part%s queued (%.1f MB)",
                      static_cast<unsigned long long>(events), events == 1 ? "" : "s",
                      static_cast<unsigned long long>(parts), parts == 1 ? "" : "s",
                      double(upload.QueuedBytes.load()) / (1 << 20));
        text = queued;
    }
    // The text is fetched once, so the test for a problem and the words printed come from the same
    // answer. A non-empty problem takes precedence over the time of the last success.
    const std::string problem = upload.Problem();
    if (!problem.empty()) {
        const int64_t since = upload.FailingSince.load();
        text += ", failing";
        // Without a known start the date is left out, rather than shown as 1970.
        if (since > 0) {
            const std::time_t time = static_cast<std::time_t>(since);
            std::tm tm{};
            ::gmtime_r(&time, &tm);
            char when[40];
            std::strftime(when, sizeof when, " since %Y-%m-%d %H:%M:%S UTC", &tm);
            text += when;
        }
        text += ": " + problem;
    } else if (const int64_t last = upload.LastSuccess.load(); last > 0) {
        // This time is part of the status text, so a later success changes the text and makes
        // TOperatorReports::Tick notify again.
        const std::time_t time = static_cast<std::time_t>(last);
        std::tm tm{};
        ::gmtime_r(&time, &tm);
        char when[40];
        std::strftime(when, sizeof when, ", last sent %H:%M:%S UTC", &tm);
        text += when;
    }
    return text;
}

} // namespace

// Inside a quoted label value the Prometheus text format needs a backslash, a double quote and a
// line end escaped; other bytes, UTF-8 included, pass unchanged. A directory named a"b becomes
// a\"b.
std::string PrometheusLabel(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        // Input characters are looked at once and the output is never scanned again, so the
        // backslashes added here are not escaped a second time.
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// ---------------------------------------------------------------------------------------------

std::string OneLine(std::string_view text) {
    // Control bytes become visible escapes, a line end for example \x0a, so text from paths or
    // error messages cannot split a line. The result holds no control byte, so a second pass
    // changes nothing. A backslash in the input is not escaped, so the original cannot always be
    // recovered.
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would pass the test
        // for being below 0x20; the cast keeps them as they are.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two hex digits and the closing zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    return line;
}

// Limits the log lines of one subject: up to KMaxLines within KWindow are written directly, and
// further changes are counted in Held and told later in one summary. The caller passes a running
// total of changes, so changes between two calls are not lost. It must keep calling when nothing
// changed too, since a summary that is due comes out only from a call.
void TChangeLog::Note(const std::string& subject, const std::string& state,
                      const std::string& reason, uint64_t changes, TOperatorClock::time_point now) {
    TSubject& seen = FSubjects[subject];
    // Lines are appended in time order, so the oldest stands at the front and the loop can stop at
    // the first one still inside the window.
    while (!seen.Lines.empty() && now - seen.Lines.front() >= KWindow)
        seen.Lines.pop_front();
    // A total lower than the last one counts as no change instead of wrapping around: 2 after 7
    // gives 0. The new total then becomes the base, so a following 3 counts as one change.
    const uint64_t changed = changes > seen.Changes ? changes - seen.Changes : 0;
    seen.Changes = changes;
    // While changes are held, new ones are held as well, even if old lines have left the window; a
    // direct line now would overtake the earlier changes still waiting for their summary. With a
    // last total of 5, a total of 8 here gives one line that speaks of 3 changes.
    if (changed > 0 && seen.Held == 0 && seen.Lines.size() < KMaxLines) {
        // Several changes between two looks are a flap already: said with their count.
        if (changed == 1)
            FLines.push_back(subject + ": " + StateWithReason(state, reason));
        else
            FLines.push_back(subject + ": flapping, " + std::to_string(changed) +
                             " changes in the last seconds, now " + StateWithReason(state, reason));
        seen.Lines.push_back(now);
        return;
    }
    if (changed > 0) {
        // The clock starts at the first held change and is not moved by later ones. If it were, a
        // subject that keeps flapping would push its summary back for ever.
        if (seen.Held == 0)
            seen.HeldSince = now;
        seen.Held += changed;
    }
    // Reached also when this call brought no change, which is how a flap that has ended still gets
    // its summary. The state and reason are the current ones, not those of the held changes, and
    // the seconds are measured, so they exceed KWindow when a look comes late.
    if (seen.Held > 0 && now - seen.HeldSince >= KWindow) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - seen.HeldSince).count();
        FLines.push_back(subject + ": flapping, " + std::to_string(seen.Held) + " changes in " +
                         std::to_string(seconds) + " s, now " + StateWithReason(state, reason));
        seen.Held = 0;
        // The summary uses up one of the KMaxLines like a direct line.
        seen.Lines.push_back(now);
    }
}

// Bypasses the limit of Note and leaves the subject's change count alone: a notice is a single
// event, not a state that can flap. It shares the queue with Note, so the lines keep the order in
// which they were made.
void TChangeLog::Say(const std::string& subject, const std::string& text) {
    FLines.push_back(subject + ": " + text);
}

// The swap leaves the queue empty, so a line is handed out once.
std::vector<std::string> TChangeLog::Take() {
    std::vector<std::string> lines;
    lines.swap(FLines);
    return lines;
}

// ---------------------------------------------------------------------------------------------

TOperatorView::TOperatorView(std::shared_ptr<const THealthBoard> board)
    : FBoard(std::move(board)) {}

// Brings the view up to date with the board. Status, Metrics and TakeLogLines rely on what it
// leaves behind (the frame rates, the GPS state, the queued lines), so it has to run before them,
// and regularly, for the rates and held summaries to work.
void TOperatorView::Look(TOperatorClock::time_point now) {
    for (const auto& camera : FBoard->Cameras()) {
        // State, reason and change count are taken in one read and used together below, so the
        // line logged does not pair the count of one read with the reason of another.
        const TStateCell::TView state = camera->State.Read();
        for (const std::string& notice : camera->TakeNotices())
            FLog.Say(CameraSubject(camera->Name), notice);
        FLog.Note(CameraSubject(camera->Name), CameraStateName(TCameraState(state.State)),
                  state.Reason, state.Changes, now);
        for (const auto& dir : camera->Dirs()) {
            const TStateCell::TView dirState = dir->State.Read();
            FLog.Note(DirSubject(camera->Name, dir->Path), DirStateName(TDirState(dirState.State)),
                      dirState.Reason, dirState.Changes, now);
        }
        const TStateCell::TView sync = camera->Sync.Read();
        // A subject of its own gives the syncs their own line limit, so a flapping sync does not
        // use up the lines of the camera's state.
        FLog.Note(CameraSubject(camera->Name) + ", sync", SyncStateName(TSyncState(sync.State)),
                  sync.Reason, sync.Changes, now);
        TRate& rate = FRates[camera->Name];
        rate.Samples.emplace_back(now, camera->Frames.Get());
        // Drops the front only when the sample behind it is itself at least KRateWindow old, so
        // that the span measured does not shrink below the window once it has grown to it. If the
        // window were 10 s, samples at 0, 4, 8, 12 and 14 s would lose only the first, and the
        // rate would cover 4 to 14 s. Two samples always stay, as a rate needs two.
        while (rate.Samples.size() > 2 && now - rate.Samples[1].first >= KRateWindow)
            rate.Samples.pop_front();
        const auto& [since, first] = rate.Samples.front();
        const double seconds = std::chrono::duration<double>(now - since).count();
        // On the first look the only sample is both front and back, so no time has passed and -1
        // stands for a rate not yet known. Later, 300 frames more over 10 s give 30.
        rate.PerSecond = seconds > 0 ? double(rate.Samples.back().second - first) / seconds : -1;
    }

    if (const auto events = FBoard->Events())
        for (const std::string& notice : events->TakeNotices())
            FLog.Say("events", notice);
    if (const auto upload = FBoard->Upload())
        for (const std::string& notice : upload->TakeNotices())
            FLog.Say("upload", notice);

    if (const auto gps = FBoard->GPS()) {
        const uint64_t sentences = gps->Sentences.Get();
        // The silence is timed from the first look that finds a receiver, so one that has just
        // appeared gets the full KGPSSilence before it is called silent.
        if (!FGPSSeen) {
            FGPSSeen = true;
            FGPSSince = now;
        }
        // Starts from the state known so far: with no new sentence and the silence still short,
        // neither branch applies and the state stays.
        std::string state = FGPSState;
        std::string reason;
        if (sentences != FGPSSentences) {
            FGPSSentences = sentences;
            FGPSSince = now;
            state = "receiving";
            // "back" is said only after a silence; the first sentences of a receiver come without
            // a reason.
            reason = FGPSState == "silent" ? "back" : "";
        } else if (now - FGPSSince >= KGPSSilence) {
            state = "silent";
            reason = "no sentence for " + std::to_string(KGPSSilence.count()) + " s";
        }
        // The view works out this state itself from the sentence count, so it also has to keep the
        // running total of changes that Note expects.
        if (state != FGPSState) {
            FGPSState = state;
            ++FGPSChanges;
        }
        // Called on looks without a change too, so that a held summary can come out.
        FLog.Note("GPS receiver", FGPSState, reason, FGPSChanges, now);
    }
}

std::vector<std::string> TOperatorView::TakeLogLines() {
    std::vector<std::string> lines = FLog.Take();
    // Subjects and reasons may hold paths and device texts; escaping them here keeps one entry to
    // one line.
    for (std::string& line : lines)
        line = OneLine(line);
    return lines;
}

// Gives -1 for a camera not looked at yet as well as for one with a single sample; callers must
// treat a negative value as unknown.
double TOperatorView::RateOf(const std::string& camera) const {
    const auto found = FRates.find(camera);
    return found == FRates.end() ? -1 : found->second.PerSecond;
}

// Camera states and problems are gathered in two strings, so the problems of all cameras follow
// the complete list of cameras. Rates and GPS state date from the last Look, while the states are
// read from the board now.
std::string TOperatorView::Status(const std::string& head) const {
    std::string cameras;
    std::string dirs;
    for (const auto& camera : FBoard->Cameras()) {
        const auto state = TCameraState(camera->State.State());
        // A stopped camera is passed over together with its directories and sync; if no other
        // camera is left, the line says "no camera".
        if (state == TCameraState::csStopped)
            continue;
        const double rate = RateOf(camera->Name);
        // Only the state name and rate go through this fixed buffer. Names, paths and reasons can
        // be of any length and are appended as strings, so they are not cut.
        char line[64];
        // Until two samples exist the rate is negative, and the state stands alone rather than
        // with a false 0.0 fps.
        if (state == TCameraState::csRecording && rate >= 0)
            std::snprintf(line, sizeof line, " %s %.1f fps", CameraStateName(state), rate);
        else
            std::snprintf(line, sizeof line, " %s", CameraStateName(state));
        cameras += (cameras.empty() ? "" : ", ") + camera->Name + line;
        if (state == TCameraState::csNotRecording)
            cameras += ": " + camera->State.Read().Reason;
        for (const auto& dir : camera->Dirs()) {
            const TStateCell::TView dirState = dir->State.Read();
            if (TDirState(dirState.State) == TDirState::dsFailing)
                dirs += "; " + dir->Path + " failing: " + dirState.Reason;
        }
        if (const TStateCell::TView sync = camera->Sync.Read();
            TSyncState(sync.State) == TSyncState::ssLate)
            dirs += "; " + camera->Name + " sync late: " + sync.Reason;
    }
    std::string status = head + ": " + (cameras.empty() ? "no camera" : cameras) + dirs;
    if (FGPSSeen && FGPSState == "silent")
        status += "; GPS silent";
    if (const auto events = FBoard->Events()) {
        // Relaxed loads are enough for figures that are only shown: no other data is read on the
        // strength of them.
        const uint64_t kept = events->Kept.load(std::memory_order_relaxed);
        const uint64_t open = events->Open.load(std::memory_order_relaxed);
        // With nothing kept and nothing open, the events part is left out. One open event alone
        // reads "; events: 0 kept (0.0 MB), 1 being written".
        if (kept > 0 || open > 0) {
            char text[96];
            std::snprintf(text, sizeof text, "; events: %llu kept (%.1f MB)",
                          static_cast<unsigned long long>(kept),
                          double(events->KeptBytes.load(std::memory_order_relaxed)) / (1 << 20));
            status += text;
            if (open > 0)
                status += ", " + std::to_string(open) + " being written";
        }
    }
    if (const auto upload = FBoard->Upload())
        status += "; upload: " + UploadStatus(*upload);
    return OneLine(status);
}

// Builds the complete text in memory, so that WriteMetrics can replace the file in one go.
// Counters are read from the board now, but the frame rate and the GPS silence are those of the
// last Look.
std::string TOperatorView::Metrics() const {
    // One list serves all the families, so they cover the same cameras even if the board changes
    // meanwhile.
    const auto cameras = FBoard->Cameras();
    std::ostringstream out;
    // The loop over cameras is inside the family because the text format wants all samples of a
    // metric together under its header. The value function may return a count, a double or a bool,
    // as the result is converted to double.
    auto perCamera = [&](const char* name, const char* type, const char* help, auto value) {
        TFamily family(out, name, type, help);
        for (const auto& camera : cameras)
            family.Sample({{"camera", camera->Name}}, double(value(*camera)));
    };
    perCamera("zudazezede_camera_frames_total", "counter",
              "Frames the camera delivered to the recorder.",
              [](const TCameraHealth& c) { return c.Frames.Get(); });
    // The unknown rate of -1 is published as 0.
    perCamera("zudazezede_camera_frame_rate", "gauge",
              "Frames per second the camera delivered over the last seconds.",
              [&](const TCameraHealth& c) { return std::max(RateOf(c.Name), 0.0); });
    {
        // A lost camera gives 1 for its own state and 0 for the five others, so a series stays
        // present when the state moves on.
        TFamily family(out, "zudazezede_camera_state", "gauge",
                       "1 for the state the camera is in, 0 for the others.");
        for (const auto& camera : cameras)
            for (TCameraState state : KCameraStates)
                family.Sample({{"camera", camera->Name}, {"state", CameraStateName(state)}},
                              camera->State.State() == int(state) ? 1 : 0);
    }
    perCamera("zudazezede_camera_stalls_total", "counter",
              "Streams restarted because no frame came.",
              [](const TCameraHealth& c) { return c.Stalls.Get(); });
    perCamera("zudazezede_camera_reconnections_total", "counter",
              "Times the camera was opened again after it went away or kept failing.",
              [](const TCameraHealth& c) { return c.Reconnections.Get(); });
    perCamera("zudazezede_live_viewers", "gauge", "Live view clients watching the camera now.",
              [](const TCameraHealth& c) { return c.Viewers.load(std::memory_order_relaxed); });
    perCamera("zudazezede_live_parts_sent_total", "counter", "Pictures sent to live view clients.",
              [](const TCameraHealth& c) { return c.PartsSent.Get(); });

    perCamera("zudazezede_sync_total", "counter",
              "Syncs that made the camera's recording durable and moved index.dat.",
              [](const TCameraHealth& c) { return c.Syncs.Get(); });
    // Prometheus counts time in seconds: 1450000 microseconds become 1.45.
    perCamera("zudazezede_sync_seconds_total", "counter", "Seconds the camera's syncs took.",
              [](const TCameraHealth& c) { return double(c.SyncMicroseconds.Get()) / 1e6; });
    perCamera("zudazezede_sync_late_total", "counter",
              "Syncs that took longer than the camera's SyncInterval.",
              [](const TCameraHealth& c) { return c.LateSyncs.Get(); });

    // Both labels are needed to tell series apart, as two cameras may record into the same path.
    // Within one camera the paths must differ, or two samples would carry the same labels.
    auto perDir = [&](const char* name, const char* type, const char* help, auto value) {
        TFamily family(out, name, type, help);
        for (const auto& camera : cameras)
            for (const auto& dir : camera->Dirs())
                family.Sample({{"camera", camera->Name}, {"directory", dir->Path}},
                              double(value(*dir)));
    };
    perDir("zudazezede_record_frames_total", "counter", "Frames written into the record directory.",
           [](const TRecordDirHealth& d) { return d.Frames.Get(); });
    perDir("zudazezede_record_frames_failed_total", "counter",
           "Frames the record directory did not get.",
           [](const TRecordDirHealth& d) { return d.Failed.Get(); });
    perDir("zudazezede_record_bytes_total", "counter", "Bytes written into the record directory.",
           [](const TRecordDirHealth& d) { return d.Bytes.Get(); });
    perDir("zudazezede_record_directory_failing", "gauge",
           "1 while the last frame could not be written into the directory.",
           [](const TRecordDirHealth& d) { return d.State.State() == int(TDirState::dsFailing); });

    if (const auto gps = FBoard->GPS()) {
        TFamily(out, "zudazezede_gps_sentences_total", "counter",
                "$GPRMC sentences taken from the GPS receiver.")
            .Sample({}, double(gps->Sentences.Get()));
        // Silence is worked out by Look, so this value moves only when Look runs.
        TFamily(out, "zudazezede_gps_receiver_silent", "gauge",
                "1 while the GPS receiver has sent no sentence for a while.")
            .Sample({}, FGPSState == "silent" ? 1 : 0);
    }

    if (const auto live = FBoard->LiveView()) {
        TFamily(out, "zudazezede_live_connections", "gauge", "Live view connections open now.")
            .Sample({}, double(live->Connections.load(std::memory_order_relaxed)));
        // The three reasons are samples of one metric, so their sum is the number of connections
        // refused.
        TFamily(out, "zudazezede_live_refused_total", "counter",
                "Live view connections closed at once: past MaxConnections (total), past "
                "MaxConnectionsPerAddress (address), or past the open-file limit less the "
                "recorder's reserve (descriptors).")
            .Sample({{"reason", "total"}}, double(live->RefusedTotal.Get()))
            .Sample({{"reason", "address"}}, double(live->RefusedAddress.Get()))
            .Sample({{"reason", "descriptors"}}, double(live->RefusedDescriptors.Get()));
        TFamily(out, "zudazezede_live_timeouts_total", "counter",
                "Live view connections closed without their request line within RequestTimeout "
                "(request) or with a part not sent within SendTimeout (send).")
            .Sample({{"stage", "request"}}, double(live->RequestTimeouts.Get()))
            .Sample({{"stage", "send"}}, double(live->SendTimeouts.Get()));
    }

    if (const auto events = FBoard->Events()) {
        TFamily(out, "zudazezede_events_kept", "gauge",
                "Event folders kept in the events directory.")
            .Sample({}, double(events->Kept.load(std::memory_order_relaxed)));
        TFamily(out, "zudazezede_events_kept_bytes", "gauge", "Bytes the kept events hold.")
            .Sample({}, double(events->KeptBytes.load(std::memory_order_relaxed)));
        TFamily(out, "zudazezede_events_open", "gauge", "Events whose frames are being copied.")
            .Sample({}, double(events->Open.load(std::memory_order_relaxed)));
        TFamily(out, "zudazezede_events_marks_total", "counter",
                "Marks received, also those that extended an open event.")
            .Sample({}, double(events->Marks.Get()));
        TFamily(out, "zudazezede_events_total", "counter",
                "Events finished: every frame of the window kept (complete), or not (incomplete).")
            .Sample({{"state", "complete"}}, double(events->Complete.Get()))
            .Sample({{"state", "incomplete"}}, double(events->Incomplete.Get()));
        TFamily(out, "zudazezede_events_removed_total", "counter",
                "Events removed, oldest first, to keep the events directory within MaxSizeMB.")
            .Sample({}, double(events->Removed.Get()));
        TFamily(out, "zudazezede_events_frames_total", "counter", "Frames copied into events.")
            .Sample({}, double(events->Frames.Get()));
    }

    if (const auto upload = FBoard->Upload()) {
        TFamily(out, "zudazezede_upload_bytes_total", "counter",
                "Bytes the object store acknowledged (whole objects and parts of larger ones).")
            .Sample({}, double(upload->Bytes.Get()));
        TFamily(out, "zudazezede_upload_objects_total", "counter",
                "Objects the object store confirmed.")
            .Sample({}, double(upload->Objects.Get()));
        TFamily(out, "zudazezede_upload_failures_total", "counter",
                "Requests to the object store that failed: no answer, or an error answer.")
            .Sample({}, double(upload->Failures.Get()));
        TFamily(out, "zudazezede_upload_lost_total", "counter",
                "Files gone before they were sent: parts the ring wrote again, events removed.")
            .Sample({}, double(upload->Lost.Get()));
        TFamily(out, "zudazezede_upload_queue_objects", "gauge", "Objects waiting to be sent.")
            .Sample({}, double(upload->QueuedObjects.load()));
        TFamily(out, "zudazezede_upload_queue_bytes", "gauge", "Bytes waiting to be sent.")
            .Sample({}, double(upload->QueuedBytes.load()));
        TFamily(out, "zudazezede_upload_last_success_seconds", "gauge",
                "When the object store last confirmed an object (seconds since 1970); 0: never.")
            .Sample({}, double(upload->LastSuccess.load()));
        // Uses the same test as UploadStatus, an empty problem text, so the metric and the status
        // line follow one rule.
        TFamily(out, "zudazezede_upload_failing", "gauge",
                "1 while sending fails (the link is down, the store refuses), else 0.")
            .Sample({}, upload->Problem().empty() ? 0 : 1);
    }
    return out.str();
}

// ---------------------------------------------------------------------------------------------

TOperatorReports::TOperatorReports(std::shared_ptr<const THealthBoard> board,
                                   std::string metricsFile)
    : FView(std::move(board)), FMetricsFile(std::move(metricsFile)) {}

// Look comes first because the log lines, the status and the metrics are all made from what it
// gathers. The log is written before notify is called, so the journal has the change before the
// status shows it.
void TOperatorReports::Tick(TOperatorClock::time_point now, const std::string& statusHead,
                            const std::function<void(const std::string& status)>& notify) {
    FView.Look(now);
    Log(FView.TakeLogLines());
    if (!statusHead.empty()) {
        std::string status = FView.Status(statusHead);
        // Compared as whole text, so notify is called only when something visible changed; a rate
        // that moves from 30.0 to 29.9 is enough.
        if (status != FLastStatus) {
            notify(status);
            FLastStatus = std::move(status);
        }
    } else {
        FLastStatus.clear(); // the service said something of its own: say ours again after it
    }
    if (!FMetricsFile.empty() && now - FLastMetrics >= KMetricsPeriod) {
        // Set before the write and whatever its result, so a file that cannot be written is tried
        // again after KMetricsPeriod and not on the next tick.
        FLastMetrics = now;
        WriteMetrics();
    }
}

// Takes a last look and writes the metrics without regard to KMetricsPeriod, so the file ends with
// the final counts. Changes held by TChangeLog whose window has not passed are not forced out, and
// no status is sent.
void TOperatorReports::Finish(TOperatorClock::time_point now) {
    FView.Look(now);
    Log(FView.TakeLogLines());
    if (!FMetricsFile.empty())
        WriteMetrics();
}

// The lines from TakeLogLines are already escaped and pass unchanged; the escaping here is for the
// line WriteMetrics makes, which holds the file's path.
void TOperatorReports::Log(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        std::fprintf(stderr, "zudaZezede: %s\n", OneLine(line).c_str());
    if (!lines.empty())
        std::fflush(stderr);
}

void TOperatorReports::WriteMetrics() {
    // Never written through a link planted at its name.
    const int result = ReplaceFile(FMetricsFile, FView.Metrics(), 0644, /*followLinks=*/false);
    // A line is logged only when the result differs from the last one, not at each period. Results
    // of 0, -28, -28, 0 give two lines on Linux: "cannot be written (No space left on device)" at
    // the first -28 and "written again" at the last 0. A different error in between would get its
    // own line.
    if (result == FMetricsError)
        return;
    FMetricsError = result;
    Log({"metrics file " + FMetricsFile + ": " +
         (result < 0 ? std::string("cannot be written (") + std::strerror(-result) + ")"
                     : std::string("written again"))});
}

} // namespace zz
