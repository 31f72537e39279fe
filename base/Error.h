// The one error type of the start path: it carries the system's message text.
#pragma once

#include <stdexcept>
#include <string>

namespace zz {

// Raised on the start path (settings writes, directories, capture set-up). Unattended paths
// (per frame, per connection, per measurement) catch and absorb it as designed.
class TException : public std::runtime_error {
  public:
    explicit TException(const std::string& message) : std::runtime_error(message) {}
};

} // namespace zz
