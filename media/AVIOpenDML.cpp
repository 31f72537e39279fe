// The OpenDML continuation of a Motion-JPEG AVI file past 1 GiB, as common muxers write it.
//
// AVI 1.0 sizes are 32 bits and common players stop reading at 1 GiB, so a file that would
// grow past that goes on in "RIFF AVIX" extensions of at most 1 GiB each; the first RIFF keeps
// its idx1 for old players, who then see the first gigabyte as a whole file:
//
//   RIFF 'AVI '  LIST hdrl { avih, LIST strl { strh, strf, indx }, LIST odml { dmlh },
//                            IDIT, ISFT, ISBJ }  [JUNK]
//                LIST movi { 00db ... }  idx1 (the first RIFF's frames, absolute offsets)
//   RIFF 'AVIX'  LIST movi { 00db ... }
//   RIFF 'AVIX'  LIST movi { 00db ..., ix00, ix00 }
//
// While recording, the header is the AVI 1.0 one, with the 100-byte JUNK chunk after hdrl.
// At Close the bytes from strl to the movi list are written anew: the JUNK's space takes the
// "indx" super index (inside strl, after strf) and the "odml" list, and the text chunks move
// behind them. That space holds three super index entries, so the frames are indexed in
// windows of up to 4 GiB, one "ix00" standard index each (entry: offset of the frame's data
// from the window's base, its size; written at the end of the last movi list). A file beyond
// three windows (12 GiB) still reads from start to end, only its tail is not indexed.
//
//   indx: wLongsPerEntry 4, bIndexSubType 0, bIndexType 0 (index of indexes), nEntriesInUse,
//         dwChunkId "00db", 3 reserved, then qwOffset, dwSize, dwDuration per entry
//   ix00: wLongsPerEntry 2, bIndexSubType 0, bIndexType 1 (index of chunks), nEntriesInUse,
//         dwChunkId "00db", qwBaseOffset, reserved, then dwOffset, dwSize per frame
#include "AVIOpenDML.h"

#include <algorithm>
#include <cstring>

#include "AVILayout.h"

namespace zz::avi {

namespace {

// The super index: its chunk header and fixed fields, and one entry.
constexpr std::size_t KIndxFixed = 8 + 24, KIndxEntry = 16;
// LIST odml { dmlh: dwTotalFrames and one reserved value }.
constexpr std::size_t KOdmlList = 12 + 8 + 8;

} // namespace

std::vector<TIndexWindow> PlanIndexWindows(std::span<const TAVIIndexEntry> entries, int64_t span) {
    std::vector<TIndexWindow> windows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int64_t dataAt = entries[i].Offset + int64_t(KChunkHeaderSize);
        if (windows.empty() || dataAt - windows.back().Base > span)
            windows.push_back({i, 0, entries[i].Offset});
        ++windows.back().Count;
    }
    return windows;
}

void AppendStandardIndex(std::vector<uint8_t>& out, std::span<const TAVIIndexEntry> entries,
                         const TIndexWindow& window, TFourCC chunkId) {
    Put32(out, FourCC("ix00"));
    Put32(out, uint32_t(24 + 8 * window.Count));
    Put16(out, 2); // wLongsPerEntry
    out.push_back(0);
    out.push_back(1); // AVI_INDEX_OF_CHUNKS
    Put32(out, uint32_t(window.Count));
    Put32(out, chunkId);
    Put64(out, uint64_t(window.Base));
    Put32(out, 0);
    for (std::size_t i = window.First; i < window.First + window.Count; ++i) {
        Put32(out, uint32_t(entries[i].Offset + int64_t(KChunkHeaderSize) - window.Base));
        Put32(out, entries[i].Size & 0x7FFFFFFF); // bit 31 clear: a key frame
    }
}

std::size_t SuperIndexCapacity(int64_t moviListAt, std::size_t textsSize) {
    const int64_t space = moviListAt - int64_t(KFixedSize) - int64_t(textsSize) -
                          int64_t(KIndxFixed) - int64_t(KOdmlList);
    if (space < int64_t(KIndxEntry) || space % 2 != 0)
        return 0;
    return std::size_t(space) / KIndxEntry;
}

std::vector<uint8_t> BuildOpenDMLHeader(std::span<const uint8_t, 92> streamHeader,
                                        std::span<const uint8_t, 40> bitmapInfo,
                                        std::span<const uint8_t> texts, int64_t moviListAt,
                                        std::span<const TSuperIndexEntry> entries,
                                        uint32_t totalFrames, int64_t& hdrlEnd) {
    const std::size_t capacity = SuperIndexCapacity(moviListAt, texts.size());
    if (capacity == 0)
        return {};
    const std::size_t space = std::size_t(moviListAt) - KFixedSize - texts.size() - KIndxFixed -
                              KOdmlList - KIndxEntry * capacity;
    // What is left after the last whole entry: a JUNK chunk needs 8 bytes, so less than that
    // goes into dmlh (readers take only its first value).
    const std::size_t dmlhExtra = space < 8 ? space : 0;
    const std::size_t filler = space - dmlhExtra;

    std::vector<uint8_t> out(KStreamHeaderSize + KBitmapInfoSize);
    out.reserve(std::size_t(moviListAt) - KStreamHeaderAt);
    std::memcpy(out.data(), streamHeader.data(), KStreamHeaderSize);
    std::memcpy(out.data() + KStreamHeaderSize, bitmapInfo.data(), KBitmapInfoSize);
    StoreLE32(out.data() + KStrlSize,
              uint32_t(KPlainStrlSize + KIndxFixed + KIndxEntry * capacity));

    Put32(out, FourCC("indx"));
    Put32(out, uint32_t(24 + KIndxEntry * capacity));
    Put16(out, 4); // wLongsPerEntry
    out.push_back(0);
    out.push_back(0); // AVI_INDEX_OF_INDEXES
    const std::size_t used = std::min(entries.size(), capacity);
    Put32(out, uint32_t(used));
    Put32(out, FourCC("00db"));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    for (std::size_t i = 0; i < capacity; ++i) {
        const TSuperIndexEntry entry = i < used ? entries[i] : TSuperIndexEntry{0, 0, 0};
        Put64(out, uint64_t(entry.Offset));
        Put32(out, entry.Size);
        Put32(out, entry.Duration);
    }

    Put32(out, FourCC("LIST"));
    Put32(out, uint32_t(KOdmlList - 8 + dmlhExtra));
    Put32(out, FourCC("odml"));
    Put32(out, FourCC("dmlh"));
    Put32(out, uint32_t(8 + dmlhExtra));
    Put32(out, totalFrames);
    out.resize(out.size() + 4 + dmlhExtra, 0);

    out.insert(out.end(), texts.begin(), texts.end());
    hdrlEnd = int64_t(KStreamHeaderAt + out.size());
    AppendFiller(out, filler);
    return out;
}

} // namespace zz::avi
