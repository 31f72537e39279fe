// The fault proxy's loop: one poll over the wake-up event, the listener and both ends of every
// connection, the faults consulted at each accept and at each write towards the target.
//
// A connection lives through these stages:
//   connecting  the target's connect is in progress (non-blocking); a refusal closes the client
//   forwarding  bytes move both ways through a 64 KiB buffer each; a full buffer stops reading
//               its side, so a slow end slows the other as a real link would. An end of stream
//               is passed on (shutdown) once its buffer is written out; both passed on: closed.
//   head        an answered connection: its request head is read up to the empty line, e.g.
//                 PUT /bucket/key HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n\r\n
//   replying    the answer goes out (HTTP/1.1 503 Service Unavailable, S3's XML error, close)
//   draining    our side is shut; what the client still sends is read and dropped for a
//               moment, then closed. Closing a socket with unread bytes makes the kernel send a
//               reset instead of an end, and a client still writing its body meets that reset
//               on its next write; whether it then reads the answer waiting in its queue is the
//               client's affair (curl 7.88 on Linux does), so the proxy does not test it.
// A cut (DropAfter, DropEveryAfter, Refuse) is the opposite on purpose: SO_LINGER 0 makes close
// send a reset at once, as a dying link or a killed store would.
#include "FaultProxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace zz::test {
namespace {

constexpr size_t KBufferSize = 64 * 1024;
constexpr auto KSampleSpacing = std::chrono::milliseconds(10);
constexpr size_t KMaxSamples = 1 << 16;
constexpr auto KDrainTime = std::chrono::milliseconds(500);

// Bytes on their way from one socket to the other.
class TBuffer {
  public:
    size_t Size() const { return FEnd - FBegin; }
    bool Empty() const { return FBegin == FEnd; }
    bool Full() const { return Size() == KBufferSize; }
    void Clear() { FBegin = FEnd = 0; }

    // What the socket has, into the free space: the count read, 0 at its end, -errno.
    ssize_t ReadFrom(int fd) {
        if (FBegin > 0) {
            std::memmove(FData.data(), FData.data() + FBegin, Size());
            FEnd -= FBegin;
            FBegin = 0;
        }
        ssize_t n;
        while ((n = ::recv(fd, FData.data() + FEnd, KBufferSize - FEnd, 0)) < 0 && errno == EINTR) {
        }
        if (n < 0)
            return -errno;
        FEnd += static_cast<size_t>(n);
        return n;
    }

    // At most limit bytes from the front: the count written or -errno.
    ssize_t WriteTo(int fd, size_t limit) {
        ssize_t n;
        while ((n = ::send(fd, FData.data() + FBegin, std::min(Size(), limit), MSG_NOSIGNAL)) < 0 &&
               errno == EINTR) {
        }
        if (n < 0)
            return -errno;
        FBegin += static_cast<size_t>(n);
        return n;
    }

