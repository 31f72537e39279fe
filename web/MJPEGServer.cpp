// The live view's HTTP server on standalone Asio with C++20 coroutines: one event loop, one
// coroutine per connection, and a fan-out that hands every frame to every viewer of a camera.
//
// A request line "GET /camera1 HTTP/1.1" gets the response head and then, while the service is
// running, one multipart part per new frame of device 1:
//
//   --boundarydonotcross
//   Content-Type: image/jpeg
//   Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0
//   Pragma: no-cache
//   Content-Length: 41234
//
//   <41234 bytes of JPEG>
//
// Fan-out. The camera's latest frame (its hand-over, TLatestFrame) is replaced by the frame
// handler only once it is no longer ready, and the first viewer that finishes sending it
// releases it. Viewers that merely polled at their own phases would each find it ready only in
// the short window between the refill and that first release. So every viewer of a camera waits
// in the camera's feed, and a pass over the feed takes the frame once (an immutable snapshot)
// and hands that snapshot to every waiting viewer due for a part, before any of their sends has
// started, let alone finished and released. A pass runs every 20 ms over every feed with
// viewers, which also ends the streams within a pass once the service leaves its running state.
// The cameras do not wake the loop for each frame: at 30 frames a second a frame waits at most
// one pass (20 ms) either way, and a wake-up per frame (a post from the streaming thread, an
// epoll round on the loop) cost the daemon more CPU than the sends themselves. A viewer is due
// when its last part was taken at least 20 ms before the pass and the frame number differs from
// the last one it sent: never more than one part per 20 ms, never the same number twice in a
// row. A release names the frame sent and frees only that frame: a viewer that finishes sending
// an older frame after a new one was marked ready leaves the new one ready for the viewers that
// wait for it (the hand-over's own rule, so no order of calls here can break it). Everything
// runs on the one thread of the event loop, so the feeds and the connections need no lock.
//
// A slow viewer (one that stops reading) is a write that does not finish: the kernel's buffers
// fill and its async_write simply waits. Meanwhile it holds one snapshot reference, the picture
// it is sending, and nothing else grows: it is not in the feed's waiting list, so passes skip
// it, and it does not hold the loop, so the other viewers go on getting every frame. When it
// reads again it receives the rest of that part and then, at the next pass, the newest frame:
// the frames in between are skipped, never queued. If it does not read again within the send
// deadline (TWebLimits::SendTimeout, 30 s: a pass finds its part still under way), it is
// closed and its picture freed; so it is when the service leaves its running state (a writer
// still stuck at the second 20 ms pass after that) or the server is deactivated.
//
// Limits. Every connection is a descriptor of the recorder's process, the same budget its
// frame files, index.dat, AVI parts, record directories and metrics file are opened from:
// clients that open connections and then say nothing, or stop reading, must not run the
// recorder out of descriptors. So:
// - the request line must arrive whole within RequestTimeout (5 s) and 16384 characters;
// - connections are capped in total, per client address, and by the open-file limit read at
//   activation less a reserve for the recorder's own files (DescriptorReserve); a connection
//   past a cap gets a short 503, written without waiting, and is closed at once;
// - a client whose machine vanished (no FIN, no reset) is found by TCP keep-alive and by
//   TCP_USER_TIMEOUT (unacknowledged data, and on Linux 5.11 and later a zero window probed
//   for that long) within about a minute, whatever the connection is doing;
// - a failed accept (out of descriptors: EMFILE, ENFILE) pauses the listener, never spins.
// The caps are counted at the accept, on the loop's thread; what they refuse is counted in the
// live view's health and costs the recorder nothing but the accept and the close.
#include "MJPEGServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "Request.h"
#include "base/Error.h"

