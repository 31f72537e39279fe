// Fuzz target for the brightness measurement: any bytes as a camera's latest frame. The sparse
// decode must see what the whole decode sees.
#include "Require.h"
#include "brightness/Measurement.h"

#include <cstdint>
#include <span>

using zz::fuzz::Require;

namespace {

// A forged header may claim 65500 x 65500 pixels; past a few hundred rows the run gives up,
// as the recorder's stop would, so that one input cannot take minutes.
zz::TBrightnessMeasurement Measure(std::span<const uint8_t> jpeg, bool sparse, int32_t& pauses) {
    pauses = 0;
    const zz::TRowPause pause = [&] { return ++pauses < 500; };
    return sparse ? zz::MeasureBrightness(jpeg, pause)
                  : zz::MeasureBrightnessFullDecode(jpeg, pause);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> jpeg(data, size);
    int32_t pauses = 0;
    const zz::TBrightnessMeasurement measured = Measure(jpeg, true, pauses);
    Require(measured.Rows == pauses);
    Require(measured.Width >= 0 && measured.Height >= 0);
    // Rows 0, 10, 20, ... before the last one.
    Require(measured.Rows == 0 || int64_t(measured.Rows - 1) * 10 < int64_t(measured.Height) - 1);
    Require(measured.Samples <= int64_t(measured.Rows) * ((measured.Width + 9) / 10));
    Require(measured.Sum >= 0 && measured.Sum <= 255 * int64_t(measured.Samples));
    if (measured.Level) {
        const int64_t n = int64_t(measured.Width) * measured.Height / 100;
        Require(n > 0 && *measured.Level == zz::BrightnessLevel(measured.Sum / n));
        // The same pixels as the whole decode, damaged pictures included.
        int32_t fullPauses = 0;
        const zz::TBrightnessMeasurement full = Measure(jpeg, false, fullPauses);
        Require(full.Level == measured.Level && full.Sum == measured.Sum &&
                full.Samples == measured.Samples && full.Rows == measured.Rows);
    }
    return 0;
}
