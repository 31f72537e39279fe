// The control socket's server on the main thread's event loop, and the client of
// `zudaZezede event`. The protocol is in ControlSocket.h.
//
// The server. Everything runs on the loop's thread: the listener, every connection (each
// non-blocking, with a handler of its own in the loop), one timerfd for the 1 s a request line
// may take, and an eventfd through which the desk's "safe" news arrives. That news comes on any
// thread, possibly after the socket is gone, so it goes into a mailbox the callbacks share (a
// queue under a lock and the eventfd), and the loop hands each one to its connection if that is
// still there. A mark is answered in the handler that read it, so OK always precedes SAFE, even
// when the desk calls back at once.
//
// Writes never wait: an answer is one short line, so a connection whose socket cannot take it
// at once is a client that stopped reading, and is dropped.
//
// The socket file. A daemon killed without its stop leaves its socket behind; the next daemon
// replaces it only after checking that it is a socket (lstat: a link is never followed) that
// nobody answers on. Anything else there is left as it is, and the daemon goes without events.
// A home whose path does not fit sockaddr_un's 108 bytes is reached through
// /proc/self/fd/<fd>/control.sock of an O_PATH descriptor of the home.
#include "ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Operator.h"
#include "events/EventDesk.h"

namespace zz {

namespace {

constexpr const char* KSocketName = "control.sock";

std::string ErrorText(int error) {
    return std::strerror(error);
}

// The address of the socket in the home whose O_PATH descriptor is homeFd. False when even the
// /proc form does not fit (it always does).
bool SocketAddress(const std::string& home, int homeFd, sockaddr_un& address, socklen_t& length) {
    address = {};
    address.sun_family = AF_UNIX;
    std::string path = ControlSocketPath(home);
    if (path.size() >= sizeof address.sun_path)
        path = "/proc/self/fd/" + std::to_string(homeFd) + "/" + KSocketName;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// 0, or -errno of a connect of a new socket to address.
int ConnectTo(const sockaddr_un& address, socklen_t length, bool nonBlocking, TFileHandle& out) {
    const int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    TFileHandle fd(::socket(AF_UNIX, flags, 0));
    if (!fd.Valid())
        return -errno;
    int result;
    do {
        result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        return -errno;
    out = std::move(fd);
    return 0;
}

// The whole line written at once, or false: an answer that does not fit at once is for a
// client that stopped reading.
bool SendLine(int fd, const std::string& line) {
    ssize_t sent;
    do {
        sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(line.size());
}

// True when the peer has shut both ways: a Unix socket then shows POLLHUP, while a peer that
// shut only its sending side shows POLLRDHUP alone.
bool HungUp(int fd) {
    pollfd state{fd, POLLOUT, 0};
    return ::poll(&state, 1, 0) < 0 || (state.revents & (POLLHUP | POLLERR)) != 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool PercentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string PercentEncode(std::string_view text) {
    static const char KHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
            byte == '~') {
            out += c;
        } else {
            out += '%';
            out += KHex[byte >> 4];
            out += KHex[byte & 15];
        }
    }
    return out;
}

// "MARK before=30 after=10 wait=1 label=crash%20here" into request and wait; false with the
// reason.
bool ParseRequest(std::string_view line, TMarkRequest& request, bool& wait, std::string& error) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        if (!word.empty())
            words.push_back(word);
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (words.empty() || words[0] != "MARK") {
        error = "unknown command \"" + OneLine(words.empty() ? "" : words[0]) +
                "\" (the one command is MARK)";
        return false;
    }
    wait = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::size_t equals = words[i].find('=');
        const std::string_view key = words[i].substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : words[i].substr(equals + 1);
        int32_t seconds = 0;
        if (equals == std::string_view::npos) {
            error = "\"" + OneLine(words[i]) + "\" is not a field (NAME=VALUE)";
            return false;
        } else if (key == "before" || key == "after") {
            if (!ParseEventSeconds(value, seconds)) {
                error = std::string(key) + ": \"" + OneLine(value) +
                        "\" is not a number of seconds from 0 to " +
                        std::to_string(KMaxEventSeconds);
                return false;
            }
            (key == "before" ? request.Before : request.After) = seconds;
        } else if (key == "wait") {
            if (value != "0" && value != "1") {
                error = "wait: \"" + OneLine(value) + "\" is not 0 or 1";
                return false;
            }
            wait = value == "1";
        } else if (key == "label") {
            if (!PercentDecode(value, request.Label)) {
                error = "label: a '%' is not followed by two hexadecimal digits";
                return false;
            }
        } else {
            error = "unknown field \"" + OneLine(key) + "\"";
            return false;
        }
    }
    return true;
}

// Where the desk's news waits for the loop: shared with every callback handed to the desk,
// which may run on any thread, and after the socket is gone.
class TMailbox {
  public:
    TMailbox() : FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int Fd() const { return FWake.Get(); }
    void Post(uint64_t connection, TEventOutcome outcome) {
        {
            std::lock_guard lock(FLock);
            FNews.emplace_back(connection, std::move(outcome));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(FWake.Get(), &one, sizeof one);
    }
    std::vector<std::pair<uint64_t, TEventOutcome>> Take() {
        uint64_t count;
        [[maybe_unused]] const ssize_t read = ::read(FWake.Get(), &count, sizeof count);
        std::lock_guard lock(FLock);
        return std::exchange(FNews, {});
    }

  private:
    const TFileHandle FWake; // eventfd: news waits
    std::mutex FLock;        // guards FNews
    std::vector<std::pair<uint64_t, TEventOutcome>> FNews;
};

} // namespace

std::string ControlSocketPath(const std::string& home) {
    return home + "/" + KSocketName;
}

struct TControlSocket::TImpl {
    struct TConnection {
        TFileHandle Fd;
        std::string Line;                   // what has come of the request line
        TEventLoop::TClock::time_point Due; // the line's last moment
        bool Waiting = false;               // answered OK, waits for the event to be safe
        std::string Event;                  // the event named in OK
    };

