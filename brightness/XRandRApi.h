// The few Xlib and libXrandr calls the gamma ramp makes, declared as X11/Xlib.h and
// X11/extensions/Xrandr.h declare them, and loaded at run time: building needs no X headers
// and the recorder runs headless without X libraries.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zz::xrandr {

struct TDisplay;             // Xlib's Display, never looked into
using TXID = unsigned long;  // XID: Window, RRCrtc, RROutput
using TTime = unsigned long; // Time
using TErrorEvent = void;    // XErrorEvent, never looked into

struct TScreenResources { // XRRScreenResources
    TTime Timestamp;
    TTime ConfigTimestamp;
    int CrtcCount;
    TXID* Crtcs;
    int OutputCount;
    TXID* Outputs;
    int ModeCount;
    void* Modes;
};

struct TCrtcGamma { // XRRCrtcGamma
    int Size;
    unsigned short* Red;
    unsigned short* Green;
    unsigned short* Blue;
};

using TErrorHandler = int (*)(TDisplay*, TErrorEvent*);
using TIOErrorHandler = int (*)(TDisplay*);
using TIOErrorExitHandler = void (*)(TDisplay*, void*);

struct TApi {
    // libX11
    TDisplay* (*OpenDisplay)(const char* name);
    int (*CloseDisplay)(TDisplay* display);
    int (*DefaultScreen)(TDisplay* display);
    TXID (*RootWindow)(TDisplay* display, int screen);
    int (*QueryExtension)(TDisplay* display, const char* name, int* opcode, int* event, int* error);
    int (*Sync)(TDisplay* display, int discard);
    TErrorHandler (*SetErrorHandler)(TErrorHandler handler);
    TIOErrorHandler (*SetIOErrorHandler)(TIOErrorHandler handler);
    void (*SetIOErrorExitHandler)(TDisplay* display, TIOErrorExitHandler handler, void* data);
    // libXrandr
    TScreenResources* (*GetScreenResourcesCurrent)(TDisplay* display, TXID window);
    void (*FreeScreenResources)(TScreenResources* resources);
    int (*GetCrtcGammaSize)(TDisplay* display, TXID crtc);
    TCrtcGamma* (*AllocGamma)(int size);
    void (*SetCrtcGamma)(TDisplay* display, TXID crtc, TCrtcGamma* gamma);
    void (*FreeGamma)(TCrtcGamma* gamma);
};

// libX11.so.6 and libXrandr.so.2 with every call above, loaded at the first call and kept for
// the life of the process; nullptr when a library or a call is missing. libX11 before 1.7 has no
// IO error exit handler, and without one a broken connection would end the process: such a
// library counts as missing.
const TApi* LoadXRandR();

// The ramp for a CRTC of size entries: the 256-entry ramp read at the same fraction of the input
// range, linearly between its entries; exactly the ramp itself for 256 entries.
std::vector<uint16_t> ResampleRamp(const std::array<uint16_t, 256>& ramp, int size);

} // namespace zz::xrandr
