// The brightness of a camera picture: decode it, average a sparse grid, turn the mean into a level.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace zz {

// What one measurement saw.
struct TBrightnessMeasurement {
    int32_t Width = 0; // of the decoded picture; 0 when its header did not decode
    int32_t Height = 0;
    int32_t Rows = 0;    // rows sampled, each followed by a pause
    int32_t Samples = 0; // pixels added to Sum: colour pictures only
    int64_t Sum = 0;     // of the samples, each (R + G + B) / 3
    // 0 for black, 100 for mid-grey, 199 for white. None when the picture did not decode, has
    // fewer than 100 pixels, or the measurement was abandoned.
    std::optional<int32_t> Level;
};

// The pause after each sampled row; false abandons the measurement (no level). It must not
// raise. Empty: no pause.
using TRowPause = std::function<bool()>;

// Samples every tenth column of every tenth row, from row 0 while the row is before the last
// one, of the JPEG as a full-size decode with the decoder's defaults gives it, while the decoder
// leaves out what no sample needs (rows skipped, or the sampled pixels alone made from the
// decoder's planes). Sum divided by Width x Height / 100 is the mean, BrightnessLevel of which
// is the level. Never raises.
TBrightnessMeasurement MeasureBrightness(std::span<const uint8_t> jpeg, const TRowPause& pause);

// The same measurement from a whole decode, row by row, through the decoder's own upsampling
// and colour conversion: what MeasureBrightness does for the other layouts, and what its
// sparse decode matches pixel for pixel.
TBrightnessMeasurement MeasureBrightnessFullDecode(std::span<const uint8_t> jpeg,
                                                   const TRowPause& pause);

// The level of a mean sample value (0 to 255; a little more when the sides of the picture are
// not multiples of 10): mean x 2 / 256 x 100, that is mean x 25 / 32, rounded to the nearest
// integer with a half going to the even neighbour.
int32_t BrightnessLevel(int64_t mean);

} // namespace zz
