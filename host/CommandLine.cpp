// The daemon's command line: run options, the unit switches and the help text.
#include "CommandLine.h"

#include <cstring>
#include <filesystem>

#include "base/Text.h"

namespace zz {

namespace {

// "INSTALL" after '/', '-' or '--', in any letter case.
bool IsSwitch(const std::string& argument, const char* word) {
    std::size_t skip = 0;
    if (argument.starts_with("--"))
        skip = 2;
    else if (argument.starts_with("-") || argument.starts_with("/"))
        skip = 1;
    return skip > 0 && EqualsNoCase(std::string_view(argument).substr(skip), word);
}

// The path made absolute (the unit runs from another directory), without a trailing '/'.
std::string AbsolutePath(const std::string& path) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    std::string result = absolute.empty() ? path : absolute.lexically_normal().string();
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

} // namespace

const char* const KUsage =
    "usage: zudaZezede [--home DIR] [--virtual-camera NAME=pattern:WxH@FPS]...\n"
    "                  [--virtual-camera NAME=replay:PATH[@FPS]]... [--no-v4l2]\n"
    "                  [--backlight PATH] [--metrics-file PATH]\n"
    "       zudaZezede INSTALL|UNINSTALL [SILENT] [--unit-dir DIR] [run options]\n"
    "       zudaZezede --repair FILE...\n"
    "\n"
    "Records every enabled camera of DIR/config.ini (DIR: --home, or the directory of the\n"
    "executable) in the foreground until SIGTERM or SIGINT. SIGUSR1 pauses the service\n"
    "(recording goes on, the live view stops), SIGUSR2 continues it.\n"
    "\n"
    "--backlight PATH: the backlight that auto-brightness sets, a device directory holding\n"
    "brightness and max_brightness, or a class directory whose first device is taken (default\n"
    "/sys/class/backlight). Without one the X display's gamma ramp (DISPLAY) is set instead.\n"
    "\n"
    "--metrics-file PATH: counters and states in the Prometheus text format, rewritten\n"
    "atomically every 5 s (for node_exporter's textfile collector: a PATH ending in .prom in\n"
    "its directory). The state is also in the systemd STATUS line and, one line per change,\n"
    "on stderr.\n"
    "\n"
    "The switches are taken after '/', '-' or '--' in any letter case: /INSTALL, -install,\n"
    "--Install are the same switch.\n"
    "  INSTALL    writes the systemd unit zudaZezede.service, which runs this executable with\n"
    "             the run options given, into /etc/systemd/system and enables it there\n"
    "             (systemctl enable, when systemctl is present); into --unit-dir DIR it is\n"
    "             only written, not enabled.\n"
    "  UNINSTALL  disables (in /etc/systemd/system) and removes the unit.\n"
    "  SILENT     no message on success; failures are always reported.\n"
    "\n"
    "--repair finishes AVI files of video mode that a crash or a power cut left unfinished\n"
    "(the daemon does so itself at start); the exit status is 0 when every file is valid.\n";

bool ParseCommandLine(const std::vector<std::string>& arguments, THostOptions& options,
                      std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        auto value = [&](const std::string& name, std::string& out) {
            if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0) {
                out = a.substr(name.size() + 1);
                return true;
            }
            if (a == name) {
                if (i + 1 >= arguments.size()) {
                    error = name + ": a value is missing";
                    return false;
                }
                out = arguments[++i];
                return true;
            }
            return false;
        };
        std::string text;
        // A path the unit passes on: made absolute, since the unit runs from another directory.
        auto path = [&](const std::string& name, const char* what, std::string& out) {
            if (!value(name, text))
                return false;
            if (text.empty())
                error = name + ": the " + what + " is empty";
            out = AbsolutePath(text);
            options.RunArguments.push_back(name);
            options.RunArguments.push_back(out);
            return true;
        };
        if (IsSwitch(a, "INSTALL")) {
            options.Action = THostOptions::TAction::haInstall;
        } else if (IsSwitch(a, "UNINSTALL")) {
            options.Action = THostOptions::TAction::haUninstall;
        } else if (IsSwitch(a, "SILENT")) {
            options.Silent = true;
        } else if (a == "--help" || a == "-h") {
            options.Action = THostOptions::TAction::haHelp;
        } else if (a == "--repair") {
            // Every argument after it names a file.
            options.Action = THostOptions::TAction::haRepair;
            options.RepairFiles.assign(arguments.begin() + long(i) + 1, arguments.end());
            if (options.RepairFiles.empty()) {
                error = "--repair: no file named";
                return false;
            }
            return true;
        } else if (a == "--no-v4l2") {
            options.ScanV4L2 = false;
            options.RunArguments.push_back(a);
        } else if (path("--home", "directory", options.Home) ||
                   path("--backlight", "path", options.Backlight) ||
                   path("--metrics-file", "path", options.MetricsFile)) {
            // taken, with its value
        } else if (value("--virtual-camera", text)) {
            TVirtualCameraConfig cameraOption;
            if (!ParseVirtualCamera(text, cameraOption, error))
                return false;
            if (cameraOption.Kind == TVirtualCameraConfig::TKind::vkReplay &&
                !cameraOption.Path.starts_with("/")) {
                // The unit runs from another directory: keep the replay path absolute.
                const std::size_t at = cameraOption.Name.size() + std::strlen("=replay:");
                const std::string rest = text.substr(at + cameraOption.Path.size());
                std::error_code ignored;
                cameraOption.Path = std::filesystem::absolute(cameraOption.Path, ignored)
                                        .lexically_normal()
                                        .string();
                text = cameraOption.Name + "=replay:" + cameraOption.Path + rest;
            }
            options.Virtuals.push_back(cameraOption);
            options.RunArguments.push_back("--virtual-camera");
            options.RunArguments.push_back(text);
        } else if (value("--unit-dir", text)) {
            options.UnitDir = text;
        } else if (!error.empty()) {
            return false;
        } else {
            error = "unknown option \"" + a + "\" (see --help)";
            return false;
        }
        if (!error.empty())
            return false;
    }
    return true;
}

} // namespace zz
