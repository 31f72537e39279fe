// Fuzz target for the brightness measurement: any bytes as a camera's latest frame. The sparse
// decode must see what the whole decode sees.
#include "Require.h"
#include "brightness/Measurement.h"

#include <algorithm>
#include <cstdint>
#include <span>

using zz::fuzz::Require;

namespace {

// A forged header may claim 65535 x 65535 pixels with a few bytes of data, which the decoder
// stretches over all of them: the decoder's buffers for one row of such a picture are megabytes,
// and 500 sampled rows of it kept the target at a few hundred inputs a second. So the run gives
// up, as the recorder's stop would, after the sampled rows of about a million pixels (at least
// 1, at most 500); a picture wider or larger than any camera's (8K), or whose size is not found
// before its first scan, is measured once, up to its first row, for what must hold of any input.
constexpr int64_t KPixelBudget = int64_t(1) << 20;
constexpr int32_t KCameraWidth = 8192;

// The size in the first frame header (any SOFn, arithmetic and lossless ones included, which
// the decoder reads as well), walking the segments from SOI; false when none comes before SOS.
bool FrameSize(std::span<const uint8_t> jpeg, int64_t& width, int64_t& height) {
    std::size_t at = 2;
    while (at + 9 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            height = jpeg[at + 5] << 8 | jpeg[at + 6];
            width = jpeg[at + 7] << 8 | jpeg[at + 8];
            return true;
        }
        if (marker == 0xDA)
            return false;
        at += 2 + std::size_t(jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    return false;
}

int64_t RowBudget(std::span<const uint8_t> jpeg) {
    int64_t width = 0, height = 0;
    if (!FrameSize(jpeg, width, height) || width > KCameraWidth ||
        width * height > int64_t(KCameraWidth) * KCameraWidth)
        return 1;
    return std::clamp<int64_t>(KPixelBudget / (width * 10 + 1), 1, 500);
}

zz::TBrightnessMeasurement Measure(std::span<const uint8_t> jpeg, bool sparse, int32_t& pauses,
                                   int64_t rows) {
    pauses = 0;
    const zz::TRowPause pause = [&] { return ++pauses < rows; };
    return sparse ? zz::MeasureBrightness(jpeg, pause)
                  : zz::MeasureBrightnessFullDecode(jpeg, pause);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> jpeg(data, size);
    int32_t pauses = 0;
    const int64_t rows = RowBudget(jpeg);
    const zz::TBrightnessMeasurement measured = Measure(jpeg, true, pauses, rows);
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
        const zz::TBrightnessMeasurement full = Measure(jpeg, false, fullPauses, rows);
        Require(full.Level == measured.Level && full.Sum == measured.Sum &&
                full.Samples == measured.Samples && full.Rows == measured.Rows);
    }
    return 0;
}
