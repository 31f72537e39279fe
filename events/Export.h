// Export of any window of a camera's ring, by another process than the recorder: the same AVI
// (and GPX track) an event keeps, from what the ring still holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recorder/RingLayout.h"

namespace zz {

struct TExportWindow {
    int64_t From = 0; // microseconds since 1970, UTC
    int64_t To = 0;
    std::string Output; // the AVI file
    std::string Gpx;    // the GPX file, or empty
    // While the recorder runs: how long it may have been recording what times.dat does not
    // show yet (its SyncInterval and a margin). The frames it may have overwritten meanwhile,
    // or is about to, are left out rather than risked.
    int64_t Lag = 0; // microseconds
};

struct TExportReport {
    bool Ok = false; // some frames written
    int32_t Frames = 0;
    std::vector<std::string> Lines; // for the one who asked: what was written, what is missing
};

// Reads the time index (times.dat of the main directory), copies the window's frames oldest
// first into Output (written beside it and renamed at the end) and the fixes into Gpx.
TExportReport ExportWindow(const TRingLayout& layout, const TExportWindow& window);

} // namespace zz