  private:
    std::vector<char> FData = std::vector<char>(KBufferSize);
    size_t FBegin = 0;
    size_t FEnd = 0;
};

// Close sends a reset instead of an orderly end.
void ResetOnClose(const TFileHandle& socket) {
    if (!socket.Valid())
        return;
    const linger now{1, 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

struct TErrorReply {
    int Status;
    const char* Reason;
    const char* Code;
    const char* Message;
};

// The error bodies S3 (and Ceph's gateway) send, for the statuses an uploader has to survive.
constexpr TErrorReply KErrorReplies[] = {
    {500, "Internal Server Error", "InternalError",
     "We encountered an internal error. Please try again."},
    {503, "Service Unavailable", "ServiceUnavailable", "Please reduce your request rate."},
    {400, "Bad Request", "InvalidRequest", "Invalid Request"},
    {403, "Forbidden", "AccessDenied", "Access Denied"},
    {404, "Not Found", "NoSuchBucket", "The specified bucket does not exist"},
    {429, "Too Many Requests", "SlowDown", "Please reduce your request rate."},
};

std::string ErrorReply(int status) {
    TErrorReply reply{status, "Error", "InternalError", "Injected by the test."};
    for (const auto& known : KErrorReplies)
        if (known.Status == status)
            reply = known;
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                             "<Error><Code>" + reply.Code + "</Code><Message>" + reply.Message +
                             "</Message><RequestId>tx-fault-proxy</RequestId></Error>";
    return "HTTP/1.1 " + std::to_string(status) + " " + reply.Reason +
           "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

struct TFaultProxy::TConnection {
    enum TStage { stConnecting, stForwarding, stHead, stReplying, stDraining };

    TFileHandle Client;
    TFileHandle Target;
    TStage Stage = stConnecting;
    TBuffer Up;   // client -> target
    TBuffer Down; // target -> client
    bool ClientEof = false;
    bool TargetEof = false;
    bool TargetShut = false; // the client's end of stream passed on to the target
    bool ClientShut = false; // and the target's to the client
    uint64_t Carried = 0;    // upstream bytes this connection forwarded
    std::string Head;
    std::string Reply;
    size_t ReplySent = 0;
    int Status = 0;
    TClock::time_point DrainUntil{};
    bool Closed = false;
};

// The proxy thread's own state: the connections and what it does with them.
class TFaultProxy::TLoop {
  public:
    explicit TLoop(TFaultProxy& proxy) : FProxy(proxy) {}

    void Turn() {
        std::vector<pollfd> fds{{FProxy.FWake.Get(), POLLIN, 0},
                                {FProxy.FListener.Get(), POLLIN, 0}};
        std::vector<std::pair<TConnection*, bool>> owners; // of fds[2...]: connection, client end
        int timeoutMs = -1;
        if (!Stalled()) {
            const auto now = TClock::now();
            for (auto& c : FConnections) {
                if (const short events = ClientEvents(c)) {
                    fds.push_back({c.Client.Get(), events, 0});
                    owners.emplace_back(&c, true);
                }
                if (const short events = TargetEvents(c)) {
                    fds.push_back({c.Target.Get(), events, 0});
                    owners.emplace_back(&c, false);
                }
                if (c.Stage == TConnection::stDraining) {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(c.DrainUntil - now);
                    const int ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
                    timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
                }
            }
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0)
            return; // EINTR: the next turn polls again
        if (fds[0].revents) {
            uint64_t count;
            [[maybe_unused]] const auto n = ::read(FProxy.FWake.Get(), &count, sizeof count);
        }
        if (fds[1].revents & POLLIN)
            AcceptAll();
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents && !owners[i - 2].first->Closed && !Stalled())
                Pump(*owners[i - 2].first);
        const auto now = TClock::now();
        for (auto& c : FConnections)
            if (!c.Closed && c.Stage == TConnection::stDraining && now >= c.DrainUntil)
                Close(c);
        FConnections.remove_if([](const TConnection& c) { return c.Closed; });
    }

  private:
    bool Stalled() const {
        std::lock_guard lock(FProxy.FFaultsMutex);
        return FProxy.FFaults.Stalled;
    }

    static short ClientEvents(const TConnection& c) {
        switch (c.Stage) {
        case TConnection::stConnecting:
            return 0;
        case TConnection::stForwarding:
            return static_cast<short>((!c.ClientEof && !c.Up.Full() ? POLLIN : 0) |
                                      (!c.Down.Empty() ? POLLOUT : 0));
        case TConnection::stHead:
        case TConnection::stDraining:
            return POLLIN;
        case TConnection::stReplying:
            return POLLOUT;
        }
        return 0;
    }

    static short TargetEvents(const TConnection& c) {
        if (c.Stage == TConnection::stConnecting)
            return POLLOUT;
        if (c.Stage != TConnection::stForwarding)
            return 0;
        return static_cast<short>((!c.TargetEof && !c.Down.Full() ? POLLIN : 0) |
                                  (!c.Up.Empty() ? POLLOUT : 0));
    }

    void AcceptAll() {
        for (;;) {
            TFileHandle client(
                ::accept4(FProxy.FListener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client.Valid())
                return; // EAGAIN, or out of descriptors: the next turn tries again
            ++FProxy.FConnections;
            TConnection& c = FConnections.emplace_back();
            c.Client = std::move(client);
            {
                std::lock_guard lock(FProxy.FFaultsMutex);
                auto& faults = FProxy.FFaults;
                if (faults.Refusing) {
                    Abort(c);
                    continue;
                }
                if (faults.AnswerCount > 0) {
                    --faults.AnswerCount;
                    c.Status = faults.AnswerStatus;
                    c.Stage = TConnection::stHead;
                    continue;
                }
            }
            Connect(c);
        }
    }

    void Connect(TConnection& c) {
        const auto* address = reinterpret_cast<const sockaddr*>(FProxy.FTarget.data());
        c.Target.Reset(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!c.Target.Valid()) {
            Abort(c);
            return;
        }
        if (::connect(c.Target.Get(), address, static_cast<socklen_t>(FProxy.FTarget.size())) == 0)
            c.Stage = TConnection::stForwarding;
        else if (errno != EINPROGRESS)
            Abort(c);
    }

    void Pump(TConnection& c) {
        switch (c.Stage) {
        case TConnection::stConnecting:
            return Connected(c);
        case TConnection::stForwarding:
            return Forward(c);
        case TConnection::stHead:
            return ReadHead(c);
        case TConnection::stReplying:
            return WriteReply(c);
        case TConnection::stDraining:
            return Drain(c);
        }
    }

    void Connected(TConnection& c) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(c.Target.Get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0)
            return Abort(c); // the store is down: the client sees its connection reset
        c.Stage = TConnection::stForwarding;
        Forward(c);
    }

    void Forward(TConnection& c) {
        if (!c.ClientEof && !c.Up.Full()) {
            const ssize_t n = c.Up.ReadFrom(c.Client.Get());
            if (n == 0)
                c.ClientEof = true;
            else if (n < 0 && n != -EAGAIN)
                return Abort(c); // the client is gone: nothing can reach it any more
        }
        if (!c.Up.Empty() && !SendUp(c))
            return;
        if (c.ClientEof && c.Up.Empty() && !c.TargetShut) {
            ::shutdown(c.Target.Get(), SHUT_WR);
            c.TargetShut = true;
        }
        if (!c.TargetEof && !c.Down.Full()) {
            const ssize_t n = c.Down.ReadFrom(c.Target.Get());
            if (n == 0)
                c.TargetEof = true;
            else if (n < 0 && n != -EAGAIN)
                return TargetGone(c);
        }
        if (!c.Down.Empty()) {
            const ssize_t n = c.Down.WriteTo(c.Client.Get(), KBufferSize);
            if (n > 0)
                FProxy.FDownstreamBytes += static_cast<uint64_t>(n);
            else if (n < 0 && n != -EAGAIN)
                return Abort(c);
        }
        if (c.TargetEof && c.Down.Empty() && !c.ClientShut) {
            ::shutdown(c.Client.Get(), SHUT_WR);
            c.ClientShut = true;
        }
        if (c.ClientShut && c.TargetShut)
            Close(c);
    }

    // Writes what the budgets let through; false when the connection is cut or gone, or the
    // link stalled.
    bool SendUp(TConnection& c) {
        bool cut = false;
        bool stalled = false;
        {
            std::lock_guard lock(FProxy.FFaultsMutex);
            auto& faults = FProxy.FFaults;
            size_t limit = c.Up.Size();
            if (faults.DropBudget)
                limit = std::min<uint64_t>(limit, *faults.DropBudget);
            if (faults.DropEvery)
                limit = std::min<uint64_t>(limit, *faults.DropEvery -
                                                      std::min(c.Carried, *faults.DropEvery));
            if (faults.StallBudget)
                limit = std::min<uint64_t>(limit, *faults.StallBudget);
            if (limit > 0) {
                const ssize_t n = c.Up.WriteTo(c.Target.Get(), limit);
                if (n < 0 && n != -EAGAIN) {
                    TargetGone(c);
                    return false;
                }
                const uint64_t sent = static_cast<uint64_t>(std::max<ssize_t>(n, 0));
                c.Carried += sent;
                for (auto* budget : {&faults.DropBudget, &faults.StallBudget})
                    if (*budget)
                        **budget -= sent;
                if (sent > 0)
                    Record(FProxy.FUpstreamBytes += sent);
            }
            if (faults.DropBudget == 0u) {
                faults.DropBudget.reset();
                cut = true;
            }
            if (faults.DropEvery && c.Carried >= *faults.DropEvery)
                cut = true;
            if (faults.StallBudget == 0u) {
                faults.StallBudget.reset();
                faults.Stalled = true;
            }
            stalled = faults.Stalled;
        }
        if (cut)
            Abort(c);
        return !cut && !stalled;
    }

    void Record(uint64_t total) {
        const auto now = TClock::now();
        std::lock_guard lock(FProxy.FTimelineMutex);
        auto& timeline = FProxy.FTimeline;
        auto& latest = FProxy.FLatest;
        latest = {now, total};
        if (!timeline.empty() && now - timeline.back().first < KSampleSpacing)
            return;
        timeline.push_back(latest);
        if (timeline.size() > KMaxSamples) { // keeps every other sample: coarser, as long
            size_t kept = 0;
            for (size_t i = 0; i < timeline.size(); i += 2)
                timeline[kept++] = timeline[i];
            timeline.resize(kept);
        }
    }

    // The target reset or refused a write: what it sent before still goes to the client, which
    // then sees its connection end.
    void TargetGone(TConnection& c) {
        if (!c.Down.Empty()) {
            const ssize_t n = c.Down.WriteTo(c.Client.Get(), KBufferSize);
            if (n > 0)
                FProxy.FDownstreamBytes += static_cast<uint64_t>(n);
        }
        Finish(c);
    }

    void ReadHead(TConnection& c) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(c.Client.Get(), chunk, sizeof chunk, 0)) < 0 && errno == EINTR) {
        }
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0)
            return Close(c); // the client left before its request was whole
        const size_t from = c.Head.size() < 3 ? 0 : c.Head.size() - 3;
        c.Head.append(chunk, static_cast<size_t>(n));
        if (c.Head.find("\r\n\r\n", from) == std::string::npos && c.Head.size() < KBufferSize)
            return;
        c.Reply = ErrorReply(c.Status);
        c.Stage = TConnection::stReplying;
        ++FProxy.FAnswered;
        WriteReply(c);
    }

    void WriteReply(TConnection& c) {
        ssize_t n;
        while ((n = ::send(c.Client.Get(), c.Reply.data() + c.ReplySent,
                           c.Reply.size() - c.ReplySent, MSG_NOSIGNAL)) < 0 &&
               errno == EINTR) {
        }
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0)
            return Close(c);
        c.ReplySent += static_cast<size_t>(n);
        if (c.ReplySent == c.Reply.size())
            Finish(c);
    }

    void Finish(TConnection& c) {
        ::shutdown(c.Client.Get(), SHUT_WR);
        c.Target.Reset();
        c.Stage = TConnection::stDraining;
        c.DrainUntil = TClock::now() + KDrainTime;
        Drain(c);
    }

    void Drain(TConnection& c) {
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(c.Client.Get(), chunk, sizeof chunk, 0);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EINTR))
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            return Close(c); // the client closed too
        }
    }

    static void Close(TConnection& c) {
        c.Client.Reset();
        c.Target.Reset();
        c.Closed = true;
    }

    static void Abort(TConnection& c) {
        ResetOnClose(c.Client);
        ResetOnClose(c.Target);
        Close(c);
    }

    TFaultProxy& FProxy;
    std::list<TConnection> FConnections;
};

