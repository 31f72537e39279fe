// The control socket: requests and answers against a fake desk, the limits on connections, the
// socket file's rules, `zudaZezede event` end to end, and the event and export command lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "FakeCapture.h"
#include "base/EventFd.h"
#include "events/EventDesk.h"
#include "host/ControlSocket.h"

namespace zz {
namespace {

using namespace std::chrono_literals;
using test::ReadText;
using test::TTempDir;
using test::WriteText;

// Records every mark; answers with Answer, and when done is asked for, calls it from a thread
// of its own after Delay with Outcome (never, when FireDone is false).
class TFakeDesk : public IEventDesk {
  public:
    // Tests write these public fields without FLock while Mark reads them on the server's thread,
    // so change them only before a request is sent or after its answer has come.
    TMarkAnswer Answer{true, "20261217T114500Z_test", {}};
    bool FireDone = true;
    TEventOutcome Outcome{"20261217T114500Z_test", true, "2 cameras, 600 frames"};
    std::chrono::milliseconds Delay = 100ms;

    // Clearing the jthreads joins them, so destruction lasts until the longest running Delay is
    // over. Joining under FLock does not block them, as their bodies use nothing but their own
    // captures.
    ~TFakeDesk() override {
        std::lock_guard lock(FLock);
        FThreads.clear(); // joined before the desk goes
    }
    TMarkAnswer Mark(const TMarkRequest& request, TEventDone done) override {
        std::lock_guard lock(FLock);
        // Recorded before any answer goes out, so a client that has its answer can count on
        // finding its mark in Requests(). An empty done means that the client did not ask to wait.
        FRequests.push_back({request, static_cast<bool>(done)});
        // Kept for the test to call by hand. Each mark replaces the one before, and a mark that
        // does not wait replaces it with an empty callback.
        if (!FireDone)
            FKept = std::move(done);
        else if (Answer.Ok && done)
            FThreads.emplace_back([done = std::move(done), outcome = Outcome, delay = Delay] {
                // Outcome and Delay were copied when the mark came, so a test may set new ones for
                // its next request while this thread still sleeps.
                std::this_thread::sleep_for(delay);
                done(outcome);
            });
        // With a Delay of 0 the callback can run on its thread even before this answer is handed
        // back.
        return Answer;
    }
    struct TMark {
        TMarkRequest Request;
        bool Waits;
    };
    // Returns a copy, because the server's thread may append while a test polls.
    std::vector<TMark> Requests() {
        std::lock_guard lock(FLock);
        return FRequests;
    }
    // The last done callback that FireDone false kept back.
    TEventDone Kept() {
        // A copy again, so that the test calls it without holding FLock.
        std::lock_guard lock(FLock);
        return FKept;
    }

  private:
    std::mutex FLock; // guards FRequests, FKept and FThreads
    std::vector<TMark> FRequests;
    TEventDone FKept;
    std::vector<std::jthread> FThreads;
};

// Connections come and go from inside the loop's handlers: a handler that removes itself and
// another descriptor ready in the same wait, and adds a third.
TEST(EventLoopTest, HandlersRemoveAndAddDescriptors) {
    TEventLoop loop;
    TEventFd first, second, third;
    std::vector<std::string> ran;
    // Takes away the handler that is running and the one for second, whose descriptor is ready
    // too. The loop must neither trip over the first nor still call the second.
    loop.Add(first.Get(), [&] {
        ran.push_back("first");
        loop.Remove(first.Get());
        loop.Remove(second.Get());
        loop.Add(third.Get(), [&] { ran.push_back("third"); });
    });
    loop.Add(second.Get(), [&] { ran.push_back("second"); });
    // All three are signalled before the loop runs. The counter of third stays readable until its
    // handler is added, so no later signal is needed.
    first.Signal();
    second.Signal();
    third.Signal();
    // None of them drains its counter: a handler left in would run on every wait.
    ASSERT_EQ(loop.Run([&] { return ran.size() >= 3; }), 0);
    // One run of first, none of second, then third on two waits in a row, which makes the three
    // entries that end the loop.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "third", "third"}));
}

// The server on a loop of its own thread, as the daemon's main thread runs it.
class TServer {
  public:
    TServer(const std::string& home, IEventDesk* desk) {
        // Made on the test's thread before the loop starts, so Listening() and Log() give their
        // answer as soon as the constructor returns. The desk goes in as a function, which returns
        // null when the test has none.
        Socket = std::make_unique<TControlSocket>(
            FLoop, home, [desk] { return desk; },
            [this](const std::string& line) {
                // Lines can come from the constructor on the test's thread and from handlers on
                // the loop's thread, hence the lock.
                std::lock_guard lock(FLock);
                FLog.push_back(line);
            });
        // The handler is empty because waking the loop is enough: Run then looks at its condition
        // again.
        FLoop.Add(FStop.Get(), [] {});
        FThread = std::jthread([this] { FLoop.Run([this] { return FStopping.load(); }); });
    }
    ~TServer() { Stop(); }
    // Ends the loop, then the socket (which closes every connection).
    void Stop() {
        // The loop ends first, since the socket's handlers run on its thread and must not be
        // running while the socket is destroyed.
        EndLoop();
        Socket.reset();
    }
    // As the daemon's loop ends once the service thread has: the socket stays a moment.
    void EndLoop() {
        // Makes a second call do nothing; the destructor calls Stop again after a test has already
        // done so.
        if (!FThread.joinable())
            return;
        // Set before the signal, so that the wakeup it causes finds the flag true.
        FStopping = true;
        FStop.Signal();
        FThread.join();
    }
    std::string Log() {
        std::lock_guard lock(FLock);
        std::string all;
        for (const auto& line : FLog)
            all += line + "\n";
        return all;
    }

