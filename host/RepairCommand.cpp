// zudaZezede --repair FILE...: finishing AVI files left unfinished, from the command line.
#include "RepairCommand.h"

#include <cstdio>
#include <string>

#include "media/AVIRepair.h"

namespace zz {

// Hands each file to RepairAVIFile in turn and makes one line of the outcome: complete and
// repaired files go to stdout, failures to stderr. A failure does not end the loop; it sets the
// status to 1, which later successes leave alone. An empty list gives 0.
int RepairFiles(const std::vector<std::string>& files) {
    using TOutcome = TAVIRepairResult::TOutcome;
    int status = 0;
    for (const std::string& file : files) {
        const TAVIRepairResult result = RepairAVIFile(file);
        switch (result.Outcome) {
        case TOutcome::roComplete:
            std::printf("%s: complete, left as it is\n", file.c_str());
            break;
        case TOutcome::roRepaired: {
            // Named only when the count is not zero: 3 adds ", 3 frames that do not decode left
            // out", while 0 lets the line end after the torn bytes.
            const std::string undecodable = result.Undecodable == 0
                                                ? ""
                                                : ", " + std::to_string(result.Undecodable) +
                                                      " frames that do not decode left out";
            std::printf("%s: repaired (%s): %d frames, %lld torn bytes cut off%s\n", file.c_str(),
                        result.Message.c_str(), result.Frames,
                        static_cast<long long>(result.DroppedBytes), undecodable.c_str());
            break;
        }
        case TOutcome::roFailed:
            std::fprintf(stderr, "%s: not repaired: %s\n", file.c_str(), result.Message.c_str());
            status = 1;
            break;
        }
    }
    std::fflush(stdout);
    return status;
}

} // namespace zz
