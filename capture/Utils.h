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
