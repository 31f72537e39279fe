// Reading what the daemon wrote for its operator: its log, its metrics file.
#pragma once

#include <cstddef>
#include <string>

namespace zz::test {

// How often part stands in text (a log line said once, a line never said).
std::size_t Occurrences(const std::string& text, const std::string& part);
// The value of the metrics text's sample written exactly as name (labels included); -1 when
// there is none.
double Sample(const std::string& metrics, const std::string& name);

} // namespace zz::test
