// A fake serial kernel layer whose ports behave as USB serial adapters do under Linux.
#pragma once

// The kernel's termios2 (not <termios.h>): a file that includes this must not include that.
#include <asm/termbits.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "gps/SerialPort.h"

namespace zz::test {

// The line settings of a fresh Linux tty (the kernel's tty_std_termios): cooked input with
// CR-to-NL translation and echo, 38400 bit/s, 8N1.
termios2 FreshTtyLine();

// Ports appear at their path when plugged in. What a port's receiver sends goes through a pipe
// to whoever has it open; an unplug hangs every open descriptor up (reads give 0, poll reports
// POLLHUP, ioctls fail with EIO) and the path no longer opens (ENOENT) until the next plug.
class TFakeSerialKernel final : public ISerialKernel {
  public:
    ~TFakeSerialKernel() override;

    void Plug(const std::string& path, const termios2& line = FreshTtyLine());
    void Unplug(const std::string& path);
    // The receiver sends bytes; false when the port is not plugged in.
    bool Send(const std::string& path, std::string_view bytes);
    // Open fails with -error (EBUSY: another program holds the port exclusively).
    void FailOpen(const std::string& path, int error);
    // TCSETS2 fails with -error (a driver that refuses the settings).
    void FailSetLine(const std::string& path, int error);

    termios2 Line(const std::string& path) const;
    bool Exclusive(const std::string& path) const;
    // Successful opens of the path so far, and descriptors of it open now.
    int Opens(const std::string& path) const;
    int OpenNow(const std::string& path) const;
    // The largest size any read asked for.
    std::size_t LargestRead() const;

    int Open(const std::string& path) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t Read(int fd, void* data, std::size_t size) override;
    int Poll(int fd, int stopFd, int timeoutMs, short& events) override;

  private:
    struct TPort {
        bool Present = false;
        int ReadEnd = -1; // the pipe of the plug in force; every open gets a duplicate
        int WriteEnd = -1;
        termios2 Line{};
        bool Exclusive = false;
        int Opens = 0;
        int OpenError = 0;
        int SetLineError = 0;
    };
    struct TOpenFd {
        std::string Path;
        int Plug = 0; // which plug of the port it was opened on
    };
    void ClosePipe(TPort& port);

    // Guards every field below: the reader thread and the test call in at once.
    mutable std::mutex FLock;
    std::map<std::string, TPort> FPorts;
    std::map<std::string, int> FPlugs; // plugs of each path so far
    std::map<int, TOpenFd> FFds;
    std::size_t FLargestRead = 0;
};

} // namespace zz::test
