// A backlight device folder for the brightness tests, with an optional FIFO as its brightness.
#include "Backlight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "FakeCapture.h"

namespace zz::test {

// Sets up a folder with the files of a backlight device and reads back the levels written to it.
// The constructor chooses the mode: a plain brightness file for Brightness(), or a FIFO for
// WaitForLevels(). In FIFO mode the bytes gather in FPending and finished lines move to FLevels,
// which keeps growing, so a count means levels since construction.
TBacklightFolder::TBacklightFolder(std::string path, int32_t maxBrightness, const std::string& type,
                                   bool fifo)
    : FPath(std::move(path)) {
    if (::mkdir(FPath.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + FPath);
    WriteText(FPath + "/max_brightness", std::to_string(maxBrightness) + "\n");
    WriteText(FPath + "/type", type + "\n");
    const std::string brightness = FPath + "/brightness";
    if (!fifo) {
        WriteText(brightness, "0\n");
        return;
    }
    if (::mkfifo(brightness.c_str(), 0644) != 0)
        throw std::runtime_error("cannot make the FIFO " + brightness);
    // O_NONBLOCK lets this open return before a writer exists. With this end open, a writer's open
    // neither blocks nor fails with ENXIO.
    FReader.Reset(::open(brightness.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!FReader.Valid())
        throw std::runtime_error("cannot open the FIFO " + brightness);
}

std::string TBacklightFolder::Brightness() const {
    return ReadText(FPath + "/brightness");
}

std::vector<int32_t> TBacklightFolder::WaitForLevels(std::size_t count,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        char buffer[256];
        ssize_t n;
        while ((n = ::read(FReader.Get(), buffer, sizeof buffer)) > 0) {
            FPending.append(buffer, std::size_t(n));
            // A read may end inside a number: "12\n3" yields 12 and keeps "3" for the next read.
            for (std::size_t end; (end = FPending.find('\n')) != std::string::npos;) {
                FLevels.push_back(std::stoi(FPending.substr(0, end)));
                FPending.erase(0, end + 1);
            }
        }
        // Checked after draining, so a zero limit still returns what was already written.
        if (FLevels.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return FLevels;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace zz::test
