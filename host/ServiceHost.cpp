// The Linux service host: the foreground daemon under systemd, its signals, its parts and its
// main loop.
#include "ServiceHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "CommandLine.h"
#include "ControlSocket.h"
#include "EventLoop.h"
#include "ExportCommand.h"
#include "Operator.h"
#include "RepairCommand.h"
#include "ServiceThread.h"
#include "Unit.h"
#include "base/FileHandle.h"
#include "brightness/Display.h"
#include "gps/GPS.h"
#include "service/main.h"
#include "web/MJPEGServer.h"

namespace zz {

namespace {

std::string ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// A start failure names cameras and paths: said on one line all the same.
void ReportFailure(const std::string& message) {
    const std::string line = OneLine(message);
    std::fprintf(stderr, "zudaZezede: %s\n", line.c_str());
    std::fflush(stderr);
    syslog(LOG_ERR, "%s", line.c_str());
}

// Thousands of live viewers need thousands of descriptors. Before the start: the live view
// reads the limit when it is activated, to keep a reserve of it for the recorder's own files.
void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Every thread inherits this mask, so the signals wait for the main thread's signalfd.
sigset_t BlockServiceSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN); // a viewer that leaves must not end the recorder
    return signals;
}

// Takes what an eventfd has counted, so that it stops reporting ready; the count is not needed.
void DrainCounter(int fd) {
    uint64_t count;
    ReadSome(fd, &count, sizeof count);
}

// The 1 ms pause after each row of a brightness measurement on the main thread: false, so that
// the measurement gives up, when a signal waits to be read (a stop must not wait for a picture)
// or a mark of an event (answered within 100 ms, while a measurement of a large picture takes
// longer); the next measurement comes an interval later.
bool PauseUnlessCalled(int signalFd, const TControlSocket& control) {
    struct pollfd signalled {
        signalFd, POLLIN, 0
    };
    return ::poll(&signalled, 1, 1) <= 0 && !control.HasWork();
}

// The head of the operator's STATUS line in a state; empty while the service's own words stand.
std::string StatusHead(TServiceState state) {
    if (state == TServiceState::ssRunning)
        return "Recording";
    if (state == TServiceState::ssPaused)
        return "Paused (recording goes on, live view stopped)";
    return {};
}

// The composition root: what each subsystem plugs into the service object.
TServiceParts MakeServiceParts(const THostOptions& options, std::vector<TMoniker> virtuals,
                               const std::shared_ptr<THealthBoard>& board) {
    TServiceParts parts;
    parts.Devices.ScanV4L2 = options.ScanV4L2;
    parts.Devices.Virtuals = std::move(virtuals);
    parts.MakeServer = [board](const ILiveViewSource& s) {
        auto live = std::make_shared<TLiveViewHealth>();
        board->SetLiveView(live);
        return MakeMJPEGServer(s, live);
    };
    const char* display = std::getenv("DISPLAY");
    parts.MakeDisplay = [backlight = options.Backlight, x = std::string(display ? display : "")] {
        return TDisplayControls{MakeSysfsBacklight(backlight), MakeXRandRGamma(x)};
    };
    // What the operator reads: every part's state and counters on one board.
    parts.Health = board;
    parts.OpenGPS = [board](const std::string& port,
                            int32_t bitRate) -> std::shared_ptr<IGPSSource> {
        auto gps = std::make_shared<TGPSThread>(port, bitRate);
        board->SetGPS(gps->Health());
        return gps;
    };
    return parts;
}

// The home: --home, or the directory of the executable.
std::string HomeOf(const THostOptions& options) {
    if (!options.Home.empty())
        return options.Home;
    return std::filesystem::path(ExecutablePath()).parent_path().string();
}

