// Fuzz target for the GPS reader's line-taking rules: any bytes a receiver (or gpsd) sends, cut
// into reads anywhere. What is kept is always a whole "$GPRMC" line, the list and the pending
// text stay bounded, and where the text is short and has no NUL, where the reads end does not
// change what is kept.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Require.h"
#include "gps/NMEALines.h"

namespace {

using namespace zz;
using zz::fuzz::Require;

void CheckBounds(const TNMEALines& lines) {
    Require(lines.Lines().size() <= TNMEALines::KMaxLines);
    Require(lines.Pending().size() <= TNMEALines::KMaxPending);
    Require(lines.Pending().find('\0') == std::string::npos);
    for (const auto& sentence : lines.Lines()) {
        Require(sentence.starts_with("$GPRMC"));
        Require(sentence.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    }
    Require(lines.Lines().empty() || lines.LastRMC() == lines.Lines().back());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);

    TNMEALines whole;
    whole.Feed(received);
    CheckBounds(whole);

    const std::size_t step = size == 0 ? 1 : std::size_t(data[0]) % 66 + 1;
    TNMEALines pieces;
    for (std::size_t at = 0; at < size; at += step) {
        const std::size_t before = pieces.Taken();
        pieces.Feed(received.substr(at, step));
        // Only what this read changed: the whole list and pending text looked through after
        // every read would make the check itself cost the square of the input.
        Require(pieces.Lines().size() <= TNMEALines::KMaxLines);
        Require(pieces.Pending().size() <= TNMEALines::KMaxPending);
        for (std::size_t i = pieces.Taken() - before; i > 0; --i) {
            const std::string& sentence = pieces.Lines()[pieces.Lines().size() - i];
            Require(sentence.starts_with("$GPRMC"));
            Require(sentence.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        }
    }
    CheckBounds(pieces);
    if (size < TNMEALines::KMaxPending && received.find('\0') == std::string_view::npos) {
        Require(pieces.Lines() == whole.Lines());
        Require(pieces.Pending() == whole.Pending());
        Require(pieces.Taken() == whole.Taken());
    }
    return 0;
}
