// The display's gamma ramp through the X server's RandR extension: every CRTC of the display's
// default screen gets the ramp, resampled to the CRTC's own gamma size (256 on most drivers, 1024
// or 4096 on some). Each call connects, sets, waits for the server's answer and disconnects,
// so a server that restarts or a user who logs in again costs one step, and nothing is held
// between steps.
//
// Xlib's defaults are made for programs that own their display: a protocol error prints and
// exits, a broken connection prints and exits. Here both only fail the call: the error handler
// notes the error for the thread that made the request, and each connection gets an IO error
// exit handler that returns.
//
// A display that cannot be opened is not asked again at the next step: a server that refuses
// our authorization makes libxcb print a line on stderr at every attempt, and the steps come
// every 50 ms. After a failed open the next attempt waits 1 s, then 2, 4, ... up to a minute;
// an open that succeeds starts the pauses over. A server started or an access granted later is
// thus found within a minute.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "Display.h"
#include "XRandRApi.h"

namespace zz {

namespace xrandr {

namespace {

template <typename TCall> bool Resolve(void* library, const char* name, TCall& call) {
    call = reinterpret_cast<TCall>(::dlsym(library, name));
    return call != nullptr;
}

bool Load(TApi& api) {
    // Never closed: Xlib keeps process-wide state (handlers, its thread lock).
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xrandr = x11 != nullptr ? ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (xrandr == nullptr)
        return false;
    return Resolve(x11, "XOpenDisplay", api.OpenDisplay) &&
           Resolve(x11, "XCloseDisplay", api.CloseDisplay) &&
           Resolve(x11, "XDefaultScreen", api.DefaultScreen) &&
           Resolve(x11, "XRootWindow", api.RootWindow) &&
           Resolve(x11, "XQueryExtension", api.QueryExtension) && Resolve(x11, "XSync", api.Sync) &&
           Resolve(x11, "XSetErrorHandler", api.SetErrorHandler) &&
           Resolve(x11, "XSetIOErrorHandler", api.SetIOErrorHandler) &&
           Resolve(x11, "XSetIOErrorExitHandler", api.SetIOErrorExitHandler) &&
           Resolve(xrandr, "XRRGetScreenResourcesCurrent", api.GetScreenResourcesCurrent) &&
           Resolve(xrandr, "XRRFreeScreenResources", api.FreeScreenResources) &&
           Resolve(xrandr, "XRRGetCrtcGammaSize", api.GetCrtcGammaSize) &&
           Resolve(xrandr, "XRRAllocGamma", api.AllocGamma) &&
           Resolve(xrandr, "XRRSetCrtcGamma", api.SetCrtcGamma) &&
           Resolve(xrandr, "XRRFreeGamma", api.FreeGamma);
}

// Errors the server reported, and broken connections, on this thread since the last look.
thread_local int ErrorsOnThisThread = 0;

int NoteError(TDisplay*, TErrorEvent*) {
    ++ErrorsOnThisThread;
    return 0;
}

int NoteBrokenConnection(TDisplay*) {
    ++ErrorsOnThisThread;
    return 0;
}

// Returning keeps the process; the connection is dead and its calls return at once.
void KeepProcess(TDisplay*, void*) {}

} // namespace

const TApi* LoadXRandR() {
    static TApi api;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        loaded = Load(api);
        if (loaded) {
            api.SetErrorHandler(NoteError);
            api.SetIOErrorHandler(NoteBrokenConnection);
        }
    });
    return loaded ? &api : nullptr;
}

std::vector<uint16_t> ResampleRamp(const std::array<uint16_t, 256>& ramp, int size) {
    std::vector<uint16_t> out(std::size_t(std::max(size, 0)), ramp[0]);
    const int64_t last = size - 1;
    for (int64_t i = 1; i < size; ++i) {
        const int64_t position = i * 255, k = position / last, rest = position % last;
        const int64_t from = ramp[std::size_t(k)];
        const int64_t to = rest != 0 ? ramp[std::size_t(k) + 1] : from;
        out[std::size_t(i)] = uint16_t(from + (to - from) * rest / last);
    }
    return out;
}

} // namespace xrandr

namespace {

using namespace xrandr;

class TXRandRGamma final : public IGammaRamp {
  public:
    TXRandRGamma(std::string display, std::function<TGammaClock::time_point()> now)
        : FDisplay(std::move(display)), FNow(std::move(now)) {}

    bool SetRamp(const TGammaRamp& ramp) override {
        const TApi* x = FDisplay.empty() ? nullptr : LoadXRandR();
        if (x == nullptr)
            return false;
        const auto now = FNow();
        if (FPause.count() > 0 && now < FRetryAt)
            return false;
        TDisplay* display = x->OpenDisplay(FDisplay.c_str());
        if (display == nullptr) {
            FPause = std::clamp(FPause * 2, KFirstPause, KLongestPause);
            FRetryAt = now + FPause;
            return false;
        }
        FPause = {};
        x->SetIOErrorExitHandler(display, KeepProcess, nullptr);
        ErrorsOnThisThread = 0;
        const int crtcs = SetEveryCrtc(*x, display, ramp);
        x->Sync(display, 0); // the server's answer to every request, errors included
        const bool accepted = crtcs > 0 && ErrorsOnThisThread == 0;
        x->CloseDisplay(display);
        return accepted;
    }

  private:
    // The number of CRTCs that were sent the ramp.
    static int SetEveryCrtc(const TApi& x, TDisplay* display, const TGammaRamp& ramp) {
        int opcode, event, error;
        // Asked first: a RandR call on a server without it would print a complaint.
        if (!x.QueryExtension(display, "RANDR", &opcode, &event, &error))
            return 0;
        TScreenResources* resources =
            x.GetScreenResourcesCurrent(display, x.RootWindow(display, x.DefaultScreen(display)));
        if (resources == nullptr)
            return 0;
        int set = 0;
        for (int c = 0; c < resources->CrtcCount && ErrorsOnThisThread == 0; ++c) {
            const int size = x.GetCrtcGammaSize(display, resources->Crtcs[c]);
            TCrtcGamma* gamma = size > 0 ? x.AllocGamma(size) : nullptr;
            if (gamma == nullptr)
                continue;
            const std::vector<uint16_t> values = ResampleRamp(ramp, size);
            std::copy(values.begin(), values.end(), gamma->Red);
            std::copy(values.begin(), values.end(), gamma->Green);
            std::copy(values.begin(), values.end(), gamma->Blue);
            x.SetCrtcGamma(display, resources->Crtcs[c], gamma);
            x.FreeGamma(gamma);
            ++set;
        }
        x.FreeScreenResources(resources);
        return set;
    }

    static constexpr std::chrono::milliseconds KFirstPause{1000}, KLongestPause{60000};

    const std::string FDisplay;
    const std::function<TGammaClock::time_point()> FNow;
    std::chrono::milliseconds FPause{0}; // 0: the last open succeeded, or none was tried
    TGammaClock::time_point FRetryAt{};
};

} // namespace

std::unique_ptr<IGammaRamp> MakeXRandRGamma(std::string display,
                                            std::function<TGammaClock::time_point()> now) {
    return std::make_unique<TXRandRGamma>(std::move(display), std::move(now));
}

} // namespace zz
