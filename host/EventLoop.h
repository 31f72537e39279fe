// The main thread's event loop: a table of descriptors and timers, each with its handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/FileHandle.h"

namespace zz {

class TEventLoop {
  public:
    using TClock = std::chrono::steady_clock;
    using THandler = std::function<void()>;
    // When a timer is due next, none while it is off. Asked before every wait.
    using TDue = std::function<std::optional<TClock::time_point>()>;

    // A descriptor watched for input: handler runs whenever it is readable and must take what
    // made it so (read the signal, drain the counter), or the loop spins.
    void Add(int fd, THandler handler);
    // A timer (a timerfd) that runs handler once the time due() gave has come, once for each
    // time it gives. 0, or -errno when no timerfd could be made.
    int AddTimer(TDue due, THandler handler);
    // A timer that runs handler every period, in step from now: a late loop runs it once, not
    // once for every period missed. 0, or -errno.
    int AddPeriodic(std::chrono::milliseconds period, THandler handler);

    // Runs the handlers of what is ready, in the order added, until done() is true; done is
    // asked before every wait. 0, or -errno when a wait or a timer fails (EINTR is retried).
    int Run(const std::function<bool()>& done);

  private:
    struct TEntry {
        int Fd;
        THandler Handler;
        TFileHandle Timer;                       // owned timerfd; none for a descriptor added
        TDue Due;                                // for a timer that follows its due times
        std::optional<TClock::time_point> Armed; // the time the timerfd was last set to
    };
    int AddTimerFd(TDue due, THandler handler, std::chrono::milliseconds period);
    // Sets each due-time timer that its due function moved; 0 or -errno.
    int ArmTimers();

    std::vector<TEntry> FEntries;
};

} // namespace zz
