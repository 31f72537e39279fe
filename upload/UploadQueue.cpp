/*
 * Turns what lies on the disk into a queue of objects to send, and keeps the two records that let
 * a restart carry on. A scan builds each candidate's key, notes that key as live, and queues the
 * file only if the ledger has no entry with the same size and modification time. The live keys
 * later tell the ledger which lines it may drop. The state of a multipart upload is a small text
 * file, replaced whole and believed only when its closing line is there. Ring parts can be
 * overwritten at any moment, so their items carry enough to be checked again just before sending.
 */
#include "UploadQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "base/AtomicFile.h"
#include "base/FileHandle.h"

namespace zz {

namespace {

constexpr const char* KManifest = "event.json";
constexpr int64_t KSettleNs = 2'000'000'000;

// Names come back sorted, because readdir gives no useful order and the queue relies on one. A
// directory that cannot be opened looks the same as an empty one, so a folder removed between two
// looks causes no error.
std::vector<std::string> ListNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr)
        return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue; // ".", "..", and temporary files of a replace
        names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Decides by the end of the name alone, case included: "A.AVI" falls through to the general type.
std::string ContentType(const std::string& name) {
    if (name.ends_with(".avi"))
        return "video/x-msvideo";
    if (name.ends_with(".gpx"))
        return "application/gpx+xml";
    if (name.ends_with(".json"))
        return "application/json";
    return "application/octet-stream";
}

// The file's item, when it is a regular file (a link is not followed).
bool FileItem(const std::string& path, TUploadItem& item) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    item.Path = path;
    item.Size = st.st_size;
    // Kept in whole nanoseconds, since the ledger and the check before sending compare for
    // equality and a time rounded to seconds would miss a quick rewrite.
    item.ModifiedNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    item.Inode = st.st_ino;
    return true;
}

