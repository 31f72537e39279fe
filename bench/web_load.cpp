// Load of the live view: one camera fed by this program at 30 frames per second and 1, 100 and
// 1000 viewers on loopback, against the same camera without viewers measured in the same run.
// Reports what each viewer receives, the server's CPU per delivered part, and the frame
// handler's time per frame (which must not grow with the viewers: recording never waits for
// the network).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CameraAt.h"
#include "PushedDevice.h"
#include "UvcFrame.h"
#include "capture/CaptureDevice.h"
#include "capture/Utils.h"
#include "recorder/Camera.h"
#include "service/main.h"
#include "web/MJPEGServer.h"

namespace {

using namespace zz;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// KRate sets three things that have to agree: the feeder's period, the frame duration the device
// announces, and the rate the viewers are compared with at the end.
constexpr int KWidth = 640, KHeight = 480, KRate = 30;
constexpr auto KWarmUp = 1s;
constexpr auto KWindow = 4s;

// RUSAGE_THREAD covers just the calling thread, so this has to run on the thread being measured:
// the feeder calls it in Run, the viewers' loop in Mark.
double ThreadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sums the whole process, server, viewers and feeder together; main subtracts the last two to get
// the server's share.
double ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The camera's streaming thread: one BufferCB every 1/30 s on a steady schedule, each timed.
class TFeeder {
  public:
    // Cpu is a running total since the thread began, so it means something only as a difference
    // between two samples; Seconds is wall time.
    struct TSample {
        TClock::time_point At;
        double Seconds; // in BufferCB
        double Cpu;     // of this thread after the call
    };
    // The thread starts pushing as soon as the object exists, and it uses the device by reference,
    // so the device must outlive the feeder.
    TFeeder(test::TPushedDevice& device, std::vector<uint8_t> frame)
        : FDevice(device), FFrame(std::move(frame)),
          FThread([this](std::stop_token stop) { Run(stop); }) {}
    // The stop request is looked at once per round, so the join can wait for a push and up to one
    // period of sleep.
    ~TFeeder() {
        FThread.request_stop();
        FThread.join();
    }
    // The samples taken in [from, to): mean BufferCB time and this thread's CPU over them.
    void Between(TClock::time_point from, TClock::time_point to, double& perFrame, double& cpu) {
        // The streaming thread keeps appending while main reads, and an append may move the
        // vector's storage.
        std::lock_guard lock(FSamplesLock);
        double sum = 0, first = -1, last = 0;
        int count = 0;
        for (const TSample& s : FSamples)
            if (s.At >= from && s.At < to) {
                sum += s.Seconds;
                ++count;
                // Each sample's CPU is read after its call, so the total before the first call is
                // estimated by taking off that call's duration. With first readings of 0.500 s CPU
                // and 0.001 s in the call, and a last reading of 0.560 s, the window's CPU is
                // 0.560 - 0.499 = 0.061 s.
                if (first < 0)
                    first = s.Cpu - s.Seconds;
                last = s.Cpu;
            }
        perFrame = count > 0 ? sum / count : 0;
        cpu = count > 0 ? last - first : 0;
    }

  private:
    void Run(std::stop_token stop) {
        // Integer division gives 33333333 ns at 30 frames per second.
        const auto period = std::chrono::nanoseconds(1000000000 / KRate);
        auto next = TClock::now();
        while (!stop.stop_requested()) {
            const auto start = TClock::now();
            FDevice.Push(FFrame.data(), FFrame.size());
            const auto end = TClock::now();
            // Read after the end time is taken, so neither this system call nor the lock below
            // counts towards the push's duration.
            const double cpu = ThreadCpu();
            {
                std::lock_guard lock(FSamplesLock);
                FSamples.push_back(
                    {start, std::chrono::duration<double>(end - start).count(), cpu});
            }
            // The next start is counted from the planned one, not from now, so late wake-ups do
            // not add up and the average rate holds.
            next += period;
            if (next < end)
                next = end; // fell behind: no burst
            std::this_thread::sleep_until(next);
        }
    }

