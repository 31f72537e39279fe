// The daemon's command line: run options, the unit switches and the help text.
#pragma once

#include <string>
#include <vector>

#include "capture/virtual/VirtualCamera.h"

namespace zz {

struct THostOptions {
    enum class TAction { haRun, haInstall, haUninstall, haHelp, haRepair } Action = TAction::haRun;
    bool Silent = false;
    std::string Home; // empty: the directory of the executable
    std::vector<TVirtualCameraConfig> Virtuals;
    bool ScanV4L2 = true;
    // The sysfs backlight: a device directory, or a class directory whose first device is taken.
    std::string Backlight = "/sys/class/backlight";
    std::string MetricsFile;               // empty: none; else rewritten every few seconds
    std::string UnitDir;                   // empty: /etc/systemd/system
    std::vector<std::string> RunArguments; // what the unit's ExecStart passes on
    std::vector<std::string> RepairFiles;  // --repair FILE...
};

// Parses the command line. Switches INSTALL, UNINSTALL and SILENT are taken after '/', '-' or
// '--' in any letter case. False with a message naming the offending option.
bool ParseCommandLine(const std::vector<std::string>& arguments, THostOptions& options,
                      std::string& error);

// What --help prints.
extern const char* const KUsage;

} // namespace zz
