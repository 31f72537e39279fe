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
#include <cstddef>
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
    TXvfb() {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const std::string fd = std::to_string(ready[1]);
        std::vector<std::string> argv{"Xvfb", "-displayfd", fd, "-screen", "0", "320x240x24",
                                      "-nolisten", "tcp",
                                      // Without it the server resets, and its ramps with it,
                                      // whenever its last client leaves.
                                      "-noreset"};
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

} // namespace
} // namespace zz::test
