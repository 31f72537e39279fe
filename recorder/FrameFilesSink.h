// Frames mode's record directory: a JPEG file per frame, with its GPS sentence beside it.
#pragma once

#include <string>

#include "RecordSink.h"

namespace zz {

// Writes frame n as <dir>/[Part<n div partSize>/]<n>.jpg (numbers of ten digits) and, when the
// frame has a sentence, <n>.gps beside it. A file of the ring's earlier lap is overwritten in
// place and cut to the new length.
class TFrameFilesSink final : public IRecordSink {
  public:
    // jpeg: the frame's standalone JPEG is stored; otherwise its bytes as the camera sent them.
    TFrameFilesSink(std::string dir, int32_t partSize, bool jpeg);
    TRecorded Record(const TFrame& frame) override;

  private:
    TRecorded PartDirectoryFailed(const std::string& partDir, int error);

    const std::string FDir;
    const int32_t FPartSize;
    const bool FJpeg;
    std::string FLastPartDir; // the part directory known to exist, to spare a mkdir per frame
    std::string FError;       // the message of the last failure, for the directory's health
};

} // namespace zz
