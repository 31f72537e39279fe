// Runs inside the hwtruth guest: the daemon reads a GPS receiver on a real USB serial port (a
// CDC-ACM device under the kernel's cdc_acm driver, as many receivers are).
//
//   gps_daemon_check DAEMON
//
// HWT_SERIAL_DEV is the port (/dev/ttyACM0); what is written to HWT_SERIAL_FEED (the device's
// own end, /dev/ttyGS0) arrives there as a receiver's bytes.
// 1. The daemon starts with GPS/PORT on that port at BitRate=4200 and a virtual camera: the
//    driver takes 4200 bit/s both ways (termios2 BOTHER), input is passed unchanged and the
//    port is in exclusive mode.
// 2. Sentences fed (one split between its CR and its LF, one inside) end up in the sidecars,
//    the last one fed byte for byte; the frames before the first sentence have none.
// 3. The receiver is unplugged and plugged in again (its USB device deauthorized and
//    authorized: cdc_acm lets it go, the tty hangs up and its node goes, then comes back): the
//    daemon sets the port up again and its sentences reach the sidecars, without a restart.
// 4. The stop ends the daemon with status 0 while the receiver is silent.
// Exit status 0 when all holds; the reason on stderr otherwise.
#include <asm/termbits.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string Home = "/opt/user/zz-home";
const std::string Records = Home + "/Records/Cam";

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "gps_daemon_check: FAIL: %s\n", why.c_str());
    std::exit(1);
}

std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int32_t Index() {
    const std::string b = Text(Records + "/index.dat");
    if (b.size() != 4)
        return -1;
    return int32_t(uint8_t(b[0]) | uint8_t(b[1]) << 8 | uint8_t(b[2]) << 16 |
                   uint32_t(uint8_t(b[3])) << 24);
}

std::string Frame(int32_t number, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "/%.10d%s", number, suffix);
    return Records + name;
}

bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

