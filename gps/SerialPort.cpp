// The GPS receiver on a serial port: opening and setting up the port, and its reads.
#include "SerialPort.h"

// The kernel's own termios2, not the C library's termios: only termios2 carries a bit rate
// as a number (BOTHER), so any rate works, 4200 bit/s included.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <poll.h>

#include <cerrno>

namespace zz {

namespace {

// What a Windows COM port is: bytes in as sent, the receiver on, no modem-line hang-ups.
// Byte size, parity, stop bits and flow control are the port's own and stay.
void SetUpLine(termios2& line, int32_t bitRate) {
    line.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    line.c_oflag &= ~tcflag_t(OPOST);
    line.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    line.c_cflag |= CREAD | CLOCAL;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (bitRate > 0) {
        // Output and input at the same rate; a rate of 0 would hang the line up.
        line.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
        line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        line.c_ospeed = static_cast<speed_t>(bitRate);
        line.c_ispeed = static_cast<speed_t>(bitRate);
    }
}

} // namespace

int OpenSerialPort(ISerialKernel& kernel, const std::string& path, int32_t bitRate) {
    const int fd = kernel.Open(path);
    if (fd < 0)
        return fd;
    kernel.Ioctl(fd, TIOCEXCL, nullptr);
    termios2 line{};
    if (kernel.Ioctl(fd, TCGETS2, &line) == 0) {
        SetUpLine(line, bitRate);
        kernel.Ioctl(fd, TCSETS2, &line);
    }
    return fd;
}

TSerialReceiver::TSerialReceiver(ISerialKernel& kernel, std::string path, int32_t bitRate,
                                 int stopFd)
    : FKernel(kernel), FPath(std::move(path)), FBitRate(bitRate), FStopFd(stopFd) {}

TSerialReceiver::~TSerialReceiver() {
    Lose();
}

int TSerialReceiver::Open() {
    const int fd = OpenSerialPort(FKernel, FPath, FBitRate);
    if (fd < 0)
        return fd;
    Lose();
    FFd = fd;
    return 0;
}

void TSerialReceiver::Lose() {
    if (FFd >= 0)
        FKernel.Close(FFd);
    FFd = -1;
}

int TSerialReceiver::Read(char* buffer, std::size_t size, bool& fresh) {
    fresh = false;
    short events = 0;
    if (FFd < 0) {
        // The receiver was unplugged: look for it again once a second.
        if (FKernel.Poll(-1, FStopFd, KReopenMs, events) > 0)
            return KStopped;
        if (Open() < 0)
            return 0;
        fresh = true;
    }
    std::size_t count = 0;
    int timeoutMs = -1; // the first byte is awaited without a time limit, but not past a stop
    while (count < size) {
        const int ready = FKernel.Poll(FFd, FStopFd, timeoutMs, events);
        if (ready == 0)
            break; // the gap after the last byte: the read is complete
        if (ready > 0 && events == 0)
            return KStopped;
        if (ready < 0 || (events & POLLNVAL) != 0) {
            Lose();
            break;
        }
        const ssize_t n = FKernel.Read(FFd, buffer + count, size - count);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
            timeoutMs = KByteGapMs;
        } else if (n != -EAGAIN || (events & (POLLHUP | POLLERR)) != 0) {
            // Hung up (0, or nothing to read on a port that reports a hang-up or an error), or
            // the device is gone (EIO, ENODEV): the bytes so far still count.
            Lose();
            break;
        }
    }
    return static_cast<int>(count);
}

} // namespace zz
