// Real readers that no one here wrote (ffprobe, ffmpeg, mediainfo) run on a recorded AVI file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// A frame that decodes cleanly, as a camera sends it (no Huffman tables), carrying tag as its
// comment segment's text; exactly size bytes when size is at least its least size (about
// 250), that least size otherwise.
std::vector<uint8_t> TaggedFrame(uint8_t tag, std::size_t size = 0);

// The frames of an AVI file (as the project's reader finds them), each by its tag: the first
// byte of its comment segment (TaggedFrame), or the byte at offset 2 where a stand-in frame
// without one carries it; empty when the file is missing.
std::vector<int> FrameTagsIn(const std::string& path);

} // namespace zz::test
