// The real V4L2 kernel layer: /dev/video* nodes, open/close, ioctl, mmap, poll and the watch
// on /dev for cameras that come back.
#include "V4L2Device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/EventFd.h"
#include "base/FileHandle.h"

namespace zz {

namespace {

// The number of a "videoN" node name, or -1 for any other name.
long VideoNodeNumber(const std::string& name) {
    constexpr std::string_view KPrefix = "video";
    if (name.size() <= KPrefix.size() || name.compare(0, KPrefix.size(), KPrefix) != 0)
        return -1;
    long number = 0;
    for (std::size_t i = KPrefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || number > 1'000'000)
            return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

class TSystemV4L2Kernel final : public IV4L2Kernel {
  public:
    std::vector<std::string> ListNodes() override {
        std::vector<std::pair<long, std::string>> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
            const std::string name = entry.path().filename().string();
            if (long number = VideoNodeNumber(name); number >= 0)
                found.emplace_back(number, entry.path().string());
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> nodes;
        nodes.reserve(found.size());
        for (auto& [number, path] : found)
            nodes.push_back(std::move(path));
        return nodes;
    }

    int Open(const std::string& path) override { return OpenFile(path, O_RDWR | O_NONBLOCK); }

    int Close(int fd) override { return CloseFile(fd); }

    int Ioctl(int fd, unsigned long request, void* arg) override {
        return DeviceIoctl(fd, request, arg);
    }

    int Mmap(std::size_t length, int fd, off_t offset, void*& address) override {
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        if (mapped == MAP_FAILED)
            return -errno;
        address = mapped;
        return 0;
    }

    int Munmap(void* address, std::size_t length) override {
        return ::munmap(address, length) < 0 ? -errno : 0;
    }

    int Poll(int deviceFd, int stopFd, int timeoutMs, short& deviceEvents) override {
        return PollWithStop(deviceFd, POLLIN, stopFd, timeoutMs, deviceEvents);
    }

    int OpenNodeWatch() override {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return -errno;
        // A node made by devtmpfs, one udev moves into place, and the permissions udev sets
        // just after (before them the recorder's user may not open it).
        if (::inotify_add_watch(fd, "/dev", IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
            const int error = errno;
            CloseFile(fd);
            return -error;
        }
        return fd;
    }

    void DrainNodeWatch(int watchFd) override {
        alignas(inotify_event) char events[4096];
        while (::read(watchFd, events, sizeof events) > 0 || errno == EINTR) {
        }
    }
};

} // namespace

IV4L2Kernel& SystemV4L2Kernel() {
    static TSystemV4L2Kernel kernel;
    return kernel;
}

} // namespace zz
