// A backlight device folder as sysfs shows one, for the brightness tests: max_brightness, type
// and brightness, the last either a plain file or a FIFO through which the test sees every level
// written, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/FileHandle.h"

namespace zz::test {

class TBacklightFolder {
  public:
    // Makes the folder path (its parent must exist) with max_brightness and type. brightness
    // holds "0\n", or is a FIFO kept open for reading so that the recorder's writes go through.
    TBacklightFolder(std::string path, int32_t maxBrightness, const std::string& type = "raw",
                     bool fifo = false);

    const std::string& Path() const { return FPath; }
    // The plain file's content.
    std::string Brightness() const;
    // FIFO: waits until at least count levels have been written, or the limit has passed, and
    // returns every level read so far, in the order written.
    std::vector<int32_t> WaitForLevels(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
    // FIFO: the levels written so far, without waiting.
    std::vector<int32_t> Levels() { return WaitForLevels(SIZE_MAX, std::chrono::milliseconds(0)); }

  private:
    std::string FPath;
    TFileHandle FReader;
    std::string FPending; // a level not yet ended by its newline
    std::vector<int32_t> FLevels;
};

} // namespace zz::test
