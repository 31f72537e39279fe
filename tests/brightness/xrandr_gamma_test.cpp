// The gamma ramp on a real X server: Xvfb with RandR, read back through the X libraries' own
// declarations; a display that is not there; and the recorder's declarations of the X calls
// against the X headers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "brightness/Display.h"
#include "brightness/XRandRApi.h"

#if __has_include(<X11/extensions/Xrandr.h>)
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#define ZZ_HAVE_X_HEADERS 1
#endif

extern char** environ;

namespace zz::test {
namespace {

// An Xvfb server on a display number it chooses itself, ended with the test.
class TXvfb {
  public:
    // With authFile (an X authority file) the server admits only clients with its cookie.
    explicit TXvfb(const std::string& authFile = "") {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const std::string fd = std::to_string(ready[1]);
        std::vector<std::string> argv{"Xvfb", "-displayfd", fd, "-screen", "0", "320x240x24",
                                      "-nolisten", "tcp",
                                      // Without it the server resets, and its ramps with it,
                                      // whenever its last client leaves.
                                      "-noreset"};
        if (!authFile.empty()) {
            argv.push_back("-auth");
            argv.push_back(authFile);
        }
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        if (posix_spawnp(&FPid, "Xvfb", &actions, nullptr, args.data(), environ) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        struct pollfd wait {
            ready[0], POLLIN, 0
        };
        char c;
        while (FPid > 0 && ::poll(&wait, 1, 30000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(ready[0]);
        if (!number.empty())
            FDisplay = ":" + number;
    }
    ~TXvfb() {
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status;
            ::waitpid(FPid, &status, 0);
        }
    }
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;

    // Empty when the server did not come up.
    const std::string& Display() const { return FDisplay; }

  private:
    pid_t FPid = -1;
    std::string FDisplay;
};

#ifdef ZZ_HAVE_X_HEADERS

// The recorder declares the X calls itself; they must match the libraries' own.
TEST(XRandRDeclarations, MatchTheXHeaders) {
    using namespace xrandr;
    static_assert(sizeof(TXID) == sizeof(XID) && sizeof(TXID) == sizeof(RRCrtc));
    static_assert(sizeof(TTime) == sizeof(Time));
    static_assert(sizeof(TScreenResources) == sizeof(XRRScreenResources));
    static_assert(offsetof(TScreenResources, CrtcCount) == offsetof(XRRScreenResources, ncrtc));
    static_assert(offsetof(TScreenResources, Crtcs) == offsetof(XRRScreenResources, crtcs));
    static_assert(sizeof(TCrtcGamma) == sizeof(XRRCrtcGamma));
    static_assert(offsetof(TCrtcGamma, Size) == offsetof(XRRCrtcGamma, size));
    static_assert(offsetof(TCrtcGamma, Red) == offsetof(XRRCrtcGamma, red));
    static_assert(offsetof(TCrtcGamma, Green) == offsetof(XRRCrtcGamma, green));
    static_assert(offsetof(TCrtcGamma, Blue) == offsetof(XRRCrtcGamma, blue));
    SUCCEED();
}

// The red, green and blue ramps of the first CRTC of display, read with the X libraries' own
// declarations; none when they cannot be read.
struct TReadBack {
    std::vector<unsigned short> Red, Green, Blue;
};

std::optional<TReadBack> ReadGamma(const std::string& name) {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW);
    void* xrandr = ::dlopen("libXrandr.so.2", RTLD_NOW);
    if (!x11 || !xrandr)
        return std::nullopt;
    auto open = reinterpret_cast<decltype(&XOpenDisplay)>(::dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<decltype(&XCloseDisplay)>(::dlsym(x11, "XCloseDisplay"));
    auto root = reinterpret_cast<decltype(&XDefaultRootWindow)>(::dlsym(x11, "XDefaultRootWindow"));
    auto resources = reinterpret_cast<decltype(&XRRGetScreenResourcesCurrent)>(
        ::dlsym(xrandr, "XRRGetScreenResourcesCurrent"));
    auto freeResources = reinterpret_cast<decltype(&XRRFreeScreenResources)>(
        ::dlsym(xrandr, "XRRFreeScreenResources"));
    auto get = reinterpret_cast<decltype(&XRRGetCrtcGamma)>(::dlsym(xrandr, "XRRGetCrtcGamma"));
    auto freeGamma = reinterpret_cast<decltype(&XRRFreeGamma)>(::dlsym(xrandr, "XRRFreeGamma"));
    ::Display* display = open(name.c_str());
    if (!display)
        return std::nullopt;
    std::optional<TReadBack> result;
    XRRScreenResources* screen = resources(display, root(display));
    if (screen && screen->ncrtc > 0)
        if (XRRCrtcGamma* gamma = get(display, screen->crtcs[0])) {
            result = TReadBack{{gamma->red, gamma->red + gamma->size},
                               {gamma->green, gamma->green + gamma->size},
                               {gamma->blue, gamma->blue + gamma->size}};
            freeGamma(gamma);
        }
    if (screen)
        freeResources(screen);
    close(display);
    return result;
}

TEST(XRandRGamma, SetsTheRampOfTheLevelOnAnXServer) {
    if (!xrandr::LoadXRandR())
        GTEST_SKIP() << "libX11.so.6 or libXrandr.so.2 is not installed (Debian packages libx11-6, "
                        "libxrandr2)";
    TXvfb server;
    if (server.Display().empty())
        GTEST_SKIP() << "Xvfb did not start (Debian package xvfb)";
    auto gamma = MakeXRandRGamma(server.Display());
    for (uint16_t level : {0, 128, 199}) {
        const TGammaRamp ramp = GammaRampOf(level);
        ASSERT_TRUE(gamma->SetRamp(ramp)) << level;
        const std::optional<TReadBack> read = ReadGamma(server.Display());
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->Red.size(), 256u) << "Xvfb's CRTC has a gamma of 256 entries";
        const std::vector<unsigned short> expected(ramp.begin(), ramp.end());
        EXPECT_EQ(read->Red, expected) << level;
        EXPECT_EQ(read->Green, expected) << level;
        EXPECT_EQ(read->Blue, expected) << level;
    }
}

#else

TEST(XRandRDeclarations, MatchTheXHeaders) {
    GTEST_SKIP() << "the X headers are not installed (Debian package libxrandr-dev)";
}

TEST(XRandRGamma, SetsTheRampOfTheLevelOnAnXServer) {
    GTEST_SKIP() << "the X headers to read the ramp back are not installed (Debian package "
                    "libxrandr-dev)";
}

#endif

// Graphics drivers give their CRTCs 256, 1024 or 4096 gamma entries (Xvfb only 256): the ramp
// keeps its ends and its shape at every size.
TEST(XRandRGamma, ResamplesTheRampToTheCrtcsSize) {
    const TGammaRamp identity = GammaRampOf(128), bright = GammaRampOf(199);
    EXPECT_EQ(xrandr::ResampleRamp(identity, 256),
              std::vector<uint16_t>(identity.begin(), identity.end()));
    EXPECT_EQ(xrandr::ResampleRamp(identity, 1), std::vector<uint16_t>{0});
    EXPECT_TRUE(xrandr::ResampleRamp(identity, 0).empty());
    for (int size : {2, 1024, 4096}) {
        const std::vector<uint16_t> resampled = xrandr::ResampleRamp(identity, size);
        ASSERT_EQ(resampled.size(), std::size_t(size));
        // A straight line stays one: 256 k at k = i x 255 / (size - 1).
        for (int i = 0; i < size; ++i)
            ASSERT_EQ(resampled[std::size_t(i)], int64_t(i) * 255 * 256 / (size - 1))
                << size << " " << i;
        const std::vector<uint16_t> saturated = xrandr::ResampleRamp(bright, size);
        EXPECT_EQ(saturated.back(), 65535) << size;
        EXPECT_TRUE(std::is_sorted(saturated.begin(), saturated.end())) << size;
    }
}

// No display, or one without a server: false, and the process goes on.
TEST(XRandRGamma, RefusesWithoutADisplay) {
    const TGammaRamp ramp = GammaRampOf(128);
    EXPECT_FALSE(MakeXRandRGamma("")->SetRamp(ramp));
    if (!xrandr::LoadXRandR())
        GTEST_SKIP() << "libX11.so.6 or libXrandr.so.2 is not installed (Debian packages libx11-6, "
                        "libxrandr2)";
    EXPECT_FALSE(MakeXRandRGamma(":4093")->SetRamp(ramp));
}

// A server that went away between two steps: the next step fails, the process goes on.
TEST(XRandRGamma, FailsQuietlyOnceTheServerIsGone) {
    if (!xrandr::LoadXRandR())
        GTEST_SKIP() << "libX11.so.6 or libXrandr.so.2 is not installed (Debian packages libx11-6, "
                        "libxrandr2)";
    auto server = std::make_unique<TXvfb>();
    if (server->Display().empty())
        GTEST_SKIP() << "Xvfb did not start (Debian package xvfb)";
    auto gamma = MakeXRandRGamma(server->Display());
    EXPECT_TRUE(gamma->SetRamp(GammaRampOf(100)));
    server.reset();
    EXPECT_FALSE(gamma->SetRamp(GammaRampOf(101)));
}

// Everything the process writes on stderr while it lives.
class TStderrCapture {
  public:
    TStderrCapture() {
        std::fflush(stderr);
        FSaved = ::dup(2);
        FFile = std::tmpfile();
        ::dup2(::fileno(FFile), 2);
    }
    ~TStderrCapture() {
        std::fflush(stderr);
        ::dup2(FSaved, 2);
        ::close(FSaved);
        std::fclose(FFile);
    }
    TStderrCapture(const TStderrCapture&) = delete;
    TStderrCapture& operator=(const TStderrCapture&) = delete;