namespace zz {

namespace {

using asio::awaitable;
using asio::ip::tcp;
using TClock = std::chrono::steady_clock;

// Completion token of every I/O edge: errors come back as values, never as exceptions.
constexpr auto KTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The pass: at most one part per viewer in this time, and every feed is looked at this often.
constexpr auto KPass = std::chrono::milliseconds(20);
// How long a finished response waits for the client to close its side (see Linger).
constexpr auto KLinger = std::chrono::seconds(2);
// After a failed accept (out of descriptors, say) the listener waits this long, not spinning.
constexpr auto KAcceptPause = std::chrono::milliseconds(100);

// A client that vanished without a FIN or a reset: probed after 20 s of silence every 5 s, and
// dropped once nothing it was sent (data or probes) has been acknowledged for 45 s.
constexpr int KKeepIdleSeconds = 20;
constexpr int KKeepIntervalSeconds = 5;
constexpr int KKeepCount = 4;
constexpr unsigned KUserTimeoutMs = 45000;

// Descriptors that connections never take, for what the recorder opens: for the process its
// standard streams, the log and notify sockets, the signalfd, eventfds, timerfds and epoll sets
// of the main loop and of this server, the listener, config.ini and the metrics file with their
// temporary files, the GPS port or gpsd socket, the backlight and the X display; per camera its
// device and stop events, the shared frame block and the look for a reader's lock, index.dat
// and its temporary file, a file under repair; per record directory the frame file or AVI part,
// its .gps sidecar, and the directory held for its syncs. A daemon recording three cameras into
// six directories (frames and video, syncs every 100 ms) held at most 28 descriptors in all;
// this reserves 96 for it.
constexpr std::size_t KProcessReserve = 48;
constexpr std::size_t KCameraReserve = 8;
constexpr std::size_t KRecordDirReserve = 4;

// The answer to a connection past a cap. It fits in any socket's buffer, so it is written
// without waiting, and the connection is closed right after it.
constexpr std::string_view KRefusal = "HTTP/1.0 503 Service Unavailable\r\n"
                                      "Connection: close\r\n"
                                      "Server: QIVO Server\r\n"
                                      "Content-Length: 0\r\n"
                                      "\r\n";

// The response head: HTTP/1.0 whatever version the request named, then a body without end.
constexpr std::string_view KHead =
    "HTTP/1.0 200 OK\r\n"
    "Connection: close\r\n"
    "Server: QIVO Server\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Content-Type: multipart/x-mixed-replace;boundary=boundarydonotcross\r\n"
    "\r\n";

// The head of every part, with the number of picture bytes that follow it. The CR LF after the
// picture belongs, under the multipart rules, to the next boundary line.
constexpr const char* KPartHead =
    "--boundarydonotcross\r\n"
    "Content-Type: image/jpeg\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Content-Length: %d\r\n"
    "\r\n";

struct TFeed;

// One accepted connection. Touched on the event loop's thread only.
struct TConnection {
    TConnection(tcp::socket socket, const asio::ip::address& peer)
        : Socket(std::move(socket)), Peer(peer), Wake(Socket.get_executor()) {}

    tcp::socket Socket;
    const asio::ip::address Peer; // the client's address, as the per-address cap counts it
    // The request line's deadline; then the coroutine's sleep between passes: it waits on the
    // timer, a pass cancels the wait.
    asio::steady_timer Wake;
    bool RequestRead = false; // the read of the request line has ended: no deadline applies
    // What the coroutine is doing, so that a pass knows whom it may wake.
    enum TState : uint8_t { csBusy, csWaiting, csWriting, csLingering } State = csBusy;
    // Connected: false once the client has closed its side, an I/O failed or the server closed
    // the socket.
    bool Open = true;
    // A writer that was under way at a pass while the service was not running.
    bool StopSeen = false;

