// The position and time a receiver's recommended-minimum sentence gives, read without allocating.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zz {

// A position fix as a $GPRMC sentence gives it.
struct TGPSFix {
    int64_t Time = 0;      // the fix's UTC time, microseconds since 1970-01-01
    int32_t Latitude = 0;  // degrees x 1e7, north positive
    int32_t Longitude = 0; // degrees x 1e7, east positive

    bool operator==(const TGPSFix&) const = default;
};

// The fix of a "$GPRMC" sentence (with or without its line end): nullopt unless its checksum
// (when it has one, "*hh") matches, its status is 'A' (valid), and time (hhmmss[.sss]), date
// (ddmmyy; yy 80-99 = 19yy, else 20yy), latitude (ddmm.mmmm,N|S) and longitude
// (dddmm.mmmm,E|W) are all well formed and in range.
std::optional<TGPSFix> ParseRMC(std::string_view sentence);

} // namespace zz
