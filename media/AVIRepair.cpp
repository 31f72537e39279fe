// Repair of the AVI files that a crash or a power cut left unfinished.
//
// While the writer records, a file holds the headers with the sizes and counts 0 and no index
// (see mjpegutils.cpp); past 1 GiB the finished first RIFF is followed by "AVIX" RIFFs, the
// last of them of size 0. A crash leaves it so, often with the last chunk half written:
//
//   RIFF <0> "AVI " LIST <0> hdrl ... JUNK <100> LIST <0> movi
//     00db <41230> ... 00db <40876> ... 00db <41002> [only 17000 bytes follow: torn]
//
// The repair reads the header and then every chunk header once, from the movi list to the end
// (sizes of lists are not trusted: an unfinished one says 0). It keeps the whole chunks, cuts
// off the torn one, and then lets the writer finish the file as Close would have: idx1 (and
// the OpenDML indexes past 1 GiB), the sizes and the counts. Bytes that do not parse in the
// middle of the movi data (a damaged sector) do not cost the frames behind them: the scan
// looks for the next frame chunk ("00db" with a JPEG start, FF D8) and wraps what lies between
// in a JUNK chunk; a chunk whose frame data does not begin so is such bytes too. A power cut
// leaves zeros where the data did not reach the disk:
//
//   00db <41230> FF D8 ... 00db <40876> 00 00 00 ... 00 00 00 (to the end of the file)
//
// and the file is cut before the first chunk of that zero tail. A chunk that looks like a frame
// may still hold none: a power cut keeps a frame's first page and loses the rest, a damaged
// sector falls inside its data, or a program wrote something else there:
//
//   00dc <41230> FF D8 FF DB ... 00 00 00 ... (no EOI)       decodes with a warning: no frame
//   00dc <    8> FF D8 41 42 43 44 45 46                     no JPEG at all: no frame
//
// So every frame the repair keeps is decoded first (at an eighth of its size, see JPEGCheck.h);
// one that does not decode cleanly is wrapped in a JUNK chunk where frames follow it, and goes
// with the tail where none does. A file with frame chunks of which none decodes is no recording
// to finish: it is left as it is. That decode reads the whole file, which only an unfinished
// file of this writer's layout costs (a complete file is told by a few small reads), and the
// caller's cancellation is asked every few megabytes of it, as it is while the scan looks
// through a long damaged tail for the next frame. Only files of this writer's layout are
// touched; a complete file, a file locked by a writer (flock) and a file of another program are
// left exactly as they are.
#include "AVIRepair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "AVILayout.h"
#include "AVIOpenDML.h"
#include "JPEGCheck.h"
#include "MJPEGReader.h"
#include "base/FileHandle.h"
#include "base/FourCC.h"
#include "mjpegutils.h"

namespace zz {

using namespace avi;

namespace {

constexpr std::size_t KCacheSize = 4096;
// The header of this writer: text chunks are at most 1023 bytes, and the whole header before
// the movi list is small. Anything larger is another program's file.
constexpr std::size_t KMaxTextChunk = 2048;
constexpr int64_t KMaxHeader = 65536;
// A frame chunk larger than this is no camera's frame (a 4K camera's largest is 16 MB): it is
// not read whole to be decoded.
constexpr uint32_t KMaxFrameSize = 64u << 20;
// The scan asks the caller's cancellation at least once per this many bytes looked through.
constexpr int64_t KAskEvery = 4 << 20;
// FindFrameChunk's answer when the caller asked to stop.
constexpr int64_t KCancelled = -2;

bool Is(const uint8_t* p, std::string_view code) {
    return LoadLE32(p) == FourCC(code);
}

int64_t Padded(uint32_t size) {
    return int64_t(size) + (size & 1);
}

bool Printable(const uint8_t* id) {
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E)
            return false;
    return true;
}

// A stream data chunk: two digits of the stream number, then two letters ("00db", "01wb").
bool StreamChunk(const uint8_t* id) {
    return id[0] >= '0' && id[0] <= '9' && id[1] >= '0' && id[1] <= '9';
}

// The caller's cancellation, asked at the scan's first step, every 256 chunks and every
// KAskEvery bytes: a stop waits neither for a long damaged tail nor for many frames' decodes.
class TCancellation {
  public:
    explicit TCancellation(const std::function<bool()>& cancelled) : FCancelled(cancelled) {}

    // bytes: how much the scan looked through since the last call.
    bool After(int64_t bytes, bool ask = false) {
        FSince += bytes;
        if (!FCancelled || (!ask && FSince < KAskEvery))
            return false;
        FSince = 0;
        return FCancelled();
    }

