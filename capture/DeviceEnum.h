// Enumeration of the capture devices: the V4L2 cameras and the virtual ones, under unique names.
#pragma once

#include <string>
#include <vector>

#include "CameraSessionBase.h"

namespace zz {

// One capture device found at start: its unique name and its descriptor (the "moniker").
struct TDeviceEntry {
    std::string Name;
    TMoniker Moniker;
};
using TDeviceList = std::vector<TDeviceEntry>;

// Where the devices come from: the machine's V4L2 cameras unless scanning is switched off, then
// the virtual cameras of the command line, in the order given.
struct TDeviceSources {
    bool ScanV4L2 = true;
    std::vector<TMoniker> Virtuals;
};

// The capture devices present now, each under a unique name.
TDeviceList EnumVideoDevices(const TDeviceSources& sources);

// Names devices uniquely in order: a friendly name already taken (compared without regard to
// ASCII letter case, suffixed names included) becomes "%s-%d" with the first free N from 1.
TDeviceList UniqueDeviceNames(const std::vector<TMoniker>& devices);

} // namespace zz