// Takes microseconds and drops the fraction: 1'700'000'000'000'000 becomes "20231114T221320Z". Two
// parts may therefore share this text, which is why the caller adds the sequence.
std::string UtcName(int64_t microseconds) {
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1'000'000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

// The part's frames as its slots hold them now: the first frame's sequence and time.
struct TPartFrames {
    // Stays 0 when none of the part's slots holds a frame; the callers take 0 as "nothing here".
    int64_t FirstSequence = 0;
    int64_t FirstTime = 0;
    int64_t LastSequence = 0;
};

// Reads the live index each time, so the answer is only as old as the call. Slots count from 1,
// which leaves part 0 one slot short: with 100 slots per part and a length of 250, part 0 is slots
// 1 to 99, part 1 is 100 to 199 and part 2 is 200 to 250.
TPartFrames PartFrames(const TUploadCamera& camera, int32_t part) {
    TPartFrames frames;
    const int32_t partSize = camera.Layout.PartSize;
    const int32_t first = std::max(1, part * partSize);
    const int32_t last = std::min(camera.Times->Length(), (part + 1) * partSize - 1);
    for (int32_t number = first; number <= last; ++number) {
        const TFrameTime time = camera.Times->Get(number);
        // An empty slot; counted, it would pull the lowest sequence down to 0.
        if (time.Sequence == 0)
            continue;
        // The lowest sequence decides, not the lowest time, so a clock that was set back does not
        // change which frame counts as the first.
        if (frames.FirstSequence == 0 || time.Sequence < frames.FirstSequence) {
            frames.FirstSequence = time.Sequence;
            frames.FirstTime = time.Time;
        }
        frames.LastSequence = std::max(frames.LastSequence, time.Sequence);
    }
    return frames;
}

// Queues the files of the finished event folders in the order of the folders' names, so names that
// begin with the date come out oldest first. Files already sent still count towards the decision
// whether the whole folder is done.
void ScanEvents(const TUploadSources& sources, const std::string& vehicle,
                const TSentLedger& ledger, TUploadScan& scan) {
    if (sources.EventsDir.empty())
        return;
    for (const std::string& event : ListNames(sources.EventsDir)) {
        const std::string folder = sources.EventsDir + "/" + event;
        struct stat st {};
        // lstat, so that a link to a folder is passed over and nothing outside the events
        // directory is sent.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (sources.EventFinished && !sources.EventFinished(folder))
            continue;
        std::vector<TUploadItem> files;
        TUploadItem manifest;
        bool hasManifest = false;
        for (const std::string& name : ListNames(folder)) {
            // Names ending in ".part" are neither queued nor listed as live keys.
            if (name.ends_with(".part"))
                continue;
            TUploadItem item;
            if (!FileItem(folder + "/" + name, item))
                continue;
            item.Key = vehicle + "/events/" + KeySegment(event) + "/" + KeySegment(name);
            item.ContentType = ContentType(name);
            item.Event = event;
            if (name == KManifest) {
                item.EventEnd = true;
                manifest = std::move(item);
                hasManifest = true;
            } else {
                files.push_back(std::move(item));
            }
        }
        // The manifest last: once it is in the store, the event's files are there too.
        if (hasManifest)
            files.push_back(std::move(manifest));
        bool left = false;
        for (TUploadItem& item : files) {
            // Noted before the ledger is asked: a key missing from this list loses its ledger line
            // at the next compaction, and its file would be queued again.
            scan.Keys.push_back(item.Key);
            if (ledger.Sent(item))
                continue;
            left = true;
            scan.Bytes += uint64_t(item.Size);
            scan.Items.push_back(std::move(item));
        }
        // A folder counts as sent only with its manifest present and nothing left over. One
        // without a manifest, an empty one included, is never offered for removal.
        if (left)
            ++scan.Events;
        else if (hasManifest)
            scan.SentEvents.push_back(folder);
    }
}

// Collects the closed parts of all cameras first and sorts them afterwards, so that one camera's
// backlog does not hold up older parts of another. A camera without video, times, directories or a
// usable part size is passed over.
void ScanParts(const TUploadSources& sources, const std::string& vehicle, const TSentLedger& ledger,
               int64_t nowNs, TUploadScan& scan) {
    struct TFound {
        int64_t Time;
        TUploadItem Item;
    };
    std::vector<TFound> found;
    for (std::size_t c = 0; c < sources.Cameras.size(); ++c) {
        const TUploadCamera& camera = sources.Cameras[c];
        const TRingLayout& layout = camera.Layout;
        if (!layout.Video || layout.PartSize < 1 || camera.Times == nullptr ||
            camera.Times->Length() < 1 || layout.Dirs.empty())
            continue;
        // The + 1 covers the last, possibly partial part: 250 slots at 100 per part give 250 / 100
        // + 1 = 3. With 200 slots the third part holds slot 200 alone.
        const int32_t parts = camera.Times->Length() / layout.PartSize + 1;
        std::vector<TPartFrames> frames(static_cast<std::size_t>(parts));
        // The newest sequence of the whole ring has to be known before any part can be judged,
        // hence two passes over the parts.
        int64_t newest = 0;
        for (int32_t part = 0; part < parts; ++part) {
            frames[std::size_t(part)] = PartFrames(camera, part);
            newest = std::max(newest, frames[std::size_t(part)].LastSequence);
        }
        for (int32_t part = 0; part < parts; ++part) {
            const TPartFrames& held = frames[std::size_t(part)];
            // The part being written holds the newest frame.
            if (held.FirstSequence == 0 || held.LastSequence == newest)
                continue;
            TUploadItem item;
            bool onDisk = false;
            // The part may lie in any of the camera's directories; the first one with a file that
            // is not empty wins, and item then describes that file.
            for (const std::string& dir : layout.Dirs) {
                onDisk = FileItem(PartFilePath(dir, part * layout.PartSize, layout.PartSize), item);
                if (onDisk && item.Size > 0)
                    break;
            }
            // A part closed this moment may still be getting its index: the next look takes it.
            if (!onDisk || item.Size == 0 || nowNs - item.ModifiedNs < KSettleNs)
                continue;
            // The first frame's time for the reader, and its sequence, which no other frame of
            // the camera ever had: a clock set back never names two parts alike.
            const std::string name =
                UtcName(held.FirstTime) + "_" + std::to_string(held.FirstSequence);
            item.Key = vehicle + "/parts/" + KeySegment(layout.Camera) + "/" + name + ".avi";
            item.ContentType = "video/x-msvideo";
            // Camera, Part and FirstSequence together let PartStillHeld notice later that the ring
            // has come round to this part.
            item.Camera = int32_t(c);
            item.Part = part;
            item.FirstSequence = held.FirstSequence;
            scan.Keys.push_back(item.Key);
            if (ledger.Sent(item))
                continue;
            found.push_back({held.FirstTime, std::move(item)});
        }
    }
    // Stable, so parts that begin at the same microsecond keep the order of the cameras.
    std::stable_sort(found.begin(), found.end(),
                     [](const TFound& a, const TFound& b) { return a.Time < b.Time; });
    for (TFound& part : found) {
        scan.Bytes += uint64_t(part.Item.Size);
        ++scan.Parts;
        scan.Items.push_back(std::move(part.Item));
    }
}

} // namespace