    TImpl(TEventLoop& loop, const std::string& home, TDesk desk, TLog log)
        : Loop(loop), Home(home), Desk(std::move(desk)), Log(std::move(log)) {}

    // Everything the loop needs: the home's descriptor, the socket file and the loop entries.
    // The log line when not.
    std::string Listen();
    void Accept();
    void Read(uint64_t id);
    void Serve(uint64_t id, TConnection& connection, std::string_view line);
    void Deliver();
    void Expire();
    // Sets the timer to the earliest due request line, or disarms it.
    void ArmTimer();
    // Answers (when line is not empty) and closes.
    void Close(uint64_t id, const std::string& line = {});

    TEventLoop& Loop;
    const std::string Home;
    const std::string Path = ControlSocketPath(Home);
    const TDesk Desk;
    const TLog Log;
    TFileHandle HomeFd; // O_PATH: the socket's directory, even when its path is too long
    TFileHandle Listener;
    TFileHandle Timer;
    // A descriptor held back for the moment the process runs out: it is closed to accept and
    // refuse one connection, or the listener would stay ready and the loop spin.
    TFileHandle Spare;
    std::shared_ptr<TMailbox> Mailbox = std::make_shared<TMailbox>();
    dev_t SocketDevice = 0; // the socket file made, to remove no other at the end
    ino_t SocketInode = 0;
    std::map<uint64_t, TConnection> Connections;
    uint64_t NextId = 1;
};

std::string TControlSocket::TImpl::Listen() {
    const std::string off = "; events are off";
    HomeFd.Reset(::open(Home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!HomeFd.Valid())
        return "control socket: cannot open " + Home + ": " + ErrorText(errno) + off;
    sockaddr_un address;
    socklen_t length;
    if (!SocketAddress(Home, HomeFd.Get(), address, length))
        return "control socket: no address fits for " + Path + off;

    struct stat there {};
    if (::fstatat(HomeFd.Get(), KSocketName, &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(there.st_mode))
            return "control socket: " + Path + " is there and is not a socket; left as it is" + off;
        TFileHandle probe;
        const int probed = ConnectTo(address, length, true, probe);
        if (probed == 0 || probed == -EAGAIN)
            return "control socket: another recorder answers on " + Path + off;
        if (probed != -ECONNREFUSED)
            return "control socket: cannot check the old socket " + Path + ": " +
                   ErrorText(-probed) + off;
        // Left by a daemon that was killed: nobody listens.
        if (::unlinkat(HomeFd.Get(), KSocketName, 0) < 0 && errno != ENOENT)
            return "control socket: cannot remove the old socket " + Path + ": " +
                   ErrorText(errno) + off;
    } else if (errno != ENOENT) {
        return "control socket: " + Path + ": " + ErrorText(errno) + off;
    }

    Listener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!Listener.Valid())
        return "control socket: " + ErrorText(errno) + off;
    if (::bind(Listener.Get(), reinterpret_cast<const sockaddr*>(&address), length) < 0) {
        const int error = errno;
        Listener.Reset();
        return "control socket: cannot bind " + Path + ": " + ErrorText(error) + off;
    }
    // The umask (0027 under the unit) left the group without write: the group marks events.
    struct stat made {};
    if (::fchmodat(HomeFd.Get(), KSocketName, 0660, 0) < 0 ||
        ::fstatat(HomeFd.Get(), KSocketName, &made, AT_SYMLINK_NOFOLLOW) < 0 ||
        ::listen(Listener.Get(), 64) < 0) {
        const int error = errno;
        ::unlinkat(HomeFd.Get(), KSocketName, 0);
        Listener.Reset();
        return "control socket: " + Path + ": " + ErrorText(error) + off;
    }
    SocketDevice = made.st_dev;
    SocketInode = made.st_ino;

    Timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    Spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!Timer.Valid() || Mailbox->Fd() < 0) {
        const int error = errno;
        ::unlinkat(HomeFd.Get(), KSocketName, 0);
        Listener.Reset();
        return "control socket: " + ErrorText(error) + off;
    }
    Loop.Add(Listener.Get(), [this] { Accept(); });
    Loop.Add(Timer.Get(), [this] { Expire(); });
    Loop.Add(Mailbox->Fd(), [this] { Deliver(); });
    return {};
}

void TControlSocket::TImpl::Accept() {
    for (;;) {
        TFileHandle fd(::accept4(Listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if ((errno == EMFILE || errno == ENFILE) && Spare.Valid()) {
                Spare.Reset();
                TFileHandle refused(::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
                const bool taken = refused.Valid();
                if (taken)
                    SendLine(refused.Get(), "ERROR the recorder is out of descriptors\n");
                refused.Reset();
                Spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (taken)
                    continue;
                break; // nothing waited: the kernel says EMFILE before it looks
            }
            break; // EAGAIN: all taken
        }
        if (Connections.size() >= KMaxConnections) {
            SendLine(fd.Get(), "ERROR too many connections (at most " +
                                   std::to_string(KMaxConnections) + " at once)\n");
            continue;
        }
        const uint64_t id = NextId++;
        const int raw = fd.Get();
        Connections.emplace(
            id,
            TConnection{std::move(fd), {}, TEventLoop::TClock::now() + KRequestTime, false, {}});
        Loop.Add(raw, [this, id] { Read(id); });
    }
    ArmTimer();
}

void TControlSocket::TImpl::Read(uint64_t id) {
    const auto found = Connections.find(id);
    if (found == Connections.end())
        return;
    TConnection& connection = found->second;
    char buffer[KMaxLine];
    for (;;) {
        const ssize_t got = ::recv(connection.Fd.Get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got == 0 && connection.Waiting && !HungUp(connection.Fd.Get())) {
            // Only its sending side shut (socat, nc -N do so after the line): it still
            // waits to hear, so it stays, unwatched, until its event is safe.
            Loop.Remove(connection.Fd.Get());
            return;
        }
        if (got <= 0) {
            // Gone, or failed; one waiting for its event has given up waiting, which is fine.
            Close(id);
            return;
        }
        if (connection.Waiting)
            continue; // the one request is in; anything after it is not read
        connection.Line.append(buffer, static_cast<std::size_t>(got));
        const std::size_t end = connection.Line.find('\n');
        if (end == std::string::npos ? connection.Line.size() >= KMaxLine : end + 1 > KMaxLine) {
            Close(id,
                  "ERROR the request line is longer than " + std::to_string(KMaxLine) + " bytes\n");
            ArmTimer();
            return;
        }
        if (end == std::string::npos)
            continue;
        std::string_view line(connection.Line.data(), end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        Serve(id, connection, line);
        ArmTimer();
        return;
    }
}

void TControlSocket::TImpl::Serve(uint64_t id, TConnection& connection, std::string_view line) {
    TMarkRequest request;
    bool wait = false;
    std::string error;
    if (!ParseRequest(line, request, wait, error)) {
        Close(id, "ERROR " + error + "\n");
        return;
    }
    IEventDesk* desk = Desk ? Desk() : nullptr;
    if (desk == nullptr) {
        Close(id, "ERROR no camera is recording (the recorder is starting, stopping or has no "
                  "active camera)\n");
        return;
    }
    TEventDone done;
    if (wait)
        done = [mailbox = Mailbox, id](const TEventOutcome& outcome) {
            mailbox->Post(id, outcome);
        };
    TMarkAnswer answer;
    try {
        answer = desk->Mark(request, std::move(done));
    } catch (const std::exception& e) {
        // The loop is the daemon's main thread: a failed mark costs that mark only.
        answer = {false, {}, e.what()};
    }
    if (!answer.Ok) {
        Close(id, "ERROR " +
                      OneLine(answer.Message.empty() ? "the mark was refused" : answer.Message) +
                      "\n");
        return;
    }
    const std::string event = OneLine(answer.Event);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.Fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
        Log("event " + event + " marked by uid " + std::to_string(peer.uid) + " (pid " +
            std::to_string(peer.pid) + ")");
    if (!SendLine(connection.Fd.Get(), "OK " + event + "\n") || !wait) {
        Close(id);
        return;
    }
    connection.Waiting = true;
    connection.Event = event;
    connection.Line.clear();
}

void TControlSocket::TImpl::Deliver() {
    for (auto& [id, outcome] : Mailbox->Take()) {
        const auto found = Connections.find(id);
        if (found == Connections.end() || !found->second.Waiting)
            continue; // its client has gone
        // The name OK gave: the one the client knows the event by.
        std::string line =
            "SAFE " + found->second.Event + (outcome.Complete ? " complete" : " incomplete");
        if (!outcome.Summary.empty())
            line += " " + OneLine(outcome.Summary);
        Close(id, line + "\n");
    }
}

void TControlSocket::TImpl::Expire() {
    uint64_t count;
    [[maybe_unused]] const ssize_t read = ::read(Timer.Get(), &count, sizeof count);
    const auto now = TEventLoop::TClock::now();
    std::vector<uint64_t> late;
    for (const auto& [id, connection] : Connections)
        if (!connection.Waiting && connection.Due <= now)
            late.push_back(id);
    for (const uint64_t id : late)
        Close(id, "ERROR no request line within " + std::to_string(KRequestTime.count()) + " ms\n");
    ArmTimer();
}

void TControlSocket::TImpl::ArmTimer() {
    std::optional<TEventLoop::TClock::time_point> due;
    for (const auto& [id, connection] : Connections)
        if (!connection.Waiting && (!due || connection.Due < *due))
            due = connection.Due;
    itimerspec at{}; // all zero: disarmed
    if (due) {
        const auto since = due->time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        at.it_value = {
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
        if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0)
            at.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(Timer.Get(), TFD_TIMER_ABSTIME, &at, nullptr);
}

void TControlSocket::TImpl::Close(uint64_t id, const std::string& line) {
    const auto found = Connections.find(id);
    if (found == Connections.end())
        return;
    if (!line.empty())
        SendLine(found->second.Fd.Get(), line);
    Loop.Remove(found->second.Fd.Get());
    Connections.erase(found);
}

TControlSocket::TControlSocket(TEventLoop& loop, const std::string& home, TDesk desk, TLog log)
    : FImpl(std::make_unique<TImpl>(loop, home, std::move(desk), std::move(log))) {
    if (const std::string error = FImpl->Listen(); !error.empty())
        FImpl->Log(error);
}

TControlSocket::~TControlSocket() {
    if (!FImpl->Listener.Valid())
        return;
    // News that came while the service stopped, after the loop's last wait: an event cut short
    // by the stop is told as such, not as a recorder gone.
    FImpl->Deliver();
    while (!FImpl->Connections.empty())
        FImpl->Close(FImpl->Connections.begin()->first);
    FImpl->Loop.Remove(FImpl->Listener.Get());
    FImpl->Loop.Remove(FImpl->Timer.Get());
    FImpl->Loop.Remove(FImpl->Mailbox->Fd());
    // Only the file this daemon made: a socket another daemon put there since stays.
    struct stat there {};
    if (::fstatat(FImpl->HomeFd.Get(), KSocketName, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == FImpl->SocketDevice && there.st_ino == FImpl->SocketInode)
        ::unlinkat(FImpl->HomeFd.Get(), KSocketName, 0);
}

bool TControlSocket::Listening() const {
    return FImpl->Listener.Valid();
}

bool TControlSocket::HasWork() const {
    if (!FImpl->Listener.Valid())
        return false;
    std::vector<pollfd> watched{{FImpl->Listener.Get(), POLLIN, 0}};
    for (const auto& [id, connection] : FImpl->Connections)
        if (!connection.Waiting)
            watched.push_back({connection.Fd.Get(), POLLIN, 0});
    return ::poll(watched.data(), watched.size(), 0) > 0;
}

namespace {

// Reads the daemon's answer lines off a blocking connection.
class TLineReader {
  public:
    explicit TLineReader(int fd) : FFd(fd) {}
    // The next line without its '\n': 1, 0 at the end, -ETIMEDOUT after timeoutMs (< 0: none),
    // or -errno.
    int Next(std::string& line, int timeoutMs) {
        for (;;) {
            if (const std::size_t end = FBuffer.find('\n'); end != std::string::npos) {
                line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 1);
                return 1;
            }
            pollfd ready{FFd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, timeoutMs);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                return -errno;
            if (polled == 0)
                return -ETIMEDOUT;
            char buffer[4096];
            const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return -errno;
            if (got == 0)
                return 0;
            FBuffer.append(buffer, static_cast<std::size_t>(got));
        }
    }

  private:
    int FFd;
    std::string FBuffer;
};

// A daemon answers within 100 ms; this much more is a daemon that hangs.
constexpr int KAnswerTimeoutMs = 10000;

int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "zudaZezede: %s\n", message.c_str());
    std::fflush(stderr);
    return status;
}

} // namespace

int RunEventCommand(const THostOptions& options) {
    const std::string& home = options.Home;
    const std::string path = ControlSocketPath(home);
    const std::string none = "no recorder is running in " + home + " (no socket at " + path + ")";
    TFileHandle homeFd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!homeFd.Valid())
        return Fail(3, errno == ENOENT || errno == ENOTDIR
                           ? "no recorder is running in " + home + " (no such directory)"
                           : "cannot open " + home + ": " + ErrorText(errno));
    sockaddr_un address;
    socklen_t length;
    if (!SocketAddress(home, homeFd.Get(), address, length))
        return Fail(3, "no address fits for " + path);
    TFileHandle fd;
    if (const int connected = ConnectTo(address, length, false, fd); connected < 0) {
        if (connected == -ENOENT || connected == -ECONNREFUSED)
            return Fail(3, none);
        if (connected == -EACCES || connected == -EPERM)
            return Fail(3, "permission denied on " + path +
                               ": marking events takes the recorder's group (zudazezede for the "
                               "packaged service)");
        return Fail(3, "cannot reach the recorder at " + path + ": " + ErrorText(-connected));
    }

    std::string request = "MARK";
    if (options.EventBefore)
        request += " before=" + std::to_string(*options.EventBefore);
    if (options.EventAfter)
        request += " after=" + std::to_string(*options.EventAfter);
    request += options.EventWait ? " wait=1" : " wait=0";
    if (!options.EventLabel.empty())
        request += " label=" + PercentEncode(options.EventLabel);
    request += "\n";
    // Sent in one piece: a blocking socket and a line within the daemon's 1024 bytes.
    if (request.size() > TControlSocket::KMaxLine)
        return Fail(2, "--label: the label is too long");
    if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return Fail(3, "cannot send the mark to " + path + ": " + ErrorText(errno));

    TLineReader reader(fd.Get());
    std::string line;
    const int first = reader.Next(line, KAnswerTimeoutMs);
    if (first == -ETIMEDOUT)
        return Fail(3, "the recorder at " + path + " does not answer");
    if (first <= 0)
        return Fail(3, "the recorder at " + path + " closed the connection without an answer");
    if (line.starts_with("ERROR "))
        return Fail(3, "the recorder refused the mark: " + line.substr(6));
    if (!line.starts_with("OK "))
        return Fail(3, "unexpected answer from the recorder: " + OneLine(line));
    const std::string event = line.substr(3);
    std::printf("%s\n", event.c_str());
    std::fflush(stdout);
    if (!options.EventWait)
        return 0;

    // The event is safe once its window has passed and its files are written: no time limit.
    const int second = reader.Next(line, -1);
    if (second <= 0)
        return Fail(1, "the recorder went away before event " + event + " was safe");
    const std::string head = "SAFE " + event + " ";
    if (!line.starts_with(head))
        return Fail(1, "unexpected answer from the recorder: " + OneLine(line));
    const std::string_view outcome = std::string_view(line).substr(head.size());
    const bool complete = outcome == "complete" || outcome.starts_with("complete ");
    if (!complete && outcome != "incomplete" && !outcome.starts_with("incomplete "))
        return Fail(1, "unexpected answer from the recorder: " + OneLine(line));
    const std::string_view word = complete ? "complete" : "incomplete";
    std::string_view summary = outcome.substr(word.size());
    if (!summary.empty())
        summary.remove_prefix(1);
    std::printf("%s%s%s\n", std::string(word).c_str(), summary.empty() ? "" : ": ",
                std::string(summary).c_str());
    std::fflush(stdout);
    return complete ? 0 : 1;
}

} // namespace zz
