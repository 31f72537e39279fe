/* zzframes: reads the frames the zudaZezede recorder shares for one camera: prints their counter
   and size, saves them as files, or streams them to stdout as Motion-JPEG. */
#define _GNU_SOURCE
#include "shm/zz_shared_frame.h"

#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char usage[] =
    "usage: zzframes [OPTIONS] CAMERA\n"
    "       zzframes --list\n"
    "Reads the latest frames that the zudaZezede recorder shares for CAMERA (its device name,\n"
    "as in config.ini). Waits for the camera's block, makes the lock QivoLock when no reader\n"
    "has, then prints \"counter N size S\" for every new frame.\n"
    "  -n, --count N      stop after N frames (default: until interrupted)\n"
    "  -o, --output DIR   save every frame as DIR/NNNNNNNNNN.jpg, named by its counter\n"
    "  -s, --stdout       write the frames to stdout, one after another: a Motion-JPEG stream\n"
    "                     for `ffplay -f mjpeg -` or `ffmpeg -f mjpeg -i -` (the counter and\n"
    "                     size lines go to stderr)\n"
    "  -t, --timeout SEC  give up (status 3) when no new frame comes for SEC seconds\n"
    "  -q, --quiet        print no counter and size lines\n"
    "  -l, --list         list the cameras whose blocks exist, and exit\n"
    "  -h, --help         show this text\n"
    "ZZ_SHM_PREFIX, when set, must be the recorder's. Status: 0 done or interrupted, 1 error,\n"
    "2 bad usage, 3 timed out.\n";

static volatile sig_atomic_t stopping;