// A leading '.' is kept and gets a '_' in front: "../a" becomes ".._a" and then "_.._a". An empty
// name becomes "_", so a key never has an empty segment.
std::string KeySegment(const std::string& name) {
    std::string segment = name;
    for (char& c : segment)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    if (segment.empty() || segment[0] == '.')
        segment.insert(segment.begin(), '_');
    return segment;
}

// Starts from nothing at each call. Damaged lines are skipped one by one instead of failing the
// whole file, and when a key occurs more than once its last line wins, being the latest one
// appended.
int TSentLedger::Open(const std::string& path) {
    FPath = path;
    FSent.clear();
    FLines = 0;
    std::string text;
    if (const int error = ReadWholeFile(path, text); error < 0)
        return error == -ENOENT ? 0 : error;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break; // cut short
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // "<size> <mtime> <key>": the key is everything after the second space, spaces kept.
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos || second + 1 >= line.size())
            continue;
        // Each number must end exactly at its space. For "1200 1700 a b" the spaces are at 4 and
        // 9, strtoll stops at both, and the key is "a b"; "12x 1700 a" stops at the 'x' and is
        // skipped.
        char* rest = nullptr;
        const long long size = std::strtoll(line.c_str(), &rest, 10);
        if (rest != line.c_str() + first)
            continue;
        const long long modified = std::strtoll(line.c_str() + first + 1, &rest, 10);
        if (rest != line.c_str() + second)
            continue;
        FSent[line.substr(second + 1)] = {size, modified};
        // Counts lines, not keys, so repeated keys bring the next compaction nearer.
        ++FLines;
    }
    return 0;
}

// The key alone is not enough: a file rewritten under the same name has another size or time and
// is sent again.
bool TSentLedger::Sent(const TUploadItem& item) const {
    const auto found = FSent.find(item.Key);
    return found != FSent.end() && found->second.first == item.Size &&
           found->second.second == item.ModifiedNs;
}

