// The systemd unit of the recorder: its text, and installing and removing it.
#pragma once

#include <string>
#include <vector>

namespace zz {

// The text of the unit that runs executable with arguments; every ExecStart word is quoted so
// that systemd takes it literally.
std::string UnitFileText(const std::string& executable, const std::vector<std::string>& arguments);

struct TUnitResult {
    bool Ok = false;
    std::string Message; // what to tell the user, on success as on failure
};

// Writes zudaZezede.service into unitDir (empty: /etc/systemd/system), replacing it atomically.
// Only in the default directory, and only when systemctl is present, is systemd reloaded and
// the unit enabled; a unit directory of its own (packaging, tests) only receives the file.
TUnitResult InstallUnit(const std::string& unitDir, const std::string& executable,
                        const std::vector<std::string>& arguments);
// Disables (in the default directory, with systemctl) and removes the unit.
TUnitResult UninstallUnit(const std::string& unitDir);

} // namespace zz
