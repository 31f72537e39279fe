// Fuzz target for reading a fix out of a $GPRMC sentence: any bytes give no fix or one on the
// globe, between 1980 and 2080, and a line end after the sentence changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "Require.h"
#include "gps/Fix.h"

namespace {

using namespace zz;
using zz::fuzz::Require;

// 1980-01-01 and 2080-01-01, microseconds since 1970.
constexpr int64_t KFirst = 315532800LL * 1'000'000;
constexpr int64_t KEnd = 3471292800LL * 1'000'000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view sentence(reinterpret_cast<const char*>(data), size);
    const auto fix = ParseRMC(sentence);
    if (!fix)
        return 0;
    Require(sentence.starts_with("$GPRMC,"));
    Require(fix->Latitude >= -900'000'000 && fix->Latitude <= 900'000'000);
    Require(fix->Longitude >= -1'800'000'000 && fix->Longitude <= 1'800'000'000);
    Require(fix->Time >= KFirst && fix->Time < KEnd);
    Require(ParseRMC(std::string(sentence) + "\r\n") == fix);
    return 0;
}
