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
    //
    // durable (a camera that syncs): a file made here is on the disk with its directory entry
    // before this returns, and a short one (a power cut while it was made) is made whole with
    // the number read. On a read-only file system the file is only read (0 when there is
    // none) and never written: the camera records into its other directories.
    int32_t Open(const std::string& path, bool durable = false);
    bool IsOpen() const { return FFile.Valid(); }
    // Opened on a read-only file system: every write is skipped.
    bool ReadOnly() const { return FReadOnly; }
    // Stores the number in place, 4 bytes at offset 0; the file is never truncated. A failure
    // is absorbed: the next frame or sync writes it again.
    void Write(int32_t frame);
    // Puts the number written on the disk (fdatasync): 0 or -errno.
    int Flush();
    void Close() {
        FFile.Reset();
        FReadOnly = false;
    }

  private:
    TFileHandle FFile;
    bool FReadOnly = false;
};

// Where an orderly stop leaves the ring: the first frame of the part after the one that holds
// frame, so that a restart never writes into the part that was interrupted. With no parts
// (partSize below 1) the number stays. Counted wide and wrapped to 32 bits, so an absurd value
// wraps instead of overflowing.
int32_t NextPartStart(int32_t frame, int32_t partSize);

} // namespace zz
