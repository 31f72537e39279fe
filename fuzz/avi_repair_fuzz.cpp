// Fuzz target for the repair of unfinished AVI files: any bytes as a file a crash left behind.
// A file is called repaired only when it is complete afterwards, every reader gets through it,
// and every frame it holds decodes cleanly (frame chunks that hold no picture are left out, and
// a file none of whose frames decodes is left as it is); anything else leaves it unchanged.
#include "Require.h"
#include "base/Error.h"
#include "base/FileHandle.h"
#include "media/AVIRepair.h"
#include "media/JPEGCheck.h"
#include "media/MJPEGReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using zz::fuzz::Require;
using TOutcome = zz::TAVIRepairResult::TOutcome;

namespace {

std::string ScratchFile() {
    char memory[] = "/dev/shm/zz-avi-repair-fuzz-XXXXXX";
    char disk[] = "/tmp/zz-avi-repair-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(memory) != nullptr ? memory : ::mkdtemp(disk);
    Require(dir != nullptr);
    static const std::string directory = dir;
    std::atexit([] {
        ::unlink((directory + "/part.avi").c_str());
        ::rmdir(directory.c_str());
    });
    const std::string path = directory + "/part.avi";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    Require(fd >= 0);
    ::close(fd);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One file for the whole run, in memory where the system has it, reopened by path as the
    // repair opens a file. Not a memfd's /proc/self/fd link: the repair does not follow links,
    // and every input would then stop at the open.
    static const std::string path = ScratchFile();
    static const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    Require(fd >= 0);
    Require(::ftruncate(fd, 0) == 0);
    Require(size == 0 || zz::PWriteAll(fd, data, size, 0) == ssize_t(size));
    const zz::TAVIState before = zz::CheckAVIFile(path);

    const zz::TAVIRepairResult result = zz::RepairAVIFile(path);
    Require(!result.Message.empty());
    Require(!result.Message.starts_with("cannot be opened")); // the target itself works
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
        Require(result.Frames >= 0 && result.DroppedBytes >= 0 && result.Undecodable >= 0);
        Require(result.Frames > 0 || result.Undecodable == 0);
        // Every reader of a finished file gets through it, and a second repair finds nothing.
        try {
            int64_t period = 0;
            const auto frames = zz::ParseMJPEGAvi(after, period);
            Require(frames.size() <= std::size_t(result.Frames));
            for (const auto& frame : frames)
                Require(zz::JPEGDecodesCleanly(frame));
        } catch (const zz::TException&) {
            Require(false);
        }
        Require(zz::RepairAVIFile(path).Outcome == TOutcome::roComplete);
        break;
    }
    }
    return 0;
}