    // The streaming loop.
    std::shared_ptr<TFeed> Feed;   // the camera's viewers, while streaming
    int32_t LastSent = -1;         // number of the last frame sent
    TClock::time_point LastPart{}; // the pass that took the last part
    TFrameSnapshot Part;           // taken by a pass, sent by the coroutine
    char PartHead[320];
    std::array<char, 256> Discard; // whatever the client sends after its request line
};

// The viewers of one camera. Event loop only.
struct TFeed {
    explicit TFeed(const TLiveCamera& camera) : Camera(camera) {}
    const TLiveCamera Camera;
    std::vector<TConnection*> Viewers;
};

// The streaming loop's test for one viewer, on what a take of the hand-over gave: ready, not
// the number sent last, not empty. Nothing is released here.
void Take(TConnection& c, const TLatestFrame::TTaken& taken, TClock::time_point now) {
    if (taken.Frame && taken.Number != c.LastSent && !taken.Frame->empty()) {
        c.Part = taken.Frame;
        c.LastPart = now;
    }
}

// A line for the operator, in the daemon's log.
void Log(const std::string& message) {
    std::fprintf(stderr, "zudaZezede: live view: %s\n", message.c_str());
}

// An error that ended a coroutine or a handler of the event loop: the operator learns of it,
// and the server goes on (a connection ends as if its coroutine had returned). Never raises.
void Report(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        Log(e.what());
    } catch (...) {
        Log("an error of unknown type");
    }
}

void WakeUp(TConnection& c) {
    c.State = TConnection::csBusy;
    c.Wake.cancel();
}

void Close(TConnection& c) {
    c.Open = false;
    asio::error_code ignored;
    c.Socket.close(ignored); // cancels a read or write under way
    c.Wake.cancel();
}

// The address a cap counts: an IPv4 client reaching the IPv6 listener is seen as ::ffff:a.b.c.d,
// and counts as a.b.c.d, the same client as over an IPv4 listener.
asio::ip::address ClientAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// Socket options of an accepted connection; a failure leaves the kernel's default, nothing else.
void Tune(tcp::socket& socket) {
    asio::error_code ignored;
    // A part leaves in one gather write; its tail need not wait for the client's ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    auto set = [fd](int name, auto value) {
        ::setsockopt(fd, IPPROTO_TCP, name, &value, sizeof value);
    };
    set(TCP_KEEPIDLE, KKeepIdleSeconds);
    set(TCP_KEEPINTVL, KKeepIntervalSeconds);
    set(TCP_KEEPCNT, KKeepCount);
    set(TCP_USER_TIMEOUT, KUserTimeoutMs);
}

// Answers a connection past a cap and closes it, without waiting for the client in any way.
void Refuse(tcp::socket& socket) {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(KRefusal), ignored);
    // A request line already received and left unread would make the close a reset, which can
    // destroy the answer before the client has read it; whatever is there now is taken.
    std::array<char, 2048> sink;
    socket.read_some(asio::buffer(sink), ignored);
    socket.close(ignored);
}

// Reads up to the line feed of the request line. False when the line is too long or the
// connection fails first. Bytes that came in the same read after the line feed are dropped:
// nothing after the request line is ever interpreted.
awaitable<bool> ReadRequestLine(TConnection& c, std::string& line) {
    std::string received;
    std::array<char, 2048> chunk;
    for (;;) {
        auto [error, count] = co_await c.Socket.async_read_some(asio::buffer(chunk), KTuple);
        if (error || !c.Open)
            co_return false;
        received.append(chunk.data(), count);
        std::string_view found;
        const TLineResult result = FindRequestLine(received, found);
        if (result == lrTooLong)
            co_return false;
        if (result == lrLine) {
            line.assign(found);
            co_return true;
        }
    }
}

class TServer final : public IMJPEGServer {
  public:
    TServer(const ILiveViewSource& service, std::shared_ptr<TLiveViewHealth> health)
        : FService(service),
          FHealth(health ? std::move(health) : std::make_shared<TLiveViewHealth>()) {}
    ~TServer() override { Deactivate(); }
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    void SetDefaultPort(int32_t port) override { FPort = port; }
    void SetBindAddress(const std::string& address) override { FBindAddress = address; }
    void SetLimits(const TWebLimits& limits) override;
    void SetActive(bool active) override {
        if (active)
            Activate();
        else
            Deactivate();
    }
    bool Active() const override { return FActive.load(); }
    int32_t LocalPort() const override { return FLocalPort.load(); }

  private:
    // Leaves the camera's feed when the streaming loop ends, however it ends.
    struct TViewing {
        TServer& Server;
        TConnection& Connection;
        ~TViewing() { Server.Leave(Connection); }
    };

    void Activate();
    void Deactivate();
    void Bind(tcp::acceptor& acceptor) const;
    TCounter* Refusal(const asio::ip::address& client) const;
    std::size_t DescriptorReserve() const;
    void Forget(const TConnection& c);
    template <typename F> void Spawn(awaitable<void> work, F done);
    awaitable<void> Listen();
    awaitable<void> TCPServerExecute(std::shared_ptr<TConnection> c);
    awaitable<void> Stream(TConnection& c, const TLiveCamera& camera);
    awaitable<void> Watch(std::shared_ptr<TConnection> c);
    awaitable<void> Linger(TConnection& c);
    std::optional<TLiveCamera> FindCamera(const std::string& path) const;
    bool Running() const { return FService.Running(); }
    void Join(TConnection& c, const TLiveCamera& camera);
    void Leave(TConnection& c);
    void Pass(TFeed& feed, TClock::time_point now);
    void ArmTick();
    void Tick(const asio::error_code& error);
    void CloseAll();

