// The request line of the live view: reading it out of the received bytes and parsing it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zz {

// A parsed request line, e.g. "GET /camera0 HTTP/1.1". Only Method and Path are used.
struct TRequest {
    std::string Method;
    std::string Path;
    std::string Version; // the text after the last blank; parsed, never used
};

// Splits a request line at blanks (character 32 only: a tab is an ordinary character); a NUL
// ends the line. The first token ended by a blank is Method, the second Path, later ones are
// dropped, and whatever follows the last blank (possibly nothing) is Version. A field the line
// has no token for keeps its value, so a fresh TRequest leaves it empty. Raises nothing.
void ParseRequest(std::string_view line, TRequest& request);

// True when path is "/camera" followed by index in decimal, compared in upper case (ASCII
// letters only): "/CAMERA0" names camera 0; "/camera00", "/camera0/" and "/camera0?a=1" do not.
bool IsCameraPath(std::string_view path, std::size_t index);

// The longest request line accepted, in characters before its line feed.
constexpr std::size_t KMaxRequestLine = 16384;

enum TLineResult { lrNeedMore, lrLine, lrTooLong };

// Looks for the request line in the bytes received so far: the characters before the first
// line feed, less one carriage return right before it. lrTooLong when more than KMaxRequestLine
// characters precede the line feed or arrived without one; lrNeedMore while neither a line feed
// nor too many characters have arrived. line is set only for lrLine and points into received.
TLineResult FindRequestLine(std::string_view received, std::string_view& line);

} // namespace zz
