// The ring position file index.dat: open and lock, read, write, and the advance of a stop.
#include "IndexFile.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "base/Endian.h"
#include "base/Error.h"

namespace zz {

namespace {

[[noreturn]] void Raise(const char* what, const std::string& path, int error) {
    throw TException(std::string(what) + path + ": " + std::strerror(error));
}

} // namespace

int32_t TIndexFile::Open(const std::string& path) {
    Close();
    int fd = OpenFile(path, O_RDWR);
    bool created = false;
    if (fd == -ENOENT) {
        fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL);
        created = true;
    }
    if (fd < 0)
        Raise("Не могу открыть файл ", path, -fd);
    TFileHandle file(fd);
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        Raise("Не могу открыть файл ", path, errno);
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (created) {
        if (ssize_t n = PWriteAll(file.Get(), bytes, sizeof bytes, 0); n < 0)
            Raise("Не могу записать файл ", path, int(-n));
    } else if (ssize_t n = PReadSome(file.Get(), bytes, sizeof bytes, 0); n < 0) {
        Raise("Не могу прочитать файл ", path, int(-n));
    }
    FFile = std::move(file);
    return static_cast<int32_t>(LoadLE32(bytes));
}

void TIndexFile::Write(int32_t frame) {
    uint8_t bytes[4];
    StoreLE32(bytes, static_cast<uint32_t>(frame));
    PWriteAll(FFile.Get(), bytes, sizeof bytes, 0);
}

int32_t NextPartStart(int32_t frame, int32_t partSize) {
    if (partSize < 1)
        return frame;
    const int64_t next = int64_t(partSize) * (frame / partSize + 1) + 1;
    return static_cast<int32_t>(static_cast<uint32_t>(next));
}

} // namespace zz
