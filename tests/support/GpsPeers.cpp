// The pseudo-terminal receiver and the gpsfake-fed gpsd of the GPS tests.
#include "GpsPeers.h"

// The kernel's termios2 for the bit rates: this file must not include <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "Daemon.h"
#include "FakeCapture.h"
#include "base/FileHandle.h"

extern char** environ;

namespace zz::test {

namespace {

// termios2 carries the bit rates as plain numbers in c_ispeed and c_ospeed, so OutputRate and
// InputRate can return them as they stand.
bool ReadLine(int fd, termios2& line) {
    return ::ioctl(fd, TCGETS2, &line) == 0;
}

// A connection to gpsd on loopback, or -1.
int ConnectLoopback(int port) {
    TFileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    // Release hands the open descriptor to the caller, which must close it; on the failing return
    // above the handle still owns the socket and closes it.
    return socket.Release();
}

} // namespace

std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin";
    // Cuts the list at each colon, the last piece ending at the string's end. Empty entries are
    // skipped by end > at: with PATH unset the list is ":/usr/sbin:/usr/bin", and without that
    // test its first candidate would be "/" + name.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find(':', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string candidate = path.substr(at, end - at) + "/" + name;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

std::string Latest(const IGPSSource& gps) {
    std::string sentence;
    return gps.LatestSentence(sentence) ? sentence : "";
}

TPseudoTerminal::TPseudoTerminal() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    const int master = FMaster.Get();
    char name[64];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        // Nothing is thrown: closing the master makes Valid() false, which is how a test learns of
        // the failure, and FPath stays empty.
        Hangup();
        return;
    }
    FPath = name;
}

