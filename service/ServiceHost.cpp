// The Linux service host: the foreground daemon under systemd, its signals and its threads.
#include "ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Error.h"
#include "FileHandle.h"
#include "capture/Utils.h"
#include "main.h"
#include "web/MJPEGServer.h"

// Turns the command line into options, then prints the usage, writes or removes a systemd unit, or
// runs the recorder in the foreground. While it runs, the main thread polls for signals, wake-ups
// and timer ticks and posts control requests to a queue; a second thread takes them one at a time
// and calls the service, so a slow start or stop does not hold up the polling. After each request
// that thread writes to an eventfd, upon which the main loop arms the timer anew and sees whether
// the service has ended. The signals have to be blocked before the first thread is made.
extern char** environ;

namespace zz {

namespace {

const char* const KDefaultUnitDir = "/etc/systemd/system";
const char* const KUnitName = "zudaZezede.service";

// Only a is folded to upper case, so b must be given in capitals: "Install" matches "INSTALL". The
// folding covers a to z alone and does not depend on the locale.
bool SameWord(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return true;
}

// "INSTALL" after '/', '-' or '--', in any letter case.
bool IsSwitch(const std::string& argument, const char* word) {
    std::size_t skip = 0;
    // The longer prefix is tested first: "--install" also starts with "-", and skipping one
    // character would leave "-install", which matches no word.
    if (argument.starts_with("--"))
        skip = 2;
    else if (argument.starts_with("-") || argument.starts_with("/"))
        skip = 1;
    return skip > 0 && SameWord(argument.substr(skip), word);
}

// Empty when the link cannot be read. Both the unit's command and the default home directory are
// derived from this path.
std::string ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

void ReportFailure(const std::string& message) {
    std::fprintf(stderr, "zudaZezede: %s\n", message.c_str());
    std::fflush(stderr);
    // The message goes through "%s" because it may hold paths or exception texts, whose percent
    // signs would otherwise be taken as format directives.
    syslog(LOG_ERR, "%s", message.c_str());
}

// Runs a program (no shell) and waits for it; its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv) {
    // The pointers lead into argv's strings, which stay unchanged until the child has been
    // spawned; the list must end with a null pointer. The cast is there because posix_spawnp wants
    // char* elements.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and gives -1, the same as one that could not be
    // spawned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveSystemctl() {
    return RunProgram({"systemctl", "--version"}) == 0;
}

// Writes the unit and, for the default directory, enables it; returns the process's exit code.
// With --unit-dir only the file is written and systemctl is left alone. Enabling does not start
// the service in this session.
int Install(const THostOptions& options) {
    const bool defaultDir = options.UnitDir.empty();
    const std::string dir = defaultDir ? KDefaultUnitDir : options.UnitDir;
    const std::string path = dir + "/" + KUnitName;
    const std::string exe = ExecutablePath();
    std::string text = UnitFileText(exe, options.RunArguments);
    // The temporary file lies in the unit's own directory so that rename stays within one file
    // system and replaces an older unit in one step; a failed write leaves that older unit as it
    // was.
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        // Closed before the test, since buffered text may reach the disk only now and a full disk
        // would show up here.
        out.close();
        if (!out || std::rename(temporary.c_str(), path.c_str()) != 0) {
            // Saved first, because remove may overwrite errno before the message is made.
            int error = errno;
            std::remove(temporary.c_str());
            ReportFailure("cannot write the unit " + path + ": " + std::strerror(error));
            return 1;
        }
    }
    if (defaultDir && HaveSystemctl()) {
        RunProgram({"systemctl", "daemon-reload"});
        // When enabling fails the unit file stays in place, so systemctl can be run again by hand;
        // the exit code is still 1.
        if (RunProgram({"systemctl", "enable", KUnitName}) != 0) {
            ReportFailure("the unit " + path + " is written but systemctl could not enable it");
            return 1;
        }
    }
    if (!options.Silent)
        std::printf("zudaZezede: service installed as %s\n", path.c_str());
    return 0;
}

int Uninstall(const THostOptions& options) {
    const bool defaultDir = options.UnitDir.empty();
    const std::string path = (defaultDir ? KDefaultUnitDir : options.UnitDir) + "/" + KUnitName;
    // Disabling comes before the removal, while systemctl can still read the unit's install
    // section; the reload further down then makes systemd forget the unit. The result is ignored,
    // so a unit that was never enabled can still be removed.
    if (defaultDir && HaveSystemctl())
        RunProgram({"systemctl", "disable", KUnitName});
    if (std::remove(path.c_str()) != 0) {
        ReportFailure("cannot remove the unit " + path + ": " + std::strerror(errno));
        return 1;
    }
    if (defaultDir && HaveSystemctl())
        RunProgram({"systemctl", "daemon-reload"});
    if (!options.Silent)
        std::printf("zudaZezede: service removed (%s)\n", path.c_str());
    return 0;
}

// Thousands of live viewers need thousands of descriptors.
void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // The soft limit may go up to the hard limit without privileges. If the call fails, the
        // process carries on with the limit it had.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

enum class TControl { ctStart, ctStop, ctPause, ctContinue };

