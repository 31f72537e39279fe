// The Linux service host: the foreground daemon under systemd, its signals and its threads.
#include "ServiceHost.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "CommandLine.h"
#include "Operator.h"
#include "RepairCommand.h"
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

void ReportFailure(const std::string& message) {
    std::fprintf(stderr, "zudaZezede: %s\n", message.c_str());
    std::fflush(stderr);
    syslog(LOG_ERR, "%s", message.c_str());
}

// Thousands of live viewers need thousands of descriptors.
void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

enum class TControl { ctStart, ctStop, ctPause, ctContinue };

// The service thread: runs start, stop and the other control requests one at a time, and
// tells the main thread through an eventfd when the service has ended or changed state.
class TServiceThread {
  public:
    TServiceThread(TzudaZezede& service, int wakeFd) : FService(service), FWakeFd(wakeFd) {
        FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    ~TServiceThread() {
        FThread.request_stop();
        {
            std::lock_guard lock(FLock);
            FChanged.notify_all();
        }
    }
    void Post(TControl control) {
        std::lock_guard lock(FLock);
        FRequests.push_back(control);
        FChanged.notify_all();
    }
    bool Ended() const { return FEnded.load(); }
    int ExitStatus() const { return FExitStatus.load(); }

  private:
    void Run(std::stop_token stop) {
        while (!FEnded.load()) {
            TControl control;
            {
                std::unique_lock lock(FLock);
                FChanged.wait(lock, stop, [&] { return !FRequests.empty(); });
                if (stop.stop_requested())
                    return;
                control = FRequests.front();
                FRequests.pop_front();
            }
            Handle(control);
            Wake();
        }
    }

    void Handle(TControl control) {
        const TServiceState state = FService.Status();
        switch (control) {
        case TControl::ctStart:
            FService.SetStatus(TServiceState::ssStartPending);
            sd_notify(0, "STATUS=Starting");
            try {
                FService.ServiceStart();
                FService.SetStatus(TServiceState::ssRunning);
                sd_notify(0, "READY=1\nSTATUS=Recording");
            } catch (const std::exception& e) {
                ReportFailure(e.what());
                End(1);
            }
            break;
        case TControl::ctStop:
            FService.SetStatus(TServiceState::ssStopPending);
            sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
            try {
                FService.ServiceStop();
            } catch (const std::exception& e) {
                ReportFailure(e.what());
            }
            End(0);
            break;
        case TControl::ctPause:
            if (state == TServiceState::ssRunning) {
                FService.SetStatus(TServiceState::ssPausePending);
                FService.SetStatus(TServiceState::ssPaused);
                sd_notify(0, "STATUS=Paused (recording goes on, live view stopped)");
            }
            break;
        case TControl::ctContinue:
            if (state == TServiceState::ssPaused) {
                FService.SetStatus(TServiceState::ssContinuePending);
                FService.SetStatus(TServiceState::ssRunning);
                sd_notify(0, "STATUS=Recording");
            }
            break;
        }
    }

    void End(int status) {
        FService.SetStatus(TServiceState::ssStopped);
        FExitStatus = status;
        FEnded = true;
    }

    void Wake() {
        uint64_t one = 1;
        while (::write(FWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    TzudaZezede& FService;
    const int FWakeFd;
    std::mutex FLock; // guards FRequests
    std::condition_variable_any FChanged;
    std::deque<TControl> FRequests;
    std::atomic<bool> FEnded{false}; // written by the service thread
    std::atomic<int> FExitStatus{0}; // written by the service thread
    std::jthread FThread;            // last: stopped first
};

// Arms or disarms the report timer.
void ArmTimer(int timerFd, bool enabled, int32_t interval) {
    struct itimerspec period {};
    if (enabled && interval > 0) {
        period.it_value.tv_sec = interval / 1000;
        period.it_value.tv_nsec = long(interval % 1000) * 1000000L;
        period.it_interval = period.it_value;
    }
    timerfd_settime(timerFd, 0, &period, nullptr);
}

// Arms the brightness timer for the time auto-brightness gives (steady_clock is
// CLOCK_MONOTONIC), or disarms it.
void ArmTimerAt(int timerFd, std::optional<TAutoBrightness::TClock::time_point> due) {
    struct itimerspec at {};
    if (due) {
        const auto time = due->time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
        at.it_value.tv_sec = seconds.count();
        at.it_value.tv_nsec = std::max<long>(1, (time - seconds).count());
    }
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &at, nullptr);
}

// Takes what an eventfd or a timerfd has counted, so that it stops reporting ready; the count
// itself is not needed.
void DrainCounter(int fd) {
    uint64_t count;
    ReadSome(fd, &count, sizeof count);
}

// The 1 ms pause after each row of a brightness measurement on the main thread: false, so that
// the measurement gives up, when a signal waits to be read (a stop must not wait for a picture).
bool PauseUnlessSignalled(int signalFd) {
    struct pollfd signalled {
        signalFd, POLLIN, 0
    };
    return ::poll(&signalled, 1, 1) <= 0;
}

// The head of the operator's STATUS line in a state; empty while the service's own words stand.
std::string StatusHead(TServiceState state) {
    if (state == TServiceState::ssRunning)
        return "Recording";
    if (state == TServiceState::ssPaused)
        return "Paused (recording goes on, live view stopped)";
    return {};
}

int Serve(const THostOptions& options) {
    // Every thread inherits this mask; the main thread takes the signals from its signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN); // a viewer that leaves must not end the recorder

    RaiseOpenFileLimit();
    openlog("zudaZezede", LOG_PID, LOG_DAEMON);

    std::string home = options.Home;
    if (home.empty())
        home = std::filesystem::path(ExecutablePath()).parent_path().string();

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
    TFileHandle wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    TFileHandle timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    TFileHandle reportFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!signalFd.Valid() || !wakeFd.Valid() || !timerFd.Valid() || !reportFd.Valid()) {
        ReportFailure(std::string("cannot set up the event loop: ") + std::strerror(errno));
        return 1;
    }

    TServiceParts parts; // devices, live view and GPS reader are plugged in by their subsystems
    parts.Devices.ScanV4L2 = options.ScanV4L2;
    parts.Devices.Virtuals = std::move(virtuals);
    parts.MakeServer = [](const TLiveViewSource& s) { return MakeMJPEGServer(s); };
    const char* display = std::getenv("DISPLAY");
    parts.MakeDisplay = [backlight = options.Backlight, x = std::string(display ? display : "")] {
        return TDisplayControls{MakeSysfsBacklight(backlight), MakeXRandRGamma(x)};
    };
    // What the operator reads: every part's state and counters on one board.
    auto board = std::make_shared<THealthBoard>();
    parts.Health = board;
    parts.OpenGPS = [board](const std::string& port,
                            int32_t bitRate) -> std::shared_ptr<TGPSSource> {
        auto gps = std::make_shared<TGPSThread>(port, bitRate);
        board->SetGPS(gps->Health());
        return gps;
    };
    TOperatorReports reports(board, options.MetricsFile);
    ArmTimer(reportFd.Get(), true, 1000);
    TzudaZezede service(home, std::move(parts));
    int status = 0;
    {
        TServiceThread serviceThread(service, wakeFd.Get());
        serviceThread.Post(TControl::ctStart);
        bool stopping = false;
        while (!serviceThread.Ended()) {
            struct pollfd fds[4] = {{signalFd.Get(), POLLIN, 0},
                                    {wakeFd.Get(), POLLIN, 0},
                                    {timerFd.Get(), POLLIN, 0},
                                    {reportFd.Get(), POLLIN, 0}};
            if (::poll(fds, 4, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[0].revents & POLLIN) {
                struct signalfd_siginfo info {};
                if (::read(signalFd.Get(), &info, sizeof info) == sizeof info) {
                    switch (info.ssi_signo) {
                    case SIGTERM:
                    case SIGINT:
                        if (!stopping)
                            serviceThread.Post(TControl::ctStop);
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
                }
            }
            if (fds[1].revents & POLLIN) {
                DrainCounter(wakeFd.Get());
                ArmTimerAt(timerFd.Get(), service.AutoBrightness().NextTick());
            }
            if (fds[2].revents & POLLIN) {
                DrainCounter(timerFd.Get());
                // The brightness measurement runs here, on the main thread; the timer is armed
                // again from its end, so the next tick comes one interval after it.
                const int signalsFd = signalFd.Get();
                service.AutoBrightness().tmrBrightnessTimer(
                    [signalsFd] { return PauseUnlessSignalled(signalsFd); });
                ArmTimerAt(timerFd.Get(), service.AutoBrightness().NextTick());
            }
            if (fds[3].revents & POLLIN) {
                DrainCounter(reportFd.Get());
                reports.Tick(
                    TOperatorClock::now(), StatusHead(service.Status()),
                    [](const std::string& text) { sd_notify(0, ("STATUS=" + text).c_str()); });
            }
        }
        status = serviceThread.ExitStatus();
    }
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
