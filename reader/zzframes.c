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
    "  -o, --output DIR   save every frame as DIR/NNNNNNNNNN.jpg, named by its counter; a\n"
    "                     symbolic link at DIR or at a frame's name is never followed\n"
    "  -s, --stdout       write the frames to stdout, one after another: a Motion-JPEG stream\n"
    "                     for `ffplay -f mjpeg -` or `ffmpeg -f mjpeg -i -` (the counter and\n"
    "                     size lines go to stderr)\n"
    "  -t, --timeout SEC  give up (status 3) when no new frame comes for SEC seconds, whatever\n"
    "                     it waits for (the camera's block, a usable lock, the next frame)\n"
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

/* Saves a frame as NNNNNNNNNN.jpg in the output directory, opened once as dir_fd. The directory
   may be one that others can write (/tmp): a link, a FIFO or anything but a regular file at the
   frame's name is refused, never written through and never waited on. 0 or -errno. */
static int save_frame(int dir_fd, uint32_t counter, const unsigned char* data, size_t size) {
    char name[32];
    snprintf(name, sizeof name, "%010u.jpg", counter);
    int fd = openat(dir_fd, name,
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    struct stat st;
    int rc = fstat(fd, &st) < 0 ? -errno : !S_ISREG(st.st_mode) ? -EINVAL : 0;
    if (rc == 0 && write_all(fd, data, size) < 0)
        rc = -errno;
    if (close(fd) < 0 && rc == 0)
        rc = -errno;
    return rc;
}

struct reader {
    const char *lock_name, *block_name;
    int lock_fd;
    int block_fd;
    const void* block;
    size_t block_size;
    unsigned char* frame; /* room for the largest frame the mapped block can hold */
    int lock_told;        /* the lock's trouble was said: said again only once it changes */
};

static void close_lock(struct reader* r) {
    zz_qivolock_close(r->lock_fd);
    r->lock_fd = -1;
}

static void close_block(struct reader* r) {
    zz_shared_frame_close(r->block_fd, r->block, r->block_size);
    r->block_fd = -1;
    r->block = NULL;
}

/* Opens QivoLock, or makes it, once the block is open: a reader who may not read the block
   leaves no lock behind. A lock this reader made gets the block's group, the recorder's, which
   a reader of the block belongs to: the recorder and the group's other readers open it then.
   0: open; 1: not usable now (said once), try again later; -1: an error, reported. */
static int open_lock(struct reader* r) {
    int rc = zz_qivolock_open(r->lock_name, 1, &r->lock_fd);
    if (rc == -EINVAL || rc == -ELOOP) {
        /* Something else holds the name: a FIFO, a link. One this reader may remove (its own,
           or any for root) is removed and the lock made anew; another user's stays until its
           owner removes it, and this reader waits. */
        char path[ZZ_SHM_PATH_SIZE];
        if (zz_shm_path(path, sizeof path, r->lock_name) == 0 && unlink(path) == 0)
            rc = zz_qivolock_open(r->lock_name, 1, &r->lock_fd);
    }
    if (rc < 0) {
        r->lock_fd = -1;
        if (rc == -EINVAL || rc == -ELOOP || rc == -EAGAIN) {
            if (r->lock_told != rc)
                fprintf(stderr,
                        "zzframes: cannot use the lock /dev/shm%s: %s; waiting for its owner to "
                        "remove it\n",
                        r->lock_name, rc == -EINVAL ? "not a regular file" : strerror(-rc));
            r->lock_told = rc;
            return 1;
        }
        fail("cannot open or create the lock /dev/shm%s: %s%s", r->lock_name, strerror(-rc),
             rc == -EACCES ? ": the recorder's group is needed to share it" : "");
        return -1;
    }
    r->lock_told = 0;
    zz_qivolock_share(r->lock_fd, r->block_fd);
    return 0;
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

/* The block was removed (the recorder makes a new one under its name) or changed its size. */
static int block_replaced(const struct reader* r) {
    struct stat st;
    return fstat(r->block_fd, &st) < 0 || st.st_nlink == 0 || (size_t)st.st_size != r->block_size;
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
    /* The directory is opened once, and not through a link at its name: frames are written into
       the directory that was given, whatever happens to its name later. */
    int output_fd = -1;
    if (output != NULL) {
        output_fd = open(output, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (output_fd < 0 && lstat(output, &st) == 0 && S_ISLNK(st.st_mode))
            return fail("%s is a symbolic link: give the directory itself", output), 2;
        if (output_fd < 0)
            return fail("%s is no directory: %s", output, strerror(errno)), 2;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal; /* no SA_RESTART: a signal cuts a pause short */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    signal(SIGPIPE, SIG_IGN); /* a consumer that closes the pipe ends the stream, see below */

    FILE* info = to_stdout ? stderr : stdout;
    struct reader r = {lock_name, block_name, -1, -1, NULL, 0, NULL, 0};

    /* One loop for every wait (the block, the lock, the next frame): each pass looks at the
       signal flag and the timeout first, and no wait inside it lasts more than 100 ms. */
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
            /* Now and then, while no frame comes: a block removed and made anew, or grown, is
               opened again. */
            last_check = now;
            if (r.block != NULL && block_replaced(&r))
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
        if (r.lock_fd < 0) {
            int rc = open_lock(&r);
            if (rc < 0) {
                status = 1;
                break;
            }
            if (rc > 0) {
                zz_shm_sleep_us(100000);
                continue;
            }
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
        /* A lock removed, or another object put in its place, is given up: this reader would
           hold a lock that the recorder no longer takes. */
        if (zz_qivolock_replaced(r.lock_fd, lock_name)) {
            close_lock(&r);
            continue;
        }
        uint32_t counter = 0;
        int32_t size = zz_shared_frame_take(r.lock_fd, r.block_fd, r.block, r.block_size, r.frame,
                                            r.block_size - ZZ_SF_FRAME, &counter, 100000000LL);
        if (size == -ETIMEDOUT || size == -EINTR) /* a reader holds it as exclusive: wait on */
            continue;
        if (size == -ESTALE || size == -EMSGSIZE) { /* a new block, or a grown one: map it again */
            close_block(&r);
            continue;
        }
        if (size < 0) {
            fail("cannot take the lock /dev/shm%s: %s", lock_name, strerror(-size));
            status = 1;
            break;
        }
        if (have_last && counter == last)
            continue;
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
        int saved = output_fd >= 0 ? save_frame(output_fd, counter, r.frame, (size_t)size) : 0;
        if (saved < 0) {
            fail("cannot save frame %010u.jpg in %s: %s", counter, output,
                 saved == -ELOOP    ? "a symbolic link is in its place"
                 : saved == -EINVAL ? "something other than a regular file is in its place"
                                    : strerror(-saved));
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
    if (output_fd >= 0)
        close(output_fd);
    return status;
}
