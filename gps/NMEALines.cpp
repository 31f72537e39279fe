// The line-taking rules of the GPS reader, over any bytes a receiver sends.
#include "NMEALines.h"

namespace zz {

namespace {

constexpr std::string_view KRecommendedMinimum = "$GPRMC";

} // namespace

void TNMEALines::Feed(std::string_view received) {
    // A NUL ends what this pass looks at: it and everything after it are dropped.
    if (const auto nul = received.find('\0'); nul != std::string_view::npos)
        received = received.substr(0, nul);
    if (FDropping) {
        // The rest of an overlong line goes unseen; the line after its LF is read again.
        const auto feed = received.find('\n');
        if (feed == std::string_view::npos)
            return;
        received.remove_prefix(feed + 1);
        FDropping = false;
    }
    // Only the new text is looked at: what was pending holds no LF, and a CR only at its start
    // (see TakeApart), so examining it again could change nothing. A line without an end then
    // costs each byte once, not once per read.
    const std::size_t from = FPending.size();
    FPending.append(received);
    TakeApart(from);
    // A receiver that sends text without line ends (a wrong bit rate, a binary protocol)
    // cannot grow the pending text without limit.
    if (FPending.size() > KMaxPending) {
        FPending.clear();
        FDropping = true;
    }
    while (FLines.size() > KMaxLines)
        FLines.pop_front();
}

void TNMEALines::Restart() {
    FPending.clear();
    FDropping = false;
}

void TNMEALines::TakeApart(std::size_t from) {
    std::size_t lineStart = 0;
    for (std::size_t i = from; i < FPending.size(); ++i) {
        const char c = FPending[i];
        if (c == '\n') {
            lineStart = i + 1;
        } else if (c == '\r') {
            // The line start stays on this CR until an LF moves it on, so text after a CR
            // that no LF follows is never taken.
            if (FPending.compare(lineStart, KRecommendedMinimum.size(), KRecommendedMinimum) == 0) {
                FLastRMC.assign(FPending, lineStart, i - lineStart);
                FLines.push_back(FLastRMC);
                ++FTaken;
            }
            lineStart = i;
        }
    }
    FPending.erase(0, lineStart);
}

} // namespace zz
