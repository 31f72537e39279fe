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
// the frames in between are skipped, never queued. If it never reads again it keeps its
// connection until it closes it, until the service leaves its running state (a writer still
// stuck at the second 20 ms pass after that is closed), or until the server is deactivated.
#include "MJPEGServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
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
    explicit TConnection(tcp::socket socket)
        : Socket(std::move(socket)), Wake(Socket.get_executor()) {}

    tcp::socket Socket;
    // The coroutine's sleep between passes: it waits on the timer, a pass cancels the wait.
    asio::steady_timer Wake;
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

// An error that ended a coroutine or a handler of the event loop: the operator learns of it,
// and the server goes on (a connection ends as if its coroutine had returned). Never raises.
void Report(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zudaZezede: live view: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "zudaZezede: live view: an error of unknown type\n");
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
    explicit TServer(const ILiveViewSource& service) : FService(service) {}
    ~TServer() override { Deactivate(); }
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    void SetDefaultPort(int32_t port) override { FPort = port; }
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
    int32_t FPort = 1979;     // set and read by the thread that activates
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
    // Every connection whose coroutine has not returned: what deactivation closes.
    std::unordered_set<TConnection*> FConnections;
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

void TServer::Bind(tcp::acceptor& acceptor) const {
    const auto port = static_cast<unsigned short>(FPort);
    asio::error_code error;
    // One IPv6 socket that takes IPv4 connections too serves every local address of both
    // families; where the kernel has no IPv6, an IPv4 socket on 0.0.0.0 does.
    for (const tcp protocol : {tcp::v6(), tcp::v4()}) {
        error = {};
        acceptor.open(protocol, error);
        if (error)
            continue;
        if (protocol == tcp::v6())
            acceptor.set_option(asio::ip::v6_only(false), error);
        if (!error)
            acceptor.set_option(asio::socket_base::reuse_address(true), error);
        if (!error)
            acceptor.bind(tcp::endpoint(protocol, port), error);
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
    throw TException("Could not bind socket on port " + std::to_string(FPort) + ": " +
                     error.message());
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
        asio::error_code ignored;
        // A part leaves in one gather write; its tail need not wait for the client's ACK.
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<TConnection>(std::move(socket));
        FConnections.insert(connection.get());
        // An error raised in the handler ends the connection like a return does.
        Spawn(TCPServerExecute(connection), [this, connection] {
            Close(*connection);
            FConnections.erase(connection.get());
        });
    }
}

awaitable<void> TServer::TCPServerExecute(std::shared_ptr<TConnection> c) {
    std::string line;
    if (!co_await ReadRequestLine(*c, line))
        co_return; // too long, or the connection failed: closed with nothing sent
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

std::unique_ptr<IMJPEGServer> MakeMJPEGServer(const ILiveViewSource& service) {
    return std::make_unique<TServer>(service);
}

} // namespace zz
