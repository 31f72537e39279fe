// The daemon's command line: run options, the unit switches and the help text.
#include "CommandLine.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/Text.h"

namespace zz {

namespace {

// "INSTALL" after '/', '-' or '--', in any letter case.
bool IsSwitch(const std::string& argument, const char* word) {
    // "--" is tested before "-" because "--INSTALL" begins with both; skipping one character would
    // leave "-INSTALL", which matches no word. With skip still 0 the argument has no prefix, so a
    // bare INSTALL is not a switch.
    std::size_t skip = 0;
    if (argument.starts_with("--"))
        skip = 2;
    else if (argument.starts_with("-") || argument.starts_with("/"))
        skip = 1;
    return skip > 0 && EqualsNoCase(std::string_view(argument).substr(skip), word);
}

// The path made absolute (the unit runs from another directory), without a trailing '/'.
std::string AbsolutePath(const std::string& path) {
    // With an error_code a failing absolute() returns an empty path instead of throwing, and the
    // path is then kept as it was given.
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    // lexically_normal works on the text alone, without looking at the disk: "/a/../b/" becomes
    // "/b/", and the loop below makes that "/b". The size test keeps the root "/" from being
    // trimmed to nothing.
    std::string result = absolute.empty() ? path : absolute.lexically_normal().string();
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

// "--home DIR" or "--home=DIR": true when arguments[i] is the option name, with its value in
// out (i moved past it); a missing value is an error.
bool TakeValue(const std::vector<std::string>& arguments, std::size_t& i, const std::string& name,
               std::string& out, std::string& error) {
    // This reference stays on the option's own element when i moves on to the value below.
    const std::string& a = arguments[i];
    // The "=" is part of the comparison, so "--homes=x" is not taken for "--home". "--home=" does
    // match and gives an empty value; refusing that is left to the caller.
    if (a.size() > name.size() && a.compare(0, name.size() + 1, name + "=") == 0) {
        out = a.substr(name.size() + 1);
        return true;
    }
    if (a == name) {
        // False has two meanings: with error empty the argument is some other option, with error
        // set it is this one without its value. The callers' else-if chains go on past both and
        // tell them apart in their last branches, so error has to be empty on entry.
        if (i + 1 >= arguments.size()) {
            error = name + ": a value is missing";
            return false;
        }
        // The next argument is taken whatever it looks like. "--from -90s" depends on that, and it
        // also means that "--home --no-wait" names a directory "--no-wait".
        out = arguments[++i];
        return true;
    }
    return false;
}

// count decimal digits at text[at]; false when there are fewer or any is not a digit.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int64_t& value) {
    // The length is checked before any character is read, so callers may ask for digits past the
    // end of a short text. After a false result value may hold a partial number and must not be
    // used.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool ParseSeconds(const std::string& name, const std::string& text, std::optional<int32_t>& out,
                  std::string& error) {
    int32_t seconds = 0;
    if (!ParseEventSeconds(text, seconds)) {
        error = name + ": \"" + text + "\" is not a number of seconds from 0 to " +
                std::to_string(KMaxEventSeconds);
        return false;
    }
    // Set only on success, so an option that was not given, or was given badly, leaves the
    // optional as it was.
    out = seconds;
    return true;
}

// zudaZezede event [--home DIR] [--before SECS] [--after SECS] [--label TEXT] [--no-wait]
bool ParseEventOptions(const std::vector<std::string>& arguments, THostOptions& options,
                       std::string& error) {
    options.Action = THostOptions::TAction::haEvent;
    // Starts at 1, since arguments[0] is the word "event" that led here.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        std::string text;
        if (a == "--no-wait") {
            options.EventWait = false;
        } else if (a == "--help" || a == "-h") {
            // Parsing goes on after --help, so a bad option later on the line still ends in an
            // error; export returns at once instead.
            options.Action = THostOptions::TAction::haHelp;
        } else if (TakeValue(arguments, i, "--home", text, error)) {
            if (text.empty()) {
                error = "--home: the directory is empty";
                return false;
            }
            options.Home = AbsolutePath(text);
        } else if (TakeValue(arguments, i, "--before", text, error)) {
            if (!ParseSeconds("--before", text, options.EventBefore, error))
                return false;
        } else if (TakeValue(arguments, i, "--after", text, error)) {
            if (!ParseSeconds("--after", text, options.EventAfter, error))
                return false;
        } else if (TakeValue(arguments, i, "--label", text, error)) {
            options.EventLabel = text;
        } else {
            // A text already present comes from TakeValue and says which value is missing; it is
            // kept, being more exact than "unknown option".
            if (error.empty())
                error = "event: unknown option \"" + a + "\" (see --help)";
            return false;
        }
    }
    return true;
}

// zudaZezede export --camera NAME --from TIME --to TIME -o FILE [--gpx FILE] [--home DIR]
bool ParseExportOptions(const std::vector<std::string>& arguments, THostOptions& options,
                        std::string& error) {
    options.Action = THostOptions::TAction::haExport;
    // The clock is read once for the whole command line, so that relative times share one base:
    // --from -5m --to -2m spans exactly 180 s, however long the parsing takes.
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Flags rather than a special time value, since 0 and negative microseconds are times a user
    // can write: 1970-01-01T00:00:00Z gives 0.
    bool from = false;
    bool to = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        std::string text;
        if (a == "--help" || a == "-h") {
            options.Action = THostOptions::TAction::haHelp;
            // Returns before the checks for required options, so "export --help" works without a
            // camera or times.
            return true;
        } else if (TakeValue(arguments, i, "--home", text, error)) {
            if (text.empty()) {
                error = "--home: the directory is empty";
                return false;
            }
            options.Home = AbsolutePath(text);
        } else if (TakeValue(arguments, i, "--camera", options.ExportCamera, error)) {
            // taken
        } else if (TakeValue(arguments, i, "--from", text, error)) {
            if (!ParseTimeArgument(text, now, options.ExportFrom, error)) {
                error = "--from: " + error;
                return false;
            }
            from = true;
        } else if (TakeValue(arguments, i, "--to", text, error)) {
            if (!ParseTimeArgument(text, now, options.ExportTo, error)) {
                error = "--to: " + error;
                return false;
            }
            to = true;
        } else if (TakeValue(arguments, i, "-o", options.ExportOutput, error) ||
                   TakeValue(arguments, i, "--gpx", options.ExportGpx, error)) {
            // taken
        } else {
            if (error.empty())
                error = "export: unknown option \"" + a + "\" (see --help)";
            return false;
        }
    }
    // Runs after the loop because the options may come in any order. Only the first problem is
    // reported, and the two times are compared last, when both are known to be given. An empty
    // range (--to equal to --from) is refused too.
    if (options.ExportCamera.empty())
        error = "export: --camera NAME is missing";
    else if (!from)
        error = "export: --from TIME is missing";
    else if (!to)
        error = "export: --to TIME is missing";
    else if (options.ExportOutput.empty())
        error = "export: -o FILE is missing";
    else if (options.ExportTo <= options.ExportFrom)
        error = "export: --to must come after --from";
    return error.empty();
}

} // namespace

