// The OpenDML (AVI 2.0) continuation of a file past 1 GiB: standard indexes, the super index and
// the header that names them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mjpegutils.h"

namespace zz::avi {

// A run of consecutive frames that one standard index ("ix00") covers: every frame's data lies
// less than the index span past Base, the offset of the run's first chunk.
struct TIndexWindow {
    std::size_t First;
    std::size_t Count;
    int64_t Base;
};

// Splits the frames into windows, in order; a frame that does not fit starts the next one.
std::vector<TIndexWindow> PlanIndexWindows(std::span<const TAVIIndexEntry> entries, int64_t span);

// Appends the "ix00" standard index of one window.
void AppendStandardIndex(std::vector<uint8_t>& out, std::span<const TAVIIndexEntry> entries,
                         const TIndexWindow& window, TFourCC chunkId);

// One entry of the super index: where a standard index chunk lies, its size with its header,
// and the frames it covers.
struct TSuperIndexEntry {
    int64_t Offset;
    uint32_t Size;
    uint32_t Duration;
};

// How many super index entries the header can hold once it is rewritten for OpenDML: the
// space from the end of strf (offset 220) to the movi list holds the strl's "indx", the
// "odml" list and the text chunks, which stay. 0 when not even one fits.
std::size_t SuperIndexCapacity(int64_t moviListAt, std::size_t textsSize);

// The file bytes from 88 up to the movi list (at moviListAt) of an OpenDML file: the strl list
// with strh, strf and "indx", the "odml" list with "dmlh", the text chunks, and a JUNK chunk
// filling what is left. hdrlEnd receives the offset where the hdrl list ends. Empty when the
// capacity is 0.
std::vector<uint8_t> BuildOpenDMLHeader(std::span<const uint8_t, 92> streamHeader,
                                        std::span<const uint8_t, 40> bitmapInfo,
                                        std::span<const uint8_t> texts, int64_t moviListAt,
                                        std::span<const TSuperIndexEntry> entries,
                                        uint32_t totalFrames, int64_t& hdrlEnd);

} // namespace zz::avi
