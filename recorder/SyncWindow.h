// Frames mode after a power cut: the frames written after the last sync, checked at start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zz {

// Where the ring stands after the look.
struct TSyncWindow {
    int32_t Resume = 0;  // the last frame to keep: the next one recorded is Resume + 1
    int32_t Kept = 0;    // frames after the durable one that were found whole and kept
    int32_t Removed = 0; // damaged frame and sidecar files removed
};

// Whether a frame file's bytes are a frame as this recorder writes it: not empty, starting
// with FF D8, no 512-byte-aligned block of zeros (what a power cut leaves where the length
// reached the disk before the data), and, in JPG form, ending with FF D9.
bool FrameLooksWhole(std::span<const uint8_t> bytes, bool jpeg);

// The frames durable + 1 .. durable + window (the ring wraps from ringLength to 1) in every
// directory (main first): damaged frame files go with their sidecars, damaged sidecars (empty
// or holding NUL bytes) go alone. The ring resumes after the newest whole frame of the new lap
// that follows durable without a gap, not at durable, so no frame that reached the card after
// the last sync is overwritten. A frame is of the new lap when its file is not older than
// frame durable's less 2 s (FAT keeps times to 2 s).
TSyncWindow CheckSyncWindow(const std::vector<std::string>& dirs, int32_t durable, int32_t window,
                            int32_t ringLength, int32_t partSize, bool jpeg);

// How many frames the window holds: those of 3 sync intervals and 5 s at the frame rate,
// never more than the ring.
int32_t SyncWindowFrames(int32_t syncIntervalMs, int32_t frameRate, int32_t ringLength);

} // namespace zz
