// The gpsd client: connects to gpsd, asks for the receiver's NMEA sentences and passes on what
// gpsd sends; a gpsd that goes away is looked for again, quietly.
#include "GpsdClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "base/EventFd.h"
#include "base/Text.h"

namespace zz {

namespace {

constexpr std::string_view KScheme = "gpsd://";
// NMEA mode: gpsd passes every sentence of its receivers on as received, each ending in CR LF.
constexpr std::string_view KWatchRequest = "?WATCH={\"enable\":true,\"nmea\":true}\n";

// A name lookup that a stop can walk away from. glibc resolves on a thread of its own and then
// runs the notification on another; the lookup belongs to the waiting reader and the
// notification together, and whichever lets go last frees it.
struct TLookup {
    std::string Host;
    std::string Service;
    addrinfo Hints{};
    gaicb Request{};
    TEventFd Done;
    std::atomic<int> Holders{2};

    static void Release(TLookup* lookup) {
        if (lookup->Holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (lookup->Request.ar_result != nullptr)
                freeaddrinfo(lookup->Request.ar_result);
            delete lookup;
        }
    }
    static void Notify(sigval value) {
        auto* lookup = static_cast<TLookup*>(value.sival_ptr);
        lookup->Done.Signal();
        Release(lookup);
    }
};

// The addresses of the gpsd host (to be freed with freeaddrinfo), or -errno.
int Resolve(const TGpsdAddress& address, int stopFd, addrinfo*& addresses, bool& stopped) {
    auto* lookup = new TLookup;
    lookup->Host = address.Host;
    lookup->Service = address.Service;
    lookup->Hints.ai_family = AF_UNSPEC;
    lookup->Hints.ai_socktype = SOCK_STREAM;
    lookup->Hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    lookup->Request.ar_name = lookup->Host.c_str();
    lookup->Request.ar_service = lookup->Service.c_str();
    lookup->Request.ar_request = &lookup->Hints;
    if (lookup->Done.Get() < 0) {
        const int error = lookup->Done.Error();
        delete lookup;
        return error;
    }
    sigevent notification{};
    notification.sigev_notify = SIGEV_THREAD;
    notification.sigev_notify_function = &TLookup::Notify;
    notification.sigev_value.sival_ptr = lookup;
    gaicb* requests[1] = {&lookup->Request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, &notification) != 0) {
        delete lookup; // never started: no notification comes
        return -EAGAIN;
    }
    short events = 0;
    if (PollWithStop(lookup->Done.Get(), POLLIN, stopFd, -1, events) > 0 && events != 0) {
        const int error = gai_error(&lookup->Request);
        if (error == 0) {
            addresses = lookup->Request.ar_result;
            lookup->Request.ar_result = nullptr;
        }
        TLookup::Release(lookup);
        return error == 0 ? 0 : -EHOSTUNREACH;
    }
    // Stopped: a lookup still queued is cancelled and never notified; one under way is left to
    // its notification.
    stopped = true;
    if (gai_cancel(&lookup->Request) == EAI_CANCELED)
        delete lookup;
    else
        TLookup::Release(lookup);
    return -ECANCELED;
}

// gpsd on another machine may vanish without closing the connection (a power cut): the
// reader only listens, so without keepalive probes it would wait for it for ever.
void KeepAlive(int fd) {
    const int on = 1, idle = 10, interval = 5, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A socket connected to the address, or -errno.
int ConnectTo(const addrinfo& address, int stopFd, bool& stopped) {
    TFileHandle socket(::socket(address.ai_family,
                                address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address.ai_protocol));
    if (!socket.Valid())
        return -errno;
    if (::connect(socket.Get(), address.ai_addr, address.ai_addrlen) < 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return -errno;
        short events = 0;
        const int ready =
            PollWithStop(socket.Get(), POLLOUT, stopFd, TGpsdReceiver::KConnectTimeoutMs, events);
        if (ready == 0)
            return -ETIMEDOUT;
        if (ready < 0)
            return ready;
        if (events == 0) {
            stopped = true;
            return -ECANCELED;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            return -errno;
        if (error != 0)
            return -error;
    }
    KeepAlive(socket.Get());
    return socket.Release();
}

} // namespace

bool IsGpsdAddress(std::string_view port) {
    return port.size() >= KScheme.size() && EqualsNoCase(port.substr(0, KScheme.size()), KScheme);
}

bool ParseGpsdAddress(std::string_view port, TGpsdAddress& address) {
    if (!IsGpsdAddress(port))
        return false;
    std::string_view rest = port.substr(KScheme.size());
    std::string_view host = rest, service;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return false;
        host = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return false;
            service = after.substr(1);
        }
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        // One colon separates the port; more make a bare IPv6 address, which needs brackets.
        if (rest.find(':', colon + 1) != std::string_view::npos)
            return false;
        host = rest.substr(0, colon);
        service = rest.substr(colon + 1);
    }
    if (host.find_first_of("/?#@[] \t") != std::string_view::npos)
        return false;
    if (!service.empty() || rest.ends_with(':')) {
        unsigned number = 0;
        const auto [end, error] =
            std::from_chars(service.data(), service.data() + service.size(), number);
        if (error != std::errc() || end != service.data() + service.size() || number == 0 ||
            number > 65535)
            return false;
        address.Service = std::to_string(number);
    }
    if (!host.empty())
        address.Host = std::string(host);
    return true;
}

TGpsdReceiver::TGpsdReceiver(TGpsdAddress address, int stopFd)
    : FAddress(std::move(address)), FStopFd(stopFd) {}

int TGpsdReceiver::Connect(bool& stopped) {
    addrinfo* addresses = nullptr;
    int result = Resolve(FAddress, FStopFd, addresses, stopped);
    if (result < 0)
        return result;
    result = -EHOSTUNREACH;
    for (const addrinfo* address = addresses; address != nullptr && !stopped;
         address = address->ai_next) {
        result = ConnectTo(*address, FStopFd, stopped);
        if (result >= 0)
            break;
    }
    freeaddrinfo(addresses);
    if (result < 0)
        return result;
    TFileHandle socket(result);
    // A fresh socket takes these few bytes at once.
    if (::send(socket.Get(), KWatchRequest.data(), KWatchRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(KWatchRequest.size()))
        return -EIO;
    return socket.Release();
}

int TGpsdReceiver::Read(char* buffer, std::size_t size, bool& fresh) {
    fresh = false;
    short events = 0;
    if (!FSocket.Valid()) {
        if (FReconnecting && PollWithStop(-1, 0, FStopFd, KReconnectMs, events) > 0)
            return KStopped;
        FReconnecting = true;
        bool stopped = false;
        const int socket = Connect(stopped);
        if (stopped)
            return KStopped;
        if (socket < 0)
            return 0;
        FSocket.Reset(socket);
        fresh = true;
    }
    const int ready = PollWithStop(FSocket.Get(), POLLIN, FStopFd, -1, events);
    if (ready > 0 && events == 0)
        return KStopped;
    if (ready > 0) {
        const ssize_t n = ::recv(FSocket.Get(), buffer, size, 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
    }
    // gpsd closed the connection (it stopped or restarts) or it failed: connect again.
    FSocket.Reset();
    return 0;
}

} // namespace zz
