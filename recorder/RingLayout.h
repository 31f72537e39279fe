// Where a camera's ring keeps its frames: what a reader of the recording (an event, an export)
// needs to find frame n on the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RecordSink.h"
#include "TimeIndex.h"

namespace zz {

struct TRingLayout {
    std::string Camera;
    std::vector<std::string> Dirs; // the main record directory first, then the backups
    bool Video = false;            // AVI parts; else a file per frame
    int32_t PartSize = 0;
    TTimeIndexHeader Format; // the ring's length and the frames' size and period
};

// Frames mode: the file of frame number in dir.
inline std::string FrameFilePath(const std::string& dir, int32_t number, int32_t partSize) {
    const std::string fileDir =
        partSize >= 1 ? NumberedPath(dir, "/Part%.10d", number / partSize) : dir;
    return NumberedPath(fileDir, "/%.10d.jpg", number);
}

// Video mode: the AVI file of the part that holds frame number in dir.
inline std::string PartFilePath(const std::string& dir, int32_t number, int32_t partSize) {
    return NumberedPath(dir, "/Part%.10d.avi", partSize >= 1 ? number / partSize : 0);
}

} // namespace zz
