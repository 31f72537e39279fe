// The Motion-JPEG AVI writer: RIFF AVI 1.0 with one video stream and an idx1 index.
//
// A file as the frame handler writes it (software "QIVO", subject "3", JUNK text "1"), all
// numbers little-endian, sizes counting the bytes after the size field:
//
//     0  RIFF <file size - 8> "AVI "
//    12  LIST <254> hdrl
//    24    avih <56> usPerFrame maxBytesPerSec 0 flags=0x10010 totalFrames 0 streams=1 0
//                    width height 0 0 0 0
//    88    LIST <124> strl
//   100      strh <64> vids MJPG 0 0 0 scale=usPerFrame rate=1000000 0 length 0 10000 0 (0,0,0,0)
//   172      strf <40> BITMAPINFOHEADER: 40 width height 1 24 MJPG width*height*3 0 0 0 0
//   220    IDIT <24> "Mon Mar 02 14:05:09 2009"
//   252    ISFT <4> "QIVO"
//   264    ISBJ <1> "3" + pad
//   274  JUNK <100> "1" and zeros
//   382  LIST <idx1 offset - 390> movi
//   394    00db <size> frame bytes [+ pad to an even offset]
//   ...
//     E  idx1 <16 x frames> { "00db" 0x10 <absolute offset of the chunk> <size> } ...
//
// While a file is open its RIFF, hdrl and movi sizes and its counts are 0 and it has no
// index: Close fills them in. A file left so by a crash is repaired at the next start (see
// AVIRepair.cpp). Past 1 GiB the file goes on as OpenDML (AVIOpenDML.cpp); below it every byte
// is as above.
#include "mjpegutils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "AVILayout.h"
#include "AVIOpenDML.h"
#include "base/Error.h"

