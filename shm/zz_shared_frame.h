/* Frame sharing with the zudaZezede recorder: the shared frame block, the lock, and how to read. */
#ifndef ZZ_SHARED_FRAME_H
#define ZZ_SHARED_FRAME_H

/*
 * The recorder publishes the latest frame of every running camera in a POSIX shared memory
 * object, the camera's block "/F<hex>", the file /dev/shm/F<hex>, where <hex> is the camera's
 * name (its device name, as in config.ini) with every byte as two uppercase hexadecimal digits:
 * camera "Cam" has the block /dev/shm/F43616D. Every update is made under the lock, the file
 * /dev/shm/QivoLock, which a reader creates; while no reader has created it, nothing is
 * published.
 *
 * The block, every number a little-endian 32-bit integer:
 *
 *   offset        size      field         content
 *   0             4         Overhead      17: the block's size minus Capacity
 *   4             4         Capacity      bytes available for a frame
 *   8             4         FrameCounter  0 at the recorder's start, +1 per published frame
 *   12            4         FrameSize     length of the frame at offset 16; 0: no frame yet
 *   16            Capacity  frame         the latest frame as a standalone JPEG file image
 *   16+Capacity   1         spare
 *
 * A 640x480 camera (Capacity 640 x 480 x 4) after its third published frame of 41262 bytes:
 *
 *   11 00 00 00  00 c0 12 00  03 00 00 00  2e a1 00 00  ff d8 ff e0 00 10 4a 46 49 46 ...
 *
 * The lock is flock(2) on the file QivoLock: a plain file of any size whose contents nobody
 * reads. Readers take it shared (LOCK_SH), so that they never wait for each other; the recorder
 * takes it exclusive (LOCK_EX) for each update. The kernel gives a lock back when its holder
 * closes the file or dies, so a reader that crashes holding it harms nobody. The recorder only
 * opens the file, read-only, and never maps it: nothing a reader writes into the lock or a
 * block reaches the recorder's memory. It waits for the lock a quarter of a frame interval at
 * most and skips that publication when a reader keeps it. One lock serves all cameras.
 *
 * A reader, in any language with open, fstat, mmap and flock (a Python example is in the
 * README):
 *   1. opens the camera's block read-only and maps all of it (zz_shared_frame_open); the
 *      recorder makes it, a reader never does;
 *   2. then opens the lock read-only, or makes it when there is none (zz_qivolock_open with
 *      create: O_CREAT | O_EXCL, mode 0640 whatever the umask), and gives a lock it made the
 *      block's group (zz_qivolock_share), so that the recorder and the other readers, all in
 *      that group, can open it; read access is all flock needs;
 *   3. takes a frame: flock LOCK_SH, check with fstat that the block is still the one mapped
 *      and as large, read FrameCounter and FrameSize, copy FrameSize bytes from offset 16,
 *      flock LOCK_UN (zz_shared_frame_take). A FrameCounter other than the one seen last means
 *      a new frame. FrameCounter may be watched without the lock, as a hint: the one read under
 *      the lock is the truth. Hold the lock for the copy only.
 *   4. now and then checks that its lock and block are still the objects of their names
 *      (zz_qivolock_replaced; zz_shared_frame_take says -ESTALE for the block), and opens
 *      them anew when not: the lock may be removed and made again by another reader, and the
 *      recorder makes a new block when the old one was removed or cut short.
 * The block belongs to the recorder's user and has mode 0640: a reader needs the recorder's
 * group, and nobody but the recorder can write it, truncate it or remove it. The recorder
 * resets a block's header (counter and size 0) at every start and leaves the block in place
 * when it stops. An object of a block's name that another user owns, that others may write or
 * that is no regular file is never adopted: the recorder replaces it when it can, and
 * otherwise that camera publishes nothing. ZZ_SHM_PREFIX in the environment puts a text before
 * every name ("/<prefix>QivoLock", "/<prefix>F<hex>"), so separate recorders (or tests) do not
 * meet; the recorder and its readers must be given the same.
 *
 * Everything below is static inline: include this header and nothing else. Any GCC or Clang,
 * C99 or later or C++; in C define _POSIX_C_SOURCE 200809L and _DEFAULT_SOURCE (for flock), or
 * _GNU_SOURCE (GNU C modes do so by default). Every function returns 0 (or a size) or -errno.
 */

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define ZZ_SF_OVERHEAD 0 /* offsets of the block's header fields */
#define ZZ_SF_CAPACITY 4
#define ZZ_SF_FRAME_COUNTER 8
#define ZZ_SF_FRAME_SIZE 12
#define ZZ_SF_FRAME 16         /* the frame's first byte */
#define ZZ_SF_OVERHEAD_SIZE 17 /* block size minus Capacity */