TFaultProxy::TFaultProxy(std::string targetHost, uint16_t targetPort) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error =
        ::getaddrinfo(targetHost.c_str(), std::to_string(targetPort).c_str(), &hints, &found);
    if (error != 0)
        throw std::runtime_error("fault proxy: " + targetHost + ": " + ::gai_strerror(error));
    const auto* bytes = reinterpret_cast<const uint8_t*>(found->ai_addr);
    FTarget.assign(bytes, bytes + found->ai_addrlen);
    ::freeaddrinfo(found);

    FListener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!FListener.Valid() ||
        ::bind(FListener.Get(), reinterpret_cast<const sockaddr*>(&address), size) < 0 ||
        ::listen(FListener.Get(), SOMAXCONN) < 0 ||
        ::getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &size) < 0)
        throw std::system_error(errno, std::generic_category(), "fault proxy: listening");
    if (FWake.Error() != 0)
        throw std::system_error(-FWake.Error(), std::generic_category(), "fault proxy: eventfd");
    FPort = ntohs(address.sin_port);
    FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TFaultProxy::~TFaultProxy() {
    FThread.request_stop();
    Wake();
    FThread.join();
}

void TFaultProxy::Run(std::stop_token stop) {
    TLoop loop(*this);
    while (!stop.stop_requested())
        loop.Turn();
}