bool ParseEventSeconds(std::string_view text, int32_t& seconds) {
    int64_t value = 0;
    // At most 9 digits: no overflow on the way to the bound.
    if (text.empty() || text.size() > 9 || !Digits(text, 0, text.size(), value) ||
        value > KMaxEventSeconds)
        return false;
    // Nine digits reach at most 999999999, which also fits int32_t. Signs, blanks and an empty
    // text have been refused by now, and seconds is written only on success.
    seconds = static_cast<int32_t>(value);
    return true;
}

bool ParseTimeArgument(std::string_view text, int64_t now, int64_t& microseconds,
                       std::string& error) {
    constexpr int64_t KSecond = 1000000;
    // The message is set first so that every "return false" below reports it; each successful
    // return must therefore clear it, or the callers would take a good time for an error.
    error = "\"" + std::string(text) +
            "\" is not a time: 2026-12-17T11:45:00Z (UTC), 2026-12-17 11:45:00 (local time), "
            "now, or -90s, -5m, -2h before now";
    if (text == "now") {
        microseconds = now;
        error.clear();
        return true;
    }
    if (text.starts_with("-")) {
        // -90s, -5m, -2h: at most 9 digits, so that no product overflows.
        int64_t count = 0;
        // The length without the "-" and the unit letter. For a lone "-" this unsigned subtraction
        // wraps round to a huge number, which is why the size is tested first below.
        const std::size_t digits = text.size() - 2;
        if (text.size() < 3 || digits > 9 || !Digits(text, 1, digits, count))
            return false;
        const char unit = text.back();
        const int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
        if (scale == 0)
            return false;
        // "-5m" gives 5 * 60 * 1000000, so 300000000 microseconds before now. The largest product,
        // 999999999 h, is about 3.6e18 and still fits int64_t.
        microseconds = now - count * scale * KSecond;
        error.clear();
        return true;
    }
    // 2026-12-17T11:45:00[.250][Z]
    int64_t year, month, day, hour, minute, second;
    // The fields stand at fixed positions, 19 characters in all. The first Digits call checks its
    // own bounds; the size test after it covers every direct index that follows, so it has to stay
    // ahead of them.
    if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != ' ') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
        !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
        return false;
    std::size_t at = 19;
    int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        // Up to nanoseconds written; microseconds kept.
        std::size_t digits = 0;
        while (at + 1 + digits < text.size() && text[at + 1 + digits] >= '0' &&
               text[at + 1 + digits] <= '9')
            ++digits;
        if (digits == 0 || digits > 9)
            return false;
        // Always six steps, which pads short fractions and cuts long ones: ".25" becomes 250000
        // and ".1234567" becomes 123456.
        for (std::size_t i = 0; i < 6; ++i)
            fraction = fraction * 10 + (i < digits ? text[at + 1 + i] - '0' : 0);
        at += 1 + digits;
    }
    // Without the Z the time is read as local time. Another zone suffix such as "+01:00" is left
    // over here and refused by the check of at against the text's end.
    const bool utc = at < text.size() && text[at] == 'Z';
    if (utc)
        ++at;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Digits only proved that the fields are numbers; here February 30, hour 24 and second 60 are
    // refused. This must come before the conversion, because mktime would quietly carry such
    // values over into the next day or minute.
    if (at != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 59)
        return false;
    int64_t seconds;
    if (utc) {
        // sys_days counts days from 1970-01-01: 2026-12-17 is day 20804, so 11:45:00 that day is
        // 20804 * 86400 + 42300 = 1797507900.
        seconds = std::chrono::sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
                  minute * 60 + second;
    } else {
        std::tm local{};
        // struct tm counts years from 1900 and months from 0: December 2026 is 126 and 11.
        local.tm_year = static_cast<int>(year) - 1900;
        local.tm_mon = static_cast<int>(month) - 1;
        local.tm_mday = static_cast<int>(day);
        local.tm_hour = static_cast<int>(hour);
        local.tm_min = static_cast<int>(minute);
        local.tm_sec = static_cast<int>(second);
        local.tm_isdst = -1; // the zone's own rule for that date
        const time_t made = std::mktime(&local);
        // mktime answers -1 on failure, but also for the second before 1970-01-01 00:00:00 UTC.
        // With tm_year at 69 (1969) the -1 is accepted as that second.
        if (made == -1 && local.tm_year != 69)
            return false;
        seconds = made;
    }
    microseconds = seconds * KSecond + fraction;
    error.clear();
    return true;
}

