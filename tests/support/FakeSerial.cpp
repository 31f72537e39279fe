// The fake serial kernel layer: ports on pipes, their line settings, unplug and re-plug.
#include "FakeSerial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/EventFd.h"
#include "base/FileHandle.h"

namespace zz::test {

// Imitates serial ports with one pipe per plugged port: Send() writes into it, and Open() hands
// out duplicates of its read end, which Read() and Poll() use as real descriptors. Line settings,
// exclusive mode and injected errors live in TPort and are answered by Ioctl(). FPlugs counts the
// plugs of each path and FFds remembers on which one a descriptor was opened, so descriptors from
// before a re-plug stay hung up. FLock guards these tables but is not held during blocking reads
// and writes.
termios2 FreshTtyLine() {
    termios2 line{};
    line.c_iflag = ICRNL | IXON;
    line.c_oflag = OPOST | ONLCR;
    line.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    line.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    line.c_cc[VMIN] = 1;
    line.c_ispeed = 38400;
    line.c_ospeed = 38400;
    return line;
}

TFakeSerialKernel::~TFakeSerialKernel() {
    for (auto& [path, port] : FPorts)
        ClosePipe(port);
}

void TFakeSerialKernel::ClosePipe(TPort& port) {
    if (port.ReadEnd >= 0)
        ::close(port.ReadEnd);
    if (port.WriteEnd >= 0)
        ::close(port.WriteEnd);
    port.ReadEnd = port.WriteEnd = -1;
}

void TFakeSerialKernel::Plug(const std::string& path, const termios2& line) {
    std::lock_guard lock(FLock);
    // An existing entry is reused, so the open count and the errors set by FailOpen() and
    // FailSetLine() outlast a re-plug, while the line settings and exclusive mode start afresh.
    TPort& port = FPorts[path];
    ClosePipe(port);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // The receiver's side blocks when the pipe is full, as a sender waits for a slow reader.
    ::fcntl(ends[1], F_SETFL, 0);
    port.ReadEnd = ends[0];
    port.WriteEnd = ends[1];
    port.Present = true;
    port.Line = line;
    port.Exclusive = false;
    // A new number makes descriptors of the earlier plug stale for Ioctl().
    ++FPlugs[path];
}

void TFakeSerialKernel::Unplug(const std::string& path) {
    std::lock_guard lock(FLock);
    auto found = FPorts.find(path);
    if (found == FPorts.end())
        return;
    // Closing both ends of the pipe leaves the open duplicates hung up: end of file.
    ClosePipe(found->second);
    found->second.Present = false;
}

bool TFakeSerialKernel::Send(const std::string& path, std::string_view bytes) {
    int writeEnd;
    {
        std::lock_guard lock(FLock);
        auto found = FPorts.find(path);
        if (found == FPorts.end() || !found->second.Present)
            return false;
        // The write may block on a full pipe, so it runs on a duplicate after the lock is
        // released; otherwise the reader could not get into Read() to empty the pipe.
        writeEnd = ::dup(found->second.WriteEnd);
    }
    TFileHandle sender(writeEnd);
    return WriteAll(sender.Get(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

void TFakeSerialKernel::FailOpen(const std::string& path, int error) {
    std::lock_guard lock(FLock);
    // Creates the entry when the path was not plugged yet; it stays absent, but Open() then
    // answers with this error.
    FPorts[path].OpenError = error;
}

void TFakeSerialKernel::FailSetLine(const std::string& path, int error) {
    std::lock_guard lock(FLock);
    FPorts[path].SetLineError = error;
}

termios2 TFakeSerialKernel::Line(const std::string& path) const {
    std::lock_guard lock(FLock);
    auto found = FPorts.find(path);
    return found == FPorts.end() ? termios2{} : found->second.Line;
}

bool TFakeSerialKernel::Exclusive(const std::string& path) const {
    std::lock_guard lock(FLock);
    auto found = FPorts.find(path);
    return found != FPorts.end() && found->second.Exclusive;
}

int TFakeSerialKernel::Opens(const std::string& path) const {
    std::lock_guard lock(FLock);
    auto found = FPorts.find(path);
    return found == FPorts.end() ? 0 : found->second.Opens;
}

int TFakeSerialKernel::OpenNow(const std::string& path) const {
    std::lock_guard lock(FLock);
    int count = 0;
    for (const auto& [fd, open] : FFds)
        count += open.Path == path;
    return count;
}

std::size_t TFakeSerialKernel::LargestRead() const {
    std::lock_guard lock(FLock);
    return FLargestRead;
}

int TFakeSerialKernel::Open(const std::string& path) {
    std::lock_guard lock(FLock);
    auto found = FPorts.find(path);
    // An injected error takes precedence over ENOENT, so a port that is not plugged in can still
    // fail with, say, EBUSY.
    if (found == FPorts.end() || (!found->second.Present && found->second.OpenError == 0))
        return -ENOENT;
    TPort& port = found->second;
    if (port.OpenError != 0)
        return -port.OpenError;
    // Each open gets its own descriptor, so closing it leaves the port's read end open for the
    // next one.
    const int fd = ::fcntl(port.ReadEnd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    ++port.Opens;
    FFds[fd] = {path, FPlugs[path]};
    return fd;
}

int TFakeSerialKernel::Close(int fd) {
    std::lock_guard lock(FLock);
    FFds.erase(fd);
    return ::close(fd) < 0 ? -errno : 0;
}

int TFakeSerialKernel::Ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard lock(FLock);
    auto open = FFds.find(fd);
    if (open == FFds.end())
        return -EBADF;
    TPort& port = FPorts[open->second.Path];
    // A descriptor opened on plug 1 still gives EIO after the port comes back as plug 2, although
    // the port is present again.
    if (!port.Present || open->second.Plug != FPlugs[open->second.Path])
        return -EIO; // hung up
    switch (request) {
    case TIOCEXCL:
        port.Exclusive = true;
        return 0;
    case TCGETS2:
        *static_cast<termios2*>(arg) = port.Line;
        return 0;
    case TCSETS2:
        if (port.SetLineError != 0)
            return -port.SetLineError;
        // The settings are stored without being applied to the pipe; Line() shows the test what
        // was set.
        port.Line = *static_cast<const termios2*>(arg);
        return 0;
    default:
        return -ENOTTY;
    }
}

ssize_t TFakeSerialKernel::Read(int fd, void* data, std::size_t size) {
    {
        std::lock_guard lock(FLock);
        FLargestRead = std::max(FLargestRead, size);
    }
    // Read without the lock, so that a blocked or slow reader does not hold up Plug(), Unplug() or
    // Send().
    const ssize_t n = ::read(fd, data, size);
    return n < 0 ? -errno : n;
}

int TFakeSerialKernel::Poll(int fd, int stopFd, int timeoutMs, short& events) {
    return PollWithStop(fd, POLLIN, stopFd, timeoutMs, events);
}

} // namespace zz::test
