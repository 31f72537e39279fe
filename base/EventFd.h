// The stop event of a thread that waits on a device, and the wait on a device and that event.
#pragma once

#include "FileHandle.h"

namespace zz {

// An eventfd that a stopping thread signals: a blocking wait on a device polls it too, so a
// stop ends the wait at once, whatever the device does.
class TEventFd {
  public:
    TEventFd();

    int Get() const { return FFd.Get(); }
    // 0, or -errno when the eventfd could not be made.
    int Error() const { return -FError; }
    void Signal() const;

  private:
    TFileHandle FFd;
    int FError;
};

// Waits until fd shows one of events or stopFd is readable; EINTR is retried. fd or stopFd may
// be -1 (not waited for). Returns >0 when something is ready (revents holds fd's, 0 when only
// the stop fd woke), 0 on timeout (timeoutMs < 0: none), -errno.
int PollWithStop(int fd, short events, int stopFd, int timeoutMs, short& revents);

} // namespace zz
