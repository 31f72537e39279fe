// The shared frame block of a camera and its publication under QivoLock, on POSIX shared memory.
//
// Every camera shares its latest frame with other processes in the object /F<hex of its name>,
// the file /dev/shm/F<hex>. After three frames of a 640x480 camera, the block begins
//
//   11 00 00 00  00 c0 12 00  03 00 00 00  2e a1 00 00  ff d8 ff e0 00 10 4a 46 49 46 ...
//   Overhead 17  Capacity     FrameCounter FrameSize    the frame as a standalone JPEG
//
// and is Capacity + 17 bytes long (shm/zz_shared_frame.h describes it for readers). Readers make
// the lock, the plain file /dev/shm/QivoLock, and take it with flock(LOCK_SH) while they copy;
// the recorder takes it with flock(LOCK_EX) for each update. The recorder never makes the lock:
// while it is absent nothing is published, which spares the copy when nobody reads.
//
// Why it is built this way: readers are other users' programs, and nothing they do to the
// block or the lock may cost the recorder more than the publications it skips.
// - The lock is opened read-only and never mapped: what a reader writes into it (the robust
//   list of a pthread mutex once, which glibc followed inside the recorder) never reaches the
//   recorder's memory, and a lock cut short faults nobody. The kernel gives a flock back when
//   its holder dies, as Windows does with an abandoned mutex.
// - The lock is opened once and kept: a publication checks with one lstat that the name still
//   holds the file that was opened (a reader may remove the lock and make a new one, or put a
//   link or a FIFO there), and otherwise looks for it by name, once per frame, until a reader
//   has made it. A link is not followed and a FIFO neither blocks the open nor is used.
// - The recorder waits for the lock only briefly (LOCK_NB and short sleeps) and skips the
//   publication when a reader keeps it: a reader that stalls, or dies, never stops the
//   recording of any camera.
// - The block is the recorder's: mode 0640, so readers in its group map it read-only and
//   nobody else can write it, truncate it (a write past the end of a mapping is SIGBUS, which
//   ends the daemon) or remove it. An object of that name that another user made first, that
//   others may write, or that is no regular file is never adopted (its maker would read every
//   frame, or cut it short under the recorder): it is removed and made anew, and when it cannot
//   be removed the camera shares nothing and says so once.
// - The recorder's own block of that name from an earlier run (a reader may still hold it) is
//   reused and its header reset. It is grown when too small and never shrunk (readers keep
//   their mapping); when it cannot grow, it serves the frames that fit.
// - Before each write the block is checked with one fstat: one that was removed or cut short
//   (only the recorder's own user or root can) is opened anew, and the frame skipped when that
//   fails. The bounds of a write are the recorder's own capacity and the mapped size, never a
//   header that anyone else may have seen or written.
#include "SharedFrame.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "shm/zz_shared_frame.h"

namespace zz {

namespace {

// Why an existing object cannot serve as the recorder's block; empty when it can.
std::string Foreign(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_uid != ::geteuid())
        return "belongs to user " + std::to_string(st.st_uid);
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("may be written by others (mode ") + mode + ")";
    }
    return {};
}

std::string ErrorText(int error) {
    return std::strerror(error);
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
    char path[ZZ_SHM_PATH_SIZE], lockPath[ZZ_SHM_PATH_SIZE];
    if (prefix == nullptr) {
        shared.FRefusal = std::string(ZZ_SHM_PREFIX_ENV) + " may hold only letters, digits, '.', "
                                                           "'_' and '-'";
        return shared;
    }
    if (zz_shm_name(name, sizeof name, prefix, camera.data(), camera.size()) < 0 ||
        zz_shm_name(lockName, sizeof lockName, prefix, nullptr, 0) < 0 ||
        zz_shm_path(path, sizeof path, name) < 0 ||
        zz_shm_path(lockPath, sizeof lockPath, lockName) < 0) {
        shared.FRefusal = "the camera's name is too long for the name of a shared memory object";
        return shared;
    }
    if (capacity < 0 || capacity > INT32_MAX - ZZ_SF_OVERHEAD_SIZE) {
        shared.FRefusal = "the format in force is too large for a block";
        return shared;
    }
    shared.FPath = path;
    shared.FLockPath = lockPath;
    shared.FWanted = capacity;
    shared.FLockWait = lockWait;
    if (shared.OpenBlock() < 0)
        return shared;
    shared.FName = name;
    return shared;
}

