// The ring position file index.dat: the number of the last frame recorded, as one signed 32-bit
// little-endian number.
#pragma once

#include <cstdint>
#include <string>

#include "base/FileHandle.h"

namespace zz {

class TIndexFile {
  public:
    // Opens the file and returns the number it holds: an existing file is only opened (a short
    // one fills the number from its low-order byte up, an empty one gives 0), a missing one is
    // created holding 0. The file stays locked while open, so that a second recorder cannot
    // write the same ring. Raises zz::TException naming the file.
    int32_t Open(const std::string& path);
    bool IsOpen() const { return FFile.Valid(); }
    // Stores the number in place. A failure is absorbed: the next frame writes it again.
    void Write(int32_t frame);
    void Close() { FFile.Reset(); }

  private:
    TFileHandle FFile;
};

// Where an orderly stop leaves the ring: the first frame of the part after the one that holds
// frame, so that a restart never writes into the part that was interrupted. With no parts
// (partSize below 1) the number stays. Counted wide and wrapped to 32 bits, so an absurd value
// wraps instead of overflowing.
int32_t NextPartStart(int32_t frame, int32_t partSize);

} // namespace zz
