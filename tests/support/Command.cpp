// Running a shell command in a test and capturing what it prints.
#include "Command.h"

#include <sys/wait.h>

#include <cstdio>

namespace zz::test {

int RunCommand(const std::string& command, std::string& output) {
    const bool ownStderr = command.find(" 2>") != std::string::npos;
    FILE* pipe = ::popen((ownStderr ? command : command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

} // namespace zz::test