static void on_signal(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

static int fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fputs("zzframes: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
    return 1;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Every object /dev/shm/<prefix>F<hex> whose hex decodes is a camera's block. */
static int list_cameras(const char* prefix) {
    DIR* dir = opendir("/dev/shm");
    if (dir == NULL)
        return fail("cannot read /dev/shm: %s", strerror(errno));
    size_t p = strlen(prefix);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        const char* name = entry->d_name;
        if (strncmp(name, prefix, p) != 0 || name[p] != 'F')
            continue;
        const char* hex = name + p + 1;
        size_t n = strlen(hex);
        char camera[128];
        int ok = n % 2 == 0 && n / 2 < sizeof camera;
        for (size_t i = 0; ok && i < n; i += 2) {
            int high = hex_value(hex[i]), low = hex_value(hex[i + 1]);
            ok = high >= 0 && low >= 0;
            camera[i / 2] = (char)(high << 4 | low);
        }
        if (ok) {
            camera[n / 2] = '\0';
            printf("%s\n", camera);
        }
    }
    closedir(dir);
    return 0;
}

static int write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

static int save_frame(const char* dir, uint32_t counter, const unsigned char* data, size_t size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%010u.jpg", dir, counter);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    int rc = write_all(fd, data, size);
    if (close(fd) < 0)
        rc = -1;
    return rc;
}

struct reader {
    const char *lock_name, *block_name;
    int lock_fd;
    void* lock;
    int block_fd;
    const void* block;
    size_t block_size;
    unsigned char* frame; /* room for the largest frame the mapped block can hold */
};

/* Opens QivoLock, or makes it, once the block is open: a reader who may not read the block
   leaves no lock behind. A lock this reader made has its own group, which the recorder may not
   be in: it gets the block's group, the recorder's, which a reader of the block belongs to. */
static int open_lock(struct reader* r) {
    int rc = zz_qivolock_open(r->lock_name, 1, &r->lock_fd, &r->lock);
    if (rc < 0) {
        r->lock = NULL;
        r->lock_fd = -1;
        return fail("cannot open or create the lock /dev/shm%s: %s%s", r->lock_name, strerror(-rc),
                    rc == -EACCES ? ": the recorder's group is needed to share it" : "");
    }
    struct stat lock_st, block_st;
    if (fstat(r->lock_fd, &lock_st) == 0 && fstat(r->block_fd, &block_st) == 0 &&
        lock_st.st_uid == geteuid() && lock_st.st_gid != block_st.st_gid)
        if (fchown(r->lock_fd, (uid_t)-1, block_st.st_gid) == 0)
            fchmod(r->lock_fd, 0660);
    return 0;
}

static void close_lock(struct reader* r) {
    zz_qivolock_close(r->lock_fd, r->lock);
    r->lock_fd = -1;
    r->lock = NULL;
}

static void close_block(struct reader* r) {
    zz_shared_frame_close(r->block_fd, r->block, r->block_size);
    r->block_fd = -1;
    r->block = NULL;
}

/* 0: open; 1: not there yet; -1: an error, reported. */
static int open_block(struct reader* r, const char* camera) {
    int rc = zz_shared_frame_open(r->block_name, &r->block_fd, &r->block, &r->block_size);
    if (rc == -ENOENT)
        return 1;
    if (rc < 0) {
        fail("cannot open the frames of camera \"%s\" (/dev/shm%s): %s%s", camera, r->block_name,
             strerror(-rc), rc == -EACCES ? ": the recorder's group is needed to read them" : "");
        return -1;
    }
    unsigned char* frame = realloc(r->frame, r->block_size - ZZ_SF_FRAME + 1);
    if (frame == NULL) {
        close_block(r);
        fail("out of memory");
        return -1;
    }
    r->frame = frame;
    return 0;
}

/* Removed (a new object may have its name), or no longer the size it had when mapped. */
static int replaced(int fd, size_t mapped) {
    struct stat st;
    return fstat(fd, &st) < 0 || st.st_nlink == 0 || (mapped && (size_t)st.st_size != mapped);
}

int main(int argc, char** argv) {
    static const struct option options[] = {
        {"count", required_argument, NULL, 'n'}, {"output", required_argument, NULL, 'o'},
        {"stdout", no_argument, NULL, 's'},      {"timeout", required_argument, NULL, 't'},
        {"quiet", no_argument, NULL, 'q'},       {"list", no_argument, NULL, 'l'},
        {"help", no_argument, NULL, 'h'},        {NULL, 0, NULL, 0}};
    long long count = -1, timeout_ms = -1;
    const char* output = NULL;
    int to_stdout = 0, quiet = 0, list = 0, c;
    char* end;
    while ((c = getopt_long(argc, argv, "n:o:st:qlh", options, NULL)) != -1) {
        switch (c) {
        case 'n':
            count = strtoll(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || count < 1)
                return fail("--count wants a number of frames, not \"%s\"", optarg), 2;
            break;
        case 'o':
            output = optarg;
            break;
        case 's':
            to_stdout = 1;
            break;
        case 't': {
            double seconds = strtod(optarg, &end);
            if (*optarg == '\0' || *end != '\0' || !(seconds > 0 && seconds < 1e9))
                return fail("--timeout wants seconds, not \"%s\"", optarg), 2;
            timeout_ms = (long long)(seconds * 1000);
            break;
        }
        case 'q':
            quiet = 1;
            break;
        case 'l':
            list = 1;
            break;
        case 'h':
            fputs(usage, stdout);
            return 0;
        default:
            fputs(usage, stderr);
            return 2;
        }
    }
    const char* prefix = zz_shm_prefix();
    if (prefix == NULL)
        return fail("ZZ_SHM_PREFIX may hold only letters, digits, '.', '_' and '-'"), 2;
    if (list)
        return list_cameras(prefix);
    if (optind != argc - 1) {
        fputs(usage, stderr);
        return 2;
    }
    const char* camera = argv[optind];
    char lock_name[ZZ_SHM_NAME_SIZE], block_name[ZZ_SHM_NAME_SIZE];
    if (zz_shm_name(lock_name, sizeof lock_name, prefix, NULL, 0) < 0 ||
        zz_shm_name(block_name, sizeof block_name, prefix, camera, strlen(camera)) < 0)
        return fail("the camera name \"%s\" is too long", camera), 2;
    if (output != NULL) {
        struct stat st;
        if (stat(output, &st) < 0 || !S_ISDIR(st.st_mode))
            return fail("%s is no directory", output), 2;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal; /* no SA_RESTART: a signal cuts a pause short */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    signal(SIGPIPE, SIG_IGN); /* a consumer that closes the pipe ends the stream, see below */

    FILE* info = to_stdout ? stderr : stdout;
    struct reader r = {lock_name, block_name, -1, NULL, -1, NULL, 0, NULL};

    int status = 0, waiting_told = 0, have_last = 0;
    uint32_t last = 0;
    long long taken = 0, last_news = zz_shm_now_ns(), last_check = last_news;
    while (!stopping && (count < 0 || taken < count)) {
        long long now = zz_shm_now_ns();
        if (timeout_ms >= 0 && now - last_news > timeout_ms * 1000000LL) {
            fail("no new frame of camera \"%s\" came within the timeout", camera);
            status = 3;
            break;
        }
        if (now - last_check > 500000000LL) {
            /* Now and then: a lock or block removed and made anew is opened again. */
            last_check = now;
            if (r.lock != NULL && replaced(r.lock_fd, 0))
                close_lock(&r);
            if (r.block != NULL && replaced(r.block_fd, r.block_size))
                close_block(&r);
        }
        if (r.block == NULL) {
            int rc = open_block(&r, camera);
            if (rc < 0) {
                status = 1;
                break;
            }
            if (rc > 0) {
                if (!waiting_told && !quiet)
                    fprintf(stderr, "zzframes: waiting for camera \"%s\" (/dev/shm%s)\n", camera,
                            block_name);
                waiting_told = 1;
                zz_shm_sleep_us(100000);
                continue;
            }
        }
        if (r.lock == NULL && open_lock(&r) < 0) {
            status = 1;
            break;
        }
        /* The counter is watched without the lock; the frame is taken under it. The frame
           already there when the reader starts is the first it gives. */
        uint32_t seen = (uint32_t)zz_sf_get(r.block, ZZ_SF_FRAME_COUNTER);
        if (have_last ? seen == last : zz_sf_get(r.block, ZZ_SF_FRAME_SIZE) <= 0) {
            have_last = 1;
            last = seen;
            zz_shm_sleep_us(5000);
            continue;
        }
        uint32_t counter = 0;
        int32_t size = zz_shared_frame_take(r.lock, r.block, r.block_size, r.frame,
                                            r.block_size - ZZ_SF_FRAME, &counter, 1000000000LL);
        if (size == -ETIMEDOUT)
            continue;
        if (size == -EMSGSIZE) { /* the block grew: map it again */
            close_block(&r);
            continue;
        }
        if (size < 0) { /* a lock that cannot be used any more is made anew */
            close_lock(&r);
            shm_unlink(lock_name);
            continue;
        }
        have_last = 1;
        last = counter;
        if (size == 0) /* the recorder started again: no frame yet */
            continue;
        last_news = zz_shm_now_ns();
        ++taken;
        if (!quiet) {
            fprintf(info, "counter %u size %d\n", counter, size);
            fflush(info);
        }
        if (output != NULL && save_frame(output, counter, r.frame, (size_t)size) < 0) {
            fail("cannot save a frame in %s: %s", output, strerror(errno));
            status = 1;
            break;
        }
        if (to_stdout && write_all(1, r.frame, (size_t)size) < 0) {
            if (errno != EPIPE) {
                fail("cannot write to stdout: %s", strerror(errno));
                status = 1;
            }
            break; /* the consumer has gone */
        }
    }
    close_block(&r);
    close_lock(&r);
    free(r.frame);
    return status;
}