    test::TPushedDevice& FDevice;
    std::vector<uint8_t> FFrame;
    std::mutex FSamplesLock;
    std::vector<TSample> FSamples;
    std::jthread FThread; // last: it runs on the fields above
};

// ---------------------------------------------------------------------------------------------
// N viewers on one thread: raw sockets in an epoll loop, each stream parsed by its lengths.

class TViewers {
  public:
    // With a count of 0 this makes just an empty epoll set, which lets the run without viewers go
    // through the same code as the others.
    TViewers(int port, int count) {
        FEpoll = epoll_create1(EPOLL_CLOEXEC);
        // Sized once and not resized afterwards, so the index stored in each epoll event keeps
        // pointing at its connection.
        FConnections.resize(std::size_t(count));
        const std::string request = "GET /camera0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            TConnection& c = FConnections[std::size_t(i)];
            c.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The socket is still blocking here, so connect and send finish before going on; a
            // request sent only in part counts as a failure too.
            if (c.Fd < 0 || connect(c.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
                send(c.Fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    ssize_t(request.size())) {
                std::fprintf(stderr, "web_load: viewer %d could not connect: %s\n", i,
                             std::strerror(errno));
                std::exit(1);
            }
            // Needed before the loop starts: Read receives until the socket has nothing left, and
            // on a blocking socket that last recv would hold up all the other viewers.
            fcntl(c.Fd, F_SETFL, fcntl(c.Fd, F_GETFL) | O_NONBLOCK);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = uint32_t(i);
            epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Fd, &event);
        }
    }
    ~TViewers() {
        for (TConnection& c : FConnections)
            if (c.Fd >= 0)
                close(c.Fd);
        close(FEpoll);
    }

    // Runs the loop until `to`; at `from` and at `to` notes the parts counted so far and the
    // loop thread's CPU.
    void Run(TClock::time_point from, TClock::time_point to) {
        std::vector<epoll_event> events(1024);
        bool marked = false;
        for (;;) {
            const auto now = TClock::now();
            // Checked before the end test, so the starting mark is taken even if the loop first
            // gets to run after the window is over; Rates needs both marks filled.
            if (!marked && now >= from) {
                Mark(FPartsAtStart, FCpuAtStart);
                marked = true;
            }
            if (now >= to)
                break;
            // The 5 ms timeout keeps the loop looking at the clock when no data comes, so a mark
            // is late by little more than that and the reading in progress. Events are
            // level-triggered: sockets beyond the 1024 slots are reported in the next round.
            const int ready = epoll_wait(FEpoll, events.data(), int(events.size()), 5);
            for (int e = 0; e < ready; ++e)
                Read(FConnections[events[std::size_t(e)].data.u32]);
        }
        Mark(FPartsAtEnd, FCpuAtEnd);
    }
    // Every viewer has its head and one part.
    bool AllStreaming() const {
        for (const TConnection& c : FConnections)
            if (c.Parts == 0)
                return false;
        // Also the answer when there are no viewers, so that run does not wait.
        return true;
    }
    // Runs on the caller's thread, before the thread for Run is started, so the connections are
    // used by one thread at a time. A part received halfway here is continued by Run, since the
    // parsing state lives in the connection.
    void RunUntilStreaming(TClock::time_point limit) {
        std::vector<epoll_event> events(1024);
        while (!AllStreaming() && TClock::now() < limit) {
            const int ready = epoll_wait(FEpoll, events.data(), int(events.size()), 5);
            for (int e = 0; e < ready; ++e)
                Read(FConnections[events[std::size_t(e)].data.u32]);
        }
    }
    // Parts per second of each viewer over the window.
    std::vector<double> Rates(double seconds) const {
        // Valid once Run has returned and filled both marks. A viewer going from 45 to 165 parts
        // in 4 s gets 120 / 4 = 30.
        std::vector<double> rates;
        for (std::size_t i = 0; i < FConnections.size(); ++i)
            rates.push_back(double(FPartsAtEnd[i] - FPartsAtStart[i]) / seconds);
        return rates;
    }
    double Cpu() const { return FCpuAtEnd - FCpuAtStart; }
    bool Failed() const { return FFailed; }

  private:
    // The parser's state between reads, since a read may end anywhere in a head or a picture. A
    // stream starts with the response head, then alternates between part heads and bodies.
    struct TConnection {
        int Fd = -1;
        bool InBody = false;   // inside a picture (and its CR LF)
        std::size_t Left = 0;  // bytes of it still to come
        std::string Head;      // the response head or a part head being received
        bool HeadDone = false; // the response head is behind
        uint64_t Parts = 0;
    };

    // Has to run on the loop's thread, because the CPU time noted is that of the caller.
    void Mark(std::vector<uint64_t>& parts, double& cpu) {
        parts.clear();
        for (const TConnection& c : FConnections)
            parts.push_back(c.Parts);
        cpu = ThreadCpu();
    }