// The service thread: runs start, stop and the other control requests one at a time, and
// tells the main thread through an eventfd when the service has ended or changed state.
class TServiceThread {
  public:
    // The thread starts in the constructor's body, when every member it uses has been initialised.
    // The service and the descriptor must outlive this object.
    TServiceThread(TzudaZezede& service, int wakeFd) : FService(service), FWakeFd(wakeFd) {
        FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    // Asks the thread to stop; the join follows when FThread is destroyed. A request already being
    // handled runs to its end first, while those still queued are dropped.
    ~TServiceThread() {
        FThread.request_stop();
        {
            std::lock_guard lock(FLock);
            FChanged.notify_all();
        }
    }
    // Requests are handled in the order posted and never overlap. One posted after the service has
    // ended stays in the queue.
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
                // Wakes for a request or for the stop. The stop is tested before the queue is
                // touched, because the wait may then return with the queue empty.
                FChanged.wait(lock, stop, [&] { return !FRequests.empty(); });
                if (stop.stop_requested())
                    return;
                control = FRequests.front();
                FRequests.pop_front();
            }
            // Runs outside the lock, so that Post does not block the main thread while the service
            // starts or stops.
            Handle(control);
            // Comes after Handle, so when the service has ended FEnded is already set as the main
            // loop wakes. Without this write the loop would stay in its poll, which has no
            // timeout.
            Wake();
        }
    }

    void Handle(TControl control) {
        // Pause and continue act only from the matching state and are otherwise ignored. A pause
        // posted during the start waits in the queue, finds ssRunning once the start succeeds, and
        // then takes effect.
        const TServiceState state = FService.Status();
        switch (control) {
        case TControl::ctStart:
            FService.SetStatus(TServiceState::ssStartPending);
            sd_notify(0, "STATUS=Starting");
            try {
                FService.ServiceStart();
                FService.SetStatus(TServiceState::ssRunning);
                // Sent only after ServiceStart has returned, so systemd does not count the service
                // as ready while cameras are still being started. Without a notify socket in the
                // environment sd_notify does nothing.
                sd_notify(0, "READY=1\nSTATUS=Recording");
            } catch (const std::exception& e) {
                ReportFailure(e.what());
                // Ends the loop with exit status 1. A stop queued in the meantime is not handled
                // any more and so cannot turn the status into 0.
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
            // Also reached when ServiceStop threw: the failure is reported, but a requested stop
            // still ends the process with 0.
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
        // The status is stored before FEnded: the main thread reads it once Ended is true and must
        // not find the initial 0 after a failed start.
        FExitStatus = status;
        FEnded = true;
    }

    void Wake() {
        uint64_t one = 1;
        // Writes add up in the eventfd's counter, so wake-ups that come before the main loop reads
        // merge into one. That loses nothing, as the loop looks at the current state and does not
        // count requests.
        while (::write(FWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    TzudaZezede& FService;
    const int FWakeFd;
    std::mutex FLock; // guards FRequests
    // The _any variant, because std::condition_variable has no wait that takes a stop token.
    std::condition_variable_any FChanged;
    std::deque<TControl> FRequests;
    std::atomic<bool> FEnded{false}; // written by the service thread
    std::atomic<int> FExitStatus{0}; // written by the service thread
    std::jthread FThread;            // last: stopped first
};

// Arms or disarms the brightness timer as the service wants it.
void ArmTimer(int timerFd, bool enabled, int32_t interval) {
    // All zero disarms the timer. An interval in milliseconds is split up: 1500 gives 1 s and
    // 500000000 ns, for the first expiry and for the period alike. Arming again restarts the
    // running period.
    struct itimerspec period {};
    if (enabled && interval > 0) {
        period.it_value.tv_sec = interval / 1000;
        period.it_value.tv_nsec = long(interval % 1000) * 1000000L;
        period.it_interval = period.it_value;
    }
    timerfd_settime(timerFd, 0, &period, nullptr);
}

int Serve(const THostOptions& options) {
    // Every thread inherits this mask; the main thread takes the signals from its signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&signals, s);
    // Must come before any thread is made: a thread with these signals unblocked could receive
    // SIGTERM itself, and the default action would end the process without an orderly stop.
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
            // A camera that cannot be made ends the program with 2, the code of a bad command
            // line, before the service exists.
            virtuals.push_back(MakeVirtualCamera(cameraOption));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zudaZezede: --virtual-camera \"%s\": %s\n",
                         cameraOption.Name.c_str(), e.what());
            return 2;
        }
    }
    SetDeviceSources(options.ScanV4L2, std::move(virtuals));

    TFileHandle signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    TFileHandle wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The monotonic clock keeps the period steady when the wall clock is set.
    TFileHandle timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!signalFd.Valid() || !wakeFd.Valid() || !timerFd.Valid()) {
        ReportFailure(std::string("cannot set up the event loop: ") + std::strerror(errno));
        return 1;
    }

    TServiceParts parts; // live view and GPS reader are plugged in by their subsystems
    parts.MakeServer = [](const TzudaZezede& s) { return MakeMJPEGServer(s); };
    // Declared outside the block below, so the service thread has been joined before the service
    // it refers to is destroyed.
    TzudaZezede service(home, std::move(parts));
    int status = 0;
    {
        TServiceThread serviceThread(service, wakeFd.Get());
        // The start runs on the service thread, so signals are read meanwhile; a SIGTERM that
        // arrives during it is queued and handled once the start is over.
        serviceThread.Post(TControl::ctStart);
        bool stopping = false;
        while (!serviceThread.Ended()) {
            struct pollfd fds[3] = {
                {signalFd.Get(), POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}, {timerFd.Get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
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
                        // SIGTERM and SIGINT may come repeatedly; only the first one posts a stop.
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
                    // SIGHUP ends up here and is dropped, so closing the terminal does not end the
                    // recorder.
                    default:
                        break;
                    }
                }
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                // Reading sets the counter back to zero; left unread, the descriptor would stay
                // readable and poll would return at once, over and over.
                while (::read(wakeFd.Get(), &count, sizeof count) < 0 && errno == EINTR) {
                }
                // Asked anew after each request, since a start, pause or stop may change whether
                // the timer is wanted.
                ArmTimer(timerFd.Get(), service.BrightnessTimerEnabled(),
                         service.BrightnessInterval());
            }
            if (fds[2].revents & POLLIN) {
                uint64_t expirations;
                while (::read(timerFd.Get(), &expirations, sizeof expirations) < 0 &&
                       errno == EINTR) {
                }
                // The brightness measurement runs here, on the main thread.
            }
        }
        status = serviceThread.ExitStatus();
    }
    // The service object goes with the process: after a failed start this tears down the
    // cameras started so far.
    return status;
}

} // namespace