// Plain text that nothing ties to the parsers: an option, a default or the 86400 limit changed in
// the code has to be changed here by hand as well.
const char* const KUsage =
    "usage: zudaZezede [--home DIR] [--virtual-camera NAME=pattern:WxH@FPS]...\n"
    "                  [--virtual-camera NAME=replay:PATH[@FPS]]... [--no-v4l2]\n"
    "                  [--backlight PATH] [--metrics-file PATH]\n"
    "       zudaZezede INSTALL|UNINSTALL [SILENT] [--unit-dir DIR] [run options]\n"
    "       zudaZezede --repair FILE...\n"
    "       zudaZezede event [--home DIR] [--before SECS] [--after SECS] [--label TEXT]\n"
    "                        [--no-wait]\n"
    "       zudaZezede export --camera NAME --from TIME --to TIME -o FILE [--gpx FILE]\n"
    "                         [--home DIR]\n"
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
    "(the daemon does so itself at start); the exit status is 0 when every file is valid.\n"
    "\n"
    "event asks the recorder running in DIR (through DIR/control.sock) to keep SECS before\n"
    "and SECS after now of every recording camera (default: the [Events] settings; at most\n"
    "86400), with TEXT in the event's name. It prints the event's name and returns once the\n"
    "event is safe on the disk, or at once with --no-wait. A mark while an event's window is\n"
    "open extends that event. Exit status: 0 complete, 1 incomplete (or the recorder went\n"
    "away), 2 bad command line, 3 no recorder running there or the mark refused.\n"
    "\n"
    "export writes the recording of camera NAME from --from to --to into FILE, and with --gpx\n"
    "its GPS track into a GPX file. TIME: 2026-12-17T11:45:00Z (UTC, a fraction such as .250\n"
    "allowed), 2026-12-17T11:45:00 or 2026-12-17 11:45:00 (local time), now, or -90s, -5m,\n"
    "-2h before now.\n";