  private:
    const std::function<bool()>& FCancelled;
    int64_t FSince = 0;
};

// Reads small pieces of a file through a one-page cache: chunk headers of small frames lie
// close together, large frames cost one read each.
class TReader {
  public:
    TReader(int fd, int64_t size) : FFd(fd), FSize(size) {}
    int64_t Size() const { return FSize; }
    bool Failed() const { return FFailed; }

    // n bytes at offset at; false past the end of the file or when reading fails.
    bool Read(int64_t at, void* out, std::size_t n) {
        if (at < 0 || n > KCacheSize || at > FSize - int64_t(n))
            return false;
        if (at < FCacheAt || at + int64_t(n) > FCacheAt + FCacheLength) {
            const ssize_t got = PReadSome(FFd, FCache, KCacheSize, off_t(at));
            if (got < 0) {
                FFailed = true;
                return false;
            }
            FCacheAt = at;
            FCacheLength = got;
            if (got < ssize_t(n))
                return false;
        }
        std::memcpy(out, FCache + (at - FCacheAt), n);
        return true;
    }

    // n bytes at offset at, of any size, into out; false as Read.
    bool ReadWhole(int64_t at, std::size_t n, std::vector<uint8_t>& out) {
        out.resize(n);
        if (at < 0 || at > FSize - int64_t(n))
            return false;
        const ssize_t got = PReadSome(FFd, out.data(), n, off_t(at));
        if (got < 0)
            FFailed = true;
        return got == ssize_t(n);
    }

