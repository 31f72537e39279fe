// Fuzz target for the live view's request line: the line reader over any received bytes, cut
// into reads anywhere, and the parser and camera path match over whatever line it gives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Require.h"
#include "web/Request.h"

namespace {

using namespace zz;
using zz::fuzz::Require;

bool Clean(const std::string& token) {
    return token.find(' ') == std::string::npos && token.find('\0') == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);

    std::string_view line;
    const TLineResult result = FindRequestLine(received, line);
    const std::size_t feed = received.find('\n');
    switch (result) {
    case lrNeedMore:
        Require(feed == std::string_view::npos && size <= KMaxRequestLine);
        break;
    case lrTooLong:
        Require(feed == std::string_view::npos ? size > KMaxRequestLine : feed > KMaxRequestLine);
        break;
    case lrLine:
        Require(feed != std::string_view::npos && feed <= KMaxRequestLine);
        Require(line.size() <= KMaxRequestLine);
        Require(line.data() == received.data());
        Require(line.size() == feed || (line.size() + 1 == feed && received[line.size()] == '\r'));
        break;
    }

    // The connection asks again after every read: reads of any size reach the same answer.
    const std::size_t step = size / 64 + (size == 0 ? 1 : std::size_t(data[0]) % 64 + 1);
    TLineResult incremental = lrNeedMore;
    std::string_view incrementalLine;
    for (std::size_t have = 0; incremental == lrNeedMore && have < size;) {
        have = std::min(size, have + step);
        incremental = FindRequestLine(received.substr(0, have), incrementalLine);
    }
    Require(incremental == result);
    if (result == lrLine)
        Require(incrementalLine == line);

    // The parser over the line, or over everything when there is none.
    TRequest request;
    ParseRequest(result == lrLine ? line : received, request);
    Require(Clean(request.Method) && Clean(request.Path) && Clean(request.Version));
    for (std::size_t index : {std::size_t(0), std::size_t(1), std::size_t(10)}) {
        const std::string expected = "/camera" + std::to_string(index);
        bool same = request.Path.size() == expected.size();
        for (std::size_t i = 0; same && i < expected.size(); ++i) {
            char c = request.Path[i];
            same = (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == expected[i];
        }
        Require(IsCameraPath(request.Path, index) == same);
    }
    return 0;
}
