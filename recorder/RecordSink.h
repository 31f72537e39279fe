// What the frame handler hands every frame to once it has taken it: the record sinks, one per
// record directory and kind of output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "media/mjpegtojpeg.h"

namespace zz {

// dir followed by format with the number filled in: NumberedPath("/rec", "/Part%.10d", 3) is
// "/rec/Part0000000003".
inline std::string NumberedPath(std::string_view dir, const char* format, int32_t number) {
    char name[32];
    const int n = std::snprintf(name, sizeof name, format, number);
    std::string path;
    path.reserve(dir.size() + static_cast<std::size_t>(n));
    path.append(dir).append(name, static_cast<std::size_t>(n));
    return path;
}

// One frame as the handler took it, made once and shown to every sink. Its bytes are valid
// only during the call.
struct TFrame {
    int32_t Number = 0;                    // its place in the ring
    TJPEGPieces Pieces;                    // its standalone JPEG, in at most three pieces
    std::span<const uint8_t> Original;     // the bytes as the camera sent them
    const std::string* Sentence = nullptr; // the latest GPS sentence, or null
};

// What a sink did with one frame.
struct TRecorded {
    int Error = 0;         // 0, or -errno: the frame is missing from this sink's output
    std::size_t Bytes = 0; // bytes written, also by a frame that failed part way
    // The failure in words when there is more to say than Error ("...: No space left on
    // device"); it stays valid until the sink's next call.
    std::string_view Message{};
};

// A consumer of every recorded frame, called on the handler's thread, one frame at a time. A
// failure costs the sink that frame only: the handler counts it for the sink's directory and
// goes on with the next sink. Sinks do not raise; one that does is counted as failed.
class IRecordSink {
  public:
    virtual ~IRecordSink() = default;
    virtual TRecorded Record(const TFrame& frame) = 0;
    // Teardown, once no frame comes any more: whatever is open is finished and closed.
    virtual void Finish() {}
};

} // namespace zz
