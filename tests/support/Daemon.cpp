// A child process running the daemon, and small waiting helpers for end-to-end tests.
#include "Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// Starts programs with posix_spawn, follows one daemon process to its exit, and offers polling
// helpers. TDaemon's constructor goes through SpawnProgram and keeps the pid; the child's output
// lands in a file that Output() reads afresh on each call. WaitExit() is where a finished child is
// reaped and FExited set, and that flag keeps Running() and the destructor off a pid the system
// may have given to another process.
extern char** environ;

namespace zz::test {

std::string DaemonPath() {
    return ZZ_BINARY_DIR "/zudaZezede";
}

pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& output, int input,
                   bool ownGroup, const std::vector<std::string>& environment) {
    // posix_spawn takes arrays of writable char pointers, so the strings are copied here and must
    // outlive the call; args and env only point into them.
    std::vector<std::string> strings(argv), variables(environment);
    std::vector<char*> args, env;
    for (auto& a : strings)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : variables)
        env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order added: descriptor 1 must already be the output file when 2 is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A child must not inherit a blocked or ignored signal from the test runner.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    // args[0] is used as a path as it stands, with no search through PATH.
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(),
                                  environment.empty() ? environ : env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

TDaemon::TDaemon(const std::string& home, std::vector<std::string> arguments) {
    // Numbers the output files across all daemons of this test process, so a restart in the same
    // home gets a file of its own.
    static int runs = 0;
    FOutput = home + "/daemon-output-" + std::to_string(++runs) + ".txt";
    std::vector<std::string> argv{DaemonPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    FPid = SpawnProgram(argv, FOutput);
}

TDaemon::~TDaemon() {
    if (!FExited && FPid > 0) {
        ::kill(FPid, SIGKILL);
        int status;
        ::waitpid(FPid, &status, 0);
    }
}

void TDaemon::Signal(int signal) const {
    ::kill(FPid, signal);
}

int TDaemon::Stop(std::chrono::milliseconds limit) {
    Signal(SIGTERM);
    int status = -1;
    return WaitExit(limit, status) ? status : -1;
}

bool TDaemon::WaitExit(std::chrono::milliseconds limit, int& status) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t pid = ::waitpid(FPid, &raw, WNOHANG);
        if (pid == FPid) {
            FExited = true;
            // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool TDaemon::Running() {
    // A reaped child cannot be waited for again, so the remembered exit answers first.
    if (FExited)
        return false;
    int status;
    // A zero limit makes this a single look that also reaps a child that has just ended.
    if (WaitExit(std::chrono::milliseconds(0), status))
        return false;
    return true;
}

std::string TDaemon::Output() const {
    std::ifstream in(FOutput);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once even with a zero
    // limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int32_t ReadIndex(const std::string& dir) {
    std::ifstream in(dir + "/index.dat", std::ios::binary);
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4))
        return -1;
    // The lowest byte comes first: 2C 01 00 00 gives 300. The top byte is widened to unsigned so
    // that its shift cannot overflow an int.
    return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
}

} // namespace zz::test