    // Null after Stop(). It refers to FLoop, which is declared later and so destroyed earlier; the
    // reset in Stop() is what makes the socket go before its loop.
    std::unique_ptr<TControlSocket> Socket;

  private:
    TEventLoop FLoop;
    TEventFd FStop;
    std::atomic<bool> FStopping = false; // written by the test's thread
    std::mutex FLock;                    // guards FLog
    std::vector<std::string> FLog;
    std::jthread FThread;
};

// A client connection; -1 when none could be made.
int Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path ends in a NUL
    // at any length.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Succeeds once the kernel has queued the connection, even if the server has not accepted it
    // yet.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server says until it closes, or until the deadline.
std::string ReadAll(int fd, std::chrono::milliseconds deadline = 3000ms) {
    // Splits the milliseconds into whole seconds and microseconds: 1500 ms gives 1 and 500000. The
    // limit applies to each recv, so every piece that arrives starts it afresh.
    timeval limit{static_cast<time_t>(deadline.count() / 1000),
                  static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string all;
    char buffer[4096];
    ssize_t got;
    // Ends with 0 on a close and -1 on an error or a timeout. A timeout adds "<no end>" to the
    // result, so an answer without a close fails a comparison with the plain text.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        all.append(buffer, static_cast<std::size_t>(got));
    // A close with a request left unread (too long, refused) is a reset after the answer.
    return got == 0 || errno == ECONNRESET ? all : all + "<no end>";
}

// One request on a connection of its own, and everything answered.
std::string Ask(const std::string& path, const std::string& request) {
    // A refusing server may close before the request is sent. MSG_NOSIGNAL keeps that from killing
    // the test with SIGPIPE, and the refusal can still be read.
    const int fd = Connect(path);
    if (fd < 0)
        return "<no connection>";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reads up to the close, so for a request with wait=1 the result holds the SAFE line as well
    // as the OK line.
    std::string answer = ReadAll(fd);
    ::close(fd);
    return answer;
}

struct TRequestCase {
    const char* Legend;
    std::string Line;
    std::string Answer; // the whole answer, or its start when it ends in "..."
    bool Marked;        // the desk heard it
    // Empty when the request does not name the field, which is different from 0: "MARK after=0"
    // must reach the desk as 0.
    std::optional<int32_t> Before, After;
    std::string Label;
};

// Longer than the 1024 bytes a request may have. It must stand above RequestCases, whose
// initialisers use it, because globals in one file are initialised in order.
const std::string KTooLong(2000, 'A');

// In labels %20 decodes to a blank and %0A to a line end. A day is 24 * 3600 = 86400 seconds, so
// 86400 passes and 86401 is the first value refused. The number in Huge does not fit in 64 bits
// and has to be an error, not wrap to something in range. The refused rows also expect that the
// desk heard nothing.
const TRequestCase RequestCases[] = {
    {"AllFields", "MARK before=30 after=10 wait=0 label=crash%20at%20the%0Agate\n",
     "OK 20261217T114500Z_test\n", true, 30, 10, "crash at the\ngate"},
    {"NoFieldsLeavesTheDefaults", "MARK\n", "OK 20261217T114500Z_test\n", true, {}, {}, ""},
    {"CarriageReturnBeforeTheEnd",
     "MARK after=0\r\n",
     "OK 20261217T114500Z_test\n",
     true,
     {},
     0,
     ""},
    {"ADayIsTheMost", "MARK before=86400\n", "OK 20261217T114500Z_test\n", true, 86400, {}, ""},
    {"WaitForIt",
     "MARK wait=1\n",
     "OK 20261217T114500Z_test\nSAFE 20261217T114500Z_test complete 2 cameras, 600 frames\n",
     true,
     {},
     {},
     ""},
    {"Negative", "MARK before=-1\n", "ERROR before: \"-1\" is not a number...", false, {}, {}, ""},
    {"NotANumber",
     "MARK after=ten\n",
     "ERROR after: \"ten\" is not a number...",
     false,
     {},
     {},
     ""},
    {"MoreThanADay", "MARK after=86401\n", "ERROR after: \"86401\"...", false, {}, {}, ""},
    {"Huge", "MARK before=99999999999999999999\n", "ERROR before:...", false, {}, {}, ""},
    {"Fraction", "MARK before=1.5\n", "ERROR before:...", false, {}, {}, ""},
    {"BadWait", "MARK wait=yes\n", "ERROR wait:...", false, {}, {}, ""},
    {"BadPercent", "MARK label=%4\n", "ERROR label:...", false, {}, {}, ""},
    {"UnknownField", "MARK colour=red\n", "ERROR unknown field \"colour\"\n", false, {}, {}, ""},
    {"NotAField", "MARK now\n", "ERROR \"now\" is not a field...", false, {}, {}, ""},
    {"UnknownCommand", "PING\n", "ERROR unknown command \"PING\"...", false, {}, {}, ""},
    {"CommandCaseMatters", "mark\n", "ERROR unknown command \"mark\"...", false, {}, {}, ""},
    {"EmptyLine", "\n", "ERROR unknown command...", false, {}, {}, ""},
    {"TooLongWithoutAnEnd",
     KTooLong,
     "ERROR the request line is longer than 1024 bytes\n",
     false,
     {},
     {},
     ""},
    {"TooLongWithAnEnd",
     "MARK label=" + KTooLong + "\n",
     "ERROR the request line is longer...",
     false,
     {},
     {},
     ""},
};

class ControlSocketRequestTest : public testing::TestWithParam<TRequestCase> {};

TEST_P(ControlSocketRequestTest, AnswersTheLine) {
    const TRequestCase& c = GetParam();
    TTempDir home;
    TFakeDesk desk;
    TServer server(home.Path().string(), &desk);
    ASSERT_TRUE(server.Socket->Listening()) << server.Log();
    const std::string answer = Ask(home / "control.sock", c.Line);
    // Drops the three dots and compares the start. The answer must also be exactly one line, so
    // its first line end has to be its last byte.
    if (c.Answer.ends_with("...")) {
        EXPECT_TRUE(answer.starts_with(c.Answer.substr(0, c.Answer.size() - 3)) &&
                    answer.ends_with("\n") && answer.find('\n') == answer.size() - 1)
            << answer;
    } else {
        EXPECT_EQ(answer, c.Answer);
    }
    const auto marks = desk.Requests();
    // An ASSERT, because marks[0] is read below.
    ASSERT_EQ(marks.size(), c.Marked ? 1u : 0u);
    if (c.Marked) {
        EXPECT_EQ(marks[0].Request.Before, c.Before);
        EXPECT_EQ(marks[0].Request.After, c.After);
        EXPECT_EQ(marks[0].Request.Label, c.Label);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ControlSocketRequestTest, testing::ValuesIn(RequestCases),
                         [](const auto& test) { return std::string(test.param.Legend); });

TEST(ControlSocketTest, RefusalsOfTheDeskAndNoDeskAreErrors) {
    TTempDir home;
    TFakeDesk desk;
    // The client asks to wait, yet a refused mark gets no SAFE line: the ERROR line is the whole
    // answer and the connection closes after it.
    desk.Answer = {false, {}, "no camera is recording"};
    {
        // In a scope of its own, so that its socket is gone before the next server takes the same
        // home.
        TServer server(home.Path().string(), &desk);
        EXPECT_EQ(Ask(home / "control.sock", "MARK wait=1\n"), "ERROR no camera is recording\n");
    }
    TServer server(home.Path().string(), nullptr);
    EXPECT_TRUE(Ask(home / "control.sock", "MARK\n").starts_with("ERROR no camera is recording"));
}

TEST(ControlSocketTest, ALineThatDoesNotComeWithinASecondIsClosed) {
    TTempDir home;
    TFakeDesk desk;
    TServer server(home.Path().string(), &desk);
    // Sends "MARK" without a line end, so the server has to hold the connection open for the rest.
    const int slow = Connect(home / "control.sock");
    ASSERT_GE(slow, 0);
    ::send(slow, "MARK", 4, MSG_NOSIGNAL);
    // Meanwhile others are served at once.
    EXPECT_EQ(Ask(home / "control.sock", "MARK\n"), "OK 20261217T114500Z_test\n");
    // The 5 s here exceed the server's limit of 1 s, so a connection left open would show as "<no
    // end>".
    EXPECT_EQ(ReadAll(slow, 5000ms), "ERROR no request line within 1000 ms\n");
    ::close(slow);
    // The one mark is from Ask; the unfinished "MARK" was not taken as a request when its time ran
    // out.
    EXPECT_EQ(desk.Requests().size(), 1u);
}

TEST(ControlSocketTest, AnEventCutShortAfterTheLoopsLastWaitIsStillTold) {
    TTempDir home;
    TFakeDesk desk;
    desk.FireDone = false;
    TServer server(home.Path().string(), &desk);
    const int fd = Connect(home / "control.sock");
    ASSERT_GE(fd, 0);
    ::send(fd, "MARK wait=1\n", 12, MSG_NOSIGNAL);
    // The fake stores the callback under the same lock as the request, so once a request shows,
    // Kept() holds its callback.
    while (desk.Requests().empty())
        std::this_thread::sleep_for(5ms);
    server.EndLoop();
    // Called on the test's thread with the loop already over, so no handler can pass the outcome
    // on; it has to be sent while the socket is being destroyed.
    desk.Kept()({"20261217T114500Z_test", false, "the recorder stopped"});
    server.Stop();
    EXPECT_EQ(ReadAll(fd), "OK 20261217T114500Z_test\n"
                           "SAFE 20261217T114500Z_test incomplete the recorder stopped\n");
    ::close(fd);
}

TEST(ControlSocketTest, AClientThatShutsItsSendingSideStillHearsItsEventIsSafe) {
    TTempDir home;
    TFakeDesk desk;
    TServer server(home.Path().string(), &desk);
    const int fd = Connect(home / "control.sock");
    ASSERT_GE(fd, 0);
    ::send(fd, "MARK wait=1\n", 12, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR); // as socat and nc -N do after the line
    // The end of the client's input reaches the server well before the outcome, which comes after
    // 100 ms. It must not be taken for a client that has gone.
    EXPECT_EQ(
        ReadAll(fd),
        "OK 20261217T114500Z_test\nSAFE 20261217T114500Z_test complete 2 cameras, 600 frames\n");
    ::close(fd);
}

// A process out of descriptors refuses a client with its spare one, rather than leaving the
// listener ready for ever (a loop that spins) or the client unanswered.
TEST(ControlSocketTest, OutOfDescriptorsAClientIsRefusedAndTheLoopGoesOn) {
    TTempDir home;
    TFakeDesk desk;
    TServer server(home.Path().string(), &desk);
    // Made before the limit drops, as the client and the server share this process and its
    // descriptor table. Connecting later needs no new number on this side.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    // Every number up to the highest taken, so that the limit leaves none free.
    std::vector<int> fillers;
    // open returns the lowest free number, so this fills the gaps. With highest 12 and 5 and 9
    // free, it keeps 5 and 9, then gets 13, ends, and 13 is closed below.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) <= highest;)
        fillers.push_back(fd);
    ::close(highest + 1);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    // The limit is one above the largest number allowed: with highest 12 it is 13, and 0 to 12 are
    // all taken. Only the soft limit changes, so it can be raised back without privileges.
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (home / "control.sock").c_str());
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Read before the limit is restored, so the refusal has to be made while no descriptor is
    // free.
    const std::string answer = connected == 0 ? ReadAll(client) : "<no connection>";
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (const int fd : fillers)
        ::close(fd);
    EXPECT_EQ(answer, "ERROR the recorder is out of descriptors\n");
    ::close(client);
    // With descriptors free again the same listener serves normally, so the refusal left it in
    // working order.
    EXPECT_EQ(Ask(home / "control.sock", "MARK\n"), "OK 20261217T114500Z_test\n");
}

// What a brightness measurement on the loop's thread gives way to.
TEST(ControlSocketTest, HasWorkWhileAClientWaitsToBeServed) {
    TTempDir home;
    TEventLoop loop; // not running: nothing is served
    TControlSocket control(loop, home.Path().string(), nullptr, [](const std::string&) {});
    EXPECT_FALSE(control.HasWork());
    // The kernel completes the connection though nobody accepts it, and this queued client is the
    // work that HasWork reports.
    const int fd = Connect(home / "control.sock");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(control.HasWork());
    ::close(fd);
}

TEST(ControlSocketTest, TheThirtyThirdConnectionIsRefusedAndASlotFreedIsUsedAgain) {
    TTempDir home;
    TFakeDesk desk;
    desk.FireDone = false; // 32 clients that wait for their events
    TServer server(home.Path().string(), &desk);
    std::vector<int> waiting;
    for (int i = 0; i < 32; ++i) {
        waiting.push_back(Connect(home / "control.sock"));
        ASSERT_GE(waiting.back(), 0);
        ::send(waiting.back(), "MARK wait=1\n", 12, MSG_NOSIGNAL);
    }
    // Once the desk has heard all 32, each of them has been accepted and holds a slot. Asking
    // earlier could find a slot still free.
    while (desk.Requests().size() < 32)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Ask(home / "control.sock", "MARK\n"),
              "ERROR too many connections (at most 32 at once)\n");
    ::close(waiting.back());
    waiting.pop_back();
    std::string answer;
    // The server notices the closed client only when its loop gets to it, so refusals are retried,
    // up to 100 times with 10 ms between them. This request does not wait for its event and gives
    // its slot back at once.
    for (int tries = 0; tries < 100 && !answer.starts_with("OK"); ++tries) {
        answer = Ask(home / "control.sock", "MARK\n");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, "OK 20261217T114500Z_test\n");
    for (const int fd : waiting)
        ::close(fd);
}

TEST(ControlSocketTest, AClientThatNeverReadsHoldsNobodyUp) {
    TTempDir home;
    TFakeDesk desk;
    desk.Delay = 0ms;
    TServer server(home.Path().string(), &desk);
    // Marks and waits, with the smallest receive buffer, and never reads its answers.
    std::vector<int> deaf;
    for (int i = 0; i < 8; ++i) {
        deaf.push_back(Connect(home / "control.sock"));
        // The kernel raises so small a value to its own minimum.
        const int small = 1;
        ::setsockopt(deaf.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // 18 bytes of fields, 900 of label and the line end make 919, which stays under the limit
        // of 1024.
        const std::string request = "MARK wait=1 label=" + std::string(900, 'x') + "\n";
        ::send(deaf.back(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    // A loop held by them would leave this one without an answer (Ask gives up after 3 s).
    EXPECT_EQ(Ask(home / "control.sock", "MARK\n"), "OK 20261217T114500Z_test\n");
    for (const int fd : deaf)
        ::close(fd);
}

TEST(ControlSocketTest, TheSocketIsForTheGroupAndGoesWithTheServer) {
    TTempDir home;
    // With this umask, bind alone would leave 0777 & ~0027 = 0750, without write access for the
    // group, so the 0660 expected below has to be set by the server. The umask belongs to the
    // whole process and is put back afterwards.
    const mode_t old = ::umask(0027); // the packaged unit's
    {
        TServer server(home.Path().string(), nullptr);
        struct stat made {};
        ASSERT_EQ(::lstat((home / "control.sock").c_str(), &made), 0);
        EXPECT_TRUE(S_ISSOCK(made.st_mode));
        // The mask removes the file type and keeps the permission bits along with setuid, setgid
        // and sticky.
        EXPECT_EQ(made.st_mode & 07777, 0660u);
    }
    ::umask(old);
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home / "control.sock")));
}

TEST(ControlSocketTest, AStaleSocketIsReplacedALiveOneIsNotStolen) {
    TTempDir home;
    TFakeDesk desk;
    {
        // A daemon killed without its stop: its socket file stays, nobody listens on it.
        const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (home / "control.sock").c_str());
        // bind alone creates the file, and closing the descriptor does not remove it. A connection
        // to it is then refused, which is how a stale socket differs from a live one.
        ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(dead);
    }
    TServer first(home.Path().string(), &desk);
    ASSERT_TRUE(first.Socket->Listening()) << first.Log();
    EXPECT_EQ(Ask(home / "control.sock", "MARK\n"), "OK 20261217T114500Z_test\n");

    // Same home, while the first server still answers there.
    TServer second(home.Path().string(), &desk);
    EXPECT_FALSE(second.Socket->Listening());
    EXPECT_NE(second.Log().find("another recorder answers on"), std::string::npos) << second.Log();
    // Stopping a server that never listened must not remove the socket file, which belongs to the
    // first.
    second.Stop();
    // The first one still has its socket, and answers on it.
    EXPECT_EQ(Ask(home / "control.sock", "MARK\n"), "OK 20261217T114500Z_test\n");
}

TEST(ControlSocketTest, AnythingButASocketAtThePathIsLeftAsItIs) {
    TTempDir home;
    TTempDir elsewhere;
    WriteText(elsewhere / "target", "precious");
    // First a plain file at the path, then a symbolic link to a file elsewhere; neither may be
    // replaced or written through.
    for (const bool link : {false, true}) {
        const std::string path = home / "control.sock";
        if (link)
            std::filesystem::create_symlink(elsewhere / "target", path);
        else
            WriteText(path, "a file of someone's");
        TServer server(home.Path().string(), nullptr);
        EXPECT_FALSE(server.Socket->Listening());
        EXPECT_NE(server.Log().find("is not a socket; left as it is; events are off"),
                  std::string::npos)
            << server.Log();
        // Stopped before the checks, so that they also cover the server's own cleanup of the path.
        server.Stop();
        EXPECT_EQ(std::filesystem::is_symlink(path), link);
        // Reading follows the link, so in the second round this is the text of the target.
        EXPECT_EQ(ReadText(path), link ? "precious" : "a file of someone's");
        // Removes the link and not its target, and frees the path for the next round.
        std::filesystem::remove(path);
    }
    EXPECT_EQ(ReadText(elsewhere / "target"), "precious");
}

// `zudaZezede event` against the server: what it prints and its exit status.
struct TClientRun {
    // 0 when the event was named and, if waited for, is complete; 1 when it was named but ended
    // incomplete or the recorder went away first; 3 when no mark was made.
    int Status;
    std::string Out, Err;
};

TClientRun RunClient(const std::string& home, bool wait, std::string label = {}) {
    THostOptions options;
    options.Action = THostOptions::TAction::haEvent;
    options.Home = home;
    options.EventWait = wait;
    options.EventBefore = 5;
    options.EventLabel = std::move(label);
    // The command runs inside this process, so its output is captured here. GoogleTest allows one
    // capture of each stream at a time, so these runs cannot overlap.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunEventCommand(options);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST(ControlSocketClientTest, PrintsTheNameAndTheOutcome) {
    TTempDir home;
    TFakeDesk desk;
    TServer server(home.Path().string(), &desk);

    // The blank, the slash and the two-byte letter must come through the request's encoding
    // unchanged, as the check of the label below shows.
    TClientRun run = RunClient(home.Path().string(), true, "gate 3/ä");
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "20261217T114500Z_test\ncomplete: 2 cameras, 600 frames\n");
    ASSERT_EQ(desk.Requests().size(), 1u);
    EXPECT_EQ(desk.Requests()[0].Request.Label, "gate 3/ä");
    EXPECT_EQ(desk.Requests()[0].Request.Before, 5);
    // RunClient sets only EventBefore, so the desk must see no After at all, not a 0.
    EXPECT_FALSE(desk.Requests()[0].Request.After);

