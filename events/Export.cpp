// Export of a window of a camera's ring, beside a recorder that may be overwriting it.
//
// The time index on the disk lags behind the recorder by up to its SyncInterval, so a frame
// the ring comes back to while it is copied is not always seen there. After the copy the index
// is read again: every frame whose slot the ring has reached since, or may reach within the
// lag, is left out and the file written again without it.
#include "Export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "EventFiles.h"
#include "RingFrames.h"
#include "base/AtomicFile.h"
#include "media/MJPEGReader.h"
#include "media/mjpegutils.h"

namespace zz {

namespace {

// A frame of the window. The slot says where it lies and the sequence which recording of that slot
// is meant, since the ring uses each slot again.
struct TPicked {
    int64_t Sequence;
    int32_t Slot;
};

// The slot the recorder wrote last, by the records.
int32_t NewestSlot(const std::vector<TFrameTime>& records) {
    // Stays 0 when no slot has been recorded. Slots count from 1 and the records from 0: sequences
    // 7, 8, 3 give slot 2.
    int32_t newest = 0;
    int64_t sequence = 0;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].Sequence > sequence) {
            sequence = records[i].Sequence;
            newest = int32_t(i) + 1;
        }
    return newest;
}

} // namespace

// Picks the window's frames from the index, then copies them in up to four passes, each leaving
// out what the passes before found overwritten or at risk. Every early return leaves Ok false,
// with the reason in Lines.
TExportReport ExportWindow(const TRingLayout& given, const TExportWindow& window) {
    TExportReport report;
    if (given.Dirs.empty()) {
        report.Lines.push_back("camera " + given.Camera + " has no record directory");
        return report;
    }
    const std::string timesPath = given.Dirs.front() + "/" + KTimeIndexName;
    // A copy, so that the header read from the index can fill Format: frame period and picture
    // size are those the index gives.
    TRingLayout layout = given;
    std::vector<TFrameTime> records;
    if (const int error = ReadTimeIndex(timesPath, layout.Format, records); error < 0) {
        report.Lines.push_back("cannot read " + timesPath + ": " +
                               (error == -EINVAL ? std::string("not a time index")
                                                 : std::string(std::strerror(-error))));
        return report;
    }
    const int32_t ring = int32_t(records.size());
    // At least 1, as it divides below.
    const int64_t period = std::max(layout.Format.MicroSecPerFrame, 1);
    // Rounded up, so that a frame begun within the lag counts too: a lag of 100000 at a period of
    // 33333 gives 4 frames.
    const int64_t lagFrames = window.Lag > 0 ? (window.Lag + period - 1) / period : 0;

    std::vector<TPicked> picked;
    int64_t oldest = 0;
    int64_t newest = 0;
    for (int32_t n = 1; n <= ring; ++n) {
        const TFrameTime& t = records[std::size_t(n) - 1];
        // A slot never recorded holds no frame and must not count towards the oldest time.
        if (t.Sequence < 1)
            continue;
        // Taken over the whole ring, not just the window, so that the report can tell what the
        // ring does hold.
        oldest = oldest == 0 ? t.Time : std::min(oldest, t.Time);
        newest = std::max(newest, t.Time);
        if (t.Time >= window.From && t.Time <= window.To)
            picked.push_back({t.Sequence, n});
    }
    // Slot order is not recording order once the ring has wrapped: a window may lie in slots 99,
    // 100, 1, 2.
    std::sort(picked.begin(), picked.end(),
              [](const TPicked& a, const TPicked& b) { return a.Sequence < b.Sequence; });

    std::set<int64_t> dropped; // sequences left out: overwritten, or about to be
    int32_t missing = 0;
    std::vector<TTrackPoint> track;
    int64_t first = 0;
    int64_t last = 0;
    const std::string part = window.Output + ".part";
    for (int pass = 0; pass < 4; ++pass) {
        // The reader looks up its times here by reference: assigning the later index to it below
        // makes StillHeld judge by that one. It must outlive the reader.
        std::vector<TFrameTime> now = records;
        TRingReader reader(layout, [&now](int32_t n) {
            return n >= 1 && std::size_t(n) <= now.size() ? now[std::size_t(n) - 1] : TFrameTime{};
        });
        TAVIContainer writer;
        bool opened = false;
        std::vector<TPicked> written;
        std::vector<uint8_t> bytes;
        // Counts, track and times begin anew with each pass, so that they describe the file
        // finally kept.
        missing = 0;
        track.clear();
        first = last = 0;
        for (const TPicked& frame : picked) {
            if (dropped.count(frame.Sequence) != 0)
                continue;
            // A frame that cannot be read is counted and passed over; the rest of the window is
            // still exported.
            if (reader.Read(frame.Slot, frame.Sequence, bytes) < 0) {
                ++missing;
                continue;
            }
            // Opened only at the first readable frame, because the picture size may have to come
            // from its JPEG header.
            if (!opened) {
                TTimeIndexHeader format = layout.Format;
                if (format.Width <= 0 || format.Height <= 0)
                    ReadJpegSize(bytes, format.Width, format.Height);
                try {
                    writer.Open(part, format.Width, format.Height,
                                std::max(format.MicroSecPerFrame, 1), 24, "1", "zudaZezede",
                                "export");
                } catch (const std::exception& e) {
                    report.Lines.push_back(e.what());
                    return report;
                }
                opened = true;
            }
            if (const int error = writer.WriteFrame(bytes.data(), int32_t(bytes.size()));
                error < 0) {
                writer.Close();
                ::unlink(part.c_str());
                report.Lines.push_back("cannot write " + part + ": " + std::strerror(-error));
                return report;
            }
            written.push_back(frame);
            const TFrameTime& t = records[std::size_t(frame.Slot) - 1];
            first = first == 0 ? t.Time : first;
            last = t.Time;
            if (t.FixTime != 0)
                track.push_back({t.FixTime, t.Latitude, t.Longitude});
        }
        if (opened)
            writer.Close();

        // What the recorder did meanwhile: frames it reached, or may reach within its lag.
        std::vector<TFrameTime> after;
        TTimeIndexHeader again;
        // The slot arithmetic below needs an index of the same ring size; otherwise the first
        // reading stays in use.
        if (ReadTimeIndex(timesPath, again, after) < 0 || int32_t(after.size()) != ring)
            after = records;
        now = after;
        const int32_t newestSlot = NewestSlot(after);
        // Whether the recorder may write slot n within the lag, counting from the slot after the
        // newest. With a ring of 100, newest slot 98 and 4 lag frames, slots 99, 100, 1 and 2 give
        // 0 to 3 and are upcoming; slot 3 gives 4 and is not. Adding twice the ring keeps the
        // dividend positive across the wrap. A lag as long as the ring makes every slot upcoming.
        const auto upcoming = [&](int32_t n) {
            return newestSlot >= 1 && lagFrames > 0 &&
                   (n - newestSlot - 1 + 2 * ring) % ring < lagFrames;
        };
        std::size_t lost = 0;
        for (const TPicked& frame : written) {
            bool gone = !reader.StillHeld(frame.Slot, frame.Sequence) || upcoming(frame.Slot);
            // A part's file is emptied when the ring returns to the part, so a frame is at risk as
            // soon as any slot from the part's start up to its own is upcoming. With parts of 100,
            // slot 250 is checked from 200, and slot 50 from 1, as there is no slot 0.
            if (layout.Video && layout.PartSize >= 1) {
                const int32_t partStart =
                    std::max(frame.Slot / layout.PartSize * layout.PartSize, 1);
                for (int32_t n = partStart; n <= frame.Slot && !gone; ++n)
                    gone = upcoming(n);
            }
            if (gone && dropped.insert(frame.Sequence).second)
                ++lost;
        }
        // Also reached when no frame was written at all, in which case there is no file to rename.
        if (lost == 0) {
            if (!opened) {
                report.Lines.push_back(
                    "camera " + layout.Camera + ": the ring holds no frame from " +
                    UtcText(window.From) + " to " + UtcText(window.To) +
                    (oldest != 0 ? " (it holds " + UtcText(oldest) + " to " + UtcText(newest) + ")"
                                 : std::string(" (it holds none)")));
                return report;
            }
            // The rename replaces an existing Output in one step, so that nobody finds a
            // half-written AVI under that name.
            if (::rename(part.c_str(), window.Output.c_str()) != 0) {
                report.Lines.push_back("cannot name " + window.Output + ": " +
                                       std::strerror(errno));
                return report;
            }
            report.Ok = true;
            report.Frames = int32_t(written.size());
            break;
        }
        ::unlink(part.c_str());
    }
    // The fourth pass lost frames as well; its partial file is already removed.
    if (!report.Ok) {
        report.Lines.push_back("camera " + layout.Camera +
                               ": the ring overwrote the window while it was copied");
        return report;
    }

    report.Lines.push_back("camera " + layout.Camera + ": " + std::to_string(report.Frames) +
                           " frames from " + UtcText(first) + " to " + UtcText(last) +
                           " written to " + window.Output);
    // One period of tolerance, here and at the window's end, as frames seldom fall exactly on its
    // edges.
    if (oldest > window.From + period)
        report.Lines.push_back("the ring no longer holds " + UtcText(window.From) + " to " +
                               UtcText(oldest) + ": its oldest frame is of " + UtcText(oldest));
    if (newest + period < window.To)
        report.Lines.push_back("nothing was recorded yet from " + UtcText(newest) + " to " +
                               UtcText(window.To));
    if (!dropped.empty())
        report.Lines.push_back(std::to_string(dropped.size()) +
                               " frames left out: the ring overwrote them, or was about to, "
                               "while they were copied");
    if (missing > 0)
        report.Lines.push_back(std::to_string(missing) +
                               " frames of the window are in no record directory");
    // The track holds only fixes of frames in the kept AVI. A failure here adds a line but leaves
    // Ok true, since the AVI is already in place.
    if (!window.Gpx.empty()) {
        SortTrack(track);
        if (const int error = ReplaceFile(window.Gpx, GpxTrack(layout.Camera, track), 0644);
            error < 0)
            report.Lines.push_back("cannot write " + window.Gpx + ": " + std::strerror(-error));
        else
            report.Lines.push_back(std::to_string(track.size()) + " GPS fixes written to " +
                                   window.Gpx);
    }
    return report;
}

} // namespace zz
