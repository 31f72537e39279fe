// A raw-socket client of the live view for the tests: sends a request line, reads the response
// head and the multipart parts, and tells when the server closed the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::test {

// The response head the server sends for every GET.
inline const std::string KResponseHead =
    "HTTP/1.0 200 OK\r\n"
    "Connection: close\r\n"
    "Server: QIVO Server\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=boundarydonotcross\r\n"
    "\r\n";

// What a connection past one of the server's caps gets before the end.
inline const std::string KRefusal = "HTTP/1.0 503 Service Unavailable\r\n"
                                    "Connection: close\r\n"
                                    "Server: QIVO Server\r\n"
                                    "Content-Length: 0\r\n"
                                    "\r\n";

// The head lines of every part, before its "Content-Length" line.
inline const std::vector<std::string> KPartLines = {
    "--boundarydonotcross", "Content-Type: image/jpeg",
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0",
    "Pragma: no-cache"};

// One part of the stream as received.
struct TPart {
    std::vector<std::string> Lines; // the head lines, without CR LF
    std::string Picture;            // the Content-Length bytes
    std::chrono::steady_clock::time_point At;
};

class THttpClient {
  public:
    // Connects to the loopback address at port (IPv4, or IPv6 ::1). A receiveBuffer above 0 is
    // set as SO_RCVBUF before connecting, which keeps the TCP window small.
    explicit THttpClient(int port, int receiveBuffer = 0, bool ipv6 = false)
        : THttpClient(ipv6 ? "::1" : "127.0.0.1", port, "", receiveBuffer) {}

    // Connects to the address to (an IPv4 or IPv6 literal) at port, from the local address from
    // when it is not empty: every address of 127.0.0.0/8 is this machine's, so 127.0.0.2 and
    // 127.0.0.3 are clients of their own to the server.
    THttpClient(const std::string& to, int port, const std::string& from, int receiveBuffer = 0) {
        sockaddr_storage target{}, source{};
        socklen_t size = 0;
        if (!Address(to, port, target, size))
            return;
        FFd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FFd < 0)
            return;
        if (receiveBuffer > 0)
            ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        socklen_t sourceSize = 0;
        const bool bound =
            from.empty() ||
            (Address(from, 0, source, sourceSize) && source.ss_family == target.ss_family &&
             ::bind(FFd, reinterpret_cast<sockaddr*>(&source), sourceSize) == 0);
        if (!bound || ::connect(FFd, reinterpret_cast<sockaddr*>(&target), size) != 0) {
            ::close(FFd);
            FFd = -1;
        }
    }
    ~THttpClient() {
        if (FFd >= 0)
            ::close(FFd);
    }
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    bool Connected() const { return FFd >= 0; }
    int Fd() const { return FFd; }
    // The server closed the connection (its end was read, or a reset came).
    bool Closed() const { return FClosed; }
    // What arrived and was not taken by ReadHead or ReadPart yet.
    std::string& Received() { return FReceived; }
    // Bytes waiting in the socket, not read yet.
    int Unread() const {
        int count = 0;
        return ::ioctl(FFd, FIONREAD, &count) == 0 ? count : -1;
    }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(std::size_t(sent));
        }
        return true;
    }

    // Reads until done(Received()) holds, the server closes or limit passes; returns done's
    // last answer.
    bool ReadUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done(FReceived)) {
            if (FClosed || FFd < 0)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd one{FFd, POLLIN, 0};
            const int ready = ::poll(&one, 1, int(left.count()) + 1);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0)
                ReadSome();
        }
        return true;
    }

    // Reads until the server closes; false when it has not closed within limit.
    bool ReadToEnd(std::chrono::milliseconds limit) {
        ReadUntil([this](const std::string&) { return FClosed; }, limit);
        return FClosed;
    }

    // Takes the response head off the received bytes.
    bool ReadHead(std::string& head, std::chrono::milliseconds limit) {
        if (!ReadUntil([](const std::string& r) { return r.find("\r\n\r\n") != r.npos; }, limit))
            return false;
        const std::size_t end = FReceived.find("\r\n\r\n") + 4;
        head = FReceived.substr(0, end);
        FReceived.erase(0, end);
        return true;
    }

    // Takes the next part off the received bytes, found by its Content-Length. False when it
    // has not come whole within limit, or is malformed (then error says how).
    bool ReadPart(TPart& part, std::chrono::milliseconds limit, std::string* error = nullptr) {
        std::size_t length = 0, start = 0;
        auto whole = [&](const std::string& r) {
            const std::size_t headEnd = r.find("\r\n\r\n");
            if (headEnd == r.npos)
                return false;
            const std::size_t at = r.find("\r\nContent-Length: ");
            if (at == r.npos || at > headEnd)
                return true; // malformed: found below
            length = std::strtoul(r.c_str() + at + 18, nullptr, 10);
            start = headEnd + 4;
            return r.size() >= start + length + 2;
        };
        if (!ReadUntil(whole, limit))
            return false;
        auto fail = [&](const std::string& why) {
            if (error != nullptr)
                *error = why;
            return false;
        };
        if (start == 0)
            return fail("part head without Content-Length: " + FReceived.substr(0, 400));
        part = {};
        part.At = std::chrono::steady_clock::now();
        std::string_view head(FReceived.data(), start - 4);
        while (!head.empty()) {
            const std::size_t end = head.find("\r\n");
            part.Lines.emplace_back(head.substr(0, end));
            head.remove_prefix(end == head.npos ? head.size() : end + 2);
        }
        part.Picture = FReceived.substr(start, length);
        if (FReceived.compare(start + length, 2, "\r\n") != 0)
            return fail("no CR LF after the picture");
        FReceived.erase(0, start + length + 2);
        return true;
    }

  private:
    static bool Address(const std::string& text, int port, sockaddr_storage& address,
                        socklen_t& size) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(uint16_t(port));
            size = sizeof *v4;
            return true;
        }
        if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(uint16_t(port));
            size = sizeof *v6;
            return true;
        }
        return false;
    }

    void ReadSome() {
        char chunk[65536];
        const ssize_t count = ::recv(FFd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0)
            FReceived.append(chunk, std::size_t(count));
        else if (count == 0 || (errno != EAGAIN && errno != EINTR))
            FClosed = true;
    }

    int FFd = -1;
    bool FClosed = false;
    std::string FReceived;
};

// A TCP port that was free a moment ago on every local address (the daemon must be told its
// port in config.ini before it starts).
inline int FreePort() {
    int port = 0;
    if (int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin6_port);
        ::close(fd);
    }
    if (port == 0) { // no IPv6 here
        if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            socklen_t size = sizeof address;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
                port = ntohs(address.sin_port);
            ::close(fd);
        }
    }
    return port;
}

} // namespace zz::test
