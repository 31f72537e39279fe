// The main thread's event loop: poll over the table of descriptors, timers as timerfds.
//
// A timer that follows due times is an absolute timerfd on CLOCK_MONOTONIC, the clock behind
// std::chrono::steady_clock. Before every wait the loop asks each such timer when it is due and
// sets its timerfd only when the answer changed, so a wait costs no system call for timers that
// stay as they are; a time already past makes the timerfd ready at once.
#include "EventLoop.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <cerrno>

namespace zz {

namespace {

timespec ToTimespec(std::chrono::nanoseconds time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    return {static_cast<time_t>(seconds.count()), static_cast<long>((time - seconds).count())};
}

// Takes what a timerfd has counted, so that it stops reporting ready; the count is not needed.
void DrainCounter(int fd) {
    uint64_t count;
    ReadSome(fd, &count, sizeof count);
}

} // namespace

void TEventLoop::Add(int fd, THandler handler) {
    TEntry entry{fd, std::move(handler), TFileHandle(), nullptr, std::nullopt};
    (FDispatching ? FAdded : FEntries).push_back(std::move(entry));
}

void TEventLoop::Remove(int fd) {
    std::erase_if(FAdded, [fd](const TEntry& entry) { return entry.Fd == fd; });
    for (TEntry& entry : FEntries)
        if (entry.Fd == fd && !entry.Timer.Valid())
            entry.Removed = true;
    if (!FDispatching)
        Settle();
}

void TEventLoop::Settle() {
    std::erase_if(FEntries, [](const TEntry& entry) { return entry.Removed; });
    for (TEntry& entry : FAdded)
        FEntries.push_back(std::move(entry));
    FAdded.clear();
}

int TEventLoop::AddTimer(TDue due, THandler handler) {
    return AddTimerFd(std::move(due), std::move(handler), std::chrono::milliseconds(0));
}

int TEventLoop::AddPeriodic(std::chrono::milliseconds period, THandler handler) {
    return AddTimerFd(nullptr, std::move(handler), period);
}

int TEventLoop::AddTimerFd(TDue due, THandler handler, std::chrono::milliseconds period) {
    TFileHandle timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.Valid())
        return -errno;
    if (period.count() > 0) {
        itimerspec every{};
        every.it_value = every.it_interval = ToTimespec(period);
        if (::timerfd_settime(timer.Get(), 0, &every, nullptr) < 0)
            return -errno;
    }
    const int fd = timer.Get();
    TEntry entry{fd, std::move(handler), std::move(timer), std::move(due), std::nullopt};
    (FDispatching ? FAdded : FEntries).push_back(std::move(entry));
    return 0;
}

int TEventLoop::ArmTimers() {
    for (TEntry& entry : FEntries) {
        if (!entry.Due)
            continue;
        const std::optional<TClock::time_point> due = entry.Due();
        if (due == entry.Armed)
            continue;
        itimerspec at{}; // all zero: disarmed
        if (due) {
            at.it_value = ToTimespec(due->time_since_epoch());
            if (at.it_value.tv_sec <= 0 && at.it_value.tv_nsec <= 0)
                at.it_value.tv_nsec = 1; // zero would disarm it: the boot's first instant
        }
        if (::timerfd_settime(entry.Fd, due ? TFD_TIMER_ABSTIME : 0, &at, nullptr) < 0)
            return -errno;
        entry.Armed = due;
    }
    return 0;
}

int TEventLoop::Run(const std::function<bool()>& done) {
    std::vector<pollfd> fds;
    while (!done()) {
        if (const int armed = ArmTimers(); armed < 0)
            return armed;
        fds.resize(FEntries.size());
        for (std::size_t i = 0; i < FEntries.size(); ++i)
            fds[i] = {FEntries[i].Fd, POLLIN, 0};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        FDispatching = true;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A peer that hung up or failed shows POLLHUP or POLLERR, perhaps without POLLIN;
            // its handler reads the end or the error and lets go of it.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || FEntries[i].Removed)
                continue;
            if (FEntries[i].Timer.Valid())
                DrainCounter(FEntries[i].Fd);
            FEntries[i].Handler();
        }
        FDispatching = false;
        Settle();
    }
    return 0;
}

} // namespace zz
