// POSIX file calls with EINTR retried and short writes continued.
#include "FileHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <iterator>
#include <unistd.h>

namespace zz {

void TFileHandle::Reset(int fd) {
    if (FFd >= 0)
        ::close(FFd); // a close error cannot be acted on; the data went through write()
    FFd = fd;
}

int TFileHandle::Close() {
    int fd = Release();
    if (fd >= 0 && ::close(fd) != 0)
        return -errno;
    return 0;
}

int OpenFile(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EINTR)
            return -errno;
    }
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
    const int fd = OpenFile(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0)
        return fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -EINVAL;
    }
    // O_NONBLOCK stays: a regular file ignores it, and taking it off would cost two more
    // system calls for every frame file.
    return fd;
}

int CloseFile(int fd) {
    return ::close(fd) < 0 ? -errno : 0;
}

int DeviceIoctl(int fd, unsigned long request, void* arg) {
    for (;;) {
        if (::ioctl(fd, request, arg) >= 0)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

ssize_t ReadSome(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

namespace {

// Repeats a read or write call until size bytes went through: EINTR is retried and a short
// transfer continued. call(done) transfers from offset done on. A read stops at the end of the
// file; a write that makes no progress is an I/O error.
template <typename TCall> ssize_t TransferAll(std::size_t size, bool reading, TCall call) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = call(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0) {
            if (reading)
                break;
            return -EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

ssize_t WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    return TransferAll(size, false,
                       [&](std::size_t done) { return ::write(fd, p + done, size - done); });
}

ssize_t WritevAll(int fd, struct iovec* pieces, int count) {
    ssize_t total = 0;
    while (count > 0) {
        ssize_t n = ::writev(fd, pieces, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            return -EIO;
        total += n;
        // Skip what went out, then go on with the rest of a partly written piece.
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return total;
}

ssize_t PWriteAll(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* p = static_cast<const char*>(data);
    return TransferAll(size, false, [&](std::size_t done) {
        return ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
    });
}

ssize_t PReadSome(int fd, void* data, std::size_t size, off_t offset) {
    auto* p = static_cast<char*>(data);
    return TransferAll(size, true, [&](std::size_t done) {
        return ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
    });
}

int TruncateFile(int fd, off_t length) {
    for (;;) {
        if (::ftruncate(fd, length) == 0)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

int MakeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0)
        return 0;
    int error = errno;
    if (error == EEXIST && DirectoryExists(path))
        return 0;
    return -error;
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

namespace {

template <typename TContainer> int ReadInto(const std::string& path, TContainer& content) {
    content.clear();
    int fd = OpenFile(path, O_RDONLY);
    if (fd < 0)
        return fd;
    TFileHandle file(fd);
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            return 0;
        content.insert(content.end(), buffer, buffer + n);
    }
}

} // namespace

int ReadWholeFile(const std::string& path, std::string& content) {
    return ReadInto(path, content);
}

int ReadWholeFile(const std::string& path, std::vector<uint8_t>& content) {
    return ReadInto(path, content);
}

} // namespace zz
