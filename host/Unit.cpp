// The systemd unit of the recorder: its text with every word quoted for systemd, and installing
// (atomic write, reload, enable) and removing (disable, remove, reload) it.
#include "Unit.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/AtomicFile.h"

// Builds the unit's text from the executable and its arguments, and puts it in place or takes it
// away. An empty unitDir means the system directory, and only then is systemctl called, if it runs
// at all; with any other directory just the file is written or removed. Both operations report
// through TUnitResult, whose message carries the path.
extern char** environ;

namespace zz {

namespace {

const char* const KDefaultUnitDir = "/etc/systemd/system";
const char* const KUnitName = "zudaZezede.service";

// One ExecStart word, quoted so that systemd takes it literally: no specifier (%), no
// variable ($), no splitting at blanks.
std::string QuoteForUnit(const std::string& word) {
    // For example, the word 50% of $x becomes "50%% of $$x", quotes included, and systemd turns it
    // back into the original as one argument.
    std::string quoted = "\"";
    for (char c : word) {
        switch (c) {
        case '"':
        case '\\':
            quoted += '\\';
            quoted += c;
            break;
        case '%':
            quoted += "%%";
            break;
        case '$':
            quoted += "$$";
            break;
        case '\n':
            quoted += "\\n";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Runs a program (no shell) and waits for it; its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which outlive the spawn; the closing null ends
    // the list as exec requires.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR waits again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and gives -1, as does one that could not be
    // spawned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveSystemctl() {
    return RunProgram({"systemctl", "--version"}) == 0;
}

} // namespace

std::string UnitFileText(const std::string& executable, const std::vector<std::string>& arguments) {
    std::string exec = QuoteForUnit(executable);
    for (const auto& argument : arguments)
        exec += " " + QuoteForUnit(argument);
    // Type=notify makes systemd wait for the READY=1 that the service thread sends once the start
    // has succeeded. A failed start exits with 1, so Restart=on-failure tries again after 2
    // seconds.
    return "[Unit]\n"
           "Description=zudaZezede road video recorder\n"
           "After=local-fs.target network.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           exec +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=2\n"
           "SupplementaryGroups=video dialout\n"
           "LimitNOFILE=65536\n"
           "TimeoutStopSec=15\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

TUnitResult InstallUnit(const std::string& unitDir, const std::string& executable,
                        const std::vector<std::string>& arguments) {
    const bool defaultDir = unitDir.empty();
    const std::string path = (defaultDir ? KDefaultUnitDir : unitDir) + "/" + KUnitName;
    // ReplaceFile returns a negative errno value, hence the changed sign for strerror.
    if (int error = ReplaceFile(path, UnitFileText(executable, arguments)); error != 0)
        return {false, "cannot write the unit " + path + ": " + std::strerror(-error)};
    if (defaultDir && HaveSystemctl()) {
        // systemd has to read the new file before the unit is enabled. Only the result of enable
        // decides success.
        RunProgram({"systemctl", "daemon-reload"});
        if (RunProgram({"systemctl", "enable", KUnitName}) != 0)
            return {false, "the unit " + path + " is written but systemctl could not enable it"};
        return {true, "service installed and enabled as " + path};
    }
    return {true, "service installed as " + path};
}

TUnitResult UninstallUnit(const std::string& unitDir) {
    const bool defaultDir = unitDir.empty();
    const std::string path = (defaultDir ? KDefaultUnitDir : unitDir) + "/" + KUnitName;
    // Asked once and kept, since systemctl is needed on both sides of the removal: disable while
    // the unit file still exists, reload once it is gone.
    const bool systemctl = defaultDir && HaveSystemctl();
    if (systemctl)
        RunProgram({"systemctl", "disable", KUnitName});
    if (std::remove(path.c_str()) != 0)
        return {false, "cannot remove the unit " + path + ": " + std::strerror(errno)};
    if (systemctl)
        RunProgram({"systemctl", "daemon-reload"});
    return {true, "service removed (" + path + ")"};
}

} // namespace zz
