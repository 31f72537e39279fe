// The ring position file index.dat: open and lock, read, write, and the advance of a stop.
#include "IndexFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Endian.h"
#include "base/Error.h"

namespace zz {

namespace {

[[noreturn]] void Raise(const char* what, const std::string& path, int error) {
    throw TException(std::string(what) + path + ": " + std::strerror(error));
}

int SyncData(int fd) {
    while (::fdatasync(fd) != 0)
        if (errno != EINTR)
            return -errno;
    return 0;
}

// A new file's name is durable only once its directory is: fsync of the directory.
int SyncDirectoryOf(const std::string& path) {
    const int fd = OpenFile(DirectoryOf(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    TFileHandle dir(fd);
    while (::fsync(dir.Get()) != 0)
        if (errno != EINTR)
            return -errno;
    return 0;
}

} // namespace

int32_t TIndexFile::Open(const std::string& path, bool durable) {
    Close();
    int fd = OpenRegularFile(path, O_RDWR);
    bool created = false;
    bool readOnly = false;
    if (fd == -ENOENT) {
        fd = OpenRegularFile(path, O_RDWR | O_CREAT | O_EXCL);
        created = true;
    }
    if (fd == -EROFS && durable) {
        // A card the kernel remounted read-only after an error: the position is still read,
        // so the backups go on where the ring stands.
        fd = OpenRegularFile(path, O_RDONLY);
        if (fd == -ENOENT) {
            FReadOnly = true;
            return 0;
        }
        created = false;
        readOnly = true;
    }
    if (fd < 0)
        Raise("Не могу открыть файл ", path, -fd);
    TFileHandle file(fd);
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        Raise("Не могу открыть файл ", path, errno);
    uint8_t bytes[4] = {0, 0, 0, 0};
    ssize_t got = 0;
    if (created) {
        if (ssize_t n = PWriteAll(file.Get(), bytes, sizeof bytes, 0); n < 0)
            Raise("Не могу записать файл ", path, int(-n));
        if (durable) {
            if (int n = SyncData(file.Get()); n < 0)
                Raise("Не могу записать файл ", path, -n);
            if (int n = SyncDirectoryOf(path); n < 0)
                Raise("Не могу записать файл ", path, -n);
        }
        got = sizeof bytes;
    } else if (got = PReadSome(file.Get(), bytes, sizeof bytes, 0); got < 0) {
        Raise("Не могу прочитать файл ", path, int(-got));
    }
    FFile = std::move(file);
    FReadOnly = readOnly;
    const auto frame = static_cast<int32_t>(LoadLE32(bytes));
    // A power cut while the file was made leaves fewer than 4 bytes (all 0: it was made
    // holding 0). Written whole at once, so the next reader finds the number it holds.
    if (durable && !readOnly && got < ssize_t(sizeof bytes)) {
        Write(frame);
        Flush();
    }
    return frame;
}

void TIndexFile::Write(int32_t frame) {
    if (FReadOnly)
        return;
    uint8_t bytes[4];
    StoreLE32(bytes, static_cast<uint32_t>(frame));
    PWriteAll(FFile.Get(), bytes, sizeof bytes, 0);
}

int TIndexFile::Flush() {
    if (FReadOnly || !FFile.Valid())
        return 0;
    return SyncData(FFile.Get());
}

int32_t NextPartStart(int32_t frame, int32_t partSize) {
    if (partSize < 1)
        return frame;
    const int64_t next = int64_t(partSize) * (frame / partSize + 1) + 1;
    return static_cast<int32_t>(static_cast<uint32_t>(next));
}

} // namespace zz
