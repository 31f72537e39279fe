// The real serial kernel layer: open, close, ioctl, read and poll on a tty.
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>

#include "base/EventFd.h"
#include "base/FileHandle.h"

namespace zz {

namespace {

class TSystemSerialKernel final : public ISerialKernel {
  public:
    int Open(const std::string& path) override {
        // Non-blocking: the open does not wait for a modem's carrier, and reads are paced by
        // Poll.
        return OpenFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    }

    int Close(int fd) override { return CloseFile(fd); }

    int Ioctl(int fd, unsigned long request, void* arg) override {
        return DeviceIoctl(fd, request, arg);
    }

    ssize_t Read(int fd, void* data, std::size_t size) override { return ReadSome(fd, data, size); }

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
