// The serial port seam of the GPS reader, and the receiver read through it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Receiver.h"

namespace zz {

// Every call the GPS reader makes into the kernel for a serial port. Results are 0 (or a
// count, or an fd) on success and -errno on failure; EINTR is retried inside.
class ISerialKernel {
  public:
    virtual ~ISerialKernel() = default;
    // O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC: an fd or -errno.
    virtual int Open(const std::string& path) = 0;
    virtual int Close(int fd) = 0;
    // TIOCEXCL, TCGETS2 and TCSETS2 (struct termios2).
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    // The bytes waiting (at most size); 0 once the port has hung up; -EAGAIN when none wait.
    virtual ssize_t Read(int fd, void* data, std::size_t size) = 0;
    // Waits for the port (POLLIN) and the stop eventfd; either may be -1. >0 when something is
    // ready (events holds the port's revents, 0 when only the stop fd woke), 0 on timeout
    // (timeoutMs < 0: none), -errno.
    virtual int Poll(int fd, int stopFd, int timeoutMs, short& events) = 0;
};

// The real kernel.
ISerialKernel& SystemSerialKernel();

// Opens the port read-only, without making it the controlling terminal, for this process alone
// (TIOCEXCL), and sets it up at bitRate: an fd or -errno. The line settings a serial port
// has (byte size, parity, stop bits, flow control) stay as they were; the tty's own processing
// of input (canonical lines, echo, CR/NL translation, signal characters) is switched off so
// every byte arrives as sent, and modem lines are ignored. Failures of the set-up are not
// examined: a bit rate the port refuses goes unnoticed. bitRate <= 0 leaves the rate alone.
int OpenSerialPort(ISerialKernel& kernel, const std::string& path, int32_t bitRate);

// A receiver on a serial port. Open first; Read then waits without a time limit for the first
// byte and returns once 10 ms pass without a further one or size bytes arrived. A port that
// hangs up (an unplugged USB receiver) is closed and opened again every second until it is
// back.
class TSerialReceiver final : public IGPSReceiver {
  public:
    // Milliseconds without a further byte that end a read.
    static constexpr int KByteGapMs = 10;
    // Milliseconds between attempts to open a lost port again.
    static constexpr int KReopenMs = 1000;

    TSerialReceiver(ISerialKernel& kernel, std::string path, int32_t bitRate, int stopFd);
    ~TSerialReceiver() override;
    TSerialReceiver(const TSerialReceiver&) = delete;
    TSerialReceiver& operator=(const TSerialReceiver&) = delete;

    // 0, or -errno when the port cannot be opened.
    int Open();
    int Read(char* buffer, std::size_t size, bool& fresh) override;

  private:
    void Lose();

    ISerialKernel& FKernel;
    const std::string FPath;
    const int32_t FBitRate;
    const int FStopFd;
    int FFd = -1;
};

} // namespace zz
