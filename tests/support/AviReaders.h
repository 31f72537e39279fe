// Real readers that no one here wrote (ffprobe, ffmpeg, mediainfo) run on a recorded AVI file.
#pragma once

#include <string>

namespace zz::test {

// Empty when ffprobe, ffmpeg and mediainfo are installed; otherwise which one is missing and
// its Debian package, for GTEST_SKIP.
std::string MissingAviReaders();

// Checks with gtest that every reader accepts the file: ffprobe -count_frames reports exactly
// frames frames at the rate 1000000/microSecPerFrame (rate as ffprobe prints it, e.g. "25/1"),
// ffmpeg decodes every frame without a message, mediainfo reads it as AVI with that many frames
// (and as OpenDML when openDML).
void ExpectReadersAccept(const std::string& path, int frames, const std::string& rate,
                         bool openDML = false);

} // namespace zz::test