  private:
    const int FFd;
    const int64_t FSize;
    uint8_t FCache[KCacheSize];
    int64_t FCacheAt = 0;
    int64_t FCacheLength = 0;
    bool FFailed = false;
};

// Is the header that of this writer? (The sizes and counts may be anything.)
bool OurHeader(const uint8_t* h) {
    for (const TFixedField& field : KFixedFields)
        if (LoadLE32(h + field.At) != field.Value)
            return false;
    return LoadLE32(h + KStreamHeaderAt + KStrlSize) >= KPlainStrlSize;
}

TAVIState Probe(TReader& reader, std::string& why) {
    uint8_t b[12];
    if (!reader.Read(0, b, 12) || !Is(b, "RIFF") || !Is(b + 8, "AVI ")) {
        why = reader.Failed() ? "cannot be read" : "not an AVI file (no RIFF AVI header)";
        return TAVIState::asNotAVI;
    }
    const uint32_t riffSize = LoadLE32(b + 4);
    if (riffSize == 0) {
        why = "its RIFF size is 0: it was not finished";
        return TAVIState::asUnfinished;
    }
    const int64_t riffEnd = 8 + Padded(riffSize);
    if (!reader.Read(12, b, 12) || !Is(b, "LIST") || !Is(b + 8, "hdrl") || LoadLE32(b + 4) == 0) {
        why = "its hdrl list is missing or of size 0";
        return TAVIState::asUnfinished;
    }
    int64_t at = 20 + Padded(LoadLE32(b + 4));
    int64_t moviList = -1;
    uint32_t moviSize = 0;
    for (int steps = 0; steps < 64 && at + 12 <= riffEnd && reader.Read(at, b, 12); ++steps) {
        if (Is(b, "LIST") && Is(b + 8, "movi")) {
            moviList = at;
            moviSize = LoadLE32(b + 4);
            break;
        }
        at += 8 + Padded(LoadLE32(b + 4));
    }
    if (moviList < 0 || moviSize == 0) {
        why = moviList < 0 ? "no movi list" : "its movi size is 0: it was not finished";
        return TAVIState::asUnfinished;
    }
    const int64_t moviEnd = moviList + 8 + Padded(moviSize);
    bool indexed = moviSize <= 4; // no frames, nothing to index
    if (!indexed && moviEnd + 8 <= riffEnd && reader.Read(moviEnd, b, 4) && Is(b, "idx1"))
        indexed = true;

    int64_t end = riffEnd;
    int extensions = 0;
    while (end < reader.Size()) {
        if (!reader.Read(end, b, 12) || !Is(b, "RIFF") || !Is(b + 8, "AVIX")) {
            why = "bytes follow its last RIFF chunk at offset " + std::to_string(end);
            return TAVIState::asUnfinished;
        }
        if (LoadLE32(b + 4) == 0) {
            why = "the AVIX chunk at offset " + std::to_string(end) + " has size 0";
            return TAVIState::asUnfinished;
        }
        end += 8 + Padded(LoadLE32(b + 4));
        ++extensions;
    }
    if (end > reader.Size()) {
        why = "cut short: its RIFF chunks claim " + std::to_string(end) + " bytes, the file has " +
              std::to_string(reader.Size());
        return TAVIState::asUnfinished;
    }
    if (!indexed && extensions == 0) {
        why = "it has no index";
        return TAVIState::asUnfinished;
    }
    uint8_t header[KFixedSize];
    if (extensions > 0 && reader.Read(0, header, KFixedSize) && OurHeader(header) &&
        LoadLE32(header + KStreamHeaderAt + KStrlSize) == KPlainStrlSize) {
        why = "it goes on past 1 GiB without an OpenDML index";
        return TAVIState::asUnfinished;
    }
    why = "complete";
    return TAVIState::asComplete;
}

// The hdrl of this writer's file from strf on: the text chunks and where the movi list is.
bool ReadHeaderTail(TReader& reader, const uint8_t* header, TAVIUnfinished& found,
                    std::string& why) {
    const uint32_t strlSize = LoadLE32(header + KStreamHeaderAt + KStrlSize);
    int64_t at = int64_t(KFixedSize);
    const bool converted = strlSize != KPlainStrlSize;
    uint8_t b[KMaxTextChunk + 16];
    if (converted) {
        // Rewritten for OpenDML: an "indx" fills the rest of strl, "odml" follows.
        if (!reader.Read(at, b, 8) || !Is(b, "indx") ||
            at + 8 + Padded(LoadLE32(b + 4)) != int64_t(KStrlDataAt) + Padded(strlSize)) {
            why = "its strl list is not this recorder's";
            return false;
        }
        at = int64_t(KStrlDataAt) + Padded(strlSize);
    }
    bool pastTexts = false; // a JUNK or odml chunk was seen
    for (int steps = 0; steps < 64 && at < KMaxHeader; ++steps) {
        if (!reader.Read(at, b, 12)) {
            why = "its header is cut short";
            return false;
        }
        const uint32_t size = LoadLE32(b + 4);
        if (Is(b, "LIST")) {
            if (Is(b + 8, "movi")) {
                found.MoviPos = at + 8;
                return true;
            }
            if (!Is(b + 8, "odml"))
                break;
            pastTexts = true;
        } else if (Is(b, "JUNK")) {
            pastTexts = true;
        } else {
            const std::size_t whole = std::size_t(8 + Padded(size));
            if (!Printable(b) || size > KMaxTextChunk || (pastTexts && !converted) ||
                !reader.Read(at, b, whole))
                break;
            found.Texts.insert(found.Texts.end(), b, b + whole);
        }
        at += 8 + Padded(size);
    }
    why = "its header is not this recorder's";
    return false;
}

// The next frame chunk at or after from (even offsets): "00db" or "00dc" whose data fits in
// the file and begins with a JPEG start. -1 when there is none, KCancelled when the caller
// asked to stop on the way.
int64_t FindFrameChunk(TReader& reader, int64_t from, TCancellation& cancellation) {
    from += from % 2;
    uint8_t block[KCacheSize];
    constexpr std::size_t KNeed = 10; // chunk header and FF D8
    for (int64_t at = from; at + int64_t(KNeed) <= reader.Size();) {
        const std::size_t n = std::size_t(std::min<int64_t>(KCacheSize, reader.Size() - at));
        if (!reader.Read(at, block, n))
            return -1;
        std::size_t i = 0;
        for (; i + KNeed <= n; i += 2) {
            const uint8_t* p = block + i;
            const TFourCC id = LoadLE32(p);
            if ((id == FourCC("00db") || id == FourCC("00dc")) && StartsLikeJpeg({p + 8, 2}) &&
                at + int64_t(i) + 8 + LoadLE32(p + 4) <= reader.Size())
                return at + int64_t(i);
        }
        at += int64_t(i);
        if (cancellation.After(int64_t(i)))
            return KCancelled;
    }
    return -1;
}

// A region of unparsable bytes that the repair wraps in a JUNK chunk.
struct TJunkPatch {
    int64_t At;
    uint32_t Size;
};

// Walks the chunks from the first movi list's data to the end of the file. Lists are entered
// rather than skipped, since an unfinished list says size 0. undecodable counts the frame
// chunks left out because they do not decode.
bool ScanChunks(TReader& reader, TAVIUnfinished& found, std::vector<TJunkPatch>& patches,
                int32_t& undecodable, const std::function<bool()>& cancelled, std::string& why) {
    TCancellation cancellation(cancelled);
    std::vector<uint8_t> data; // the frame being decoded
    found.Riffs.push_back({0, found.MoviPos, 0, 0, 0});
    int64_t at = found.MoviPos + 4;
    int64_t end = at;
    int64_t pendingRiff = -1; // an "AVIX" RIFF whose movi list has not come yet
    int64_t firstIndex = 0;   // the first RIFF's idx1, while no frame follows it there
    uint32_t firstIndexSize = 0;
    uint8_t b[12];
    for (uint64_t chunks = 0;; ++chunks) {
        if (cancellation.After(0, chunks % 256 == 0)) {
            why = "cancelled";
            return false;
        }
        if (reader.Size() - at < 8 || !reader.Read(at, b, 8))
            break;
        const uint32_t size = LoadLE32(b + 4);
        const bool list = Is(b, "RIFF") || Is(b, "LIST");
        bool fits = list ? reader.Read(at, b, 12) : at + 8 + int64_t(size) <= reader.Size();
        if (list && fits) {
            if (Is(b, "RIFF") && Is(b + 8, "AVIX") && pendingRiff < 0) {
                pendingRiff = at;
                at += 12;
                continue;
            }
            if (Is(b, "LIST") && Is(b + 8, "movi") && pendingRiff >= 0) {
                found.Riffs.push_back({pendingRiff, at + 8, 0, 0, found.Index.size()});
                pendingRiff = -1;
                at += 12;
                continue;
            }
            if (Is(b, "LIST") && Is(b + 8, "rec ") && pendingRiff < 0) {
                at += 12;
                continue;
            }
            fits = false;
        }
        if (pendingRiff >= 0) {
            // An AVIX header not followed by its movi list: the tail a crash tore while
            // starting the RIFF, unless frames follow, which is damage this repair leaves alone.
            const int64_t next = FindFrameChunk(reader, at, cancellation);
            if (next == KCancelled) {
                why = "cancelled";
                return false;
            }
            if (next < 0)
                break;
            why = "the AVIX chunk at offset " + std::to_string(pendingRiff) + " is damaged";
            return false;
        }
        const bool frame = fits && StreamChunk(b);
        bool parses = fits && Printable(b) && (!frame || Is(b, "00db") || Is(b, "00dc"));
        // A power cut can leave a chunk's header on the disk but not its data (zeros where the
        // JPEG should be): that is no frame, and what follows it is looked at as below.
        if (parses && frame && size >= 2) {
            uint8_t start[2];
            parses = reader.Read(at + 8, start, 2) && StartsLikeJpeg({start, 2});
        }
        if (!parses) {
            // A torn last chunk, or bytes that do not parse: go on at the next frame chunk.
            const int64_t next = FindFrameChunk(reader, at + 2, cancellation);
            if (next == KCancelled) {
                why = "cancelled";
                return false;
            }
            if (next < 0)
                break;
            if (next - at < 8) {
                why = "unparsable bytes at offset " + std::to_string(at) + " too short to wrap";
                return false;
            }
            patches.push_back({at, uint32_t(next - at - 8)});
            at = next;
            continue;
        }
        const int64_t chunkEnd = at + 8 + int64_t(size);
        const int64_t next = std::min(chunkEnd + (size & 1), reader.Size());
        if (frame) {
            const bool decodes = size <= KMaxFrameSize && reader.ReadWhole(at + 8, size, data) &&
                                 JPEGDecodesCleanly(data);
            if (reader.Failed())
                break;
            if (cancellation.After(int64_t(size))) {
                why = "cancelled";
                return false;
            }
            if (!decodes) {
                // Its chunk stays a chunk: JUNK where frames follow, cut off with the tail
                // where none does (patches past the end are not written).
                ++undecodable;
                patches.push_back({at, size});
                at = next;
                continue;
            }
        }
        if (Is(b, "idx1")) {
            if (found.Riffs.size() == 1 && firstIndex == 0) {
                firstIndex = at;
                firstIndexSize = size;
            }
        } else if (frame) {
            // Frames after the first RIFF's idx1 without an AVIX header between (it was torn):
            // that idx1 is then just a chunk inside the movi data.
            if (found.Riffs.size() == 1)
                firstIndex = 0;
            found.Index.push_back({at, size, LoadLE32(b)});
            end = next;
        }
        // Other chunks (JUNK, old indexes) stay where they are when frames follow; after the
        // last frame they go with the tail, as the index is written anew there.
        at = next;
    }
    if (reader.Failed()) {
        why = "a read failed";
        return false;
    }
    // RIFF chunks that begin after the last whole chunk hold nothing: they go with the tail.
    while (found.Riffs.size() > 1 && found.Riffs.back().Start >= end)
        found.Riffs.pop_back();
    if (found.Riffs.size() > 1) {
        const std::size_t frames = found.Riffs[1].FirstFrame;
        if (firstIndex != 0 && firstIndex < found.Riffs[1].Start &&
            firstIndexSize == KIdx1EntrySize * frames)
            found.Riffs[0].IndexPos = firstIndex;
    }
    found.End = end;
    std::erase_if(patches, [&](const TJunkPatch& patch) { return patch.At >= end; });
    return true;
}

struct TOpened {
    TFileHandle File;
    int64_t Size = 0;
};

bool OpenForCheck(const std::string& path, int flags, TOpened& opened, std::string& why) {
    const int fd = OpenRegularFile(path, flags);
    if (fd < 0) {
        why = std::string("cannot be opened: ") + std::strerror(-fd);
        return false;
    }
    opened.File = TFileHandle(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = "not a regular file";
        return false;
    }
    opened.Size = status.st_size;
    return true;
}

} // namespace