    std::string Text() const {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        for (ssize_t n, at = 0; (n = ::pread(::fileno(FFile), buffer, sizeof buffer, at)) > 0;
             at += n)
            text.append(buffer, std::size_t(n));
        return text;
    }

  private:
    int FSaved = -1;
    std::FILE* FFile = nullptr;
};

// A server that refuses us (it wants a cookie we lack) makes libxcb print a line at each open:
// the steps (every 50 ms) open it again only after a pause of 1 s, then 2, 4, ...
TEST(XRandRGamma, ARefusingServerIsAskedAgainOnlyAfterAGrowingPause) {
    if (!xrandr::LoadXRandR())
        GTEST_SKIP() << "libX11.so.6 or libXrandr.so.2 is not installed (Debian packages libx11-6, "
                        "libxrandr2)";
    const std::string auth = ::testing::TempDir() + "zz-refusing.auth";
    {
        // One MIT-MAGIC-COOKIE-1 for any display ("FamilyWild"), which we never present.
        const std::string name = "MIT-MAGIC-COOKIE-1";
        std::string entry{'\xff', '\xff', 0, 0, 0, 0, 0, char(name.size())};
        entry += name;
        entry += std::string{0, 16};
        entry += std::string(16, '\x5a');
        std::ofstream(auth, std::ios::binary) << entry;
    }
    TXvfb server(auth);
    if (server.Display().empty())
        GTEST_SKIP() << "Xvfb did not start (Debian package xvfb)";
    const char* oldAuthority = std::getenv("XAUTHORITY");
    const std::string saved = oldAuthority ? oldAuthority : "";
    ::setenv("XAUTHORITY", "/nonexistent/.Xauthority", 1);

    auto now = TGammaClock::time_point{} + std::chrono::hours(1);
    auto gamma = MakeXRandRGamma(server.Display(), [&now] { return now; });
    std::size_t refusals = 0;
    {
        TStderrCapture stderrText;
        // t in ms after the first step, and whether a connection is tried then.
        const std::pair<int, bool> steps[] = {
            {0, true},     {50, false},  {999, false},  {1000, true}, {1050, false},
            {2999, false}, {3000, true}, {6999, false}, {7000, true}, {7050, false},
        };
        const auto start = now;
        std::size_t tried = 0;
        for (const auto& [t, attempt] : steps) {
            now = start + std::chrono::milliseconds(t);
            EXPECT_FALSE(gamma->SetRamp(GammaRampOf(100))) << t;
            tried += attempt;
        }
        const std::string text = stderrText.Text();
        for (std::size_t at = 0; (at = text.find("Authorization required", at)) != text.npos; ++at)
            ++refusals;
        EXPECT_EQ(refusals, tried) << text;
    }
    if (saved.empty())
        ::unsetenv("XAUTHORITY");
    else
        ::setenv("XAUTHORITY", saved.c_str(), 1);
    EXPECT_GT(refusals, 0u) << "the server did not refuse: the test shows nothing";
}

} // namespace
} // namespace zz::test
