// Reading a camera's ring back: the frames it recorded, by slot, as they lie on the disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/FileHandle.h"
#include "recorder/RingLayout.h"

namespace zz {

// Reads frames of a ring that may be recording at the same time. The time index tells which
// frame a slot holds (its sequence) and, in video mode, where a part's file began; a frame is
// taken from the first directory that holds it whole. After a read, StillHeld says whether the
// ring may have come back to that frame while it was read (then the bytes are not the frame).
class TRingReader {
  public:
    // times(n): slot n's record as it stands now (the camera's memory, or a times.dat read).
    using TTimes = std::function<TFrameTime(int32_t number)>;
    TRingReader(TRingLayout layout, TTimes times);

    // The bytes of the frame of that sequence at slot number, exactly as recorded. 0;
    // -ENOENT when no directory holds it (failed writes, a part file shorter than the ring
    // says); -ESTALE when the slot no longer holds that sequence; -errno of a read.
    int Read(int32_t number, int64_t sequence, std::vector<uint8_t>& bytes);
    // The file the last successful Read took its frame from.
    const std::string& Source() const { return FSource; }
    bool StillHeld(int32_t number, int64_t sequence) const;

    const TRingLayout& Layout() const { return FLayout; }

  private:
    // One AVI part file of one directory, and the frame chunks found in it so far.
    struct TPart {
        std::size_t Dir = 0;
        int32_t Part = -1;
        TFileHandle File;
        ino_t Inode = 0;
        int32_t FirstNumber = 0; // the slot of the file's first frame
        int64_t FirstSequence = 0;
        std::vector<std::pair<off_t, uint32_t>> Frames; // offset and size of each frame
        off_t ScanAt = 0;
    };
    int ReadFrameFile(int32_t number, std::vector<uint8_t>& bytes);
    int ReadVideoFrame(int32_t number, int64_t sequence, std::vector<uint8_t>& bytes);
    // Where the part's file began, walking back from slot number along consecutive sequences.
    void FirstFrameOfFile(int32_t number, int64_t sequence, int32_t& first,
                          int64_t& firstSequence) const;
    int32_t PartStart(int32_t number) const;
    TPart* OpenPart(std::size_t dir, int32_t number, int32_t first, int64_t firstSequence);
    // Scans the part's chunks until it holds index + 1 frames; false when the file holds fewer.
    static bool Scan(TPart& part, std::size_t index);

    TRingLayout FLayout;
    TTimes FTimes;
    std::vector<TPart> FParts; // a few open part files, the most recent last
    std::string FSource;
};

} // namespace zz