void TFaultProxy::Wake() const {
    FWake.Signal();
}

std::vector<std::pair<TFaultProxy::TClock::time_point, uint64_t>>
TFaultProxy::UpstreamTimeline() const {
    std::lock_guard lock(FTimelineMutex);
    auto timeline = FTimeline;
    if (!timeline.empty() && FLatest.first > timeline.back().first)
        timeline.push_back(FLatest);
    return timeline;
}

double TFaultProxy::UpstreamRate(TClock::time_point from, TClock::time_point to) const {
    if (to <= from)
        return 0;
    const auto timeline = UpstreamTimeline();
    // The count at a moment: that of the last forward before it.
    const auto at = [&](TClock::time_point moment) -> uint64_t {
        const auto after = std::upper_bound(
            timeline.begin(), timeline.end(), moment,
            [](TClock::time_point t, const auto& sample) { return t < sample.first; });
        return after == timeline.begin() ? 0 : std::prev(after)->second;
    };
    return static_cast<double>(at(to) - at(from)) /
           std::chrono::duration<double>(to - from).count();
}

void TFaultProxy::DropAfter(uint64_t n) {
    std::lock_guard lock(FFaultsMutex);
    FFaults.DropBudget = n;
}

void TFaultProxy::DropEveryAfter(uint64_t n) {
    std::lock_guard lock(FFaultsMutex);
    FFaults.DropEvery = n;
}

void TFaultProxy::Stall() {
    {
        std::lock_guard lock(FFaultsMutex);
        FFaults.Stalled = true;
    }
    Wake();
}

void TFaultProxy::StallAfter(uint64_t n) {
    std::lock_guard lock(FFaultsMutex);
    FFaults.StallBudget = n;
}

void TFaultProxy::Refuse() {
    std::lock_guard lock(FFaultsMutex);
    FFaults.Refusing = true;
}

void TFaultProxy::Answer(int status, int count) {
    std::lock_guard lock(FFaultsMutex);
    FFaults.AnswerStatus = status;
    FFaults.AnswerCount = count;
}

void TFaultProxy::Pass() {
    {
        std::lock_guard lock(FFaultsMutex);
        FFaults = TFaults{};
    }
    Wake(); // stalled connections are polled again
}

} // namespace zz::test