    const ILiveViewSource& FService;
    const std::shared_ptr<TLiveViewHealth> FHealth;
    // Set and read by the thread that activates.
    int32_t FPort = 1979;
    std::string FBindAddress; // empty: every local address
    TWebLimits FLimits;
    std::mutex FActivityLock; // serialises activation and deactivation
    std::atomic<bool> FActive{false};
    std::atomic<int32_t> FLocalPort{0};
    std::unique_ptr<asio::io_context> FIo; // the event loop, while active
    std::jthread FLoop;                    // the thread that runs it

    // The event loop's own (set up before its thread starts, dropped after it ended).
    std::unique_ptr<tcp::acceptor> FAcceptor;
    std::unique_ptr<asio::steady_timer> FTick;
    TClock::time_point FNextTick;
    bool FTickArmed = false;
    bool FClosing = false;
    TWebLimits FInForce;           // FLimits as they were at the activation
    std::size_t FOpenFileLimit{0}; // RLIMIT_NOFILE at the activation
    // Every connection whose coroutine has not returned: what deactivation closes.
    std::unordered_set<TConnection*> FConnections;
    // How many of them each client address has.
    std::unordered_map<asio::ip::address, int32_t> FPerAddress;
    // The cameras with viewers.
    std::unordered_map<const TLatestFrame*, std::shared_ptr<TFeed>> FFeeds;
};

void TServer::Activate() {
    std::lock_guard lock(FActivityLock);
    if (FIo)
        return;
    auto io = std::make_unique<asio::io_context>(1);
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    Bind(*acceptor);
    FLocalPort = acceptor->local_endpoint().port();
    FIo = std::move(io);
    FAcceptor = std::move(acceptor);
    FTick = std::make_unique<asio::steady_timer>(*FIo);
    FTickArmed = false;
    FClosing = false;
    FInForce = FLimits;
    // Read now, after the daemon raised its soft limit to the hard one.
    struct rlimit limit {};
    FOpenFileLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? std::size_t(limit.rlim_cur)
                         : std::numeric_limits<std::size_t>::max();
    Spawn(Listen(), [] {});
    FLoop = std::jthread([io = FIo.get()] {
        // The coroutines end in their completion handlers and the other handlers do not throw;
        // should one throw anyway, it is reported and the loop goes on with the rest.
        for (;;) {
            try {
                io->run();
                return;
            } catch (...) {
                Report(std::current_exception());
            }
        }
    });
    FActive = true;
}

void TServer::SetLimits(const TWebLimits& limits) {
    const TWebLimits defaults;
    auto positive = [](auto value, auto fallback) {
        return value >= decltype(value)(1) ? value : fallback;
    };
    FLimits.MaxConnections = positive(limits.MaxConnections, defaults.MaxConnections);
    FLimits.MaxConnectionsPerAddress =
        positive(limits.MaxConnectionsPerAddress, defaults.MaxConnectionsPerAddress);
    FLimits.RequestTimeout = positive(limits.RequestTimeout, defaults.RequestTimeout);
    FLimits.SendTimeout = positive(limits.SendTimeout, defaults.SendTimeout);
}

