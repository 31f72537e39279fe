// A TCP proxy for tests that stands between a client and a server on loopback and breaks the
// link on demand: cut connections, a stalled or downed link, an object store answering errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/EventFd.h"
#include "base/FileHandle.h"

namespace zz::test {

// Listens on 127.0.0.1 (an ephemeral port) and gives each accepted connection a connection of its
// own to the target, forwarding bytes both ways from one thread of its own. Faults are set from
// the test's thread at any moment and apply to the traffic that follows; each setter replaces
// the fault of its own kind and leaves the others as they are, Pass() clears them all.
//
// "Upstream" is client -> target (a request and its body), "downstream" target -> client. Byte
// budgets count upstream bytes written to the target, exactly: DropAfter(1000) lets 1000 bytes
// through and then cuts.
//
// It does not parse HTTP, so it cannot tell where a request begins on a connection kept alive.
// Answer() therefore takes the connections accepted after the call, each answered connection one
// of its count, and never a request on a connection already open: a test that wants the next
// request answered lets curl open a new connection (an answer closes its own, so the requests
// after it do). For the same reason there is no request count: Connections() is that count only
// for a client that opens a connection a request.
class TFaultProxy {
  public:
    using TClock = std::chrono::steady_clock;

    // Throws when the target does not resolve or no port can be bound.
    TFaultProxy(std::string targetHost, uint16_t targetPort);
    // Stops at once, stalled and half-open connections included, and closes everything.
    ~TFaultProxy();
    TFaultProxy(const TFaultProxy&) = delete;
    TFaultProxy& operator=(const TFaultProxy&) = delete;

    uint16_t Port() const { return FPort; }

    uint64_t UpstreamBytes() const { return FUpstreamBytes.load(); }
    uint64_t DownstreamBytes() const { return FDownstreamBytes.load(); }
    uint64_t Connections() const { return FConnections.load(); }
    // Connections answered by Answer() so far.
    uint64_t Answered() const { return FAnswered.load(); }
    // The cumulative upstream byte count at moments of forwarding, oldest first: samples at
    // least 10 ms apart (the last one is the latest forward), thinned out when they grow many.
    std::vector<std::pair<TClock::time_point, uint64_t>> UpstreamTimeline() const;
    // Upstream bytes a second between two moments, read off the timeline (0 for an empty span).
    double UpstreamRate(TClock::time_point from, TClock::time_point to) const;

    // Once n more upstream bytes went to the target, the connection that carried the last of them
    // is reset on both sides; then forwarding goes on as before (one cut).
    void DropAfter(uint64_t n);
    // Every connection, the open ones too, is reset once it has carried n upstream bytes.
    void DropEveryAfter(uint64_t n);
    // Nothing moves either way (connections are still accepted and kept open) until Pass().
    void Stall();
    // The same once n more upstream bytes went to the target.
    void StallAfter(uint64_t n);
    // The link is down: new connections are reset as soon as they are accepted.
    void Refuse();
    // The next count connections are not forwarded: their request head is read and answered
    // with status (500 or 503 take S3's error body, others a generic one) and the connection
    // closed; a body that follows is read and dropped for a moment so that the client sees the
    // answer rather than a reset. Works with "Expect: 100-continue" too: the answer is final.
    void Answer(int status, int count);
    // Plain forwarding again; stalled connections move on.
    void Pass();

  private:
    struct TConnection;
    struct TFaults {
        bool Stalled = false;
        bool Refusing = false;
        std::optional<uint64_t> DropBudget;  // upstream bytes left before the one cut
        std::optional<uint64_t> DropEvery;   // upstream bytes a connection may carry
        std::optional<uint64_t> StallBudget; // upstream bytes left before the stall
        int AnswerStatus = 0;
        int AnswerCount = 0;
    };
    class TLoop;
    void Run(std::stop_token stop);
    void Wake() const;

    // The target's address, resolved once.
    std::vector<uint8_t> FTarget;
    TFileHandle FListener;
    uint16_t FPort = 0;
    TEventFd FWake;

    // Written by the proxy's thread.
    std::atomic<uint64_t> FUpstreamBytes{0};
    std::atomic<uint64_t> FDownstreamBytes{0};
    std::atomic<uint64_t> FConnections{0};
    std::atomic<uint64_t> FAnswered{0};

    // Guards FFaults, set by the test's thread and read by the proxy's.
    mutable std::mutex FFaultsMutex;
    TFaults FFaults;
    // Guards FTimeline and FLatest, written by the proxy's thread.
    mutable std::mutex FTimelineMutex;
    std::vector<std::pair<TClock::time_point, uint64_t>> FTimeline;
    std::pair<TClock::time_point, uint64_t> FLatest; // the last forward, when not yet a sample

    // Declared last: stopped and joined first, before anything it uses goes.
    std::jthread FThread;
};

} // namespace zz::test