#define ZZ_SF_BLOCK_MODE 0640 /* the recorder's user writes, its group reads */
#define ZZ_QIVOLOCK_MODE 0640 /* its maker's user, and the group it is given, open it */
#define ZZ_SHM_DIR "/dev/shm"
#define ZZ_SHM_PREFIX_ENV "ZZ_SHM_PREFIX"
#define ZZ_SHM_PREFIX_MAX 64
#define ZZ_SHM_NAME_SIZE 257 /* room for any object name: '/', a file name of 255 bytes, NUL */
#define ZZ_SHM_PATH_SIZE (sizeof ZZ_SHM_DIR - 1 + ZZ_SHM_NAME_SIZE)
/* The object's file is opened so: a symbolic link at its name is not followed, a FIFO there does
   not block the open, and the descriptor does not leak into programs the reader starts. */
#define ZZ_SHM_OPEN_FLAGS (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)

#ifdef __cplusplus
extern "C" {
#endif

/* The header's numbers are little-endian whatever the machine. */
static inline uint32_t zz_sf_le32(uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

/* A header field: read and written whole, so a reader may watch FrameCounter without the lock. */
static inline int32_t zz_sf_get(const void* block, size_t offset) {
    return (int32_t)zz_sf_le32(
        __atomic_load_n((const uint32_t*)((const char*)block + offset), __ATOMIC_RELAXED));
}

static inline void zz_sf_set(void* block, size_t offset, int32_t value) {
    __atomic_store_n((uint32_t*)((char*)block + offset), zz_sf_le32((uint32_t)value),
                     __ATOMIC_RELAXED);
}

/* Writes the length bytes of text as hexadecimal digits ("Cam" -> "43616D") to out, which
   holds 2 * length bytes; no terminator. */
static inline void zz_sf_hex(char* out, const char* text, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[(unsigned char)text[i] >> 4];
        out[2 * i + 1] = digits[(unsigned char)text[i] & 15];
    }
}

/* The prefix of the names: ZZ_SHM_PREFIX, or "" when unset. NULL when it holds anything but
   letters, digits, '.', '_' and '-', or is longer than ZZ_SHM_PREFIX_MAX. */
static inline const char* zz_shm_prefix(void) {
    const char* prefix = getenv(ZZ_SHM_PREFIX_ENV);
    if (prefix == NULL)
        return "";
    size_t n = 0;
    for (; prefix[n] != '\0'; ++n) {
        char c = prefix[n];
        int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
        if (!plain || n >= ZZ_SHM_PREFIX_MAX)
            return NULL;
    }
    return prefix;
}

/* The object name "/<prefix>QivoLock" (camera NULL) or "/<prefix>F<hex of camera>" into out.
   Returns 0, or -ENAMETOOLONG when out (or a file name) cannot hold it; out of
   ZZ_SHM_NAME_SIZE bytes holds every name that a file name can. */
static inline int zz_shm_name(char* out, size_t size, const char* prefix, const char* camera,
                              size_t camera_length) {
    size_t p = strlen(prefix);
    size_t n = 1 + p + (camera ? 1 + 2 * camera_length : 8);
    if (n + 1 > size || n - 1 > 255) /* a file name in /dev/shm holds at most 255 bytes */
        return -ENAMETOOLONG;
    out[0] = '/';
    memcpy(out + 1, prefix, p);
    if (camera) {
        out[1 + p] = 'F';
        zz_sf_hex(out + 2 + p, camera, camera_length);
    } else {
        memcpy(out + 1 + p, "QivoLock", 8);
    }
    out[n] = '\0';
    return 0;
}

/* The file of an object name: "/dev/shm/QivoLock" for "/QivoLock". Returns 0 or -ENAMETOOLONG;
   out of ZZ_SHM_PATH_SIZE bytes holds the file of every name. */
static inline int zz_shm_path(char* out, size_t size, const char* name) {
    size_t d = sizeof ZZ_SHM_DIR - 1, n = strlen(name);
    if (d + n + 1 > size)
        return -ENAMETOOLONG;
    memcpy(out, ZZ_SHM_DIR, d);
    memcpy(out + d, name, n + 1);
    return 0;
}

static inline int zz_shm_sleep_us(long us) {
    struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    return nanosleep(&pause, NULL);
}

/* The monotonic clock: waits are measured on it, never on the wall clock, which jumps when a
   car computer first learns the time. */
static inline long long zz_shm_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* The object named name as a regular file, opened read-only (writable: read and write) with
   ZZ_SHM_OPEN_FLAGS. -ELOOP: a symbolic link at the name; -EINVAL: no regular file. */
static inline int zz_shm_open_regular(const char* name, int writable, struct stat* st) {
    char path[ZZ_SHM_PATH_SIZE];
    int rc = zz_shm_path(path, sizeof path, name);
    if (rc < 0)
        return rc;
    int fd = open(path, (writable ? O_RDWR : O_RDONLY) | ZZ_SHM_OPEN_FLAGS);
    if (fd < 0)
        return -errno;
    rc = fstat(fd, st) < 0 ? -errno : !S_ISREG(st->st_mode) ? -EINVAL : 0;
    if (rc < 0) {
        close(fd);
        return rc;
    }
    return fd;
}

/* Opens the lock named name, read-only, into *fd. Without create: -ENOENT when there is none.
   With create, as a reader: an absent lock is made, mode ZZ_QIVOLOCK_MODE whatever the umask
   (O_EXCL: an object another user made first is opened, never taken over by O_CREAT, which the
   kernel may refuse in /dev/shm). -ELOOP: a symbolic link at its name; -EINVAL: something that
   is no regular file (a FIFO, a directory), which no reader or recorder uses; -EACCES: a lock
   made by someone this reader shares no group with. */
static inline int zz_qivolock_open(const char* name, int create, int* fd) {
    char path[ZZ_SHM_PATH_SIZE];
    int rc = zz_shm_path(path, sizeof path, name);
    if (rc < 0)
        return rc;
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st;
        int f = zz_shm_open_regular(name, 0, &st);
        if (f != -ENOENT || !create) {
            if (f < 0)
                return f;
            *fd = f;
            return 0;
        }
        f = open(path, O_RDONLY | O_CREAT | O_EXCL | ZZ_SHM_OPEN_FLAGS, ZZ_QIVOLOCK_MODE);
        if (f < 0 && errno == EEXIST)
            continue; /* another reader was quicker: open its lock */
        if (f < 0)
            return -errno;
        fchmod(f, ZZ_QIVOLOCK_MODE); /* the umask may have taken the group's right to read */
        *fd = f;
        return 0;
    }
    return -EAGAIN; /* made and removed again and again under our hands */
}