// The main thread from the start request to the end of the service thread: signals, the
// service thread's changes, the brightness timer, the operator's report tick and the marks of
// events on the control socket. The exit status.
int RunMainLoop(TzudaZezede& service, TOperatorReports& reports, int signalFd,
                const std::string& home) {
    TFileHandle wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd.Valid()) {
        ReportFailure(std::string("cannot set up the event loop: ") + std::strerror(errno));
        return 1;
    }
    TServiceThread serviceThread(service, wakeFd.Get(), ReportFailure);
    TEventLoop loop;
    bool stopping = false;
    const auto report = [&] {
        reports.Tick(TOperatorClock::now(), StatusHead(service.Status()),
                     [](const std::string& text) { sd_notify(0, ("STATUS=" + text).c_str()); });
    };
    loop.Add(signalFd, [&] {
        struct signalfd_siginfo info {};
        if (::read(signalFd, &info, sizeof info) != sizeof info)
            return;
        switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
            if (!stopping) {
                // The states as they are before the stop changes them: a camera stopped
                // within a second of its start is then seen "recording" and then "stopped",
                // not as two changes between two looks (which read as a flap).
                report();
                serviceThread.Post(TControl::ctStop);
            }
            stopping = true;
            break;
        case SIGUSR1:
            serviceThread.Post(TControl::ctPause);
            break;
        case SIGUSR2:
            serviceThread.Post(TControl::ctContinue);
            break;
        default:
            break;
        }
    });
    // The service thread has ended or changed state; the loop asks the timers again anyway.
    loop.Add(wakeFd.Get(), [&] { DrainCounter(wakeFd.Get()); });
    // Marks of events. Without the socket the recorder records all the same: it says why once
    // and goes on.
    TControlSocket control(
        loop, home, [&] { return service.EventDesk(); },
        [](const std::string& line) {
            std::fprintf(stderr, "zudaZezede: %s\n", line.c_str());
            std::fflush(stderr);
        });
    // The brightness measurement runs here, on the main thread; the next one is due an
    // interval after its end.
    TAutoBrightness& brightness = service.AutoBrightness();
    int error = loop.AddTimer([&] { return brightness.NextTick(); },
                              [&] {
                                  brightness.tmrBrightnessTimer([signalFd, &control] {
                                      return PauseUnlessCalled(signalFd, control);
                                  });
                              });
    if (error == 0)
        error = loop.AddPeriodic(std::chrono::seconds(1), report);
    if (error == 0) {
        serviceThread.Post(TControl::ctStart);
        error = loop.Run([&] { return serviceThread.Ended(); });
    }
    if (error < 0) {
        ReportFailure(std::string("event loop: ") + std::strerror(-error));
        return 1;
    }
    return serviceThread.ExitStatus();
}

int Serve(const THostOptions& options) {
    const sigset_t signals = BlockServiceSignals();
    RaiseOpenFileLimit();
    openlog("zudaZezede", LOG_PID, LOG_DAEMON);

    const std::string home = HomeOf(options);

    std::vector<TMoniker> virtuals;
    for (const auto& cameraOption : options.Virtuals) {
        try {
            virtuals.push_back(MakeVirtualCamera(cameraOption));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zudaZezede: --virtual-camera \"%s\": %s\n",
                         cameraOption.Name.c_str(), e.what());
            return 2;
        }
    }

    TFileHandle signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    if (!signalFd.Valid()) {
        ReportFailure(std::string("cannot set up the event loop: ") + std::strerror(errno));
        return 1;
    }
    auto board = std::make_shared<THealthBoard>();
    TOperatorReports reports(board, options.MetricsFile);
    TzudaZezede service(home, MakeServiceParts(options, std::move(virtuals), board));
    const int status = RunMainLoop(service, reports, signalFd.Get(), home);
    // The changes of the stop, and the counters of everything recorded.
    reports.Finish(TOperatorClock::now());
    // The service object goes with the process: after a failed start this tears down the
    // cameras started so far.
    return status;
}

} // namespace

int RunServiceHost(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    THostOptions options;
    std::string error;
    if (!ParseCommandLine(arguments, options, error)) {
        std::fprintf(stderr, "zudaZezede: %s\n", error.c_str());
        return 2;
    }
    TUnitResult unit;
    switch (options.Action) {
    case THostOptions::TAction::haHelp:
        std::fputs(KUsage, stdout);
        return 0;
    case THostOptions::TAction::haInstall:
        unit = InstallUnit(options.UnitDir, ExecutablePath(), options.RunArguments);
        break;
    case THostOptions::TAction::haUninstall:
        unit = UninstallUnit(options.UnitDir);
        break;
    case THostOptions::TAction::haRun:
        return Serve(options);
    case THostOptions::TAction::haRepair:
        return RepairFiles(options.RepairFiles);
    case THostOptions::TAction::haEvent: {
        THostOptions event = options;
        event.Home = HomeOf(options);
        return RunEventCommand(event);
    }
    case THostOptions::TAction::haExport: {
        THostOptions exported = options;
        exported.Home = HomeOf(options);
        return RunExport(exported);
    }
    }
    if (!unit.Ok) {
        ReportFailure(unit.Message);
        return 1;
    }
    if (!options.Silent)
        std::printf("zudaZezede: %s\n", unit.Message.c_str());
    return 0;
}

} // namespace zz