int TSharedFrame::OpenBlock() {
    FBlock.Reset();
    const char* path = FPath.c_str();
    const off_t wanted = off_t(FWanted) + ZZ_SF_OVERHEAD_SIZE;
    auto refuse = [&](const std::string& why, int error) {
        FRefusal = FPath + " " + why + (error != 0 ? " (" + ErrorText(error) + ")" : "");
        return error != 0 ? -error : -EINVAL;
    };
    TFileHandle file;
    // Made exclusively, or else looked at without following a link and opened only when it is
    // the recorder's own: never opened with O_CREAT alone, which would take over whatever is
    // there. Another process may remove or make the name between the steps: a few rounds.
    for (int round = 0; round < 4 && !file.Valid(); ++round) {
        int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | ZZ_SHM_OPEN_FLAGS, ZZ_SF_BLOCK_MODE);
        if (fd >= 0) {
            file.Reset(fd);
            ::fchmod(fd, ZZ_SF_BLOCK_MODE); // the umask may have taken the group's right to read
            break;
        }
        if (errno != EEXIST)
            return refuse("cannot be made", errno);
        struct stat st;
        if (::lstat(path, &st) < 0) {
            if (errno == ENOENT)
                continue;
            return refuse("cannot be looked at", errno);
        }
        const std::string foreign = Foreign(st);
        if (!foreign.empty()) {
            if (::unlink(path) == 0 || errno == ENOENT)
                continue;
            return refuse(foreign + " and cannot be replaced", errno);
        }
        fd = ::open(path, O_RDWR | ZZ_SHM_OPEN_FLAGS);
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP)
                continue;
            return refuse("cannot be opened", errno);
        }
        TFileHandle opened(fd);
        struct stat now;
        if (::fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
            Foreign(now).empty()) {
            // A group-only mode without others' right to read, even for an old block of ours.
            ::fchmod(fd, ZZ_SF_BLOCK_MODE);
            file = std::move(opened);
        }
    }
    if (!file.Valid())
        return refuse("keeps being replaced by other processes", 0);

    struct stat st;
    if (::fstat(file.Get(), &st) < 0)
        return refuse("cannot be looked at", errno);
    // Grown, never shrunk. When it cannot grow (a size limit of /dev/shm) the block serves the
    // frames that fit in it.
    int growError = 0;
    if (st.st_size < wanted) {
        if (::ftruncate(file.Get(), wanted) < 0)
            growError = errno;
        if (::fstat(file.Get(), &st) < 0)
            return refuse("cannot be looked at", errno);
    }
    if (st.st_size < ZZ_SF_OVERHEAD_SIZE || uint64_t(st.st_size) > SIZE_MAX)
        return refuse("cannot be given its size", growError);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0);
    if (data == MAP_FAILED)
        return refuse("cannot be mapped", errno);

    // The header of a new or reused block; without the lock, as readers expect: a reader sees
    // the counter and size 0, no frame yet.
    FCapacity =
        static_cast<int32_t>(std::min<int64_t>(FWanted, int64_t(size) - ZZ_SF_OVERHEAD_SIZE));
    zz_sf_set(data, ZZ_SF_OVERHEAD, ZZ_SF_OVERHEAD_SIZE);
    zz_sf_set(data, ZZ_SF_CAPACITY, FCapacity);
    zz_sf_set(data, ZZ_SF_FRAME_COUNTER, static_cast<int32_t>(FCounter));
    zz_sf_set(data, ZZ_SF_FRAME_SIZE, 0);
    FBlock = TSharedMapping(std::move(file), data, size);
    FRefusal.clear();
    return 0;
}

bool TSharedFrame::BlockIntact() {
    struct stat st;
    if (FBlock.Valid() && ::fstat(FBlock.Fd(), &st) == 0 && st.st_nlink > 0 &&
        uint64_t(st.st_size) >= FBlock.Size())
        return true;
    return OpenBlock() == 0;
}

bool TSharedFrame::Publish(std::span<const std::span<const uint8_t>> pieces) {
    if (!Valid())
        return false;
    std::size_t size = 0;
    for (const auto& piece : pieces)
        size += piece.size();
    if (size == 0 || size > std::size_t(FWanted) || !TakeLock())
        return false;
    const bool fits = BlockIntact() && size <= std::size_t(FCapacity);
    if (fits) {
        uint8_t* const block = FBlock.Data();
        zz_sf_set(block, ZZ_SF_FRAME_SIZE, static_cast<int32_t>(size));
        uint8_t* to = block + ZZ_SF_FRAME;
        for (const auto& piece : pieces)
            to = std::copy(piece.begin(), piece.end(), to);
        zz_sf_set(block, ZZ_SF_FRAME_COUNTER, static_cast<int32_t>(++FCounter));
    }
    zz_qivolock_unlock(FLock.Get());
    return fits;
}

bool TSharedFrame::TakeLock() {
    struct stat st;
    if (FLock.Valid() &&
        (::lstat(FLockPath.c_str(), &st) < 0 || st.st_ino != FLockIno || st.st_dev != FLockDev))
        FLock.Reset(); // removed, or another object in its place
    if (!FLock.Valid()) {
        int fd = ::open(FLockPath.c_str(), O_RDONLY | ZZ_SHM_OPEN_FLAGS);
        if (fd < 0)
            return false; // no reader has made it (or one the recorder may not read)
        TFileHandle lock(fd);
        if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
            return false; // a FIFO, a directory: nobody's lock
        FLockDev = st.st_dev;
        FLockIno = st.st_ino;
        FLock = std::move(lock);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(FLockWait);
    return zz_qivolock_lock(FLock.Get(), LOCK_EX, wait.count()) == 0;
}

} // namespace zz
