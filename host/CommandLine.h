// The daemon's command line: run options, the unit switches and the help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/virtual/VirtualCamera.h"

namespace zz {

struct THostOptions {
    enum class TAction {
        haRun,
        haInstall,
        haUninstall,
        haHelp,
        haRepair,
        haEvent,
        haExport
    } Action = TAction::haRun;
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
    // zudaZezede event: the window around now to keep (unset: the daemon's defaults).
    std::optional<int32_t> EventBefore; // seconds
    std::optional<int32_t> EventAfter;  // seconds
    std::string EventLabel;
    bool EventWait = true; // false with --no-wait: return once the daemon has named the event
    // zudaZezede export: one camera's recording from ExportFrom to ExportTo.
    std::string ExportCamera;
    int64_t ExportFrom = 0; // microseconds since 1970-01-01 UTC
    int64_t ExportTo = 0;   // microseconds since 1970-01-01 UTC
    std::string ExportOutput;
    std::string ExportGpx; // empty: no GPX track
};

// The longest window side an event may ask for: a day.
inline constexpr int32_t KMaxEventSeconds = 86400;

// Parses the command line. Switches INSTALL, UNINSTALL and SILENT are taken after '/', '-' or
// '--' in any letter case. False with a message naming the offending option.
bool ParseCommandLine(const std::vector<std::string>& arguments, THostOptions& options,
                      std::string& error);

// One side of an event's window: decimal digits only, from 0 to KMaxEventSeconds.
bool ParseEventSeconds(std::string_view text, int32_t& seconds);

// A time on the command line, into microseconds since 1970-01-01 UTC: "2026-12-17T11:45:00Z"
// (UTC, a fraction such as ".250" allowed), "2026-12-17T11:45:00" or "2026-12-17 11:45:00"
// (local time, by the machine's time zone), "now", or "-90s", "-5m", "-2h" before now (all in
// microseconds since the epoch). False with a message saying what is accepted.
bool ParseTimeArgument(std::string_view text, int64_t now, int64_t& microseconds,
                       std::string& error);

// What --help prints.
extern const char* const KUsage;

} // namespace zz