    void Read(TConnection& c) {
        for (;;) {
            // One buffer serves all connections: Parse copies the head bytes it needs and only
            // counts the picture bytes, so nothing refers to the buffer after it returns.
            const ssize_t count = recv(c.Fd, FScratch, sizeof FScratch, 0);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                // A count of 0 means the peer closed the stream. EAGAIN just means that everything
                // received so far is read, the normal way out of this loop.
                if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    FFailed = true; // the server closed a stream
                    // A closed socket stays readable, so leaving it in the set would make
                    // epoll_wait return at once every time. The descriptor itself is closed by the
                    // destructor.
                    epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
                }
                return;
            }
            Parse(c, FScratch, std::size_t(count));
        }
    }

    // Consumes the whole block, which may hold the end of one part, several complete parts and the
    // start of another. Picture bytes are skipped by length, so their content cannot be mistaken
    // for a head and the client's cost stays low.
    void Parse(TConnection& c, const char* data, std::size_t size) {
        while (size > 0) {
            if (c.InBody) {
                const std::size_t take = std::min(size, c.Left);
                c.Left -= take;
                data += take;
                size -= take;
                if (c.Left == 0) {
                    c.InBody = false;
                    ++c.Parts;
                }
                continue;
            }
            // A head: up to its empty line.
            const char* end = nullptr;
            // Bytes are added to the kept head one at a time, so an empty line split between two
            // reads is found as well: "\r\n\r" at the end of one and "\n" at the start of the
            // next.
            for (std::size_t i = 0; i < size; ++i) {
                c.Head += data[i];
                if (c.Head.size() >= 4 && c.Head.compare(c.Head.size() - 4, 4, "\r\n\r\n") == 0) {
                    end = data + i + 1;
                    break;
                }
            }
            if (end == nullptr)
                return; // the rest of the head comes later
            size -= std::size_t(end - data);
            data = end;
            // The first head belongs to the HTTP response and has no body of its own; what follows
            // it is the first part's head.
            if (!c.HeadDone) {
                c.HeadDone = true;
            } else {
                // 16 is the length of "Content-Length: ", and the 2 added covers the CR LF after
                // the picture. A length of 50000 makes Left 50002; without the header only the 2
                // bytes are skipped.
                const std::size_t at = c.Head.find("Content-Length: ");
                c.Left = (at == std::string::npos
                              ? 0
                              : std::strtoul(c.Head.c_str() + at + 16, nullptr, 10)) +
                         2;
                c.InBody = true;
            }
            c.Head.clear();
        }
    }

    int FEpoll = -1;
    std::vector<TConnection> FConnections;
    std::vector<uint64_t> FPartsAtStart, FPartsAtEnd;
    double FCpuAtStart = 0, FCpuAtEnd = 0;
    bool FFailed = false;
    char FScratch[256 * 1024];
};

struct TResult {
    int Viewers;
    double MinRate = 0, MeanRate = 0, TotalRate = 0;
    double ServerCpuPerPart = 0; // seconds
    double ServerCpuShare = 0;   // of one core
    double ClientCpuShare = 0;   // of one core
    double BufferCB = 0;         // seconds per frame
    double BufferCBCpu = 0;      // CPU seconds of the camera's thread per frame
    bool Failed = false;
};

} // namespace

