// The one error type of the start path: it carries the system's message text.
#pragma once

#include <stdexcept>
#include <string>

namespace zz {

// Raised on the start path (settings writes, directories, capture set-up). Unattended paths
// (per frame, per connection, per measurement) catch and absorb it as designed.
class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

} // namespace zz
