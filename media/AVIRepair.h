// Finding and repairing the AVI files that a crash or a power cut left unfinished.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zz {

enum class TAVIState {
    asComplete,   // sizes filled in, the chain of RIFF chunks ends with the file, indexed
    asUnfinished, // sizes 0, cut short, trailing bytes or no index
    asNotAVI,     // not a RIFF AVI file at all
};

// A quick look at the structure (a few small reads): what the file is. asNotAVI also when it
// cannot be read; why says what is wrong.
TAVIState CheckAVIFile(const std::string& path, std::string* why = nullptr);

struct TAVIRepairResult {
    enum class TOutcome {
        roComplete, // nothing to do: the file was complete and is untouched
        roRepaired, // finished now: index, sizes and counts written
        roFailed,   // left as it was (see Message)
    } Outcome = TOutcome::roFailed;
    int32_t Frames = 0;       // frames the file holds afterwards
    int64_t DroppedBytes = 0; // torn bytes cut off its end
    int32_t Undecodable = 0;  // frames left out since they do not decode (JUNK, or in the tail)
    std::string Message;      // what was found or why nothing could be done
};

// Repairs a file the AVI writer left unfinished: scans its whole chunks, drops a torn last
// chunk, writes the index, the sizes and the counts (going on as OpenDML where the file passes
// 1 GiB), as Close would have. Keeps only frames that decode cleanly (JPEGCheck.h): one that
// does not is wrapped in a JUNK chunk, or cut off with the tail after the last frame that does;
// a file with frames of which none decodes is left as it is. Never makes a file worse: a
// complete file, a file in use (locked by a writer), a file of another program and a file it
// cannot read through are left as they are. Reads each chunk header once, and each frame to
// decode it. cancelled is asked while the file is scanned, at least every few megabytes; when
// it says so, nothing is written.
TAVIRepairResult RepairAVIFile(const std::string& path,
                               const std::function<bool()>& cancelled = nullptr);

} // namespace zz
