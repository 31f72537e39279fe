// Helpers of the capture layer: setting parsers and media subtype names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Guid.h"

namespace zz {

// How a camera records: one file per frame, or one AVI file per part.
enum class TDVRType : uint8_t { dtFrames = 0, dtVideo = 1 };
// How per-frame files hold a frame: as delivered, or as a standalone JPEG.
enum class TOutputType : uint8_t { otMJPG = 0, otJPG = 1 };

TDVRType StrToDVRType(std::string_view text);
TOutputType StrToOutputType(std::string_view text);

// Subtype by name (any ASCII letter case, nothing trimmed); GUID_NULL when unknown.
TGUID SubtypeFromName(std::string_view name);
// Name of a subtype from the table, or "UNKNOW".
std::string SubtypeToName(const TGUID& subtype);

// Well-known subtypes used across the capture layer.
extern const TGUID MEDIASUBTYPE_MJPG;
extern const TGUID MEDIASUBTYPE_YUY2;

} // namespace zz

#include <memory>
#include <vector>

namespace zz {

class TDeviceDescriptor;

// One capture device found at start: its unique name and its descriptor (the "moniker").
struct TDeviceEntry {
    std::string Name;
    std::shared_ptr<TDeviceDescriptor> Moniker;
};
using TDeviceList = std::vector<TDeviceEntry>;

// The capture devices present now: the V4L2 cameras (unless scanning is switched off), then
// the virtual cameras given on the command line, each under a unique name.
TDeviceList EnumVideoDevices();
// Where EnumVideoDevices looks; set by the service host before it starts.
void SetDeviceSources(bool scanV4L2, std::vector<std::shared_ptr<TDeviceDescriptor>> virtuals);

// Names devices uniquely in order: a friendly name already taken (compared without regard to
// ASCII letter case, suffixed names included) becomes "%s-%d" with the first free N from 1.
TDeviceList UniqueDeviceNames(const std::vector<std::shared_ptr<TDeviceDescriptor>>& devices);

} // namespace zz