// Goes through the arguments from left to right: a later --home replaces an earlier one, while
// virtual cameras add up. Options that shape a run are also collected in RunArguments, which
// Install puts into the unit. The error string must be empty on entry, because a filled one counts
// as a failure; after false, options may be partly filled.
bool ParseCommandLine(const std::vector<std::string>& arguments, THostOptions& options,
                      std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Accepts "--home=DIR" and "--home DIR"; the second form moves i past the value. False
        // means either another option or a missing value, told apart by error: a lone "--home"
        // sets it, matches none of the later branches and is caught by the test of error before
        // the unknown-option branch.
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
        if (IsSwitch(a, "INSTALL")) {
            options.Action = THostOptions::TAction::haInstall;
        } else if (IsSwitch(a, "UNINSTALL")) {
            options.Action = THostOptions::TAction::haUninstall;
        } else if (IsSwitch(a, "SILENT")) {
            options.Silent = true;
        } else if (a == "--help" || a == "-h") {
            options.Action = THostOptions::TAction::haHelp;
        } else if (a == "--no-v4l2") {
            options.ScanV4L2 = false;
            options.RunArguments.push_back(a);
        } else if (value("--home", text)) {
            if (text.empty()) {
                error = "--home: the directory is empty";
                return false;
            }
            std::error_code ignored;
            // Made absolute because the unit starts in another directory. Normalising keeps a
            // trailing slash, which the loop below removes: "/srv/a/../rec/" becomes "/srv/rec".
            // The root "/" itself stays.
            auto absolute = std::filesystem::absolute(text, ignored);
            options.Home = absolute.empty() ? text : absolute.lexically_normal().string();
            while (options.Home.size() > 1 && options.Home.back() == '/')
                options.Home.pop_back();
            options.RunArguments.push_back("--home");
            options.RunArguments.push_back(options.Home);
        } else if (value("--virtual-camera", text)) {
            TVirtualCameraSpec cameraOption;
            if (!ParseVirtualCamera(text, cameraOption, error))
                return false;
            if (cameraOption.Kind == TVirtualCameraSpec::TKind::vkReplay &&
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
            // The parsed form serves this run; the text, with its path made absolute, goes to the
            // unit to be parsed again at each start.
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

int RunServiceHost(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    THostOptions options;
    std::string error;
    // The whole line is parsed before anything is done, so a bad option after INSTALL leaves no
    // unit written.
    if (!ParseCommandLine(arguments, options, error)) {
        std::fprintf(stderr, "zudaZezede: %s\n", error.c_str());
        return 2;
    }
    switch (options.Action) {
    case THostOptions::TAction::haHelp:
        std::printf("usage: zudaZezede [--home DIR] [--virtual-camera NAME=pattern:WxH@FPS]...\n"
                    "                  [--virtual-camera NAME=replay:PATH[@FPS]]... [--no-v4l2]\n"
                    "       zudaZezede INSTALL|UNINSTALL [SILENT] [--unit-dir DIR] [run options]\n"
                    "Records every enabled camera of DIR/config.ini until SIGTERM or SIGINT.\n"
                    "SIGUSR1 pauses the service (recording goes on, the live view stops),\n"
                    "SIGUSR2 continues it.\n");
        return 0;
    case THostOptions::TAction::haInstall:
        return Install(options);
    case THostOptions::TAction::haUninstall:
        return Uninstall(options);
    case THostOptions::TAction::haRun:
        break;
    }
    return Serve(options);
}

} // namespace zz
