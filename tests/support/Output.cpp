/*
 * Plain text search does both jobs: overlapping matches count, so "aa" stands twice in "aaa", and
 * the first line starting with the name and a space gives the sample.
 */
#include "Output.h"

#include <sstream>

namespace zz::test {

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

double Sample(const std::string& metrics, const std::string& name) {
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + " "))
            return std::stod(line.substr(name.size() + 1));
    return -1;
}

} // namespace zz::test