// Starts the service in a temporary directory with one pushed camera, measures each number of
// viewers in turn while the same feeder keeps running, then prints the table and the ratios.
int main() {
    // Two sockets per viewer in this one process.
    rlimit limit{};
    // Raises the soft limit to the hard one: 1000 viewers need about 2000 descriptors, more than
    // the common soft limit of 1024.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/dev/shm/zz-web-load-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("web_load: mkdtemp");
        return 1;
    }
    const std::string home = pattern;
    // The temporary stream is closed at the end of this statement, so the settings are on file
    // before the service is made.
    std::ofstream(home + "/config.ini") << "[WEBAccess]\nPort=0\n[Cam]\nActive=1\n";

    test::TPushedDevice device("Cam", {MEDIASUBTYPE_MJPG, KWidth, KHeight, 24, 10000000 / KRate});
    IMJPEGServer* server = nullptr;
    TServiceParts parts;
    parts.Devices = {false, {device.Moniker()}};
    // The service owns the server; the pointer kept here serves to ask for its state and port, and
    // is good only while the service lives.
    parts.MakeServer = [&server](const ILiveViewSource& service) {
        auto made = MakeMJPEGServer(service);
        server = made.get();
        return made;
    };
    auto service = std::make_unique<TzudaZezede>(home, std::move(parts));
    service->ServiceStart();
    service->SetStatus(TServiceState::ssRunning);
    TCameraClass* camera = test::CameraAt(*service, 0);
    if (server == nullptr || !server->Active() || camera == nullptr) {
        std::fprintf(stderr, "web_load: the service did not start its camera and server\n");
        return 1;
    }
    const int port = server->LocalPort();

    // Moved into the feeder below, so its size has to be printed before that.
    auto frame = zz::bench::UvcFrame(KWidth, KHeight);
    std::printf("web_load: one camera, %dx%d frames of %zu bytes at %d per second; "
                "%lld s per measurement after %lld s of warm-up\n",
                KWidth, KHeight, frame.size(), KRate, static_cast<long long>(KWindow.count()),
                static_cast<long long>(KWarmUp.count()));
    std::printf("open-file limit %llu\n\n", static_cast<unsigned long long>(limit.rlim_cur));

    std::vector<TResult> results;
    {
        // The scope ends the feeder before the service is stopped, so no frame is pushed during or
        // after the stop.
        TFeeder feeder(device, std::move(frame));
        // The run with 0 viewers has to come first: the ratios take the first result as their
        // baseline.
        for (int viewers : {0, 1, 100, 1000}) {
            TResult result{viewers};
            auto client = std::make_unique<TViewers>(port, viewers);
            client->RunUntilStreaming(TClock::now() + 30s);
            if (!client->AllStreaming()) {
                std::printf("%d viewers: not every viewer got a part within 30 s\n", viewers);
                result.Failed = true;
            }
            // The viewers' loop, the process readings and the feeder's samples all use these two
            // instants, so the CPU times subtracted below cover the same window.
            const auto from = TClock::now() + KWarmUp, to = from + KWindow;
            double processFrom = 0;
            std::thread loop([&] { client->Run(from, to); });
            std::this_thread::sleep_until(from);
            processFrom = ProcessCpu();
            std::this_thread::sleep_until(to);
            const double processCpu = ProcessCpu() - processFrom;
            // The viewers' closing mark is written at the end of their loop, so rates and CPU may
            // be read only after this join.
            loop.join();

            const double seconds = std::chrono::duration<double>(KWindow).count();
            const auto rates = client->Rates(seconds);
            double feederCpu = 0;
            feeder.Between(from, to, result.BufferCB, feederCpu);
            // Divided by the frames due in the window, 4 * 30 = 120, not by the samples found.
            result.BufferCBCpu = feederCpu / (seconds * KRate);
            // Without viewers there is no smallest element to take, and the rates stay 0.
            if (!rates.empty()) {
                result.MinRate = *std::min_element(rates.begin(), rates.end());
                for (double r : rates)
                    result.TotalRate += r;
                result.MeanRate = result.TotalRate / double(rates.size());
            }
            // What the process spent less the client's loop and the camera's thread: the
            // server's event loop (and the little the main thread does while it sleeps).
            const double serverCpu = processCpu - client->Cpu() - feederCpu;
            result.ServerCpuShare = serverCpu / seconds;
            result.ClientCpuShare = client->Cpu() / seconds;
            // Rate times seconds is the number of parts delivered: 100 viewers at 30 per second
            // for 4 s make 12000, so 0.6 s of server CPU would be 50 us per part.
            if (result.TotalRate > 0)
                result.ServerCpuPerPart = serverCpu / (result.TotalRate * seconds);
            result.Failed = result.Failed || client->Failed();
            results.push_back(result);
            // Closes the sockets before the pause, so that the server's clean-up falls outside the
            // next measurement.
            client.reset();
            std::this_thread::sleep_for(500ms); // the server ends the closed connections
        }
    }

    std::printf("%7s %12s %12s %11s %15s %10s %10s %14s %15s\n", "viewers", "parts/s min",
                "parts/s mean", "parts/s all", "server CPU/part", "server CPU", "client CPU",
                "BufferCB/frame", "thread CPU/frame");
    for (const TResult& r : results)
        std::printf("%7d %12.1f %12.1f %11.0f %12.1f us %9.0f%% %9.0f%% %11.0f us %12.0f us%s\n",
                    r.Viewers, r.MinRate, r.MeanRate, r.TotalRate, r.ServerCpuPerPart * 1e6,
                    r.ServerCpuShare * 100, r.ClientCpuShare * 100, r.BufferCB * 1e6,
                    r.BufferCBCpu * 1e6, r.Failed ? "  (a stream failed)" : "");

    const TResult& baseline = results.front();
    std::printf("\nRatios against the baseline of the same run:\n");
    for (const TResult& r : results) {
        if (r.Viewers == 0)
            continue;
        std::printf(
            "  %-40s %6.3fx  (%s)\n", ("BufferCB_" + std::to_string(r.Viewers) + "viewers").c_str(),
            baseline.BufferCB > 0 ? r.BufferCB / baseline.BufferCB : 0.0, "BufferCB_0viewers");
        // Uses the slowest viewer, not the mean: 1.000 means that even that one got the full rate,
        // while 27 parts per second gives 0.900.
        std::printf("  %-40s %6.3fx  (%s)\n",
                    ("PartsPerViewer_" + std::to_string(r.Viewers) + "viewers").c_str(),
                    r.MinRate / KRate, "camera frame rate");
    }

    service->ServiceStop();
    // The service is destroyed before its home directory is removed, so it no longer has files in
    // use there.
    service.reset();
    std::filesystem::remove_all(home);
    return 0;
}