void TServer::Bind(tcp::acceptor& acceptor) const {
    const auto port = static_cast<unsigned short>(FPort);
    // By default one IPv6 socket that takes IPv4 connections too serves every local address of
    // both families; where the kernel has no IPv6, an IPv4 socket on 0.0.0.0 does.
    std::vector<tcp::endpoint> endpoints{{tcp::v6(), port}, {tcp::v4(), port}};
    if (!FBindAddress.empty()) {
        asio::error_code invalid;
        const asio::ip::address address = asio::ip::make_address(FBindAddress, invalid);
        if (invalid) {
            const std::string message = "WEBAccess/Bind \"" + FBindAddress +
                                        "\" is not an IPv4 or IPv6 address: the live view "
                                        "is not started";
            Log(message);
            throw TException(message);
        }
        endpoints = {{address, port}};
    }
    asio::error_code error;
    for (const tcp::endpoint& endpoint : endpoints) {
        error = {};
        acceptor.open(endpoint.protocol(), error);
        if (error)
            continue;
        if (FBindAddress.empty() && endpoint.protocol() == tcp::v6())
            acceptor.set_option(asio::ip::v6_only(false), error);
        if (!error)
            acceptor.set_option(asio::socket_base::reuse_address(true), error);
        if (!error)
            acceptor.bind(endpoint, error);
        if (!error)
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error)
            return;
        asio::error_code ignored;
        acceptor.close(ignored);
        // A port in use or not allowed is so for IPv4 as well.
        if (error == asio::error::address_in_use || error == asio::error::access_denied)
            break;
    }
    std::string message =
        "Could not bind socket on port " + std::to_string(FPort) + ": " + error.message();
    // The operator asked for this address: say why the live view is not there.
    if (!FBindAddress.empty()) {
        message = "Could not bind socket on " + FBindAddress + " port " + std::to_string(FPort) +
                  ": " + error.message();
        Log(message);
    }
    throw TException(message);
}

void TServer::Deactivate() {
    std::lock_guard lock(FActivityLock);
    if (!FIo)
        return;
    asio::post(*FIo, [this] { CloseAll(); });
    // The loop runs out of work once the listener and every connection's coroutines have
    // returned; then its thread ends.
    FLoop.join();
    FFeeds.clear();
    FConnections.clear();
    FPerAddress.clear();
    FHealth->Connections.store(0, std::memory_order_relaxed);
    FTick.reset();
    FAcceptor.reset();
    FIo.reset();
    FLocalPort = 0;
    FActive = false;
}

void TServer::CloseAll() {
    FClosing = true;
    asio::error_code ignored;
    FAcceptor->close(ignored);
    FTick->cancel();
    for (TConnection* c : FConnections)
        Close(*c);
    FFeeds.clear();
}

template <typename F> void TServer::Spawn(awaitable<void> work, F done) {
    asio::co_spawn(*FIo, std::move(work),
                   [done = std::move(done)](std::exception_ptr error) mutable {
                       if (error)
                           Report(error);
                       done();
                   });
}

awaitable<void> TServer::Listen() {
    for (;;) {
        auto [error, socket] = co_await FAcceptor->async_accept(KTuple);
        if (FClosing)
            co_return;
        if (error) {
            asio::steady_timer pause(FAcceptor->get_executor(), KAcceptPause);
            co_await pause.async_wait(KTuple);
            if (FClosing)
                co_return;
            continue;
        }
        asio::error_code gone;
        const asio::ip::address client = ClientAddress(socket.remote_endpoint(gone).address());
        if (gone) {
            socket.close(gone); // reset before it was taken
            continue;
        }
        if (TCounter* refused = Refusal(client)) {
            refused->Add();
            Refuse(socket);
            continue;
        }
        Tune(socket);
        auto connection = std::make_shared<TConnection>(std::move(socket), client);
        FConnections.insert(connection.get());
        ++FPerAddress[client];
        FHealth->Connections.store(int64_t(FConnections.size()), std::memory_order_relaxed);
        // An error raised in the handler ends the connection like a return does.
        Spawn(TCPServerExecute(connection), [this, connection] {
            Close(*connection);
            if (FConnections.erase(connection.get()) != 0)
                Forget(*connection);
            FHealth->Connections.store(int64_t(FConnections.size()), std::memory_order_relaxed);
        });
    }
}

// The counter of the cap a new connection from client would pass, or nullptr when it may stay.
TCounter* TServer::Refusal(const asio::ip::address& client) const {
    const std::size_t open = FConnections.size();
    if (open >= std::size_t(FInForce.MaxConnections))
        return &FHealth->RefusedTotal;
    if (const auto found = FPerAddress.find(client);
        found != FPerAddress.end() && found->second >= FInForce.MaxConnectionsPerAddress)
        return &FHealth->RefusedAddress;
    const std::size_t reserve = DescriptorReserve();
    if (FOpenFileLimit <= reserve || open >= FOpenFileLimit - reserve)
        return &FHealth->RefusedDescriptors;
    return nullptr;
}

