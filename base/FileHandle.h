// Move-only owner of a POSIX file descriptor, and the few file calls the recorder makes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zz {

class TFileHandle {
  public:
    TFileHandle() = default;
    explicit TFileHandle(int fd) : FFd(fd) {}
    ~TFileHandle() { Reset(); }
    TFileHandle(TFileHandle&& other) noexcept : FFd(other.Release()) {}
    TFileHandle& operator=(TFileHandle&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() {
        int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset(int fd = -1);
    // Closes now and reports the result (0 or -errno): close can be where a delayed write
    // error shows.
    int Close();

  private:
    int FFd = -1;
};

// Each returns 0 (or a descriptor, or a byte count) on success and -errno on failure; EINTR
// is retried and short writes are continued.
int OpenFile(const std::string& path, int flags, mode_t mode = 0644);
// The same for the recorder's own files in directories others may write: a symbolic link at
// path is not followed (-ELOOP), a FIFO or device there neither blocks the open nor is used,
// and anything but a regular file is refused with -EINVAL after the open, which O_NONBLOCK
// keeps from waiting. The descriptor keeps O_NONBLOCK, which regular files ignore.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0644);
// Linux releases the fd even when close reports EINTR: never retried.
int CloseFile(int fd);
// An ioctl on a device; the argument is the request's own structure.
int DeviceIoctl(int fd, unsigned long request, void* arg);
// One read of what is there, at most size bytes: 0 at the end of a file or a hung-up device.
ssize_t ReadSome(int fd, void* data, std::size_t size);
ssize_t WriteAll(int fd, const void* data, std::size_t size);
ssize_t WritevAll(int fd, struct iovec* pieces, int count);
ssize_t PWriteAll(int fd, const void* data, std::size_t size, off_t offset);
ssize_t PReadSome(int fd, void* data, std::size_t size, off_t offset);
int TruncateFile(int fd, off_t length);
// Creates one directory level; an existing directory counts as success.
int MakeDirectory(const std::string& path);
bool DirectoryExists(const std::string& path);
// The directory part of a path: "." when it has none, "/" for a file at the root.
std::string DirectoryOf(const std::string& path);
// Reads a whole file into content; 0 or -errno.
int ReadWholeFile(const std::string& path, std::string& content);
int ReadWholeFile(const std::string& path, std::vector<uint8_t>& content);

} // namespace zz