    desk.Outcome = {"20261217T114500Z_test", false, "stopped before the window ended"};
    run = RunClient(home.Path().string(), true);
    // The mark itself worked, so the name is still printed; only the status and the second line
    // tell that the event is incomplete.
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "20261217T114500Z_test\nincomplete: stopped before the window ended\n");

    desk.Delay = 5000ms; // --no-wait returns once the event is named
    run = RunClient(home.Path().string(), false);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "20261217T114500Z_test\n");
    // No callback came with this mark, so the fake started no thread and its destructor has no 5 s
    // sleep to wait for.
    EXPECT_FALSE(desk.Requests().back().Waits);

    desk.Answer = {false, {}, "no camera is recording"};
    run = RunClient(home.Path().string(), true);
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "zudaZezede: the recorder refused the mark: no camera is recording\n");
}

TEST(ControlSocketClientTest, NoRecorderAndARecorderThatGoesAway) {
    TTempDir home;
    TClientRun run = RunClient(home.Path().string(), true);
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Err, "zudaZezede: no recorder is running in " + home.Path().string() +
                           " (no socket at " + (home / "control.sock") + ")\n");
    // A home that does not exist is reported in the same way as one without a socket.
    run = RunClient(home / "nowhere", true);
    EXPECT_EQ(run.Status, 3);
    EXPECT_NE(run.Err.find("no recorder is running in"), std::string::npos) << run.Err;

    TFakeDesk desk;
    desk.FireDone = false;
    TServer server(home.Path().string(), &desk);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    THostOptions options;
    options.Home = home.Path().string();
    // On a thread of its own, because this one has to stop the server while the command waits.
    // EventWait keeps its default, and the status expected below relies on that default being to
    // wait.
    auto status = std::async(std::launch::async, [&] { return RunEventCommand(options); });
    while (desk.Requests().empty())
        std::this_thread::sleep_for(5ms);
    // Lets the OK line reach the client after the desk has heard the mark; the name has to be
    // printed before the server goes.
    std::this_thread::sleep_for(50ms);
    server.Stop(); // the daemon stops before the event is safe
    // get() returns when the command has ended, so the captured output is complete when it is read
    // below.
    EXPECT_EQ(status.get(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "20261217T114500Z_test\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zudaZezede: the recorder went away before event 20261217T114500Z_test was safe\n");
}