TAVIState CheckAVIFile(const std::string& path, std::string* why) {
    std::string reason;
    TOpened opened;
    TAVIState state = TAVIState::asNotAVI;
    if (OpenForCheck(path, O_RDONLY, opened, reason)) {
        TReader reader(opened.File.Get(), opened.Size);
        state = Probe(reader, reason);
    }
    if (why != nullptr)
        *why = reason;
    return state;
}

TAVIRepairResult RepairAVIFile(const std::string& path, const std::function<bool()>& cancelled) {
    using TOutcome = TAVIRepairResult::TOutcome;
    TAVIRepairResult result;
    TOpened opened;
    if (!OpenForCheck(path, O_RDWR, opened, result.Message))
        return result;
    if (::flock(opened.File.Get(), LOCK_EX | LOCK_NB) != 0) {
        result.Message = "in use: another program writes it";
        return result;
    }
    TReader reader(opened.File.Get(), opened.Size);
    std::string why;
    const TAVIState state = Probe(reader, why);
    if (state != TAVIState::asUnfinished) {
        result.Outcome = state == TAVIState::asComplete ? TOutcome::roComplete : TOutcome::roFailed;
        result.Message = why;
        return result;
    }

    uint8_t header[KFixedSize];
    if (!reader.Read(0, header, KFixedSize) || !OurHeader(header)) {
        result.Message = why + "; not written by this recorder, so left as it is";
        return result;
    }
    TAVIUnfinished found;
    std::memcpy(found.MainHeader.data(), header, KMainHeaderSize);
    std::memcpy(found.StreamHeader.data(), header + KStreamHeaderAt, KStreamHeaderSize);
    std::memcpy(found.BitmapInfo.data(), header + KBitmapInfoAt, KBitmapInfoSize);
    std::vector<TJunkPatch> patches;
    std::string failure;
    int32_t undecodable = 0;
    if (!ReadHeaderTail(reader, header, found, failure) ||
        !ScanChunks(reader, found, patches, undecodable, cancelled, failure)) {
        result.Message = why + "; " + failure + ", so left as it is";
        return result;
    }
    if (found.Index.empty() && undecodable > 0) {
        result.Message = why + "; none of its " + std::to_string(undecodable) +
                         " frames decodes as a JPEG picture, so left as it is";
        return result;
    }

    if (found.Riffs.size() > 1 && SuperIndexCapacity(found.MoviPos - 8, found.Texts.size()) == 0) {
        result.Message = why + "; its header has no room for the OpenDML index, so left as it is";
        return result;
    }
    for (const TJunkPatch& patch : patches) {
        uint8_t junk[8];
        StoreLE32(junk, FourCC("JUNK"));
        StoreLE32(junk + 4, patch.Size);
        PWriteAll(opened.File.Get(), junk, sizeof junk, off_t(patch.At));
    }
    result.DroppedBytes = opened.Size - found.End;
    result.Frames = int32_t(found.Index.size());
    result.Undecodable = undecodable;
    {
        TAVIContainer writer;
        writer.Resume(std::move(opened.File), path, std::move(found));
        writer.Close();
    }
    std::string after;
    if (CheckAVIFile(path, &after) == TAVIState::asComplete) {
        result.Outcome = TOutcome::roRepaired;
        result.Message = why;
    } else {
        result.Message = why + "; still not complete after the repair: " + after;
    }
    return result;
}

} // namespace zz
