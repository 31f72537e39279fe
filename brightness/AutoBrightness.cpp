// Auto-brightness: the [AutoBrightness] settings, the camera measured, the measurement timer
// and the actuator thread.
//
//   [AutoBrightness]
//   Active=1        the display follows the picture (default 0)
//   Interval=1000   ms from the end of one measurement to the next (default 1000; 0: none)
//   Source=Cam      the camera measured, by its exact device name (default NONE)
//
// The timer is the host loop's: it asks NextTick() before every wait and runs the tick on its
// own thread when the time has come. While a measurement runs the timer is disabled, and the
// next one is due an interval after its end, so measurements never overlap and a slow one never
// makes the next come sooner.
//
// Threads: the service thread starts and stops, the loop's thread ticks, the actuator steps on
// its own thread. The tick holds the lock for a whole measurement, which reads the camera; the
// stop first tells it to give up at its next row, then takes the lock, so it never waits for a
// whole picture and no tick reads a camera whose teardown has begun.
#include "AutoBrightness.h"

#include <span>

namespace zz {

TAutoBrightness::TAutoBrightness(std::function<TDisplayControls()> makeDisplay,
                                 std::function<TClock::time_point()> now)
    : FMakeDisplay(std::move(makeDisplay)), FNow(std::move(now)) {}

TAutoBrightness::~TAutoBrightness() {
    Stop();
}

void TAutoBrightness::ReadSettings(TSettings& ini) {
    ini.WriteBool("AutoBrightness", "Active", ini.ReadBool("AutoBrightness", "Active", false));
    ini.WriteInteger("AutoBrightness", "Interval",
                     ini.ReadInteger("AutoBrightness", "Interval", 1000));
    ini.WriteString("AutoBrightness", "Source", ini.ReadString("AutoBrightness", "Source", "NONE"));
}

void TAutoBrightness::OfferCamera(TSettings& ini, TFrameSource camera) {
    if (ini.ReadString("AutoBrightness", "Source", "NONE") != camera.Name)
        return;
    // Without viewers the camera's latest frame stays the first one; the measurement reads
    // copies of recent frames instead, and asks for the next one at each tick.
    if (camera.WantNext)
        camera.WantNext();
    std::lock_guard lock(FLock);
    FBrightnessCamera = std::move(camera);
}

void TAutoBrightness::Start(TSettings& ini) {
    std::lock_guard lock(FLock);
    FStopping = false;
    const bool enabled =
        FBrightnessCamera.has_value() && ini.ReadBool("AutoBrightness", "Active", false);
    FInterval = ini.ReadInteger("AutoBrightness", "Interval", 1000);
    // The display starts from 100 and stays there until the first measurement.
    if (enabled)
        FBrightnessThread = std::make_unique<TBrightnessThread>(
            FMakeDisplay ? FMakeDisplay() : TDisplayControls{}, 100);
    Arm(enabled);
}

void TAutoBrightness::Stop() {
    FStopping = true;
    std::unique_ptr<TBrightnessThread> thread;
    {
        std::lock_guard lock(FLock); // once a measurement under way has given up
        Arm(false);
        thread = std::move(FBrightnessThread);
        FBrightnessCamera.reset();
    }
    thread.reset(); // waits for a step under way; the display keeps the level last applied
}

void TAutoBrightness::Arm(bool enabled) {
    FEnabled = enabled;
    const int32_t interval = FInterval.load();
    FNextTick = enabled && interval > 0
                    ? (FNow() + std::chrono::milliseconds(interval)).time_since_epoch().count()
                    : KNever;
}

std::optional<TAutoBrightness::TClock::time_point> TAutoBrightness::NextTick() const {
    const TClock::rep next = FNextTick.load();
    if (next == KNever)
        return std::nullopt;
    return TClock::time_point(TClock::duration(next));
}

void TAutoBrightness::tmrBrightnessTimer(const TRowPause& pause) {
    std::lock_guard lock(FLock);
    if (!FBrightnessCamera || !FBrightnessThread)
        return;
    Arm(false);
    // A snapshot: the camera publishes newer frames beside it and never changes this one, so
    // the decoder gets one whole frame however fast the camera goes.
    const std::shared_ptr<const std::vector<uint8_t>> frame =
        FBrightnessCamera->RecentFrame ? FBrightnessCamera->RecentFrame() : nullptr;
    if (FBrightnessCamera->WantNext)
        FBrightnessCamera->WantNext();
    const TBrightnessMeasurement measured =
        MeasureBrightness(frame ? std::span<const uint8_t>(*frame) : std::span<const uint8_t>(),
                          [&] { return !FStopping.load() && (!pause || pause()); });
    if (measured.Level)
        FBrightnessThread->SetTarget(*measured.Level);
    Arm(true);
}

std::string TAutoBrightness::SourceName() const {
    std::lock_guard lock(FLock);
    return FBrightnessCamera ? FBrightnessCamera->Name : std::string();
}

TBrightnessThread* TAutoBrightness::Thread() const {
    std::lock_guard lock(FLock);
    return FBrightnessThread.get();
}

} // namespace zz
