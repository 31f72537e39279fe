// Every frame's wall-clock time and GPS fix, one record per ring slot: in memory for the
// camera's own events, and in times.dat beside index.dat for restarts and exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/FileHandle.h"
#include "gps/Fix.h"

namespace zz {

// One frame's record. Sequence counts every frame the camera ever took (across laps and
// restarts), so it orders frames where the clock may step back (a vehicle's clock is often set
// only after the start); 0 marks a slot that holds no known frame.
struct TFrameTime {
    int64_t Sequence = 0;
    int64_t Time = 0;      // microseconds since 1970-01-01 UTC, when the handler took the frame
    int64_t FixTime = 0;   // the GPS fix's own UTC time in microseconds; 0: no fix
    int32_t Latitude = 0;  // degrees x 1e7
    int32_t Longitude = 0; // degrees x 1e7
};

// What the ring was when the records were written: an export reads its AVI format here.
struct TTimeIndexHeader {
    int32_t RingLength = 0;
    int32_t MicroSecPerFrame = 0;
    int32_t Width = 0;
    int32_t Height = 0;
};

// times.dat: a 32-byte header ("ZZTIME01", the record size, then the four numbers above, all
// little-endian) and one 32-byte record per slot, slot n at 32 * n: Sequence, Time, FixTime
// (int64), Latitude, Longitude (int32). Written in place, never truncated while recording.
inline constexpr std::size_t KTimeRecordSize = 32;
inline constexpr const char* KTimeIndexName = "times.dat";

// The frame times of a camera's ring. The frame handler writes a slot as it takes a frame
// (relaxed atomic stores, no system call); any thread reads slots; the file is written by the
// sync thread (or, without syncs, by the handler) from what is in memory.
class TTimeIndex {
  public:
    TTimeIndex() = default;
    TTimeIndex(const TTimeIndex&) = delete;
    TTimeIndex& operator=(const TTimeIndex&) = delete;

    // Sizes the ring and fills it from path, made when missing; records written for another
    // ring length are dropped (the file starts anew). 0, or -errno when the file cannot be
    // opened or made: the times are then kept in memory only. readOnly: read, never written.
    int Open(const std::string& path, const TTimeIndexHeader& header, bool readOnly);
    void Close() { FFile.Reset(); }
    int32_t Length() const { return static_cast<int32_t>(FSlots.size()); }

    // The handler, before the sinks: slot number now holds a new frame taken at time (with
    // the fix in force, if any). Returns the frame's sequence.
    int64_t Begin(int32_t number, int64_t time, const std::optional<TGPSFix>& fix);
    // The handler, once every sink returned: the frame is written.
    void End(int32_t number, int64_t sequence) {
        FLastNumber.store(number, std::memory_order_release);
        FWritten.store(sequence, std::memory_order_release);
    }
    // The sequence of the last frame begun, and of the last one written; 0 before any.
    int64_t Taken() const { return FTaken.load(std::memory_order_acquire); }
    int64_t Written() const { return FWritten.load(std::memory_order_acquire); }

    // A slot's record; Sequence 0 when it holds no frame or is being rewritten at this moment.
    TFrameTime Get(int32_t number) const;

    // Writes the records of the frames written since the last call into the file (one writer
    // at a time: the sync thread, or the handler without one). 0, or -errno of the write.
    int Store();
    // Slots first..last (inclusive, wrapping past the end of the ring) hold no frame any more:
    // the ring skipped them (a restart went on in the next part). Memory and file.
    void Clear(int32_t first, int32_t last);

  private:
    struct TSlot {
        std::atomic<int64_t> Sequence{0};
        std::atomic<int64_t> Time{0};
        std::atomic<int64_t> FixTime{0};
        std::atomic<int32_t> Latitude{0};
        std::atomic<int32_t> Longitude{0};
    };
    // The slots' records from first, count of them, as one piece of the file.
    int WriteRange(int32_t first, int32_t count);

    std::vector<TSlot> FSlots; // slot n at n - 1; sized by Open, before the handler runs
    TFileHandle FFile;
    bool FReadOnly = false;
    std::atomic<int64_t> FTaken{0};
    std::atomic<int64_t> FWritten{0};
    std::atomic<int32_t> FLastNumber{0};
    int64_t FStored = 0;          // the writer's: the last sequence the file received
    std::vector<uint8_t> FBuffer; // the writer's
};

// Reads times.dat whole, for a reader outside the recorder: records[n - 1] is slot n's.
// 0, or -errno (-EINVAL for a file that is not a time index).
int ReadTimeIndex(const std::string& path, TTimeIndexHeader& header,
                  std::vector<TFrameTime>& records);

} // namespace zz