TEST(ControlSocketClientTest, AHomeTooLongForASocketAddressIsReachedThroughItsDescriptor) {
    TTempDir top;
    std::filesystem::path home = top.Path();
    // A Unix socket address holds 108 bytes of path on Linux, so at 150 the home alone is already
    // too long. Each step adds 28 characters and a slash.
    while (home.string().size() < 150)
        home /= "a-rather-long-directory-name";
    std::filesystem::create_directories(home);
    TFakeDesk desk;
    TServer server(home.string(), &desk);
    ASSERT_TRUE(server.Socket->Listening()) << server.Log();
    struct stat made {};
    // The file must stand at the full path, which a name cut to fit the address would not give.
    ASSERT_EQ(::lstat((home / "control.sock").c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    const TClientRun run = RunClient(home.string(), true);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "20261217T114500Z_test\ncomplete: 2 cameras, 600 frames\n");
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(home / "control.sock"));
}

// Local times in a zone of a fixed offset: UTC+3, written the POSIX way.
class LocalZone {
  public:
    LocalZone() {
        const char* old = std::getenv("TZ");
        // Copied, because setenv may invalidate the pointer that getenv returned. An unset
        // variable is kept apart from an empty one, so that the destructor restores exactly what
        // was there.
        FOld = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TZ", "XYZ-3", 1);
        ::tzset();
    }
    ~LocalZone() {
        if (FOld)
            ::setenv("TZ", FOld->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> FOld;
};

TEST(TimeArgumentTest, Table) {
    LocalZone zone;
    constexpr int64_t KSecond = 1000000;
    const int64_t at = 1797507900 * KSecond; // 2026-12-17T11:45:00Z
    // The extra 123 microseconds tell results counted from now apart from those read off a written
    // time, and show that "-90s" keeps the fraction.
    const int64_t now = at + 123;
    // Local times lose three hours: 14:45 in this zone is 11:45Z, the same instant as at. Digits
    // beyond microseconds are cut, not rounded: .123456789 gives 123456, where rounding would give
    // 123457.
    struct {
        const char* Legend;
        const char* Text;
        std::optional<int64_t> Microseconds; // none: an error
    } cases[] = {
        {"Utc", "2026-12-17T11:45:00Z", at},
        {"UtcFraction", "2026-12-17T11:45:00.250Z", at + 250000},
        {"UtcNanoseconds", "2026-12-17T11:45:00.123456789Z", at + 123456},
        {"LocalWithT", "2026-12-17T14:45:00", at},
        {"LocalWithSpace", "2026-12-17 14:45:00", at},
        {"LocalFraction", "2026-12-17 14:45:00.5", at + 500000},
        {"Now", "now", now},
        {"SecondsAgo", "-90s", now - 90 * KSecond},
        {"MinutesAgo", "-5m", now - 300 * KSecond},
        {"HoursAgo", "-2h", now - 7200 * KSecond},
        {"LeapDay", "2028-02-29T00:00:00Z", 1835395200 * KSecond},
        {"NoLeapDay", "2026-02-29T00:00:00Z", {}},
        {"Month13", "2026-13-01T00:00:00Z", {}},
        {"Hour24", "2026-12-17T24:00:00Z", {}},
        {"Second60", "2026-12-17T11:45:60Z", {}},
        {"NoSeconds", "2026-12-17T11:45Z", {}},
        {"EmptyFraction", "2026-12-17T11:45:00.Z", {}},
        {"Offset", "2026-12-17T11:45:00+03:00", {}},
        {"Trailing", "2026-12-17T11:45:00Zx", {}},
        {"AheadOfNow", "+5m", {}},
        {"NoUnit", "-90", {}},
        {"UnknownUnit", "-3d", {}},
        {"NoCount", "-s", {}},
        {"Word", "yesterday", {}},
        {"Empty", "", {}},
    };
    for (const auto& c : cases) {
        // A value that no row expects, so a parser that succeeds without setting it is caught.
        int64_t microseconds = -1;
        std::string error;
        const bool ok = ParseTimeArgument(c.Text, now, microseconds, error);
        EXPECT_EQ(ok, c.Microseconds.has_value()) << c.Legend << ": " << error;
        if (ok && c.Microseconds) {
            EXPECT_EQ(microseconds, *c.Microseconds) << c.Legend;
        }
        if (!ok) {
            // Every refusal has to carry this phrase, whichever part of the text was wrong.
            EXPECT_NE(error.find("is not a time"), std::string::npos) << c.Legend << ": " << error;
        }
    }
}

TEST(EventCommandLineTest, Table) {
    // The first row mixes both ways to give a value, "--before 30" and "--after=10". The last one
    // puts "event" after an option, where it is no longer a subcommand but an unknown option.
    struct {
        const char* Legend;
        std::vector<std::string> Arguments;
        const char* Error; // a part of the message; empty: parsed
    } cases[] = {
        {"Event", {"event", "--before", "30", "--after=10", "--label", "x y", "--no-wait"}, ""},
        {"EventAlone", {"event"}, ""},
        {"EventNegative", {"event", "--before", "-5"}, "--before: \"-5\" is not a number"},
        {"EventAbsurd", {"event", "--after", "100000"}, "--after: \"100000\""},
        {"EventMissingValue", {"event", "--before"}, "--before: a value is missing"},
        {"EventUnknown", {"event", "--camera", "A"}, "event: unknown option \"--camera\""},
        {"EventRunOption", {"event", "--no-v4l2"}, "event: unknown option \"--no-v4l2\""},
        {"Export",
         {"export", "--camera", "Front", "--from", "2026-12-17T11:45:00Z", "--to", "now", "-o",
          "out.avi", "--gpx", "out.gpx", "--home", "/srv/rec"},
         ""},
        {"ExportNoCamera",
         {"export", "--from", "-5m", "--to", "now", "-o", "out.avi"},
         "--camera NAME is missing"},
        {"ExportNoOutput",
         {"export", "--camera", "A", "--from", "-5m", "--to", "now"},
         "-o FILE is missing"},
        {"ExportNoFrom", {"export", "--camera", "A", "--to", "now", "-o", "x"}, "--from TIME"},
        {"ExportBadTime",
         {"export", "--camera", "A", "--from", "yesterday", "--to", "now", "-o", "x"},
         "--from: \"yesterday\" is not a time"},
        {"ExportBackwards",
         {"export", "--camera", "A", "--from", "now", "--to", "-5m", "-o", "x"},
         "--to must come after --from"},
        {"ExportUnknown",
         {"export", "--camera", "A", "--fps", "5"},
         "export: unknown option \"--fps\""},
        {"ASubcommandIsOnlyTheFirstWord", {"--no-v4l2", "event"}, "unknown option \"event\""},
    };
    for (const auto& c : cases) {
        // Fresh for every row, so that nothing parsed earlier can hide a missing value.
        THostOptions options;
        std::string error;
        const bool ok = ParseCommandLine(c.Arguments, options, error);
        EXPECT_EQ(ok, std::string(c.Error).empty()) << c.Legend << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.Error), std::string::npos) << c.Legend << ": " << error;
        }
    }

    THostOptions event;
    std::string error;
    // The rows are picked by position, 0 for Event here and 7 for Export below, so a row added
    // before either of them means changing the index.
    ASSERT_TRUE(ParseCommandLine(cases[0].Arguments, event, error)) << error;
    EXPECT_EQ(event.Action, THostOptions::TAction::haEvent);
    EXPECT_EQ(event.EventBefore, 30);
    EXPECT_EQ(event.EventAfter, 10);
    EXPECT_EQ(event.EventLabel, "x y");
    EXPECT_FALSE(event.EventWait);

    THostOptions exported;
    ASSERT_TRUE(ParseCommandLine(cases[7].Arguments, exported, error)) << error;
    EXPECT_EQ(exported.Action, THostOptions::TAction::haExport);
    EXPECT_EQ(exported.ExportCamera, "Front");
    EXPECT_EQ(exported.ExportFrom, int64_t{1797507900} * 1000000);
    // "now" is the moment of parsing, so its value cannot be written down and only the order is
    // checked.
    EXPECT_GT(exported.ExportTo, exported.ExportFrom);
    EXPECT_EQ(exported.ExportOutput, "out.avi");
    EXPECT_EQ(exported.ExportGpx, "out.gpx");
    EXPECT_EQ(exported.Home, "/srv/rec");
}

} // namespace
} // namespace zz
