// Fuzz target for the GPS reader's gpsd side: the PORT setting that names gpsd, and what gpsd
// sends, cut into reads and into connections (gpsd restarting) anywhere, taken apart as the
// reader's loop does it (a fresh connection drops the text pending from the old one).
//
// Input: the first line is the PORT setting ("gpsd://[::1]:2947"), the rest is the stream:
//
//   gpsd://localhost:2947<LF>
//   {"class":"VERSION","release":"3.22",...}<CR><LF>$GPRMC,101520.000,A,...*6B<CR><LF>
//
// The address: what parses names a host without a path, a user or blanks, and a port of 1 to
// 65535, and written back it parses to itself. The stream: every sentence kept is a whole
// "$GPRMC" line received within one connection, never one pieced together across a
// reconnection, and the same as the lines of each connection's text taken apart on its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Require.h"
#include "gps/GpsdClient.h"
#include "gps/NMEALines.h"

namespace {

using namespace zz;
using zz::fuzz::Require;

void CheckAddress(std::string_view port) {
    TGpsdAddress address;
    if (!ParseGpsdAddress(port, address))
        return;
    Require(IsGpsdAddress(port));
    Require(!address.Host.empty() && !address.Service.empty());
    Require(address.Host.find_first_of("/?#@[] \t") == std::string::npos);
    Require(address.Service.size() <= 5 &&
            address.Service.find_first_not_of("0123456789") == std::string::npos);
    const unsigned long number = std::stoul(address.Service);
    Require(number >= 1 && number <= 65535 && std::to_string(number) == address.Service);
    const bool v6 = address.Host.find(':') != std::string::npos;
    const std::string again =
        "gpsd://" + (v6 ? "[" + address.Host + "]" : address.Host) + ":" + address.Service;
    TGpsdAddress reread;
    Require(ParseGpsdAddress(again, reread));
    Require(reread.Host == address.Host && reread.Service == address.Service);
}

// The sentences a read took: the newest count entries of the list.
void Collect(const TNMEALines& lines, std::size_t count, std::vector<std::string>& out) {
    for (std::size_t i = count; i > 0; --i)
        out.push_back(lines.Lines()[lines.Lines().size() - i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto feed = input.find('\n');
    CheckAddress(input.substr(0, feed));
    const std::string_view stream =
        feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);

    // Reads of 1 to 66 bytes; a new connection begins at every read after the first whose
    // first byte is a form feed (a byte the input chooses like any other).
    const std::size_t step = stream.empty() ? 1 : std::size_t(uint8_t(stream[0])) % 66 + 1;
    TNMEALines lines;
    // What each connection passed to the rules: every read up to its first NUL.
    std::vector<std::string> connections(1);
    std::vector<std::string> kept;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const std::string_view read = stream.substr(at, step);
        if (at > 0 && read[0] == '\f') {
            lines.Restart();
            Require(lines.Pending().empty());
            connections.emplace_back();
        }
        connections.back().append(read.substr(0, read.find('\0')));
        const std::size_t before = lines.Taken();
        lines.Feed(read);
        Require(lines.Lines().size() <= TNMEALines::KMaxLines);
        Require(lines.Pending().size() <= TNMEALines::KMaxPending);
        Require(lines.Pending().find('\0') == std::string::npos);
        const std::size_t taken = kept.size();
        Collect(lines, lines.Taken() - before, kept);
        for (std::size_t i = taken; i < kept.size(); ++i) {
            const std::string& sentence = kept[i];
            Require(sentence.starts_with("$GPRMC"));
            Require(sentence.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
            Require(connections.back().find(sentence + "\r") != std::string::npos);
        }
    }
    Require(kept.empty() || lines.LastRMC() == kept.back());

    // Short connections: where the reads end does not change what is kept.
    bool plain = true;
    std::vector<std::string> alone;
    for (const std::string& connection : connections) {
        plain = plain && connection.size() < TNMEALines::KMaxPending;
        TNMEALines whole;
        whole.Feed(connection);
        plain = plain && whole.Taken() <= TNMEALines::KMaxLines;
        if (plain)
            Collect(whole, whole.Taken(), alone);
    }
    if (plain)
        Require(kept == alone);
    return 0;
}
