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

    // A descriptor watched for input: handler runs whenever it is readable (or hung up, or in
    // error) and must take what made it so (read the signal, drain the counter, close the
    // connection), or the loop spins. May be called from a handler: the descriptor is watched
    // from the next wait on.
    void Add(int fd, THandler handler);
    // Stops watching fd (a descriptor added, not a timer); its handler is not run again, even
    // when fd was ready in the same wait. May be called from any handler, fd's own included:
    // the handler is destroyed only after the handler that runs has returned.
    void Remove(int fd);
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
        bool Removed = false;                    // dropped after the handlers of this wait
    };
    int AddTimerFd(TDue due, THandler handler, std::chrono::milliseconds period);
    // Sets each due-time timer that its due function moved; 0 or -errno.
    int ArmTimers();

    // Drops the entries removed and takes in those added while the handlers ran.
    void Settle();

    std::vector<TEntry> FEntries;
    // Added by a handler: kept aside until the handlers of a wait have run, since growing
    // FEntries then would move the handler that is running.
    std::vector<TEntry> FAdded;
    bool FDispatching = false; // true while the handlers of a wait run
};

} // namespace zz
