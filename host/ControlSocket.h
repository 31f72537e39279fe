// The control socket: `zudaZezede event` asks the daemon of a home to keep an event, over the
// Unix stream socket <home>/control.sock that the daemon listens on.
//
// One request line per connection, at most 1024 bytes with its '\n' (a '\r' before it is
// dropped), sent within 1 s of the connect:
//
//   MARK before=30 after=10 wait=1 label=crash%20at%20the%20gate\n
//
// Every field is optional: before and after are whole seconds from 0 to 86400 (unset: the
// [Events] settings), wait is 0 or 1 (default 0), label is the event's text percent-encoded (%XX
// for any byte, so a label may hold spaces and line ends). The daemon answers at once:
//
//   OK 20261217T114500Z_crash_at_the_gate\n           the event opened, or the one extended
//   ERROR no camera is recording\n                    the mark refused, or a bad request
//
// and after OK with wait=1, once the event's files are safe on the disk (or it was cut short):
//
//   SAFE 20261217T114500Z_crash_at_the_gate complete 3 cameras, 1812 frames\n
//   SAFE 20261217T114500Z_crash_at_the_gate incomplete stopped before the window ended\n
//
// and then closes the connection. A connection over 32 at once gets "ERROR too many
// connections" and is closed; so is one whose line does not come within 1 s or is too long.
//
// Access is the file's mode: 0660, so the daemon's group may mark events. Answers are written
// without waiting: a client that stops reading is dropped, never waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "EventLoop.h"

namespace zz {

class IEventDesk;

// <home>/control.sock
std::string ControlSocketPath(const std::string& home);

class TControlSocket {
  public:
    // The desk marks go to, asked at every mark; nullptr while no camera records.
    using TDesk = std::function<IEventDesk*()>;
    // One line for the operator (without the program's prefix).
    using TLog = std::function<void(const std::string&)>;

    static constexpr std::size_t KMaxLine = 1024;
    static constexpr std::size_t KMaxConnections = 32;
    static constexpr std::chrono::milliseconds KRequestTime{1000};

    // Listens on <home>/control.sock and serves on loop, which must outlive the socket. A
    // failure to listen costs events only: one line to log, and Listening() false.
    TControlSocket(TEventLoop& loop, const std::string& home, TDesk desk, TLog log);
    // Closes every connection and removes the socket file, if it is still the one it made.
    ~TControlSocket();
    TControlSocket(const TControlSocket&) = delete;
    TControlSocket& operator=(const TControlSocket&) = delete;

    bool Listening() const;
    // True when a client waits to be served (a connection to accept, a request line coming):
    // work that holds the loop, such as a brightness measurement, gives way to it, since a mark
    // is answered within 100 ms. A system call, no wait.
    bool HasWork() const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// zudaZezede event: marks an event with the daemon of options.Home (which must be set) and
// prints its name, then waits for it to be safe unless --no-wait. The exit status: 0 complete
// (or named, with --no-wait), 1 incomplete or the daemon gone, 3 no daemon or the mark refused.
int RunEventCommand(const THostOptions& options);

} // namespace zz