// What the recorder may hold open at once (see KProcessReserve), for the cameras started so
// far: looked at for each connection, so that cameras started after the activation count.
std::size_t TServer::DescriptorReserve() const {
    std::size_t reserve = KProcessReserve;
    FService.VisitCameras([&](std::size_t, const TLiveCamera* camera) {
        if (camera != nullptr)
            reserve += KCameraReserve + KRecordDirReserve * camera->Health.Dirs().size();
        return false;
    });
    return reserve;
}

void TServer::Forget(const TConnection& c) {
    const auto found = FPerAddress.find(c.Peer);
    if (found != FPerAddress.end() && --found->second <= 0)
        FPerAddress.erase(found);
}

awaitable<void> TServer::TCPServerExecute(std::shared_ptr<TConnection> c) {
    // A client that never completes its request line would keep its descriptor for good.
    c->Wake.expires_after(FInForce.RequestTimeout);
    c->Wake.async_wait([this, c](const asio::error_code& error) {
        if (!error && !c->RequestRead && c->Open) {
            FHealth->RequestTimeouts.Add();
            Close(*c);
        }
    });
    std::string line;
    const bool read = co_await ReadRequestLine(*c, line);
    c->RequestRead = true;
    c->Wake.cancel();
    if (!read)
        co_return; // too long, too late, or the connection failed: closed with nothing sent
    TRequest request;
    ParseRequest(line, request);
    if (request.Method != "GET")
        co_return;
    const std::optional<TLiveCamera> camera = FindCamera(request.Path);
    // From now on whatever the client sends is read and dropped; its end tells that the client
    // has gone.
    Spawn(Watch(c), [] {});
    auto [error, sent] = co_await asio::async_write(c->Socket, asio::buffer(KHead), KTuple);
    if (error || !c->Open)
        co_return;
    if (camera)
        co_await Stream(*c, *camera);
    co_await Linger(*c);
}

std::optional<TLiveCamera> TServer::FindCamera(const std::string& path) const {
    // The number is the position in the whole device list, disabled devices included. The
    // camera found stays alive as long as this connection: the service frees its cameras only
    // after deactivation has waited for every connection.
    std::optional<TLiveCamera> camera;
    FService.VisitCameras([&](std::size_t index, const TLiveCamera* entry) {
        if (!IsCameraPath(path, index))
            return false;
        if (entry != nullptr)
            camera.emplace(*entry);
        return true;
    });
    return camera;
}

awaitable<void> TServer::Stream(TConnection& c, const TLiveCamera& camera) {
    Join(c, camera);
    TViewing viewing{*this, c};
    bool ownPass = true; // the first pass is the viewer's own; later ones come from the feed
    while (c.Open && Running()) {
        if (ownPass) {
            Take(c, camera.Frames.Take(), TClock::now());
            ownPass = false;
        }
        if (c.Part) {
            // The snapshot is held, not copied, while the part is sent.
            const TFrameSnapshot part = std::move(c.Part);
            const int head =
                std::snprintf(c.PartHead, sizeof c.PartHead, KPartHead, int(part->size()));
            const std::array<asio::const_buffer, 3> pieces{
                asio::buffer(c.PartHead, std::size_t(head)), asio::buffer(*part),
                asio::buffer("\r\n", 2)};
            c.State = TConnection::csWriting;
            auto [error, sent] = co_await asio::async_write(c.Socket, pieces, KTuple);
            c.State = TConnection::csBusy;
            c.StopSeen = false;
            if (error) {
                c.Open = false; // the frame stays unreleased
                break;
            }
            camera.Health.PartsSent.Add();
            // The handler may have moved on during the send.
            c.LastSent = camera.Frames.Number();
            camera.Frames.Release(part);
        }
        if (!c.Open || !Running())
            break;
        c.State = TConnection::csWaiting;
        c.Wake.expires_at(TClock::time_point::max());
        co_await c.Wake.async_wait(KTuple);
        c.State = TConnection::csBusy;
    }
}

awaitable<void> TServer::Watch(std::shared_ptr<TConnection> c) {
    for (;;) {
        auto [error, count] = co_await c->Socket.async_read_some(asio::buffer(c->Discard), KTuple);
        if (error)
            break; // the end of the client's side, a failure, or our own close
    }
    if (c->Open) {
        c->Open = false;
        if (c->State == TConnection::csWaiting || c->State == TConnection::csLingering)
            WakeUp(*c);
    }
}