bool TPseudoTerminal::Write(std::string_view bytes) {
    return WriteAll(FMaster.Get(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

bool TPseudoTerminal::Send(std::string_view bytes, int bitRate) {
    // Bursts of 5 ms worth of bytes (at least one), each at its own moment since the start,
    // so a slow step does not slow the whole stream down.
    const double bytesPerSecond = bitRate / 10.0;
    // At 9600 bit/s this is 960 / 200 = 4.8, cut to 4 bytes; at 115200 it is 57. At 1200 the
    // quotient is 0, and without the minimum of one the loop would never advance.
    const auto burst = std::max<std::size_t>(1, static_cast<std::size_t>(bytesPerSecond / 200));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += burst) {
        // The moment follows from the byte offset alone: at 9600 bit/s the burst at offset 480 is
        // due 0.5 s after the start. If that has already passed, sleep_until returns at once and
        // the stream catches up.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(at / bytesPerSecond));
        std::this_thread::sleep_until(due);
        if (!Write(bytes.substr(at, burst)))
            return false;
    }
    return true;
}

// Canonical input would hold bytes back until a line ends, and the three input flags would turn CR
// into LF, drop CR or turn LF into CR. Settings that cannot be read count as not ready, so a test
// can poll this.
bool TPseudoTerminal::PassesBytesUnchanged() const {
    termios2 line{};
    // The master shows the line settings of its port.
    return ReadLine(FMaster.Get(), line) && (line.c_lflag & ICANON) == 0 &&
           (line.c_iflag & (ICRNL | IGNCR | INLCR)) == 0;
}

// 0 means that the settings could not be read.
uint32_t TPseudoTerminal::OutputRate() const {
    termios2 line{};
    return ReadLine(FMaster.Get(), line) ? line.c_ospeed : 0;
}

uint32_t TPseudoTerminal::InputRate() const {
    termios2 line{};
    return ReadLine(FMaster.Get(), line) ? line.c_ispeed : 0;
}

bool OpenedExclusively(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the test's controlling terminal.
    TFileHandle port(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // Only EBUSY proves exclusive mode; a missing path or a denied permission gives false.
    if (!port.Valid())
        return errno == EBUSY;
    int exclusive = 0;
    return ::ioctl(port.Get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// The port in the address stays zero, so bind lets the kernel choose one and getsockname reads it
// back. The socket closes on return, which frees the port for its user but does not reserve it.
int FreeLoopbackPort() {
    TFileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

std::string Sidecar(const std::string& records, int32_t number) {
    char name[32];
    // The number is padded to ten digits, so frame 42 is read from "/0000000042.gps". A file that
    // does not open yields no characters, hence the empty string.
    std::snprintf(name, sizeof name, "/%.10d.gps", number);
    std::ifstream in(records + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string LatestSidecar(const std::string& records) {
    return Sidecar(records, ReadIndex(records));
}

TGpsFake::TGpsFake(const std::string& workDir, int port, const std::vector<std::string>& logs,
                   bool prompted, double pause)
    : FPort(port) {
    // Counts the instances of this process, so that a second gpsfake in the same work directory
    // gets an output file of its own.
    static int runs = 0;
    FOutput = workDir + "/gpsfake-" + std::to_string(++runs) + ".txt";
    std::vector<std::string> argv{FindProgram("gpsfake"), "-q", "-P", std::to_string(port)};
    if (prompted) {
        // Once only, a line whenever the test says so, and no give-up timer after the last.
        argv.insert(argv.end(), {"-1", "-i", "-W", "0"});
    } else {
        argv.insert(argv.end(), {"-c", std::to_string(pause)});
    }
    argv.insert(argv.end(), logs.begin(), logs.end());
    // Its input is a socket, so a line written after it died fails instead of raising SIGPIPE.
    int input[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        throw std::runtime_error("socketpair");
    // Closes when the constructor ends, leaving the child's end to the child. If it stayed open
    // here, writes to FInput would go on succeeding after the child's death.
    TFileHandle childEnd(input[0]);
    FInput.Reset(input[1]);
    // gpsfake's control socket goes into the work directory, not /tmp.
    std::vector<std::string> environment{"TMPDIR=" + workDir};
    // The inherited TMPDIR is left out so that the name stands only once in the child's
    // environment and the work directory is sure to win.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 7) != "TMPDIR=")
            environment.emplace_back(*e);
    FPid = SpawnProgram(argv, FOutput, childEnd.Get(), true, environment);
}

TGpsFake::~TGpsFake() {
    Kill();
}

void TGpsFake::Kill() {
    // Makes a second call harmless, such as the destructor's after a test's own Kill(). It also
    // matters for the signal below: with FPid at -1, -FPid would be process 1, and with 0 the
    // test's own process group.
    if (FPid <= 0)
        return;
    ::kill(-FPid, SIGKILL);
    int status;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
    // gpsd's shared-memory export, keyed by its port (gpsfake's convention), dies with it.
    if (int id = ::shmget(static_cast<key_t>(0x47700000 | FPort), 0, 0); id >= 0)
        ::shmctl(id, IPC_RMID, nullptr);
}

// Returns whatever arrived before the second newline, the end of the connection or a silence of
// two seconds, so the answer may be partial; it is empty when nothing accepts the connection.
std::string TGpsFake::Ask(const std::string& request) const {
    TFileHandle socket(ConnectLoopback(FPort));
    if (!socket.Valid())
        return "";
    WriteAll(socket.Get(), request.data(), request.size());
    std::string answer;
    char buffer[4096];
    // gpsd answers at once; the VERSION banner, then the reply line.
    for (int lines = 0; lines < 2;) {
        pollfd wait{socket.Get(), POLLIN, 0};
        if (::poll(&wait, 1, 2000) <= 0)
            break;
        const ssize_t n = ::read(socket.Get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
        // Counted afresh over the whole answer, since one read may bring both lines or only a
        // piece of one.
        lines = 0;
        for (char c : answer)
            lines += c == '\n';
    }
    return answer;
}

// A bare connection that closes again at once; it sends no request, so it does not make gpsd start
// watching.
bool TGpsFake::Listening() const {
    TFileHandle socket(ConnectLoopback(FPort));
    return socket.Valid();
}

// An unreachable gpsd gives an empty answer and so false, which lets a test poll this from the
// start.
bool TGpsFake::ReceiverOpened() const {
    return Ask("?DEVICES;\n").find("\"activated\"") != std::string::npos;
}

// Each newline is one press of Enter at gpsfake's prompt, so Feed(3) sends three. The result of
// the send is not looked at: after Kill() the call has no effect.
void TGpsFake::Feed(int lines) {
    const std::string enters(static_cast<std::size_t>(lines), '\n');
    ::send(FInput.Get(), enters.data(), enters.size(), MSG_NOSIGNAL);
}

std::string TGpsFake::Output() const {
    return ReadText(FOutput);
}

} // namespace zz::test
