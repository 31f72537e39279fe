// The shared frame block of a camera and its publication under QivoLock, on POSIX shared memory.
//
// Every camera shares its latest frame with other processes in the object /F<hex of its name>
// (in /dev/shm). After three frames of a 640x480 camera, the block begins
//
//   11 00 00 00  00 c0 12 00  03 00 00 00  2e a1 00 00  ff d8 ff e0 00 10 4a 46 49 46 ...
//   Overhead 17  Capacity     FrameCounter FrameSize    the frame as a standalone JPEG
//
// and is Capacity + 17 bytes long (shm/zz_shared_frame.h describes it for readers). Readers make
// the lock /QivoLock: a robust process-shared mutex with a ready word. The recorder never makes
// it; while it is absent nothing is published, which spares the copy when nobody reads.
//
// Why it is built this way:
// - The lock is opened once and kept: a publication checks with one fstat that it is still the
//   object of that name (a reader may remove a broken lock and make a new one), and otherwise
//   looks for it by name, once per frame, until a reader has made it.
// - The recorder waits for the lock only briefly and skips the publication when a reader keeps
//   it: a reader that stalls, or dies, never stops the recording of any camera. A lock whose
//   holder died is recovered, as a Windows mutex abandoned by its owner is.
// - A block of that name may exist already: from an earlier run (a reader may still hold it;
//   it is reused and its header reset) or made by someone else, perhaps smaller. It is grown
//   when it can be and never shrunk (a reader's mapping would fault); whatever its header
//   claims, nothing is written past the mapped size.
// - The objects are made 0660 whatever the umask: the recorder's user and group only.
#include "SharedFrame.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "shm/zz_shared_frame.h"

namespace zz {

namespace {

// The block of that name as it is, or a new one made 0660. An existing object is never opened
// with O_CREAT: in the sticky /dev/shm the kernel may refuse that for another user's object.
int OpenOrMakeBlock(const char* name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::shm_open(name, O_RDWR | O_NONBLOCK, 0);
        if (fd >= 0 || errno != ENOENT)
            return fd >= 0 ? fd : -errno;
        fd = ::shm_open(name, O_RDWR | O_NONBLOCK | O_CREAT | O_EXCL, 0660);
        if (fd >= 0) {
            ::fchmod(fd, 0660); // the umask may have taken the group's rights
            return fd;
        }
        if (errno != EEXIST)
            return -errno;
    }
    return -EEXIST;
}

} // namespace

std::string StrToHex(std::string_view text) {
    std::string hex(2 * text.size(), '\0');
    zz_sf_hex(hex.data(), text.data(), text.size());
    return hex;
}

int32_t SharedFrameCapacity(int32_t width, int32_t height, int32_t bitCount) {
    const int64_t capacity = int64_t(width) * height * (bitCount / 8 + 1);
    if (capacity > INT32_MAX || capacity < INT32_MIN)
        return -1;
    return static_cast<int32_t>(capacity);
}

std::chrono::microseconds SharedFrameLockWait(uint32_t avgTimePerFrame) {
    using namespace std::chrono_literals;
    return std::clamp(std::chrono::microseconds(avgTimePerFrame / 40), 1000us, 10000us);
}

TSharedMapping& TSharedMapping::operator=(TSharedMapping&& other) noexcept {
    if (this != &other) {
        Reset();
        FFile = std::move(other.FFile);
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
    }
    return *this;
}

void TSharedMapping::Reset() {
    if (FData != nullptr)
        ::munmap(FData, FSize);
    FData = nullptr;
    FSize = 0;
    FFile.Reset();
}

TSharedFrame TSharedFrame::Create(std::string_view camera, int32_t capacity,
                                  std::chrono::microseconds lockWait) {
    TSharedFrame shared;
    const char* prefix = zz_shm_prefix();
    char name[ZZ_SHM_NAME_SIZE], lockName[ZZ_SHM_NAME_SIZE];
    if (capacity < 0 || capacity > INT32_MAX - ZZ_SF_OVERHEAD_SIZE || prefix == nullptr ||
        zz_shm_name(name, sizeof name, prefix, camera.data(), camera.size()) < 0 ||
        zz_shm_name(lockName, sizeof lockName, prefix, nullptr, 0) < 0)
        return shared;

    const int fd = OpenOrMakeBlock(name);
    if (fd < 0)
        return shared;
    TFileHandle file(fd);
    const off_t wanted = off_t(capacity) + ZZ_SF_OVERHEAD_SIZE;
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
        return shared;
    // Grown, never shrunk. When it cannot grow (someone else's object, a size limit) the block
    // serves the frames that fit in it.
    if (st.st_size < wanted && ::ftruncate(fd, wanted) == 0 && ::fstat(fd, &st) < 0)
        return shared;
    if (st.st_size < ZZ_SF_OVERHEAD_SIZE || uint64_t(st.st_size) > SIZE_MAX)
        return shared;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
        return shared;

    // The header of a new or reused block; without the lock, as readers expect: a reader sees
    // counter 0 and size 0, no frame yet.
    const auto fits =
        static_cast<int32_t>(std::min<int64_t>(capacity, int64_t(size) - ZZ_SF_OVERHEAD_SIZE));
    zz_sf_set(data, ZZ_SF_OVERHEAD, ZZ_SF_OVERHEAD_SIZE);
    zz_sf_set(data, ZZ_SF_CAPACITY, fits);
    zz_sf_set(data, ZZ_SF_FRAME_COUNTER, 0);
    zz_sf_set(data, ZZ_SF_FRAME_SIZE, 0);

    shared.FBlock = TSharedMapping(std::move(file), data, size);
    shared.FLockName = lockName;
    shared.FLockWait = lockWait;
    return shared;
}

bool TSharedFrame::Publish(std::span<const std::span<const uint8_t>> pieces) {
    if (!FBlock.Valid())
        return false;
    std::size_t size = 0;
    for (const auto& piece : pieces)
        size += piece.size();
    uint8_t* const block = FBlock.Data();
    // The header may have been written by anyone with access to the block: the mapped size
    // bounds the write as well.
    const int32_t capacity = zz_sf_get(block, ZZ_SF_CAPACITY);
    if (size == 0 || capacity < 0 || size > std::size_t(capacity) ||
        size > FBlock.Size() - ZZ_SF_FRAME)
        return false;
    if (!TakeLock())
        return false;
    zz_sf_set(block, ZZ_SF_FRAME_SIZE, static_cast<int32_t>(size));
    uint8_t* to = block + ZZ_SF_FRAME;
    for (const auto& piece : pieces)
        to = std::copy(piece.begin(), piece.end(), to);
    const auto counter = static_cast<uint32_t>(zz_sf_get(block, ZZ_SF_FRAME_COUNTER));
    zz_sf_set(block, ZZ_SF_FRAME_COUNTER, static_cast<int32_t>(counter + 1));
    zz_qivolock_unlock(FLock.Data());
    return true;
}

bool TSharedFrame::TakeLock() {
    struct stat st;
    if (FLock.Valid() && (::fstat(FLock.Fd(), &st) < 0 || st.st_nlink == 0))
        FLock.Reset(); // removed: a reader made a new one, or there is none any more
    if (!FLock.Valid()) {
        int fd = -1;
        void* lock = nullptr;
        if (zz_qivolock_open(FLockName.c_str(), 0, &fd, &lock) < 0)
            return false;
        FLock = TSharedMapping(TFileHandle(fd), lock, ZZ_QIVOLOCK_SIZE);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(FLockWait);
    return zz_qivolock_lock(FLock.Data(), wait.count()) >= 0;
}

} // namespace zz
