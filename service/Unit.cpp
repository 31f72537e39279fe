// Installing and removing the systemd unit of the recorder.
#include <cstdio>
#include <string>
#include <vector>

#include "ServiceHost.h"

namespace zz {

namespace {

// One ExecStart word, quoted so that systemd takes it literally: no specifier (%), no
// variable ($), no splitting at blanks.
std::string QuoteForUnit(const std::string& word) {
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

} // namespace

std::string UnitFileText(const std::string& executable, const std::vector<std::string>& arguments) {
    std::string exec = QuoteForUnit(executable);
    for (const auto& argument : arguments)
        exec += " " + QuoteForUnit(argument);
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

} // namespace zz
