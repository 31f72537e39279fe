// Real readers of AVI files run on the recorder's files.
#include "AviReaders.h"

#include <algorithm>
#include <filesystem>
#include <span>

#include <gtest/gtest.h>

#include "Command.h"
#include "FakeCapture.h"
#include "JpegTestUtil.h"
#include "media/MJPEGReader.h"

namespace zz::test {

namespace {

// The tag of a frame: the first byte of a comment segment (FF FE) among the segments that open
// it, else the byte at offset 2.
int TagOf(std::span<const uint8_t> frame) {
    // Starts after the two SOI bytes. Bounding at + 4 keeps the marker, the length and the first
    // byte of the payload inside the frame.
    std::size_t at = 2;
    while (at + 4 < frame.size() && frame[at] == 0xFF && frame[at + 1] >= 0xE0) {
        if (frame[at + 1] == 0xFE)
            return frame[at + 4];
        // The length counts its own two bytes but not the marker: an AVI1 segment at 2 with length
        // 16 leads to 20, where TaggedFrame puts its comment.
        at += 2 + ((std::size_t(frame[at + 2]) << 8) | frame[at + 3]);
    }
    return frame.size() > 2 ? frame[2] : -1;
}

} // namespace

// Pads a small real JPEG to size bytes with a comment segment full of tag, which TagOf reads back.
// A size too small for that gives the picture plus 5 bytes: marker, length and one tag byte.
std::vector<uint8_t> TaggedFrame(uint8_t tag, std::size_t size) {
    static const std::vector<uint8_t> picture =
        MakeUvcFrame(EncodeJpeg(TestPicture(16, 8, 1), 16, 8), 16);
    // After the camera's AVI1 segment (SOI and 18 bytes), which a converter looks for there.
    constexpr std::size_t KOpening = 2 + 18;
    const std::size_t comment = std::max<std::size_t>(size, picture.size() + 5) - picture.size();
    std::vector<uint8_t> frame(picture.begin(), picture.begin() + KOpening);
    // The 16-bit length leaves out the marker, hence comment - 2; so size may exceed the picture's
    // by 65537 at most.
    frame.insert(frame.end(), {0xFF, 0xFE, uint8_t((comment - 2) >> 8), uint8_t(comment - 2)});
    frame.resize(KOpening + comment, tag);
    frame.insert(frame.end(), picture.begin() + KOpening, picture.end());
    return frame;
}

// Returns the message for the first tool not found, empty when all are there. The paths are those
// ExpectReadersAccept runs.
std::string MissingAviReaders() {
    for (const char* tool : {"ffprobe", "ffmpeg", "mediainfo"}) {
        const std::string path = std::string("/usr/bin/") + tool;
        if (!std::filesystem::exists(path))
            return path + " is not installed (Debian package " +
                   (std::string(tool) == "mediainfo" ? "mediainfo" : "ffmpeg") + ")";
    }
    return "";
}

// One tag per frame, in the parser's order; a file that does not exist gives an empty list, not a
// failure.
std::vector<int> FrameTagsIn(const std::string& path) {
    if (!std::filesystem::exists(path))
        return {};
    const auto bytes = ReadBytes(path);
    int64_t period = 0;
    std::vector<int> tags;
    for (const auto& frame : ParseMJPEGAvi(bytes, period))
        tags.push_back(TagOf(frame));
    return tags;
}

// Failures don't stop it, so each tool has its say. The rate is compared as ffprobe's text, a
// fraction such as 25/1.
void ExpectReadersAccept(const std::string& path, int frames, const std::string& rate,
                         bool openDML) {
    std::string probe;
    EXPECT_EQ(RunCommand("/usr/bin/ffprobe -v error -count_frames -select_streams v:0 "
                         "-show_entries stream=codec_name,r_frame_rate,nb_read_frames "
                         "-of default=noprint_wrappers=1 " +
                             Quoted(path),
                         probe),
              0)
        << probe;
    EXPECT_EQ(probe, "codec_name=mjpeg\nr_frame_rate=" + rate +
                         "\nnb_read_frames=" + std::to_string(frames) + "\n")
        << path;

    std::string decoded;
    EXPECT_EQ(
        RunCommand("/usr/bin/ffmpeg -nostdin -v error -i " + Quoted(path) + " -f null -", decoded),
        0);
    // At this log level ffmpeg prints errors only, so any text means a frame decoded badly, even
    // if it exited with 0.
    EXPECT_EQ(decoded, "") << path;

    std::string info;
    EXPECT_EQ(RunCommand("/usr/bin/mediainfo '--Inform=General;%Format%|%Format_Profile%|"
                         "%FrameCount%' " +
                             Quoted(path),
                         info),
              0);
    // A plain AVI leaves the profile empty: 50 frames give "AVI||50", or "AVI|OpenDML|50" with
    // openDML.
    EXPECT_EQ(info, std::string("AVI|") + (openDML ? "OpenDML" : "") + "|" +
                        std::to_string(frames) + "\n")
        << path;
}

} // namespace zz::test