/* Gives a lock this reader made the group of the block it reads, the recorder's group, of
   which the reader is a member: the recorder and the other readers of the group can open it
   then. A lock made by someone else is left as it is. Returns 0 or -errno. */
static inline int zz_qivolock_share(int lock_fd, int block_fd) {
    struct stat lock_st, block_st;
    if (fstat(lock_fd, &lock_st) < 0 || fstat(block_fd, &block_st) < 0)
        return -errno;
    if (lock_st.st_uid != geteuid() || lock_st.st_gid == block_st.st_gid)
        return 0;
    if (fchown(lock_fd, (uid_t)-1, block_st.st_gid) < 0)
        return -errno;
    /* A group change may clear set-id bits but keeps the mode; said again all the same. */
    return fchmod(lock_fd, ZZ_QIVOLOCK_MODE) < 0 ? -errno : 0;
}

/* 1 when the lock open as fd is no longer the object named name (removed, or another object in
   its place): open the name again. 0 while it is. */
static inline int zz_qivolock_replaced(int fd, const char* name) {
    char path[ZZ_SHM_PATH_SIZE];
    struct stat open_st, named_st;
    if (zz_shm_path(path, sizeof path, name) < 0 || fstat(fd, &open_st) < 0 ||
        lstat(path, &named_st) < 0)
        return 1;
    return open_st.st_nlink == 0 || open_st.st_ino != named_st.st_ino ||
           open_st.st_dev != named_st.st_dev;
}

