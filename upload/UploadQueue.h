// What the uploader has to send, found on the disk: the finished event folders (oldest first)
// and the closed AVI parts of the chosen cameras; what it sent (a ledger), and the multipart
// upload under way (so that a stop, kill -9 or a power cut resumes it, not starts it again).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "recorder/RingLayout.h"
#include "recorder/TimeIndex.h"

namespace zz {

// A camera whose closed parts are sent, as the recorder has it now.
struct TUploadCamera {
    TRingLayout Layout;
    const TTimeIndex* Times = nullptr; // the ring's live times; valid while the uploader runs
};

// Where the things to send are.
struct TUploadSources {
    std::string EventsDir;
    // Whether the event folder is finished (its files will not change); empty: every folder.
    std::function<bool(const std::string& folder)> EventFinished;
    std::vector<TUploadCamera> Cameras;
};

// A file and the object it becomes.
struct TUploadItem {
    std::string Path;
    std::string Key;
    std::string ContentType;
    int64_t Size = 0;
    int64_t ModifiedNs = 0; // with Inode: the file is still the one found
    uint64_t Inode = 0;
    std::string Event;     // the event folder's name; empty for a part
    bool EventEnd = false; // the event's last object: its manifest
    // A part: its camera (index into the sources' cameras) and which frames it holds.
    int32_t Camera = -1;
    int32_t Part = -1;
    int64_t FirstSequence = 0;
};

// The queue of one look, in the order it is sent, and what the look found besides.
struct TUploadScan {
    std::vector<TUploadItem> Items;
    // Event folders whose every file was sent: removed when DeleteAfterUpload says so.
    std::vector<std::string> SentEvents;
    std::vector<std::string> Keys; // every object the disk holds now, sent or not
    uint64_t Events = 0;           // events with something left to send
    uint64_t Parts = 0;
    uint64_t Bytes = 0;
};

// The objects sent: a line per object ("<size> <mtime ns> <key>"), appended and synced as the
// store confirms each one, read back at the start. A last line cut short by a power cut is
// ignored (its object is found again on the store).
class TSentLedger {
  public:
    // 0 or -errno; a missing file is an empty ledger.
    int Open(const std::string& path);
    bool Sent(const TUploadItem& item) const;
    // 0 or -errno of the write or the sync.
    int Add(const TUploadItem& item);
    // Keeps only the lines of keys (what the disk still holds): the ledger does not grow with
    // every part the ring ever closed. Done when it holds many more lines than that.
    void Compact(const std::vector<std::string>& live);
    std::size_t Size() const { return FSent.size(); }

  private:
    std::string FPath;
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> FSent; // key: size, mtime
    std::size_t FLines = 0;
};

// A multipart upload under way: which file, the store's upload id, the parts it acknowledged.
struct TMultipartState {
    std::string Key;
    std::string Path;
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
    uint64_t Inode = 0;
    int64_t PartBytes = 0;
    std::string UploadId;
    struct TPart {
        int32_t Number = 0;
        std::string Md5;
        std::string ETag;
    };
    std::vector<TPart> Parts; // in order, from 1 without a gap
};

// Replaced whole (synced, renamed) after each acknowledged part. 0 or -errno.
int SaveMultipart(const std::string& path, const TMultipartState& state);
// false when there is none or it is damaged.
bool LoadMultipart(const std::string& path, TMultipartState& state);

// The queue: the finished events' files (each event's manifest last), then the closed parts of
// every camera, oldest first; nothing the ledger holds. nowNs: the wall clock, in
// nanoseconds: a part file written within the last two seconds is left for the next look.
TUploadScan ScanUploads(const TUploadSources& sources, const std::string& vehicle,
                        const TSentLedger& ledger, int64_t nowNs);

// Whether part item's slots still hold the frames they held when it was queued.
bool PartStillHeld(const TUploadSources& sources, const TUploadItem& item);

// A name as one segment of a key: '/', control characters and a leading '.' become '_'.
std::string KeySegment(const std::string& name);

} // namespace zz
