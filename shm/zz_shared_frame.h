/* Frame sharing with the zudaZezede recorder: the shared frame block, the lock, and how to read. */
#ifndef ZZ_SHARED_FRAME_H
#define ZZ_SHARED_FRAME_H

/*
 * The recorder publishes the latest frame of every running camera in a POSIX shared memory
 * object, the camera's block "/F<hex>" (in /dev/shm), where <hex> is the camera's name (its
 * device name, as in config.ini) with every byte as two uppercase hexadecimal digits: camera
 * "Cam" has the block "/F43616D". Every update is made under the lock "/QivoLock", which a
 * reader creates; while no reader has created it, nothing is published.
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
 * The lock "/QivoLock", 64 bytes: a pthread mutex at offset 0, process-shared and robust, and
 * at offset 56 the 32-bit word 0x4B434F4C ("LOCK"), stored by the reader that creates the
 * object only after the mutex is initialised. One lock serves the blocks of all cameras.
 *
 * A reader, in any language that can map memory and call pthreads:
 *   1. opens the camera's block read-only (zz_shared_frame_open); the recorder makes it, a
 *      reader never does;
 *   2. then makes the lock, or opens the one another reader made (zz_qivolock_open with
 *      create), and gives a lock it made the block's group, so that the recorder can open it;
 *   3. takes a frame: lock, read FrameCounter and FrameSize, copy FrameSize bytes from offset
 *      16, unlock (zz_shared_frame_take). A FrameCounter other than the one seen last means a
 *      new frame. The lock is held for the copy only: the recorder waits for it only briefly
 *      and skips a publication when a reader keeps it.
 * The objects are created with mode 0660: a reader needs the recorder's group. The recorder
 * resets a block's header (counter and size 0) at every start and leaves the block in place
 * when it stops. ZZ_SHM_PREFIX in the environment puts a text before every name
 * ("/<prefix>QivoLock", "/<prefix>F<hex>"), so separate recorders (or tests) do not meet; the
 * recorder and its readers must be given the same.
 *
 * Everything below is static inline: include this header and nothing else. Any GCC or Clang,
 * C99 or later or C++; in C define _POSIX_C_SOURCE 200809L (or _GNU_SOURCE; GNU C modes do so
 * by default). Link with -pthread.
 */

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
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

#define ZZ_QIVOLOCK_SIZE 64
#define ZZ_QIVOLOCK_READY_OFFSET 56
#define ZZ_QIVOLOCK_READY 0x4B434F4Cu
#define ZZ_SHM_PREFIX_ENV "ZZ_SHM_PREFIX"
#define ZZ_SHM_PREFIX_MAX 64
#define ZZ_SHM_NAME_SIZE 257 /* room for any object name: '/', a file name of 255 bytes, NUL */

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

static inline int zz_qivolock_ready(const void* lock) {
    return __atomic_load_n((const uint32_t*)((const char*)lock + ZZ_QIVOLOCK_READY_OFFSET),
                           __ATOMIC_ACQUIRE) == ZZ_QIVOLOCK_READY;
}

static inline int zz_shm_sleep_us(long us) {
    struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    return nanosleep(&pause, NULL);
}

static inline long long zz_shm_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Opens the lock named name and maps its 64 bytes into *lock (*fd keeps it open). Without
   create: -ENOENT when there is none, -EAGAIN when it is not made yet (too small, or the mutex
   not ready), -EINVAL when it is no regular object. With create, as a reader: an absent lock is
   made (mode 0660, whatever the umask), one that stays unfinished for a second (its maker died)
   is removed and made anew. Returns 0 or -errno. */
