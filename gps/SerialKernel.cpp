// The real serial kernel layer: open, close, ioctl, read and poll on a tty.
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/EventFd.h"

namespace zz {

namespace {

class TSystemSerialKernel final : public ISerialKernel {
  public:
    int Open(const std::string& path) override {
        for (;;) {
            // Non-blocking: the open does not wait for a modem's carrier, and reads are
            // paced by Poll.
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                return fd;
            if (errno != EINTR)
                return -errno;
        }
    }

    int Close(int fd) override {
        // Linux releases the fd even when close reports EINTR: never retried.
        return ::close(fd) < 0 ? -errno : 0;
    }

    int Ioctl(int fd, unsigned long request, void* arg) override {
        for (;;) {
            if (::ioctl(fd, request, arg) >= 0)
                return 0;
            if (errno != EINTR)
                return -errno;
        }
    }

    ssize_t Read(int fd, void* data, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd, data, size);
            if (n >= 0)
                return n;
            if (errno != EINTR)
                return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
    }

    int Poll(int fd, int stopFd, int timeoutMs, short& events) override {
        return PollWithStop(fd, POLLIN, stopFd, timeoutMs, events);
    }
};

} // namespace

ISerialKernel& SystemSerialKernel() {
    static TSystemSerialKernel kernel;
    return kernel;
}

} // namespace zz
