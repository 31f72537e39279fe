// Real readers of AVI files run on the recorder's files.
#include "AviReaders.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "Command.h"
#include "FakeCapture.h"
#include "media/MJPEGReader.h"

namespace zz::test {

std::string MissingAviReaders() {
    for (const char* tool : {"ffprobe", "ffmpeg", "mediainfo"}) {
        const std::string path = std::string("/usr/bin/") + tool;
        if (!std::filesystem::exists(path))
            return path + " is not installed (Debian package " +
                   (std::string(tool) == "mediainfo" ? "mediainfo" : "ffmpeg") + ")";
    }
    return "";
}

std::vector<int> FrameTagsIn(const std::string& path) {
    if (!std::filesystem::exists(path))
        return {};
    const auto bytes = ReadBytes(path);
    int64_t period = 0;
    std::vector<int> tags;
    for (const auto& frame : ParseMJPEGAvi(bytes, period))
        tags.push_back(frame.size() > 2 ? frame[2] : -1);
    return tags;
}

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
    EXPECT_EQ(decoded, "") << path;

    std::string info;
    EXPECT_EQ(RunCommand("/usr/bin/mediainfo '--Inform=General;%Format%|%Format_Profile%|"
                         "%FrameCount%' " +
                             Quoted(path),
                         info),
              0);
    EXPECT_EQ(info, std::string("AVI|") + (openDML ? "OpenDML" : "") + "|" +
                        std::to_string(frames) + "\n")
        << path;
}

} // namespace zz::test