// Ends a response as HTTP servers do: the server's side is shut first, so the client reads
// everything sent and then the end, and the socket is closed once the client has closed its
// side, or after KLinger. Closing at once while bytes from the client sit unread in the socket
// would make the kernel answer with a reset, which can destroy the response before the client
// has read it.
awaitable<void> TServer::Linger(TConnection& c) {
    if (!c.Open)
        co_return;
    asio::error_code error;
    c.Socket.shutdown(tcp::socket::shutdown_send, error);
    if (error)
        co_return;
    c.State = TConnection::csLingering;
    c.Wake.expires_after(KLinger);
    co_await c.Wake.async_wait(KTuple);
    c.State = TConnection::csBusy;
}

void TServer::Join(TConnection& c, const TLiveCamera& camera) {
    auto& feed = FFeeds[&camera.Frames];
    if (!feed)
        feed = std::make_shared<TFeed>(camera);
    c.Feed = feed;
    c.Feed->Viewers.push_back(&c);
    camera.Health.Viewers.fetch_add(1, std::memory_order_relaxed);
    ArmTick();
}

void TServer::Leave(TConnection& c) {
    c.Feed->Camera.Health.Viewers.fetch_sub(1, std::memory_order_relaxed);
    auto& viewers = c.Feed->Viewers;
    auto at = std::find(viewers.begin(), viewers.end(), &c);
    if (at != viewers.end()) {
        *at = viewers.back();
        viewers.pop_back();
    }
    if (viewers.empty()) {
        auto found = FFeeds.find(&c.Feed->Camera.Frames);
        if (found != FFeeds.end() && found->second == c.Feed)
            FFeeds.erase(found);
    }
    c.Feed.reset();
}

void TServer::Pass(TFeed& feed, TClock::time_point now) {
    const bool running = Running();
    // One test and copy serves every viewer of the pass: they all take the same snapshot
    // before any of them sends, so the first release cannot take the frame from the others.
    TLatestFrame::TTaken taken;
    bool looked = false;
    for (TConnection* c : feed.Viewers) {
        switch (c->State) {
        case TConnection::csWaiting:
            if (!running || !c->Open) {
                WakeUp(*c); // its loop ends
                break;
            }
            if (now - c->LastPart < KPass)
                break;
            if (!looked) {
                taken = feed.Camera.Frames.Take();
                looked = true;
            }
            Take(*c, taken, now);
            if (c->Part)
                WakeUp(*c);
            break;
        case TConnection::csWriting:
            // A part under way since the pass that took it: its viewer has stopped reading.
            if (now - c->LastPart >= FInForce.SendTimeout) {
                FHealth->SendTimeouts.Add();
                Close(*c);
                break;
            }
            // A writer that does not finish while the service is not running (a client that
            // stopped reading) is closed at the second such pass.
            if (!running) {
                if (c->StopSeen)
                    Close(*c);
                c->StopSeen = true;
            }
            break;
        default:
            break;
        }
    }
}

void TServer::ArmTick() {
    if (FTickArmed || FClosing)
        return;
    FTickArmed = true;
    FNextTick = TClock::now() + KPass;
    FTick->expires_at(FNextTick);
    FTick->async_wait([this](const asio::error_code& error) { Tick(error); });
}

void TServer::Tick(const asio::error_code& error) {
    FTickArmed = false;
    if (error || FClosing)
        return;
    // The pass counts as held at the time it was due: a timer that fires a little late now and
    // on time next does not make the next pass look closer than 20 ms to this one.
    const auto due = FNextTick;
    const auto now = TClock::now();
    bool viewers = false;
    for (auto& entry : FFeeds) {
        TFeed& feed = *entry.second;
        if (!feed.Viewers.empty()) {
            viewers = true;
            Pass(feed, due);
        }
    }
    if (!viewers)
        return; // the next viewer arms it again
    FTickArmed = true;
    FNextTick += KPass;
    if (FNextTick <= now)
        FNextTick = now + KPass; // fell behind: no burst of passes to catch up
    FTick->expires_at(FNextTick);
    FTick->async_wait([this](const asio::error_code& e) { Tick(e); });
}

} // namespace

std::unique_ptr<IMJPEGServer> MakeMJPEGServer(const ILiveViewSource& service,
                                              std::shared_ptr<TLiveViewHealth> health) {
    return std::make_unique<TServer>(service, std::move(health));
}

} // namespace zz