namespace zz {

using namespace avi;

namespace {

// A text as its chunk holds it: up to a zero byte; a long one cut to 1023 and trimmed.
std::string_view InfoText(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text.size() >= 1024) {
        text = text.substr(0, 1023);
        while (!text.empty() && uint8_t(text.front()) <= ' ')
            text.remove_prefix(1);
        while (!text.empty() && uint8_t(text.back()) <= ' ')
            text.remove_suffix(1);
    }
    return text;
}

void Store16(uint8_t* p, uint16_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

} // namespace

TFourCC StrToFourCC(std::string_view text) {
    return FourCC(text);
}

void WriteInfoChunk(std::vector<uint8_t>& stream, TFourCC fourCC, std::string_view text) {
    text = InfoText(text);
    Put32(stream, fourCC);
    Put32(stream, uint32_t(text.size()));
    stream.insert(stream.end(), text.begin(), text.end());
    if (text.size() % 2 == 1)
        stream.push_back(0);
}

void WriteJunkChunk(std::vector<uint8_t>& stream, std::string_view text, int32_t minSize) {
    text = text.substr(0, text.find('\0'));
    const std::size_t n = std::max(text.size() + 1, std::size_t(std::max(minSize, 0)));
    Put32(stream, FourCC("JUNK"));
    Put32(stream, uint32_t(n));
    stream.insert(stream.end(), text.begin(), text.end());
    stream.resize(stream.size() + (n - text.size()) + n % 2, 0);
}

std::string AVIDateText(const std::tm& local) {
    static const char* const KDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const KMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d",
                                KDays[(local.tm_wday % 7 + 7) % 7],
                                KMonths[(local.tm_mon % 12 + 12) % 12], local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    return std::string(text, std::size_t(std::max(n, 0)));
}

namespace avi {

void AppendIdx1(std::vector<uint8_t>& out, const TAVIIndexEntry* entries, std::size_t count) {
    out.reserve(out.size() + KChunkHeaderSize + KIdx1EntrySize * count);
    Put32(out, FourCC("idx1"));
    Put32(out, uint32_t(KIdx1EntrySize * count));
    for (std::size_t i = 0; i < count; ++i) {
        Put32(out, entries[i].ChunkId);
        Put32(out, KKeyFrame);
        Put32(out, uint32_t(entries[i].Offset));
        Put32(out, entries[i].Size);
    }
}

void AppendFiller(std::vector<uint8_t>& out, std::size_t size) {
    if (size < KChunkHeaderSize)
        return;
    Put32(out, FourCC("JUNK"));
    Put32(out, uint32_t(size - KChunkHeaderSize));
    out.resize(out.size() + size - KChunkHeaderSize, 0);
}

} // namespace avi

// ---------------------------------------------------------------------------------------------

TAVIContainer::TAVIContainer(TAVILimits limits)
    : FLimits(limits), FClock([] { return std::time(nullptr); }) {
    Reset();
}

TAVIContainer::~TAVIContainer() {
    try {
        Close();
    } catch (...) { // memory for the index: the file stays unfinished, for the repair
    }
}

void TAVIContainer::Reset() {
    FStream.Reset();
    FTotalBytes = 0;
    FFrameCount = 0;
    FOpen = false;
    FFileName.clear();
    FIndex.clear();
    FMainHeader.fill(0);
    FStreamHeader.fill(0); // a resumed file's header must not reach the next file
    FBitmapInfo.fill(0);
    FMoviPos = 0;
    FEnd = 0;
    FTexts.clear();
    FRiffs.clear();
    FRewriteFirstIndex = false;
    FRewriteTexts = false;
}

void TAVIContainer::Open(const std::string& fileName, int32_t width, int32_t height,
                         int32_t microSecPerFrame, int32_t bitCount, std::string_view junkText,
                         std::string_view software, std::string_view subject) {
    Reset();
    FOpen = true;
    FFileName = fileName;

    // Opened without truncating and emptied only once it is locked: a file that the repair or
    // another program holds is never emptied under it, and two writers never share a file.
    int fd = OpenRegularFile(fileName, O_WRONLY | O_CREAT);
    if (fd < 0)
        throw TException("Не могу создать файл " + fileName + ": " + std::strerror(-fd));
    TFileHandle file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw TException("Не могу создать файл " + fileName + ": " + std::strerror(errno));
    if (int error = TruncateFile(fd, 0); error < 0)
        throw TException("Не могу создать файл " + fileName + ": " + std::strerror(-error));

    uint8_t* m = FMainHeader.data();
    uint8_t* s = FStreamHeader.data();
    // The chunk codes and sizes (strh's 64 bytes hold rcFrame as four 32-bit values).
    for (const TFixedField& field : KFixedFields)
        StoreLE32(field.At < KStreamHeaderAt ? m + field.At : s + (field.At - KStreamHeaderAt),
                  field.Value);
    StoreLE32(m + KMicroSecPerFrame, uint32_t(microSecPerFrame));
    StoreLE32(m + KFlags, KHasIndex | KWasCaptureFile);
    StoreLE32(m + KWidth, uint32_t(width));
    StoreLE32(m + KHeight, uint32_t(height));

    StoreLE32(s + KStrlSize, KPlainStrlSize);
    StoreLE32(s + KStrhHandler, FourCC("MJPG"));
    StoreLE32(s + 28, 0); // dwFlags
    StoreLE32(s + 32, 0); // wPriority, wLanguage
    StoreLE32(s + 36, 0); // dwInitialFrames
    StoreLE32(s + KScale, uint32_t(microSecPerFrame));
    StoreLE32(s + KRate, 1000000);
    StoreLE32(s + 48, 0); // dwStart
    StoreLE32(s + KLength, 0);
    StoreLE32(s + 56, 0); // dwSuggestedBufferSize
    StoreLE32(s + KQuality, 10000);
    StoreLE32(s + 64, 0); // dwSampleSize

    uint8_t* b = FBitmapInfo.data();
    StoreLE32(b + 0, 40);
    StoreLE32(b + 4, uint32_t(width));
    StoreLE32(b + 8, uint32_t(height));
    Store16(b + 12, 1);
    Store16(b + 14, uint16_t(bitCount));
    StoreLE32(b + 16, FourCC("MJPG"));
    StoreLE32(b + 20, uint32_t(width) * uint32_t(height) * 3u);
    std::memset(b + 24, 0, 16);

    std::vector<uint8_t> head(FMainHeader.begin(), FMainHeader.end());
    head.insert(head.end(), FStreamHeader.begin(), FStreamHeader.end());
    head.insert(head.end(), FBitmapInfo.begin(), FBitmapInfo.end());
    std::tm local{};
    const std::time_t now = FClock();
    localtime_r(&now, &local);
    WriteInfoChunk(head, FourCC("IDIT"), AVIDateText(local));
    if (!InfoText(software).empty())
        WriteInfoChunk(head, FourCC("ISFT"), software);
    if (!InfoText(subject).empty())
        WriteInfoChunk(head, FourCC("ISBJ"), subject);
    FTexts.assign(head.begin() + KFixedSize, head.end());
    // The hdrl list ends after the last text chunk; the size reaches the file at Close.
    StoreLE32(m + KHdrlSize, uint32_t(head.size() - 20));
    WriteJunkChunk(head, junkText, 100);
    Put32(head, FourCC("LIST"));
    Put32(head, 0);
    FMoviPos = int64_t(head.size());
    Put32(head, FourCC("movi"));

    if (ssize_t n = WriteAll(fd, head.data(), head.size()); n < 0)
        throw TException("Не могу записать файл " + fileName + ": " + std::strerror(int(-n)));
    FStream = std::move(file);
    FEnd = int64_t(head.size());
    FRiffs.push_back({0, FMoviPos, 0, 0, 0});
}

void TAVIContainer::AddIndexEntry(int64_t offset, uint32_t size, TFourCC chunkId) {
    FIndex.push_back({offset, size, chunkId});
}

int TAVIContainer::Append(struct iovec* pieces, int count) {
    const ssize_t written = WritevAll(FStream.Get(), pieces, count);
    if (written >= 0)
        return 0;
    // A full disk, say: cut the file back so that it still ends with a whole chunk.
    TruncateFile(FStream.Get(), FEnd);
    ::lseek(FStream.Get(), FEnd, SEEK_SET);
    return int(written);
}

void TAVIContainer::Patch(int64_t offset, const void* data, std::size_t size) {
    PWriteAll(FStream.Get(), data, size, offset);
}

std::size_t TAVIContainer::FramesInRiff(std::size_t riff) const {
    const std::size_t first = FRiffs[riff].FirstFrame;
    const std::size_t end = riff + 1 < FRiffs.size() ? FRiffs[riff + 1].FirstFrame : FIndex.size();
    return end - first;
}

int TAVIContainer::WriteFrame(const uint8_t* data, int32_t size) {
    if (!FStream.Valid() || size < 0 || (data == nullptr && size > 0))
        return -EIO;
    const auto bytes = static_cast<std::size_t>(size);
    uint8_t header[8];
    StoreLE32(header, FourCC("00db"));
    StoreLE32(header + 4, uint32_t(size));
    static const uint8_t KPad = 0;
    const bool padded = (FEnd + 8 + int64_t(bytes)) % 2 != 0;
    const std::size_t chunkBytes = 8 + bytes + (padded ? 1 : 0);

    // Past the RIFF size the file goes on in a new RIFF: the first RIFF keeps room for its
    // idx1, and every RIFF holds at least one frame.
    const TAVIRiff& riff = FRiffs.back();
    const int64_t after = FEnd + int64_t(chunkBytes);
    const bool full =
        FramesInRiff(FRiffs.size() - 1) > 0 &&
        (FRiffs.size() == 1
             ? after + int64_t(KChunkHeaderSize + KIdx1EntrySize * (FIndex.size() + 1)) >
                   FLimits.RiffSize
             : after - riff.Start > FLimits.RiffSize);
    std::vector<uint8_t> lead;
    if (full) {
        if (FRiffs.size() == 1)
            AppendIdx1(lead, FIndex.data(), FIndex.size());
        Put32(lead, FourCC("RIFF"));
        Put32(lead, 0);
        Put32(lead, FourCC("AVIX"));
        Put32(lead, FourCC("LIST"));
        Put32(lead, 0);
        Put32(lead, FourCC("movi"));
    }

    struct iovec pieces[4];
    int count = 0;
    if (!lead.empty())
        pieces[count++] = {lead.data(), lead.size()};
    pieces[count++] = {header, sizeof header};
    pieces[count++] = {const_cast<uint8_t*>(data), bytes};
    if (padded)
        pieces[count++] = {const_cast<uint8_t*>(&KPad), 1};
    if (int error = Append(pieces, count); error < 0)
        return error;

    const int64_t chunkAt = FEnd + int64_t(lead.size());
    if (full) {
        TAVIRiff& done = FRiffs.back();
        const int64_t next = chunkAt - 24;
        if (FRiffs.size() == 1)
            done.IndexPos = FEnd;
        done.End = next;
        FinishRiffSizes(done);
        if (FRiffs.size() == 1) {
            // Old players see the first RIFF as a whole AVI 1.0 file of its own frames.
            const auto frames = int32_t(FIndex.size());
            StoreLE32(FMainHeader.data() + KRiffSize, uint32_t(done.End - 8));
            FillCounts(frames, frames);
            Patch(0, FMainHeader.data(), FMainHeader.size());
            Patch(KStreamHeaderAt, FStreamHeader.data(), FStreamHeader.size());
        }
        FRiffs.push_back({next, next + 20, 0, 0, FIndex.size()});
    }
    AddIndexEntry(chunkAt, uint32_t(size), FourCC("00db"));
    FTotalBytes += size;
    ++FFrameCount;
    FEnd = chunkAt + int64_t(chunkBytes);
    return 0;
}

void TAVIContainer::FillCounts(int32_t totalFrames, int32_t streamLength) {
    uint32_t maxBytesPerSec = 0;
    const uint32_t microSecPerFrame = LoadLE32(FMainHeader.data() + KMicroSecPerFrame);
    const uint32_t rate = LoadLE32(FStreamHeader.data() + KRate);
    if (FFrameCount > 0 && microSecPerFrame > 0) {
        // In floating point, rounded to the nearest integer with halves to the even neighbour
        // (the default rounding mode).
        const double average =
            double(FTotalBytes) / double(FFrameCount) * double(rate) / double(microSecPerFrame);
        maxBytesPerSec = average >= double(std::numeric_limits<uint32_t>::max())
                             ? std::numeric_limits<uint32_t>::max()
                             : uint32_t(std::nearbyint(average));
    }
    StoreLE32(FMainHeader.data() + KMaxBytesPerSec, maxBytesPerSec);
    StoreLE32(FMainHeader.data() + KTotalFrames, uint32_t(totalFrames));
    StoreLE32(FStreamHeader.data() + KLength, uint32_t(streamLength));
}

void TAVIContainer::FinishRiffSizes(const TAVIRiff& riff) {
    const int64_t moviEnd = riff.IndexPos != 0 ? riff.IndexPos : riff.End;
    uint8_t size[4];
    StoreLE32(size, uint32_t(moviEnd - riff.MoviPos));
    Patch(riff.MoviPos - 4, size, 4);
    StoreLE32(size, uint32_t(riff.End - riff.Start - 8));
    Patch(riff.Start + 4, size, 4);
}

void TAVIContainer::Close() {
    if (!FStream.Valid()) {
        Reset();
        return;
    }
    if (FRiffs.size() > 1) {
        CloseOpenDML();
        Reset();
        return;
    }
    const int64_t end = FEnd;
    int64_t fileSize = end;
    if (!FIndex.empty()) {
        std::vector<uint8_t> index;
        AppendIdx1(index, FIndex.data(), FIndex.size());
        struct iovec piece {
            index.data(), index.size()
        };
        if (Append(&piece, 1) == 0)
            fileSize += int64_t(index.size());
    }
    if (FRewriteTexts) {
        // A resumed file whose header had been rewritten for OpenDML but that holds one RIFF
        // after all: back to the texts and a JUNK chunk.
        std::vector<uint8_t> region(FTexts);
        AppendFiller(region, std::size_t(FMoviPos - 8) - KFixedSize - FTexts.size());
        Patch(KFixedSize, region.data(), region.size());
    }
    StoreLE32(FMainHeader.data() + KRiffSize, uint32_t(fileSize - 8));
    FillCounts(FFrameCount, FFrameCount);
    Patch(0, FMainHeader.data(), FMainHeader.size());
    Patch(KStreamHeaderAt, FStreamHeader.data(), FStreamHeader.size());
    uint8_t movi[8];
    StoreLE32(movi, FourCC("LIST"));
    StoreLE32(movi + 4, uint32_t(end - FMoviPos));
    Patch(FMoviPos - 8, movi, sizeof movi);
    Reset();
}

void TAVIContainer::CloseOpenDML() {
    // The standard indexes go at the end of the last movi list, as many as the header can name.
    const auto windows = PlanIndexWindows(FIndex, FLimits.IndexSpan);
    const std::size_t capacity = SuperIndexCapacity(FMoviPos - 8, FTexts.size());
    std::vector<uint8_t> indexes;
    std::vector<TSuperIndexEntry> entries;
    for (std::size_t i = 0; i < windows.size() && i < capacity; ++i) {
        const std::size_t at = indexes.size();
        AppendStandardIndex(indexes, FIndex, windows[i], FourCC("00db"));
        entries.push_back(
            {FEnd + int64_t(at), uint32_t(indexes.size() - at), uint32_t(windows[i].Count)});
    }
    struct iovec piece {
        indexes.data(), indexes.size()
    };
    if (!indexes.empty() && Append(&piece, 1) < 0)
        return; // no room for the indexes: the file stays unfinished for the repair
    FEnd += int64_t(indexes.size());
    FRiffs.back().End = FEnd;

    TAVIRiff& first = FRiffs.front();
    if (FRewriteFirstIndex) {
        std::vector<uint8_t> index;
        AppendIdx1(index, FIndex.data(), FramesInRiff(0));
        Patch(first.IndexPos, index.data(), index.size());
    }
    StoreLE32(FMainHeader.data() + KRiffSize, uint32_t(first.End - 8));
    FillCounts(int32_t(FramesInRiff(0)), FFrameCount);
    int64_t hdrlEnd = 0;
    const std::vector<uint8_t> header = BuildOpenDMLHeader(
        FStreamHeader, FBitmapInfo, FTexts, FMoviPos - 8, entries, uint32_t(FFrameCount), hdrlEnd);
    if (!header.empty()) {
        StoreLE32(FMainHeader.data() + KHdrlSize, uint32_t(hdrlEnd - 20));
        Patch(KStreamHeaderAt, header.data(), header.size());
    }
    Patch(0, FMainHeader.data(), FMainHeader.size());
    // The last RIFF's size last: until it is written the file counts as unfinished.
    for (const TAVIRiff& riff : FRiffs)
        FinishRiffSizes(riff);
}

void TAVIContainer::Resume(TFileHandle file, std::string fileName, TAVIUnfinished found) {
    Reset();
    FOpen = true;
    FFileName = std::move(fileName);
    FStream = std::move(file);
    FMainHeader = found.MainHeader;
    FStreamHeader = found.StreamHeader;
    FBitmapInfo = found.BitmapInfo;
    FRewriteTexts = LoadLE32(FStreamHeader.data() + KStrlSize) != KPlainStrlSize;
    StoreLE32(FStreamHeader.data() + KStrlSize, KPlainStrlSize);
    FTexts = std::move(found.Texts);
    StoreLE32(FMainHeader.data() + KHdrlSize, uint32_t(KFixedSize + FTexts.size() - 20));
    FMoviPos = found.MoviPos;
    FIndex = std::move(found.Index);
    FRiffs = std::move(found.Riffs);
    FFrameCount = int32_t(FIndex.size());
    for (const auto& entry : FIndex)
        FTotalBytes += entry.Size;
    for (std::size_t i = 0; i + 1 < FRiffs.size(); ++i)
        FRiffs[i].End = FRiffs[i + 1].Start;
    FRiffs.back().End = 0;
    FRewriteFirstIndex = FRiffs.size() > 1 && FRiffs.front().IndexPos != 0;
    // Whatever follows the last whole chunk goes; chunks start on even offsets.
    FEnd = found.End + found.End % 2;
    TruncateFile(FStream.Get(), FEnd);
    ::lseek(FStream.Get(), FEnd, SEEK_SET);
}

} // namespace zz
