// The frames after the last sync, as a power cut leaves them:
//
//   index.dat = 1200 (durable)
//   0000001201.jpg  41 KB  FF D8 ... FF D9          whole: written and synced by the card
//   0000001202.jpg  40 KB  FF D8 ... 00 00 00 00    torn: its tail never reached the card
//   0000001203.jpg  39 KB  00 00 00 ... 00          zero-filled: its length did, its data not
//   0000001204.jpg   0 B                            empty
//   0000001205.jpg  38 KB  FF D8 ... (a lap ago)    whole, older: stays, overwritten in turn
//   0000001206.jpg  40 KB  FF D8 (new) ... (old)     torn in place: does not decode cleanly
//
// 1202 to 1204 go (with their .gps); the ring resumes after 1201. Only this window is read,
// so a start costs a few seconds' worth of frames, not the ring. Files outside it are never
// touched.
#include "SyncWindow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "RecordSink.h"
#include "base/FileHandle.h"
#include "media/JPEGCheck.h"

namespace zz {

namespace {

constexpr std::size_t KBlock = 512;
// FAT stores modification times to 2 s.
constexpr int64_t KMtimeSlackNs = 2'000'000'000;

int64_t ModifiedNs(const struct stat& status) {
    return int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

std::optional<int64_t> ModifiedNs(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return ModifiedNs(status);
}

bool SidecarLooksWhole(const std::vector<uint8_t>& bytes) {
    return !bytes.empty() && std::find(bytes.begin(), bytes.end(), 0) == bytes.end();
}

// The frame's file in dir without its extension.
std::string FrameStem(const std::string& dir, int32_t number, int32_t partSize) {
    const std::string fileDir =
        partSize >= 1 ? NumberedPath(dir, "/Part%.10d", number / partSize) : dir;
    return NumberedPath(fileDir, "/%.10d", number);
}

// What one directory holds of a frame; damaged files are removed.
enum class TFound { fnNone, fnOld, fnNew };

TFound CheckFrame(const std::string& stem, std::optional<int64_t> reference, bool jpeg,
                  int32_t& removed) {
    const std::string frame = stem + ".jpg";
    const std::string sidecar = stem + ".gps";
    auto remove = [&](const std::string& path) {
        if (::unlink(path.c_str()) == 0)
            ++removed;
    };
    std::vector<uint8_t> bytes;
    if (ReadWholeFile(sidecar, bytes) == 0 && !SidecarLooksWhole(bytes))
        remove(sidecar);
    struct stat status {};
    if (::stat(frame.c_str(), &status) != 0)
        return TFound::fnNone;
    if (ReadWholeFile(frame, bytes) < 0)
        return TFound::fnNone; // unreadable is not known to be damaged: left alone
    if (!FrameLooksWhole(bytes, jpeg)) {
        remove(frame);
        if (::access(sidecar.c_str(), F_OK) == 0)
            remove(sidecar);
        return TFound::fnNone;
    }
    const bool fresh = reference && ModifiedNs(status) >= *reference - KMtimeSlackNs;
    return fresh ? TFound::fnNew : TFound::fnOld;
}

} // namespace

bool FrameLooksWhole(std::span<const uint8_t> bytes, bool jpeg) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return false;
    for (std::size_t at = 0; at < bytes.size(); at += KBlock) {
        const auto block = bytes.subspan(at, std::min(KBlock, bytes.size() - at));
        if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }))
            return false;
    }
    if (jpeg &&
        (bytes.size() < 4 || bytes[bytes.size() - 2] != 0xFF || bytes[bytes.size() - 1] != 0xD9))
        return false;
    // A file overwritten in place may hold the new frame's start and the old one's end, both
    // whole-looking: only decoding it through tells. A camera frame that always decodes with a
    // warning is removed too; in this window it is one the next frames would overwrite at once.
    return JPEGDecodesCleanly(bytes);
}

int32_t SyncWindowFrames(int32_t syncIntervalMs, int32_t frameRate, int32_t ringLength) {
    const int64_t ms = 3 * int64_t(std::max(syncIntervalMs, 0)) + 5000;
    const int64_t frames = (ms * std::max(frameRate, 0) + 999) / 1000;
    return int32_t(std::clamp<int64_t>(frames, 0, std::max(ringLength - 1, 0)));
}

TSyncWindow CheckSyncWindow(const std::vector<std::string>& dirs, int32_t durable, int32_t window,
                            int32_t ringLength, int32_t partSize, bool jpeg) {
    TSyncWindow result;
    result.Resume = durable;
    // Each directory's durable frame dates its new lap.
    std::vector<std::optional<int64_t>> reference;
    for (const std::string& dir : dirs)
        reference.push_back(durable >= 1 ? ModifiedNs(FrameStem(dir, durable, partSize) + ".jpg")
                                         : std::nullopt);
    bool contiguous = true;
    int32_t number = durable;
    for (int32_t k = 1; k <= window; ++k) {
        // As the frame handler counts: past the ring (or a damaged number) it wraps to 1.
        const int64_t next = int64_t(number) + 1;
        number = next > ringLength || next < 1 ? 1 : int32_t(next);
        bool fresh = false;
        for (std::size_t d = 0; d < dirs.size(); ++d)
            fresh = CheckFrame(FrameStem(dirs[d], number, partSize), reference[d], jpeg,
                               result.Removed) == TFound::fnNew ||
                    fresh;
        if (contiguous && fresh) {
            result.Resume = number;
            ++result.Kept;
        } else {
            contiguous = false;
        }
    }
    return result;
}

} // namespace zz
