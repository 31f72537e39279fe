// Video mode's record directory: one AVI file per part of the ring, and the repair of the part
// files a crash left unfinished.
#pragma once

#include <memory>
#include <string>

#include "RecordSink.h"
#include "media/mjpegutils.h"

namespace zz {

class TAVIRepairs;

// The picture format the AVI headers describe.
struct TVideoFormat {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t MicroSecPerFrame = 0;
    int32_t BitCount = 0;
};

// True when the file of the part that holds frame number in dir (<dir>/Part<n>.avi) was left
// unfinished: a crash stopped the recorder inside that part.
bool PartLeftUnfinished(const std::string& dir, int32_t number, int32_t partSize);

// Appends each frame, as the camera sent it, to <dir>/Part<n div partSize>.avi (ten digits),
// a new file at every part boundary and at the wrap of the ring. Without parts nothing is
// recorded. From its making to Finish the unfinished part files of dir are repaired on a thread
// of their own; a file the sink is about to replace is claimed first, never repaired under it.
class TVideoPartsSink final : public IRecordSink {
  public:
    TVideoPartsSink(std::string dir, int32_t partSize, TVideoFormat format);
    ~TVideoPartsSink() override;
    TRecorded Record(const TFrame& frame) override;
    // Finishes the open file; the repair of older ones stops.
    void Finish() override;

  private:
    const std::string FDir;
    const int32_t FPartSize;
    const TVideoFormat FFormat;
    TAVIContainer FWriter;
    // Why the current part has no file: every frame of the part fails with it, so the
    // directory's state keeps the reason its first frame gave.
    std::string FOpenError;
    // Declared last so it is stopped first: no repair runs once the writer goes.
    std::unique_ptr<TAVIRepairs> FRepairs;
};

} // namespace zz
