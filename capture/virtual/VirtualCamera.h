// Virtual cameras: a moving test pattern and a replay of recorded Motion-JPEG, as capture devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CameraSessionBase.h"

namespace zz {

// One --virtual-camera option: "NAME=pattern:WIDTHxHEIGHT@FPS" or "NAME=replay:PATH[@FPS]".
struct TVirtualCameraConfig {
    std::string Name;
    enum class TKind { vkPattern, vkReplay } Kind = TKind::vkPattern;
    int32_t Width = 0; // pattern only
    int32_t Height = 0;
    double Fps = 0;        // the rate given; for a replay without @FPS, 0
    std::string Path;      // replay only
    bool FpsGiven = false; // always true for a pattern
};

// What a virtual camera can be asked for: a picture of 1x1 to 7680x4320 (8K UHD) at a rate
// above 0 and at most 1000 frames per second.
inline constexpr int32_t KVirtualMaxWidth = 7680;
inline constexpr int32_t KVirtualMaxHeight = 4320;
inline constexpr int KVirtualMaxFps = 1000;

// Parses an option value. On failure returns false with a sentence naming the option in error
// and leaves cameraOption untouched.
bool ParseVirtualCamera(std::string_view text, TVirtualCameraConfig& cameraOption,
                        std::string& error);

// Empty when the size (of a pattern) and the rate given are within the limits above, else the
// sentence that says which is not, as "the frame rate 1500 is out of range (...)". The parser
// and MakeVirtualCamera (for a camera described without the parser) both ask it.
std::string VirtualCameraRangeError(const TVirtualCameraConfig& cameraOption);

// The moniker of a virtual camera: FriendlyName is the option's NAME, Bind opens a new device.
// A replay source is read here, so a path that cannot be read or holds no frame raises
// zz::TException before anything starts.
TMoniker MakeVirtualCamera(const TVirtualCameraConfig& cameraOption);

// The picture of a pattern camera and its encoder, one frame at a time: moving colour bars and
// a grey ramp under a running frame counter and the wall-clock time, encoded as a UVC camera
// sends Motion-JPEG (AVI1 APP0, no Huffman tables, 4:2:2). Buffers and the compressor are kept
// between frames and only the changed characters of the text are drawn again.
class TPatternRenderer {
  public:
    TPatternRenderer(int32_t width, int32_t height);
    ~TPatternRenderer();
    TPatternRenderer(const TPatternRenderer&) = delete;
    TPatternRenderer& operator=(const TPatternRenderer&) = delete;

    // Draws and encodes one frame; the bytes stay valid until the next call. Empty only when
    // libjpeg fails (it cannot run out of input here, so in practice out of memory).
    std::span<const uint8_t> Render(uint32_t frameNumber,
                                    std::chrono::system_clock::time_point now);

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// The recorded Motion-JPEG a replay camera loops over.
struct TReplaySource {
    std::vector<std::vector<uint8_t>> Files;      // the bytes read; Frames point into them
    std::vector<std::span<const uint8_t>> Frames; // every frame as stored, in order
    int32_t Width = 0;                            // of the first frame
    int32_t Height = 0;
    int64_t AvgTimePerFrame = 0; // 100 ns units
};

// Reads an MJPEG AVI file, a directory of .jpg files (file-name order) or a concatenated
// .mjpeg stream. fps > 0 overrides the source's own rate (the AVI's, or 25 for the others).
// Raises zz::TException naming the path when it cannot be read, is malformed or holds no frame.
std::shared_ptr<const TReplaySource> LoadReplaySource(const std::string& path, double fps);

} // namespace zz
