// Runs the real zudaZezede executable as a child process for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zz::test {

// The built executable.
std::string DaemonPath();

class TDaemon {
  public:
    // Starts the executable with the arguments; stdout and stderr go to a file in the home.
    TDaemon(const std::string& home, std::vector<std::string> arguments);
    // Kills the process if it still runs.
    ~TDaemon();
    TDaemon(const TDaemon&) = delete;
    TDaemon& operator=(const TDaemon&) = delete;

    pid_t Pid() const { return FPid; }
    void Signal(int signal) const;
    // Waits for the exit; false when it did not come within the limit (a hang).
    bool WaitExit(std::chrono::milliseconds limit, int& status);
    bool Running();
    // What the process wrote to stdout and stderr so far.
    std::string Output() const;

  private:
    pid_t FPid = -1;
    std::string FOutput;
    bool FExited = false;
};

// Polls the condition every 20 ms until it holds or the limit passes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// The little-endian 32-bit number in a ring's index.dat, or -1 when it cannot be read.
int32_t ReadIndex(const std::string& dir);

} // namespace zz::test
