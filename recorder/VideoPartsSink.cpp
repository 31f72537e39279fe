// Video mode's record directory: the AVI file of each part, opened at the part's first frame.
#include "VideoPartsSink.h"

#include <cerrno>
#include <exception>

#include "AVIRepairs.h"
#include "media/AVIRepair.h"

namespace zz {

bool PartLeftUnfinished(const std::string& dir, int32_t number, int32_t partSize) {
    return partSize >= 1 && CheckAVIFile(NumberedPath(dir, "/Part%.10d.avi", number / partSize)) ==
                                TAVIState::asUnfinished;
}

TVideoPartsSink::TVideoPartsSink(std::string dir, int32_t partSize, TVideoFormat format)
    : FDir(std::move(dir)), FPartSize(partSize), FFormat(format),
      FRepairs(std::make_unique<TAVIRepairs>(std::vector<std::string>{FDir})) {}

// The writer, destroyed after the repair has stopped, finishes a file still open.
TVideoPartsSink::~TVideoPartsSink() = default;

TRecorded TVideoPartsSink::Record(const TFrame& frame) {
    if (FPartSize < 1)
        return {}; // without parts nothing is recorded in video mode
    const std::string partPath = NumberedPath(FDir, "/Part%.10d", frame.Number / FPartSize);
    const std::string& current = FWriter.FileName();
    const bool samePart =
        current.size() == partPath.size() + 4 && current.compare(0, partPath.size(), partPath) == 0;
    // A new file at every part boundary, and at the wrap of the ring also when the ring is
    // shorter than one part: its only file would otherwise grow for ever instead of being
    // replaced lap after lap.
    if (!samePart || frame.Number == 1) {
        if (FWriter.IsOpen())
            FWriter.Close();
        const std::string file = partPath + ".avi";
        if (FRepairs)
            FRepairs->Claim(file);
        // A file that cannot be created costs this directory the rest of the part.
        FOpenError.clear();
        try {
            FWriter.Open(file, FFormat.Width, FFormat.Height, FFormat.MicroSecPerFrame,
                         FFormat.BitCount, "1", "QIVO", "3");
        } catch (const std::exception& e) {
            FOpenError = e.what();
        }
    }
    if (!FWriter.HasFile())
        return {-EIO, 0, FOpenError};
    if (int error = FWriter.WriteFrame(frame.Original.data(), int32_t(frame.Original.size()));
        error < 0)
        return {error};
    return {0, frame.Original.size() + 8}; // the chunk header with the frame
}

void TVideoPartsSink::Finish() {
    FRepairs.reset();
    if (FWriter.IsOpen())
        FWriter.Close();
}

} // namespace zz
