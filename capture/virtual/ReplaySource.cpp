// Reading recorded Motion-JPEG for a replay camera: MJPEG AVI files, directories of .jpg files
// and concatenated .mjpeg streams.
#include "VirtualCamera.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "base/FileHandle.h"
#include "base/Text.h"
#include "capture/CaptureDevice.h"
#include "media/MJPEGReader.h"

namespace zz {

namespace {

// Rate of a source that does not say: a directory, a stream, an AVI without a frame period.
constexpr int64_t KDefaultAvgTimePerFrame = KHundredNsPerSecond / 25;

// Only the last extension counts, and in either case: "A.JPG" and "b.jpeg" pass, "a.jpg.tmp" does
// not.
bool HasJpegExtension(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    return EqualsNoCase(extension, ".jpg") || EqualsNoCase(extension, ".jpeg");
}

// Takes a positive errno value; the callers negate the negative result of ReadWholeFile first.
std::string ErrnoText(int error) {
    return std::system_category().message(error);
}

void LoadDirectory(const std::string& path, TReplaySource& source) {
    std::error_code error;
    std::vector<std::string> names;
    // The error_code forms report failure through error instead of throwing. The condition tests
    // error before the iterator is used, so a failed open or step ends the loop and is raised
    // below it.
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        // A separate code, so that an entry whose type cannot be read counts as not regular and is
        // skipped, without ending the listing through error.
        std::error_code ignored;
        if (it->is_regular_file(ignored) && HasJpegExtension(it->path()))
            names.push_back(it->path().filename().string());
    }
    if (error)
        throw TException("cannot list the directory: " + error.message());
    // A directory is listed in no particular order. The sort compares characters, not numbers:
    // "10.jpg" comes before "2.jpg", while "02.jpg" comes before "10.jpg".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes;
        if (const int result = ReadWholeFile((std::filesystem::path(path) / name).string(), bytes);
            result < 0)
            throw TException("cannot read " + name + ": " + ErrnoText(-result));
        if (bytes.empty()) // a frame file being rewritten in place; nothing to show
            continue;
        if (!StartsLikeJpeg(bytes))
            throw TException(name + " is not a JPEG file (it does not begin with FF D8)");
        // The span is taken after the move, from the vector that stays in Files. When Files grows
        // later, its inner vectors are moved and keep their heap buffers, so earlier spans stay
        // valid.
        source.Files.push_back(std::move(bytes));
        source.Frames.push_back(source.Files.back());
    }
    // Also reached when .jpg files were there but every one of them was empty.
    if (source.Frames.empty())
        throw TException("the directory holds no .jpg file");
}

// An AVI when it says RIFF, a concatenated stream (or a single JPEG) otherwise.
void LoadFile(const std::string& path, TReplaySource& source, int64_t& microSecPerFrame) {
    std::vector<uint8_t> bytes;
    if (const int result = ReadWholeFile(path, bytes); result < 0)
        throw TException("cannot read: " + ErrnoText(-result));
    if (bytes.empty())
        throw TException("the file is empty");
    source.Files.push_back(std::move(bytes));
    // Viewed only once the bytes are in Files, since Frames will point into this buffer for as
    // long as the source lives.
    const std::span<const uint8_t> all = source.Files.back();
    if (IsRiffFile(all)) {
        // The one place that can change microSecPerFrame; for a directory or a stream it keeps the
        // caller's 0.
        source.Frames = ParseMJPEGAvi(all, microSecPerFrame);
        if (source.Frames.empty())
            throw TException("the AVI file holds no video frame");
        // Every frame is checked at load time, so a recording in another codec fails here and not
        // in the middle of a replay. Frames are numbered from 1 in the message.
        for (std::size_t i = 0; i < source.Frames.size(); ++i)
            if (!StartsLikeJpeg(source.Frames[i]))
                throw TException("frame " + std::to_string(i + 1) +
                                 " of the AVI file is not a JPEG image (Motion-JPEG expected)");
    } else {
        source.Frames = SplitMJPEGStream(all);
    }
}

} // namespace

std::shared_ptr<const TReplaySource> LoadReplaySource(const std::string& path, double fps) {
    // Frames point into Files of this same object, so a copy of it would still refer to the
    // original's bytes. It is handed out by shared pointer instead.
    auto source = std::make_shared<TReplaySource>();
    try {
        int64_t microSecPerFrame = 0;
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        if (error)
            throw TException("cannot read: " + error.message());
        if (std::filesystem::is_directory(status))
            LoadDirectory(path, *source);
        else
            LoadFile(path, *source, microSecPerFrame);
        // Only the first frame is measured; later frames of another size are not noticed here.
        if (!ReadJpegSize(source->Frames.front(), source->Width, source->Height))
            throw TException("the first frame has no frame header (SOF0, SOF1 or SOF2) to take "
                             "the picture size from");
        for (std::size_t i = 0; i < source->Frames.size(); ++i)
            if (source->Frames[i].size() > std::size_t(std::numeric_limits<int32_t>::max()))
                throw TException("frame " + std::to_string(i + 1) + " is larger than 2 GiB");
        // A given rate wins over the file's own and also skips the check of the AVI period below.
        // At 25 frames per second the period is 400000 units of 100 ns.
        if (fps > 0) {
            source->AvgTimePerFrame = std::llround(double(KHundredNsPerSecond) / fps);
        } else if (microSecPerFrame == 0) {
            source->AvgTimePerFrame = KDefaultAvgTimePerFrame;
        } else if (microSecPerFrame < 1'000'000 / KVirtualMaxFps) {
            // The shortest period accepted is 1000000 / 1000 = 1000 microseconds; 999 ends up
            // here.
            throw TException("the AVI's frame period of " + std::to_string(microSecPerFrame) +
                             " microseconds is above " + std::to_string(KVirtualMaxFps) +
                             " frames per second; give the rate with @FPS");
        } else {
            // Microseconds to 100 ns units, a factor of 10: an AVI period of 40000 becomes 400000.
            source->AvgTimePerFrame = microSecPerFrame * (KHundredNsPerSecond / 1'000'000);
        }
    } catch (const TException& e) {
        // The loaders leave the path out of their messages; it is added once, here. Other
        // exceptions, such as std::bad_alloc, pass through unchanged.
        throw TException("replay source \"" + path + "\": " + e.what());
    }
    return source;
}

} // namespace zz