template <typename F> bool WaitFor(F condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void WriteSysfs(const std::string& path, const char* value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    if (!out)
        Fail("cannot write " + path);
}

// True once the daemon has the port open and set up: 4200 bit/s, input passed unchanged.
bool SetUp(const char* port) {
    const int fd = ::open(port, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    termios2 line{};
    const bool ready =
        ::ioctl(fd, TCGETS2, &line) == 0 && (line.c_lflag & ICANON) == 0 && line.c_ospeed == 4200;
    ::close(fd);
    return ready;
}

// The device's end of the port, passing bytes unchanged (no NL to CR NL on output).
int OpenFeed(const char* path) {
    const int feed = ::open(path, O_WRONLY | O_NOCTTY);
    if (feed < 0)
        Fail(std::string("cannot open ") + path);
    termios2 line{};
    if (::ioctl(feed, TCGETS2, &line) == 0) {
        line.c_oflag &= ~tcflag_t(OPOST);
        ::ioctl(feed, TCSETS2, &line);
    }
    return feed;
}

void Feed(int feed, const std::string& bytes) {
    if (::write(feed, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        Fail("cannot feed the serial device");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        Fail("usage: gps_daemon_check DAEMON");
    const char* port = std::getenv("HWT_SERIAL_DEV");
    const char* feedPath = std::getenv("HWT_SERIAL_FEED");
    if (port == nullptr || *port == '\0' || feedPath == nullptr || *feedPath == '\0')
        Fail("no serial port in the guest (run hwtruth with --only serial)");
    ::mkdir(Home.c_str(), 0755);
    {
        std::ofstream config(Home + "/config.ini");
        config << "[GPS]\nActive=1\nPORT=" << port << "\nBitRate=4200\n"
               << "[Cam]\nActive=1\nLongOfRecordPerSec=3600\n";
    }
    std::vector<std::string> argvDaemon{argv[1],     "--home",           Home,
                                        "--no-v4l2", "--virtual-camera", "Cam=pattern:160x120@10"};
    std::vector<char*> args;
    for (auto& a : argvDaemon)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        Fail("cannot start the daemon");

    // 1. The port as the daemon set it up, seen through a descriptor of our own (root passes
    //    TIOCEXCL; TIOCGEXCL tells).
    //    Each look opens the port afresh: a descriptor opened while the daemon was setting the
    //    port up may be hung up by then, its ioctls failing for good.
    if (!WaitFor([&] { return SetUp(port); }, 60s))
        Fail("the port was never set up at 4200 bit/s with input passed unchanged");
    const int watch = ::open(port, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios2 line{};
    if (watch < 0 || ::ioctl(watch, TCGETS2, &line) != 0)
        Fail(std::string("cannot look at ") + port + ": " + std::strerror(errno));
    int exclusive = 0;
    ::ioctl(watch, TIOCGEXCL, &exclusive);
    std::printf("port %s: %u/%u bit/s, BOTHER %s, CLOCAL %s, ICRNL %s, exclusive %d\n", port,
                line.c_ospeed, line.c_ispeed, (line.c_cflag & CBAUD) == BOTHER ? "yes" : "no",
                line.c_cflag & CLOCAL ? "yes" : "no", line.c_iflag & ICRNL ? "yes" : "no",
                exclusive);
    if (line.c_ispeed != 4200 || (line.c_cflag & CBAUD) != BOTHER || (line.c_iflag & ICRNL) ||
        !exclusive)
        Fail("port not set up as asked");
    ::close(watch);

    // 2. Sentences, the way a receiver sends them, some in pieces.
    if (!WaitFor([] { return Index() >= 5; }, 60s))
        Fail("the camera does not record");
    int feed = OpenFeed(feedPath);
    const std::string first =
        "$GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.4,271.3,160524,,,A*6B";
    const std::string last =
        "$GPRMC,101521.000,A,5546.9400,N,03737.2300,E,23.5,271.3,160524,,,A*6A";
    const int32_t before = Index();
    Feed(feed, "$GPGGA,101520.000,5546.9411,N,03737.2502,E,1,07,1.2,155.3,M,14.2,M,,0000*6C\r\n");
    Feed(feed, first + "\r");
    std::this_thread::sleep_for(300ms);
    Feed(feed, "\n$GPGSA,A,3,05,12,15,18,21,24,25,,,,,,2.1,1.2,1.7*3A\r\n");
    if (!WaitFor([&] { return Text(Frame(Index(), ".gps")) == first; }, 30s))
        Fail("no sidecar holds the first sentence: \"" + Text(Frame(Index(), ".gps")) + "\"");
    Feed(feed, last.substr(0, 20));
    std::this_thread::sleep_for(300ms);
    Feed(feed, last.substr(20) + "\r\n$GPGSV,3,1,12*7A\r\n");
    if (!WaitFor([&] { return Text(Frame(Index(), ".gps")) == last; }, 30s))
        Fail("no sidecar holds the last sentence fed: \"" + Text(Frame(Index(), ".gps")) + "\"");
    const int32_t after = Index();
    if (!WaitFor([&] { return Index() >= after + 5; }, 30s))
        Fail("recording stopped");
    for (int32_t frame = 1; frame <= before; ++frame)
        if (Exists(Frame(frame, ".gps")))
            Fail("a sidecar before the first sentence: frame " + std::to_string(frame));
    for (int32_t frame = after; frame <= after + 4; ++frame)
        if (Text(Frame(frame, ".gps")) != last)
            Fail("frame " + std::to_string(frame) + " lacks the last sentence");
    std::printf("sidecars: frames %d to %d hold the last sentence fed, byte for byte\n", after,
                after + 4);

    // 3. Unplugged and back.
    char interface[4096];
    const std::string tty = std::string(port).substr(std::string(port).rfind('/') + 1);
    if (::realpath(("/sys/class/tty/" + tty + "/device").c_str(), interface) == nullptr)
        Fail("no USB device behind " + tty);
    const std::string usbDevice =
        std::string(interface).substr(0, std::string(interface).rfind('/'));
    WriteSysfs(usbDevice + "/authorized", "0");
    if (!WaitFor([&] { return !Exists(port); }, 30s))
        Fail("the port did not go away");
    const int32_t unplugged = Index();
    if (!WaitFor([&] { return Index() >= unplugged + 10; }, 30s))
        Fail("recording stopped while the receiver was away");
    if (Text(Frame(Index(), ".gps")) != last)
        Fail("the last sentence was not kept while the receiver was away");
    WriteSysfs(usbDevice + "/authorized", "1");
    if (!WaitFor([&] { return Exists(port); }, 30s))
        Fail("the port did not come back");
    if (!WaitFor([&] { return SetUp(port); }, 30s))
        Fail("the port was not set up again");
    // The unplug hung the device's own end up too: it is opened again, as a receiver restarts.
    ::close(feed);
    feed = OpenFeed(feedPath);
    const std::string again = "$GPRMC,101600.000,A,5546.9000,N,03737.2000,E,0.0,0.0,160524,,,A*6C";
    Feed(feed, again + "\r\n");
    if (!WaitFor([&] { return Text(Frame(Index(), ".gps")) == again; }, 30s))
        Fail("the receiver plugged in again is not read: \"" + Text(Frame(Index(), ".gps")) + "\"");
    std::printf("unplugged and back: sidecars hold the new sentence\n");

    // 4. A stop while the receiver says nothing.
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            Fail("the daemon hung on its stop");
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("stop exit status " + std::to_string(status));
    std::printf("gps_daemon_check: PASS\n");
    return 0;
}
