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

// Starts a program with its stdout and stderr appended to the file output, and the signals a
// test runner blocks or ignores set back to their defaults. stdin is input (-1: /dev/null);
// ownGroup puts it into a process group of its own (its id is the pid); environment replaces
// the test's own when it is not empty. Raises std::runtime_error when it cannot start.
pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& output, int input = -1,
                   bool ownGroup = false, const std::vector<std::string>& environment = {});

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
    // Stops the daemon with SIGTERM: its exit status, -1 when it hung.
    int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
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