int TSentLedger::Add(const TUploadItem& item) {
    // Memory first: even if the disk refuses the line, the object is not queued again while this
    // process runs.
    FSent[item.Key] = {item.Size, item.ModifiedNs};
    ++FLines;
    std::string line =
        std::to_string(item.Size) + " " + std::to_string(item.ModifiedNs) + " " + item.Key + "\n";
    // Opened for reading as well as appending, because the last byte is looked at below.
    TFileHandle file(OpenRegularFile(FPath, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    if (!file.Valid())
        return -errno;
    // A line cut short (a power cut, a disk that filled up mid-write) would swallow this one
    // into its key: this one starts on a line of its own.
    struct stat st {};
    // Preset to a newline, so an empty file or a failed read adds no blank line.
    char last = '\n';
    if (::fstat(file.Get(), &st) == 0 && st.st_size > 0 &&
        PReadSome(file.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        line.insert(line.begin(), '\n');
    if (WriteAll(file.Get(), line.data(), line.size()) < 0)
        return -errno;
    // The line has to be on the disk before success is reported, or a power cut could take it
    // although the caller counts the object as recorded.
    if (::fdatasync(file.Get()) != 0)
        return -errno;
    return file.Close();
}

void TSentLedger::Compact(const std::vector<std::string>& live) {
    // With 100 live keys nothing happens below 2 * 100 + 1024 = 1224 lines. The constant keeps a
    // small ledger from being rewritten at nearly every look.
    if (FLines < 2 * live.size() + 1024)
        return;
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> kept;
    std::string text;
    for (const std::string& key : live) {
        const auto found = FSent.find(key);
        // Drops keys that were never sent, and keys listed twice.
        if (found == FSent.end() || kept.count(key) != 0)
            continue;
        kept.insert(*found);
        text += std::to_string(found->second.first) + " " + std::to_string(found->second.second) +
                " " + key + "\n";
    }
    // Memory follows only when the file was replaced, so a failed write leaves both as they were
    // and the next call tries again.
    if (ReplaceFile(FPath, text, 0640, false) == 0) {
        FSent = std::move(kept);
        FLines = FSent.size();
    }
}

// One field per line, name first, with the upload's parts in order. The "end" line comes last, so
// its absence tells LoadMultipart that the text is incomplete.
int SaveMultipart(const std::string& path, const TMultipartState& state) {
    std::ostringstream text;
    text << "ZZUPLOAD1\n"
         << "key " << state.Key << "\n"
         << "path " << state.Path << "\n"
         << "size " << state.Size << "\n"
         << "modified " << state.ModifiedNs << "\n"
         << "inode " << state.Inode << "\n"
         << "partbytes " << state.PartBytes << "\n"
         << "upload " << state.UploadId << "\n";
    for (const TMultipartState::TPart& part : state.Parts)
        text << "part " << part.Number << " " << part.Md5 << " " << part.ETag << "\n";
    text << "end\n";
    return ReplaceFile(path, text.str(), 0600, false);
}

// On false, state may be partly filled, so the caller must reset it.
bool LoadMultipart(const std::string& path, TMultipartState& state) {
    state = {};
    std::string text;
    if (ReadWholeFile(path, text) < 0 || !text.starts_with("ZZUPLOAD1\n"))
        return false;
    std::istringstream lines(text);
    std::string line;
    bool ended = false;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // Splits at the first space only, which keeps spaces inside keys and paths.
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (name == "key")
            state.Key = value;
        else if (name == "path")
            state.Path = value;
        else if (name == "size")
            state.Size = std::strtoll(value.c_str(), nullptr, 10);
        else if (name == "modified")
            state.ModifiedNs = std::strtoll(value.c_str(), nullptr, 10);
        else if (name == "inode")
            state.Inode = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "partbytes")
            state.PartBytes = std::strtoll(value.c_str(), nullptr, 10);
        else if (name == "upload")
            state.UploadId = value;
        else if (name == "part") {
            TMultipartState::TPart part;
            std::istringstream fields(value);
            fields >> part.Number >> part.Md5 >> part.ETag;
            // The numbers must run 1, 2, 3 without a gap, because the upload goes on at
            // Parts.size() + 1 and a hole would never be filled.
            if (!fields || part.Number != int32_t(state.Parts.size()) + 1)
                return false;
            state.Parts.push_back(std::move(part));
        } else if (name == "end")
            ended = true;
    }
    // An empty parts list is valid: the upload was created and nothing acknowledged yet. Whether
    // the file is still the same one is checked against the item when the upload is resumed.
    return ended && !state.Key.empty() && !state.UploadId.empty() && state.Size > 0 &&
           state.PartBytes > 0;
}

TUploadScan ScanUploads(const TUploadSources& sources, const std::string& vehicle,
                        const TSentLedger& ledger, int64_t nowNs) {
    TUploadScan scan;
    ScanEvents(sources, vehicle, ledger, scan);
    ScanParts(sources, vehicle, ledger, nowNs, scan);
    return scan;
}

// An event's file has Camera -1 and always passes. For a part the slots are read again: if it held
// sequences 500 to 599 and the slot of 500 now holds 1500, the lowest is 501, no longer the 500
// noted in the item.
bool PartStillHeld(const TUploadSources& sources, const TUploadItem& item) {
    if (item.Camera < 0)
        return true;
    if (std::size_t(item.Camera) >= sources.Cameras.size())
        return false;
    const TUploadCamera& camera = sources.Cameras[std::size_t(item.Camera)];
    return PartFrames(camera, item.Part).FirstSequence == item.FirstSequence;
}

} // namespace zz