// Walks the arguments once, filling options and, beside it, RunArguments: the run options in the
// form the unit is to repeat them. Action holds whichever action was named last. error must be
// empty on entry, since any text found in it after an argument ends the parsing; after a false
// result options may be partly filled.
bool ParseCommandLine(const std::vector<std::string>& arguments, THostOptions& options,
                      std::string& error) {
    // The subcommands are the first word, with options of their own.
    if (!arguments.empty() && arguments[0] == "event")
        return ParseEventOptions(arguments, options, error);
    if (!arguments.empty() && arguments[0] == "export")
        return ParseExportOptions(arguments, options, error);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Captures i by reference, so taking a separate value also moves the loop past it.
        auto value = [&](const std::string& name, std::string& out) {
            return TakeValue(arguments, i, name, out, error);
        };
        std::string text;
        // A path the unit passes on: made absolute, since the unit runs from another directory.
        auto path = [&](const std::string& name, const char* what, std::string& out) {
            if (!value(name, text))
                return false;
            // An empty value is reported through error while the lambda still returns true: the
            // option was recognised, so the chain below stops here, and the check of error at the
            // end of the loop body refuses the line.
            if (text.empty())
                error = name + ": the " + what + " is empty";
            out = AbsolutePath(text);
            // Both spellings are recorded as two words: "--home=rec" given in /srv is passed on as
            // "--home" and "/srv/rec".
            options.RunArguments.push_back(name);
            options.RunArguments.push_back(out);
            return true;
        };
        if (IsSwitch(a, "INSTALL")) {
            // The switches are not added to RunArguments, so the unit's command line runs the
            // daemon rather than installing again.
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
            // Options before --repair have already been handled; after it even "--home" is taken
            // as a file name, since the parsing returns right here.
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
                // The text is rebuilt to match the changed Path, so the unit replays the same file
                // as this process would: in /srv the example becomes
                // "cam=replay:/srv/clips/a.avi@25".
                text = cameraOption.Name + "=replay:" + cameraOption.Path + rest;
            }
            options.Virtuals.push_back(cameraOption);
            options.RunArguments.push_back("--virtual-camera");
            options.RunArguments.push_back(text);
        } else if (value("--unit-dir", text)) {
            // Left out of RunArguments, unlike the run options, and kept as typed.
            options.UnitDir = text;
        } else if (!error.empty()) {
            // An option above was recognised but its value is missing; without this branch the
            // message would be replaced by "unknown option".
            return false;
        } else {
            error = "unknown option \"" + a + "\" (see --help)";
            return false;
        }
        // Catches errors from options that counted as taken, such as an empty --home.
        if (!error.empty())
            return false;
    }
    return true;
}

} // namespace zz
