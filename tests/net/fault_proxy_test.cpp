// The fault proxy that uploader tests put between the uploader and the object store: what it
// passes, what each fault does to a connection, and that it lets go at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "FakeCapture.h"
#include "FaultProxy.h"
#include "GpsPeers.h"
#include "base/EventFd.h"
#include "base/FileHandle.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Checks done before the clock, so a condition that already holds passes whatever the limit, and
// done runs once more after the last sleep before the wait gives up. It runs on the caller's
// thread, about every 2 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto until = TClock::now() + limit;
    while (!done()) {
        if (TClock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The legend ends up in the test's name, so within a suite it must be unique and made of
// characters gtest accepts there, such as letters and digits.
template <class TCase> std::string LegendOf(const testing::TestParamInfo<TCase>& item) {
    return item.param.legend;
}

// The same size and seed give the same bytes again, so a test can rebuild what it expects instead
// of keeping it. A seed for each connection makes bytes that crossed between connections show up
// as a mismatch.
std::string Pattern(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// A loopback TCP socket, non-blocking; bound and listening when asked.
TFileHandle LoopbackSocket(uint16_t port, bool listening) {
    TFileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    // The socket is still blocking here, so connect returns its final result. Were O_NONBLOCK set
    // before, connect could fail with EINPROGRESS and a good connection would be taken for a
    // failed one. On failure the caller gets an empty handle.
    const bool ready =
        listening ? ::bind(fd.Get(), at, sizeof address) == 0 && ::listen(fd.Get(), SOMAXCONN) == 0
                  : ::connect(fd.Get(), at, sizeof address) == 0;
    if (!ready)
        return {};
    ::fcntl(fd.Get(), F_SETFL, O_NONBLOCK);
    return fd;
}

// A listener bound to port 0 gets a free port from the kernel; this reads back which one.
uint16_t LocalPort(const TFileHandle& socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The store's stand-in: every connection gets back what it sends, from a thread of its own.
class TEchoServer {
  public:
    // FPort is read from FListener, so FListener has to be declared before it.
    TEchoServer() : FListener(LoopbackSocket(0, true)), FPort(LocalPort(FListener)) {
        // Started in the body, when every member the thread uses, FStop among them, is
        // constructed.
        FAcceptor = std::jthread([this] { Accept(); });
    }
    // The signal comes first, then the members go in reverse order: FAcceptor is joined while
    // FStop and FListener still exist. Without the signal the join would wait for threads that
    // have no reason to end.
    ~TEchoServer() { FStop.Signal(); }

    uint16_t Port() const { return FPort; }

  private:
    void Accept() {
        // Leaving Accept joins every session, so joining FAcceptor also waits for the echo
        // threads. They watch the same FStop and end with it.
        std::vector<std::jthread> sessions;
        short revents;
        while (PollWithStop(FListener.Get(), POLLIN, FStop.Get(), -1, revents) > 0 && revents) {
            // The listener is non-blocking: if the peer is gone between the poll and this call,
            // accept4 fails instead of hanging, and the loop just polls again.
            TFileHandle connection(::accept4(FListener.Get(), nullptr, nullptr, SOCK_NONBLOCK));
            if (connection.Valid())
                sessions.emplace_back([this, c = std::move(connection)] { Echo(c.Get()); });
        }
    }

    void Echo(int fd) {
        char chunk[16 * 1024];
        short revents;
        while (PollWithStop(fd, POLLIN, FStop.Get(), -1, revents) > 0 && revents) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero is the peer's orderly close and ends the session. With EAGAIN n is -1, so the
            // send loop below is skipped and the outer loop polls again.
            if (n <= 0 && !(n < 0 && errno == EAGAIN))
                return;
            // A send may take only part of the chunk: of 16384 bytes it may take 10000, and the
            // next round offers the other 6384. Nothing more is received until the chunk is out,
            // so the order holds and a client that doesn't read slows its own sending.
            for (ssize_t sent = 0; sent < n;) {
                if (PollWithStop(fd, POLLOUT, FStop.Get(), -1, revents) <= 0 || !revents)
                    return;
                const ssize_t m = ::send(fd, chunk + sent, n - sent, MSG_NOSIGNAL);
                if (m < 0 && errno != EAGAIN)
                    return;
                // EAGAIN leaves m at -1; counted as 0, it keeps sent from moving backwards.
                sent += std::max<ssize_t>(m, 0);
            }
        }
    }

    TFileHandle FListener;
    uint16_t FPort;
    TEventFd FStop;
    std::jthread FAcceptor;
};

// The uploader's side of one connection.
class TClient {
  public:
    explicit TClient(uint16_t port) : FSocket(LoopbackSocket(port, false)) {}

    bool Connected() const { return FSocket.Valid(); }
    // True once the connection ended: closed or reset by the other side.
    bool Ended() const { return FEnded; }

    // Sends payload while taking what comes back, until all is sent and expected bytes came, the
    // connection ended or the time is up; returns what came.
    std::string Exchange(const std::string& payload, size_t expected,
                         std::chrono::milliseconds limit = 5s) {
        std::string received;
        size_t sent = 0;
        const auto until = TClock::now() + limit;
        // Both halves must be done: all sent and enough received. An expected of 0 makes this a
        // pure send, and an empty payload a pure read.
        while (!FEnded && (sent < payload.size() || received.size() < expected) &&
               TClock::now() < until) {
            // POLLOUT is asked for only while something is left to send; an idle socket is nearly
            // always writable, and poll would then return at once, over and over. The 10 ms cap
            // brings the loop back to its time limit.
            pollfd fd{FSocket.Get(),
                      static_cast<short>(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
            ::poll(&fd, 1, 10);
            if (sent < payload.size() && (fd.revents & POLLOUT)) {
                const ssize_t n = ::send(FSocket.Get(), payload.data() + sent,
                                         payload.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                else if (errno != EAGAIN)
                    FEnded = true; // reset: what is still queued to read may be gone too
            }
            char chunk[64 * 1024];
            // Tried in every round without looking at POLLIN, since an empty non-blocking socket
            // just gives EAGAIN. It also runs after a failed send, so bytes that had already
            // arrived get one more chance to be taken.
            const ssize_t n = ::recv(FSocket.Get(), chunk, sizeof chunk, 0);
            if (n > 0)
                received.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || errno != EAGAIN)
                FEnded = true;
        }
        return received;
    }
    std::string Receive(size_t expected, std::chrono::milliseconds limit) {
        return Exchange({}, expected, limit);
    }
    // Sends payload and reads until the connection ends.
    std::string ReceiveAll(const std::string& payload = {}) {
        // No string reaches npos bytes, so only the end of the connection or the default limit of
        // 5 s stops the exchange.
        return Exchange(payload, std::string::npos);
    }

  private:
    TFileHandle FSocket;
    bool FEnded = false;
};

class FaultProxy : public ::testing::Test {
  protected:
    // Declared before Proxy, which needs its port; the proxy is therefore also destroyed first,
    // while the store still runs.
    TEchoServer Store;
    TFaultProxy Proxy{"127.0.0.1", Store.Port()};
};

TEST_F(FaultProxy, ForwardsEveryByteBothWaysOverConnectionsAtOnce) {
    constexpr size_t KSize = 300 * 1024;
    constexpr int KClients = 4;
    const auto start = TClock::now();
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> back(KClients);
    {
        // The inner scope joins all clients before the end time is taken and the results are read.
        std::vector<std::jthread> clients;
        for (int i = 0; i < KClients; ++i)
            clients.emplace_back(
                [&, i] { back[i] = TClient(Proxy.Port()).Exchange(Pattern(KSize, i), KSize); });
    }
    const auto end = TClock::now();
    for (int i = 0; i < KClients; ++i)
        EXPECT_TRUE(back[i] == Pattern(KSize, i)) << "client " << i << " got " << back[i].size();
    EXPECT_EQ(Proxy.Connections(), KClients);
    EXPECT_EQ(Proxy.UpstreamBytes(), KClients * KSize);
    EXPECT_EQ(Proxy.DownstreamBytes(), KClients * KSize);

    // Both fields must grow strictly from entry to entry, so second is a running total over all
    // connections and not the size of one chunk. The last entry holds 4 * 307200 = 1228800.
    const auto timeline = Proxy.UpstreamTimeline();
    ASSERT_FALSE(timeline.empty());
    for (size_t i = 1; i < timeline.size(); ++i) {
        EXPECT_LT(timeline[i - 1].first, timeline[i].first);
        EXPECT_LT(timeline[i - 1].second, timeline[i].second);
    }
    EXPECT_EQ(timeline.back().second, KClients * KSize);
    const double seconds = std::chrono::duration<double>(end - start).count();
    EXPECT_DOUBLE_EQ(Proxy.UpstreamRate(start, end), KClients * KSize / seconds);
    // An empty interval has to give 0, not a division by zero.
    EXPECT_EQ(Proxy.UpstreamRate(end, end), 0);
}

// What two connections in a row, each sending a payload, see after a fault.
struct TCutCase {
    const char* legend;
    std::function<void(TFaultProxy&)> fault;
    uint64_t forwarded[2]; // upstream bytes each connection got through; a cut below the payload
};

constexpr uint64_t KPayload = 100'000;

class FaultProxyCuts : public FaultProxy, public ::testing::WithParamInterface<TCutCase> {};

TEST_P(FaultProxyCuts, EndConnectionsAfterTheirBytes) {
    const auto& tc = GetParam();
    // Set once for both connections, which is what tells a single cut from a repeated one.
    // DropAfter(105000) lets the first connection's 100000 bytes pass and cuts the second after
    // the 5000 that remain.
    tc.fault(Proxy);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The proxy's counter runs on over connections, so each one is measured as a difference.
        const uint64_t before = Proxy.UpstreamBytes();
        TClient client(Proxy.Port());
        const std::string payload = Pattern(KPayload, i);
        const std::string back = client.Exchange(payload, KPayload);
        const uint64_t forwarded = Proxy.UpstreamBytes() - before;
        EXPECT_EQ(forwarded, tc.forwarded[i]);
        // A cut can lose echoed bytes on their way back, so fewer may return than went up; what
        // does return must be an unbroken start of the payload.
        EXPECT_LE(back.size(), forwarded);
        EXPECT_TRUE(payload.starts_with(back));
        EXPECT_EQ(client.Ended(), forwarded < KPayload);
    }
    Proxy.Pass();
    const std::string payload = Pattern(KPayload, 2);
    EXPECT_TRUE(TClient(Proxy.Port()).Exchange(payload, KPayload) == payload);
    // Holds for every case, so a connection that was cut or refused counts as well.
    EXPECT_EQ(Proxy.Connections(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultProxyCuts,
    ::testing::Values(
        TCutCase{"passForwardsAll", [](TFaultProxy& p) { p.Pass(); }, {KPayload, KPayload}},
        TCutCase{"dropAfterCutsOnce", [](TFaultProxy& p) { p.DropAfter(1000); }, {1000, KPayload}},
        TCutCase{"dropAfterZeroCutsAtTheFirstByte",
                 [](TFaultProxy& p) { p.DropAfter(0); },
                 {0, KPayload}},
        TCutCase{"dropAfterCountsAcrossConnections",
                 [](TFaultProxy& p) { p.DropAfter(KPayload + 5000); },
                 {KPayload, 5000}},
        TCutCase{
            "dropEveryAfterCutsEach", [](TFaultProxy& p) { p.DropEveryAfter(1000); }, {1000, 1000}},
        TCutCase{"refuseResetsAtOnce", [](TFaultProxy& p) { p.Refuse(); }, {0, 0}}),
    LegendOf<TCutCase>);

struct TStallCase {
    const char* legend;
    std::function<void(TFaultProxy&)> fault;
    // Counted from the moment the fault is set: the 5 bytes of "hello" come on top, so
    // StallAfter(3000) leaves the proxy's total at 3005.
    uint64_t through; // upstream bytes that pass before the link stalls
};

class FaultProxyStalls : public FaultProxy, public ::testing::WithParamInterface<TStallCase> {};

TEST_P(FaultProxyStalls, HoldBothWaysUntilPass) {
    const auto& tc = GetParam();
    TClient client(Proxy.Port());
    ASSERT_EQ(client.Exchange("hello", 5), "hello");
    tc.fault(Proxy);
    const std::string payload = Pattern(20'000, 7);
    // Runs into its 300 ms limit by design. The later Receive sends nothing, so the whole payload
    // must fit into the socket buffers now, or its rest would never come back.
    std::string back = client.Exchange(payload, payload.size(), 300ms);
    EXPECT_EQ(Proxy.UpstreamBytes(), 5 + tc.through);
    EXPECT_LE(back.size(), tc.through);
    // Still accepted, but held too.
    TClient late(Proxy.Port());
    EXPECT_TRUE(WaitFor([&] { return Proxy.Connections() == 2; }));
    EXPECT_EQ(late.Exchange("late", 4, 100ms), "");
    // A stall must look like silence to the clients, not like a close or a reset.
    EXPECT_FALSE(client.Ended() || late.Ended());

    Proxy.Pass();
    back += client.Receive(payload.size() - back.size(), 5s);
    EXPECT_TRUE(back == payload) << back.size();
    EXPECT_EQ(late.Receive(4, 5s), "late");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultProxyStalls,
    ::testing::Values(TStallCase{"stall", [](TFaultProxy& p) { p.Stall(); }, 0},
                      TStallCase{"stallAfter", [](TFaultProxy& p) { p.StallAfter(3000); }, 3000}),
    LegendOf<TStallCase>);

struct TAnswerCase {
    const char* legend;
    int status;
    const char* statusLine;
    const char* code;
    size_t body; // bytes of body sent right after the head, without waiting
};

class FaultProxyAnswers : public FaultProxy, public ::testing::WithParamInterface<TAnswerCase> {};

TEST_P(FaultProxyAnswers, TheNextConnectionsThenForward) {
    const auto& tc = GetParam();
    // Both variants announce 100000 bytes. With body 0 none of them is sent, as from a client
    // waiting for the go-ahead, so the answer has to come on the head alone.
    const std::string head = "PUT /recordings/2026-12-17/0001.avi HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             std::string(tc.body ? "" : "Expect: 100-continue\r\n") +
                             "Content-Length: 100000\r\n\r\n";
    const std::string request = head + Pattern(tc.body, 3);
    Proxy.Answer(tc.status, 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        TClient client(Proxy.Port());
        // In the 500 case the body is still arriving while the answer goes out. Closing a TCP
        // socket with unread input can reset the connection and cost the client the answer, so
        // this also checks that it arrives whole.
        const std::string answer = client.ReceiveAll(request);
        EXPECT_TRUE(answer.starts_with(tc.statusLine)) << answer;
        EXPECT_NE(answer.find(std::string("<Code>") + tc.code + "</Code>"), std::string::npos);
        const size_t bodyAt = answer.find("\r\n\r\n") + 4;
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(answer.size() - bodyAt) + "\r\n"),
                  std::string::npos)
            << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }
    EXPECT_EQ(Proxy.Answered(), 2u);
    EXPECT_EQ(Proxy.UpstreamBytes(), 0u);
    // The two answers are used up, so the third connection reaches the store and gets its own
    // request echoed.
    EXPECT_TRUE(TClient(Proxy.Port()).Exchange(request, request.size()) == request);
    EXPECT_EQ(Proxy.Answered(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FaultProxyAnswers,
                         ::testing::Values(TAnswerCase{"unavailableBeforeTheBody", 503,
                                                       "HTTP/1.1 503 Service Unavailable\r\n",
                                                       "ServiceUnavailable", 0},
                                           TAnswerCase{"internalErrorWhileTheBodyComes", 500,
                                                       "HTTP/1.1 500 Internal Server Error\r\n",
                                                       "InternalError", 100'000}),
                         LegendOf<TAnswerCase>);

// curl itself, as the uploader's libcurl: with "Expect: 100-continue" it waits for the go-ahead
// before the body, without it sends the body at once; either way it must report the status.
TEST_F(FaultProxy, CurlSeesTheAnswerWithOrWithoutExpect) {
    if (FindProgram("curl").empty())
        GTEST_SKIP() << "curl is not installed";
    TTempDir dir;
    const std::string file = dir / "part.avi";
    const std::string content = Pattern(2 << 20, 5);
    WriteBytes(file, std::vector<uint8_t>(content.begin(), content.end()));
    // An "Expect:" with no value makes curl leave that header out.
    for (const std::string expect : {"Expect: 100-continue", "Expect:"}) {
        SCOPED_TRACE(expect);
        Proxy.Answer(503, 1);
        std::string output;
        // The body goes to /dev/null and -w prints the status, so output is just "503". Without
        // --fail curl exits 0 on an HTTP error, so another exit code means the transfer itself
        // broke.
        EXPECT_EQ(RunCommand("curl -sS -o /dev/null -w '%{http_code}' -H " + Quoted(expect) +
                                 " -T " + Quoted(file) + " http://127.0.0.1:" +
                                 std::to_string(Proxy.Port()) + "/recordings/part.avi",
                             output),
                  0)
            << output;
        EXPECT_EQ(output, "503");
    }
}

TEST_F(FaultProxy, ResetsTheClientWhenTheStoreIsDown) {
    // Nothing listens on this port, so the proxy accepts the client but can't reach a store. The
    // fixture's own Proxy plays no part.
    TFaultProxy down("127.0.0.1", static_cast<uint16_t>(FreeLoopbackPort()));
    TClient client(down.Port());
    EXPECT_EQ(client.Exchange("PUT / HTTP/1.1\r\n\r\n", 1), "");
    EXPECT_TRUE(client.Ended());
    EXPECT_EQ(down.Connections(), 1u);
}

TEST_F(FaultProxy, StopsAtOnceWithConnectionsHeld) {
    // On the heap, so that the test can choose when the proxy is destroyed and time it.
    auto proxy = std::make_unique<TFaultProxy>("127.0.0.1", Store.Port());
    TClient held(proxy->Port());
    ASSERT_EQ(held.Exchange("hello", 5), "hello");
    proxy->Stall();
    held.Exchange(Pattern(500'000, 9), 0, 200ms); // fills the buffers on the way
    TClient waiting(proxy->Port());
    ASSERT_TRUE(WaitFor([&] { return proxy->Connections() == 2; }));

    const auto start = TClock::now();
    proxy.reset();
    EXPECT_LT(TClock::now() - start, 1s);
    // The client notices the end only by reading; this read returns when the connection closes or
    // after 1 s.
    held.Receive(1, 1s);
    EXPECT_TRUE(held.Ended());
}

} // namespace
} // namespace zz::test
