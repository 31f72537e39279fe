// What the brightness steps act on: the panel's backlight and the display's gamma ramp, each
// behind a narrow interface with the system's implementation beside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zz {

// One colour's gamma ramp: the output for each of the 256 input values.
using TGammaRamp = std::array<uint16_t, 256>;

// The panel's backlight. Every call finds and opens the panel anew and closes it again.
class IBacklight {
  public:
    virtual ~IBacklight() = default;
    // Sets the panel to level on the scale of 255 (the measurement gives 0 to 199). True when a
    // panel offering levels was opened, whatever its driver made of the level; false when there
    // is none to set, so that the gamma ramp is used instead.
    virtual bool SetLevel(uint16_t level) = 0;
};

// The display's gamma ramp.
class IGammaRamp {
  public:
    virtual ~IGammaRamp() = default;
    // Gives red, green and blue this ramp; true when the display accepted it.
    virtual bool SetRamp(const TGammaRamp& ramp) = 0;
};

// The controls the brightness thread steps; either may be absent.
struct TDisplayControls {
    std::unique_ptr<IBacklight> Backlight;
    std::unique_ptr<IGammaRamp> Gamma;
};

// The panel level for level on a panel of `levels` levels: level / 255 x levels, rounded to the
// nearest, and never above the panel's top (levels - 1). With 101 levels: 100 gives 40, 199
// gives 79; with 11 levels, 100 gives 4.
int32_t PanelLevel(uint16_t level, int32_t levels);

// The ramp of a level: k x (level + 128), at most 65535. 128 is the identity (256 k), 0 halves
// every output, 199 gives 327 k up to k = 200 and 65535 above.
TGammaRamp GammaRampOf(uint16_t level);

// The sysfs backlight at path: a device directory (holding brightness and max_brightness), or a
// class directory such as /sys/class/backlight whose first device is taken, firmware devices
// before platform ones before raw ones, each kind in name order. The panel has max_brightness + 1
// levels; a panel whose brightness cannot be opened for writing counts as none.
std::unique_ptr<IBacklight> MakeSysfsBacklight(std::string path);

// The gamma ramps of every CRTC of the X display named (as DISPLAY names it) through RandR. Always
// an object: libX11 and libXrandr are loaded at its first SetRamp, which connects anew at every
// call and returns false when there is no display name, no X libraries, no server, no RandR
// gamma or no CRTC, or when the server refuses the ramp; a broken or refused connection never
// ends the process. A display that could not be opened is tried again only after a pause that
// grows from 1 s to a minute (measured on now), so a refusing server is not asked at every step.
using TGammaClock = std::chrono::steady_clock;
std::unique_ptr<IGammaRamp>
MakeXRandRGamma(std::string display,
                std::function<TGammaClock::time_point()> now = TGammaClock::now);

} // namespace zz