/* Takes the lock: operation LOCK_SH (readers) or LOCK_EX (the recorder), waiting at most
   timeout_ns (0: one try; negative: as long as it takes). flock with LOCK_NB and short sleeps,
   not a blocking flock: the wait has a limit on the monotonic clock, and a signal handler that
   sets a flag is seen within the sleep. Returns 0, -ETIMEDOUT, -EINTR when a signal cut a sleep
   short, or another -errno of flock. */
static inline int zz_qivolock_lock(int fd, int operation, long long timeout_ns) {
    long long deadline = -1;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -errno;
        long long now = zz_shm_now_ns();
        if (deadline < 0)
            deadline = now + timeout_ns;
        if (timeout_ns >= 0 && now >= deadline)
            return -ETIMEDOUT;
        if (zz_shm_sleep_us(100) < 0 && errno == EINTR)
            return -EINTR;
    }
}

static inline void zz_qivolock_unlock(int fd) {
    flock(fd, LOCK_UN);
}

static inline void zz_qivolock_close(int fd) {
    if (fd >= 0)
        close(fd); /* gives back a lock still held */
}

/* Opens a camera's block read-only and maps all of it. Returns 0 or -errno (-ENOENT: the
   recorder has not made it; -EACCES: not in the recorder's group; -EINVAL: no block). */
static inline int zz_shared_frame_open(const char* name, int* fd, const void** block,
                                       size_t* size) {
    struct stat st;
    int f = zz_shm_open_regular(name, 0, &st);
    if (f < 0)
        return f;
    int rc = st.st_size < ZZ_SF_OVERHEAD_SIZE || (uint64_t)st.st_size > SIZE_MAX ? -EINVAL : 0;
    void* map = MAP_FAILED;
    if (rc == 0 &&
        (map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, f, 0)) == MAP_FAILED)
        rc = -errno;
    if (rc < 0) {
        close(f);
        return rc;
    }
    *fd = f;
    *block = map;
    *size = (size_t)st.st_size;
    return 0;
}

static inline void zz_shared_frame_close(int fd, const void* block, size_t size) {
    if (block != NULL)
        munmap((void*)block, size);
    if (fd >= 0)
        close(fd);
}

/* Takes the frame the block holds, under the lock (waiting at most timeout_ns): copies it to
   out (room for out_size bytes) and its counter to *counter. Returns the frame's size (0: no
   frame yet); -ESTALE when the block is no longer the one mapped (removed, or of another size:
   the recorder made a new one), so open and map it again; -EMSGSIZE when the frame does not fit
   out or runs past the mapped size; or an error of zz_qivolock_lock. The size is checked under
   the lock before the copy: a block cut short would otherwise fault (SIGBUS) in the copy. */
static inline int32_t zz_shared_frame_take(int lock_fd, int block_fd, const void* block,
                                           size_t size, void* out, size_t out_size,
                                           uint32_t* counter, long long timeout_ns) {
    int rc = zz_qivolock_lock(lock_fd, LOCK_SH, timeout_ns);
    if (rc < 0)
        return rc;
    struct stat st;
    int32_t frame_size;
    if (fstat(block_fd, &st) < 0 || st.st_nlink == 0 || (uint64_t)st.st_size != (uint64_t)size) {
        frame_size = -ESTALE;
    } else {
        frame_size = zz_sf_get(block, ZZ_SF_FRAME_SIZE);
        *counter = (uint32_t)zz_sf_get(block, ZZ_SF_FRAME_COUNTER);
        if (frame_size < 0 || (size_t)frame_size > out_size ||
            (size_t)frame_size > size - ZZ_SF_FRAME)
            frame_size = -EMSGSIZE;
        else
            memcpy(out, (const char*)block + ZZ_SF_FRAME, (size_t)frame_size);
    }
    zz_qivolock_unlock(lock_fd);
    return frame_size;
}

#ifdef __cplusplus
}
#endif

#endif /* ZZ_SHARED_FRAME_H */
