// The brightness actuator: a thread that moves the display one level every 50 ms toward the
// level the measurement last gave.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Display.h"

namespace zz {

class TBrightnessThread {
  public:
    // Starts the thread, one step below normal priority, with the display at current. The
    // target starts at current too: nothing moves before the first measurement.
    explicit TBrightnessThread(TDisplayControls display, int32_t current = 100);
    // Asks the thread to end and waits for a step under way. The display keeps the level last
    // applied.
    ~TBrightnessThread();
    TBrightnessThread(const TBrightnessThread&) = delete;
    TBrightnessThread& operator=(const TBrightnessThread&) = delete;

    // The level to reach, from the measurement.
    void SetTarget(int32_t level) { FTarget.store(level); }
    int32_t Target() const { return FTarget.load(); }
    // The level last applied.
    int32_t Current() const { return FCurrent.load(); }
    // The passes the thread made, a step or not; for watching it.
    int64_t Passes() const { return FPasses.load(); }

    // Hands level to the panel's backlight or, when there is no panel to set, to the gamma ramp
    // (GammaRampOf). True when the panel took it or the ramp was accepted. Called by the
    // thread only, once it runs.
    bool SetDisplayBrightness(uint16_t level);

  private:
    void Execute(std::stop_token stop);

    TDisplayControls FDisplay;       // used by the thread only
    std::atomic<int32_t> FCurrent;   // written by the thread only
    std::atomic<int32_t> FTarget;    // written by the measurement, read whole by the thread
    std::atomic<int64_t> FPasses{0}; // written by the thread only
    // The 50 ms sleep waits on these; only the stop token ends it early. The lock guards no
    // data.
    std::mutex FSleepLock;
    std::condition_variable_any FWake;
    std::jthread FThread; // last: started when everything above is ready
};

} // namespace zz
