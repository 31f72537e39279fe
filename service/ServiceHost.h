// The Linux service host: command line, systemd unit, signals, service thread, event loop.
#pragma once

#include <string>
#include <vector>

#include "capture/VirtualCamera.h"

namespace zz {

struct THostOptions {
    enum class TAction { haRun, haInstall, haUninstall, haHelp } Action = TAction::haRun;
    bool Silent = false;
    std::string Home; // empty: the directory of the executable
    std::vector<TVirtualCameraSpec> Virtuals;
    bool ScanV4L2 = true;
    std::string UnitDir;                   // empty: /etc/systemd/system
    std::vector<std::string> RunArguments; // what the unit's ExecStart passes on
};

// Parses the command line. Switches INSTALL, UNINSTALL and SILENT are taken after '/', '-' or
// '--' in any letter case. False with a message naming the offending option.
bool ParseCommandLine(const std::vector<std::string>& arguments, THostOptions& options,
                      std::string& error);

// The text of the systemd unit that runs the recorder with the given arguments.
std::string UnitFileText(const std::string& executable, const std::vector<std::string>& arguments);

// Runs the program: the exit status.
int RunServiceHost(int argc, char** argv);

} // namespace zz
