// Auto-brightness: its settings, the measurement timer's rule, the camera it measures and the
// actuator thread it steers, in one object that the service holds and the host's loop ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrightnessThread.h"
#include "Measurement.h"
#include "base/Settings.h"

namespace zz {

// Where the measured picture comes from: one started camera, as the service wires it.
struct TFrameSource {
    std::string Name; // the camera's unique device name, compared with [AutoBrightness] Source
    // A recent frame as a standalone JPEG, never changed once handed out; null before the first.
    std::function<std::shared_ptr<const std::vector<uint8_t>>()> RecentFrame;
    // Asks the camera for a newer frame, for the next measurement.
    std::function<void()> WantNext;
};

class TAutoBrightness {
  public:
    using TClock = std::chrono::steady_clock;

    // makeDisplay makes the controls the actuator steps when it starts (empty: none, steps
    // change nothing); now is the clock of the due times (a test's own clock).
    explicit TAutoBrightness(std::function<TDisplayControls()> makeDisplay,
                             std::function<TClock::time_point()> now = TClock::now);
    // Stops, as Stop does.
    ~TAutoBrightness();
    TAutoBrightness(const TAutoBrightness&) = delete;
    TAutoBrightness& operator=(const TAutoBrightness&) = delete;

    // The service's start, on its thread, in this order: the settings read and written back
    // (Active, default 0; Interval, default 1000; Source, default NONE); every started camera
    // offered, which becomes the source when Source, read again, names it exactly (letter case
    // included) and is then asked for a frame for the first measurement; then the start, which
    // enables the timer only with a source and Active read again, takes Interval read again,
    // and only then starts the actuator with the display at 100, due one interval from now.
    void ReadSettings(TSettings& ini);
    void OfferCamera(TSettings& ini, TFrameSource camera);
    void Start(TSettings& ini);
    // Disables the timer and takes the thread and the source away; a measurement under way gives
    // up at its next row and is waited for, so no tick uses the camera once this returns. The
    // display keeps the level last applied.
    void Stop();

    // When the next measurement is due: Interval ms after the start or after the end of the
    // last measurement. None while the timer is disabled, and with an Interval of 0 or less.
    std::optional<TClock::time_point> NextTick() const;
    // The timer's tick (tmrBrightness), on the host's loop: measures a recent frame of the
    // source and gives the actuator its level; no level (no frame, a damaged one, a tiny
    // picture, an abandoned measurement) keeps the last one. pause runs after each sampled row
    // (1 ms); false abandons the measurement. Without a source or a thread, nothing. Never
    // raises.
    void tmrBrightnessTimer(const TRowPause& pause);

    // For whoever watches.
    bool Enabled() const { return FEnabled.load(); }
    int32_t Interval() const { return FInterval.load(); }
    std::string SourceName() const;
    // The actuator while auto-brightness runs; valid until Stop.
    TBrightnessThread* Thread() const;

  private:
    static constexpr TClock::rep KNever = INT64_MAX;
    // Disables the timer or makes it due an interval after now.
    void Arm(bool enabled);

    const std::function<TDisplayControls()> FMakeDisplay;
    const std::function<TClock::time_point()> FNow;
    // Held for the whole of a measurement, and by the start and the stop while they change
    // these two; guards FBrightnessCamera and FBrightnessThread.
    mutable std::mutex FLock;
    std::optional<TFrameSource> FBrightnessCamera;
    std::unique_ptr<TBrightnessThread> FBrightnessThread;
    // Set by the stop (service thread): a measurement under way gives up at its next row.
    std::atomic<bool> FStopping{false};
    // The timer: written by the start, the stop (service thread) and the tick (the loop's);
    // the due time is the clock's count, KNever while disabled or without an interval.
    std::atomic<bool> FEnabled{false};
    std::atomic<int32_t> FInterval{1000};
    std::atomic<TClock::rep> FNextTick{KNever};
};

} // namespace zz