static inline int zz_qivolock_open(const char* name, int create, int* fd, void** lock) {
    long long unusable_since = -1;
    for (;;) {
        int f = shm_open(name, O_RDWR | O_NONBLOCK, 0);
        int made = 0;
        if (f < 0 && errno == ENOENT && create) {
            f = shm_open(name, O_RDWR | O_NONBLOCK | O_CREAT | O_EXCL, 0660);
            if (f < 0 && errno == EEXIST)
                continue; /* another reader was quicker: open its lock */
            made = f >= 0;
        }
        if (f < 0)
            return -errno;
        struct stat st;
        int rc = fstat(f, &st) < 0 ? -errno : !S_ISREG(st.st_mode) ? -EINVAL : 0;
        if (rc == 0 && made && (fchmod(f, 0660) < 0 || ftruncate(f, ZZ_QIVOLOCK_SIZE) < 0))
            rc = -errno;
        else if (rc == 0 && !made && st.st_size < ZZ_QIVOLOCK_SIZE)
            rc = -EAGAIN;
        void* map = NULL;
        if (rc == 0) {
            void* mapped = mmap(NULL, ZZ_QIVOLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
            if (mapped == MAP_FAILED)
                rc = -errno;
            else
                map = mapped;
        }
        if (rc == 0 && made) {
            pthread_mutexattr_t attributes;
            pthread_mutexattr_init(&attributes);
            pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
            rc = -pthread_mutex_init((pthread_mutex_t*)map, &attributes);
            pthread_mutexattr_destroy(&attributes);
            if (rc == 0) /* only now may anyone use the mutex */
                __atomic_store_n((uint32_t*)((char*)map + ZZ_QIVOLOCK_READY_OFFSET),
                                 ZZ_QIVOLOCK_READY, __ATOMIC_RELEASE);
        }
        if (rc == 0 && map != NULL && !zz_qivolock_ready(map))
            rc = -EAGAIN;
        if (rc == 0) {
            *fd = f;
            *lock = map;
            return 0;
        }
        if (map != NULL)
            munmap(map, ZZ_QIVOLOCK_SIZE);
        close(f);
        if (made) /* not left half-made for others to wait on */
            shm_unlink(name);
        if (rc != -EAGAIN || !create)
            return rc;
        /* Unfinished: wait for its maker a little, then make it anew. */
        long long now = zz_shm_now_ns();
        if (unusable_since < 0)
            unusable_since = now;
        if (now - unusable_since > 1000000000LL) {
            shm_unlink(name);
            unusable_since = -1;
        } else {
            zz_shm_sleep_us(10000);
        }
    }
}

static inline void zz_qivolock_close(int fd, void* lock) {
    if (lock != NULL)
        munmap(lock, ZZ_QIVOLOCK_SIZE);
    if (fd >= 0)
        close(fd);
}

/* Takes the lock, waiting at most timeout_ns (negative: as long as it takes). Returns 0; 1 when
   its holder had died holding it (the mutex is recovered; what it guarded may be half-written);
   -ETIMEDOUT; -EAGAIN when the lock is not ready; -ENOTRECOVERABLE when the mutex can no
   longer be used and the lock must be made anew. */
static inline int zz_qivolock_lock(void* lock, long long timeout_ns) {
    if (!zz_qivolock_ready(lock))
        return -EAGAIN;
    pthread_mutex_t* mutex = (pthread_mutex_t*)lock;
    long long deadline = -1;
    for (;;) {
        /* trylock and short sleeps, not a timed lock: pthread's timed lock measures its limit
           on the wall clock, which jumps when a car computer first learns the time. */
        int rc = pthread_mutex_trylock(mutex);
        if (rc == 0)
            return 0;
        if (rc == EOWNERDEAD)
            return pthread_mutex_consistent(mutex) == 0 ? 1 : -ENOTRECOVERABLE;
        if (rc != EBUSY)
            return -rc;
        long long now = zz_shm_now_ns();
        if (deadline < 0)
            deadline = now + timeout_ns;
        if (timeout_ns >= 0 && now >= deadline)
            return -ETIMEDOUT;
        zz_shm_sleep_us(100);
    }
}

static inline void zz_qivolock_unlock(void* lock) {
    pthread_mutex_unlock((pthread_mutex_t*)lock);
}

/* Opens a camera's block read-only and maps all of it. Returns 0 or -errno (-ENOENT: the
   recorder has not made it; -EACCES: not in the recorder's group; -EINVAL: no block). */
static inline int zz_shared_frame_open(const char* name, int* fd, const void** block,
                                       size_t* size) {
    int f = shm_open(name, O_RDONLY | O_NONBLOCK, 0);
    if (f < 0)
        return -errno;
    struct stat st;
    int rc = fstat(f, &st) < 0 ? -errno : 0;
    if (rc == 0 && (!S_ISREG(st.st_mode) || st.st_size < ZZ_SF_FRAME))
        rc = -EINVAL;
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
   frame yet), -EMSGSIZE when the frame does not fit out or runs past the mapped size (the
   recorder enlarged the block: map it again), or an error of zz_qivolock_lock. */
static inline int32_t zz_shared_frame_take(void* lock, const void* block, size_t size, void* out,
                                           size_t out_size, uint32_t* counter,
                                           long long timeout_ns) {
    int rc = zz_qivolock_lock(lock, timeout_ns);
    if (rc < 0)
        return rc;
    int32_t frame_size = zz_sf_get(block, ZZ_SF_FRAME_SIZE);
    *counter = (uint32_t)zz_sf_get(block, ZZ_SF_FRAME_COUNTER);
    if (frame_size < 0 || (size_t)frame_size > out_size || (size_t)frame_size > size - ZZ_SF_FRAME)
        frame_size = -EMSGSIZE;
    else
        memcpy(out, (const char*)block + ZZ_SF_FRAME, (size_t)frame_size);
    zz_qivolock_unlock(lock);
    return frame_size;
}

#ifdef __cplusplus
}
#endif

#endif /* ZZ_SHARED_FRAME_H */
