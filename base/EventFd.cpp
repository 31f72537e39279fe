// The stop eventfd and the wait on a device and a stop event together.
#include "EventFd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zz {

TEventFd::TEventFd()
    : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), FError(FFd.Valid() ? 0 : errno) {}

void TEventFd::Signal() const {
    const uint64_t one = 1;
    while (::write(FFd.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int PollWithStop(int fd, short events, int stopFd, int timeoutMs, short& revents) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    revents = 0;
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready >= 0) {
            revents = fds[0].revents;
            return ready;
        }
        if (errno != EINTR)
            return -errno;
    }
}

} // namespace zz
