// The request line of the live view: reading it out of the received bytes and parsing it.
#include "Request.h"

#include "base/Text.h"

namespace zz {

void ParseRequest(std::string_view line, TRequest& request) {
    std::string token;
    int count = 0;
    for (char c : line) {
        if (c == '\0')
            break;
        if (c != ' ') {
            token += c;
            continue;
        }
        if (count == 0)
            request.Method = token;
        else if (count == 1)
            request.Path = token;
        token.clear();
        ++count;
    }
    request.Version = std::move(token);
}

bool IsCameraPath(std::string_view path, std::size_t index) {
    return EqualsNoCase(path, "/CAMERA" + std::to_string(index));
}

TLineResult FindRequestLine(std::string_view received, std::string_view& line) {
    const std::size_t feed = received.find('\n');
    if (feed == std::string_view::npos)
        return received.size() > KMaxRequestLine ? lrTooLong : lrNeedMore;
    // The limit counts every character in front of the line feed, a carriage return included.
    if (feed > KMaxRequestLine)
        return lrTooLong;
    line = received.substr(0, feed);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return lrLine;
}

} // namespace zz
