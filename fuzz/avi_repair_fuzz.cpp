// Fuzz target for the repair of unfinished AVI files: any bytes as a file a crash left behind.
#include "Require.h"
#include "base/Error.h"
#include "base/FileHandle.h"
#include "media/AVIRepair.h"
#include "media/MJPEGReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using zz::fuzz::Require;
using TOutcome = zz::TAVIRepairResult::TOutcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One file in memory, reopened by path as the repair opens a file.
    static const int fd = ::memfd_create("avi-repair-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Require(fd >= 0);
    Require(::ftruncate(fd, 0) == 0);
    Require(size == 0 || zz::PWriteAll(fd, data, size, 0) == ssize_t(size));
    const zz::TAVIState before = zz::CheckAVIFile(path);

    const zz::TAVIRepairResult result = zz::RepairAVIFile(path);
    Require(!result.Message.empty());
    std::vector<uint8_t> after;
    Require(zz::ReadWholeFile(path, after) == 0);
    const bool unchanged =
        after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0);
    switch (result.Outcome) {
    case TOutcome::roComplete:
        Require(before == zz::TAVIState::asComplete && unchanged);
        break;
    case TOutcome::roFailed:
        // Nothing is written unless the file is finished in the end.
        Require(unchanged);
        break;
    case TOutcome::roRepaired: {
        Require(before == zz::TAVIState::asUnfinished);
        Require(zz::CheckAVIFile(path) == zz::TAVIState::asComplete);
        Require(result.Frames >= 0 && result.DroppedBytes >= 0);
        // Every reader of a finished file gets through it, and a second repair finds nothing.
        try {
            int64_t period = 0;
            const auto frames = zz::ParseMJPEGAvi(after, period);
            Require(frames.size() <= std::size_t(result.Frames));
        } catch (const zz::TException&) {
            Require(false);
        }
        Require(zz::RepairAVIFile(path).Outcome == TOutcome::roComplete);
        break;
    }
    }
    return 0;
}
