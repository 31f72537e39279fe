// The brightness actuator's thread: every 50 ms one level toward the target, applied to the
// backlight or, without one, to the gamma ramp.
#include "BrightnessThread.h"

#include <chrono>

#include "base/Thread.h"

namespace zz {

namespace {

// At most one step in this time: a swing over the whole range takes about 10 s.
constexpr auto KStep = std::chrono::milliseconds(50);

} // namespace

TBrightnessThread::TBrightnessThread(TDisplayControls display, int32_t current)
    : FDisplay(std::move(display)), FCurrent(current), FTarget(current) {
    FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TBrightnessThread::~TBrightnessThread() {
    FThread.request_stop();
    FThread.join();
}

bool TBrightnessThread::SetDisplayBrightness(uint16_t level) {
    if (FDisplay.Backlight && FDisplay.Backlight->SetLevel(level))
        return true;
    return FDisplay.Gamma && FDisplay.Gamma->SetRamp(GammaRampOf(level));
}

void TBrightnessThread::Execute(std::stop_token stop) {
    LowerThisThreadPriority();
    for (;;) {
        {
            std::unique_lock lock(FSleepLock);
            if (FWake.wait_for(lock, stop, KStep, [] { return false; }) || stop.stop_requested())
                return;
        }
        const int32_t target = FTarget.load(), current = FCurrent.load();
        if (target != current) {
            const int32_t next = target > current ? current + 1 : current - 1;
            FCurrent.store(next);
            SetDisplayBrightness(static_cast<uint16_t>(next)); // a refusal: tried again next step
        }
        ++FPasses;
    }
}

} // namespace zz
