// Replacing a small file in one step: temporary file, fsync, rename, fsync of the directory.
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "FileHandle.h"

namespace zz {

namespace {

int FsyncRetry(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return -errno;
    }
    return 0;
}

std::string BaseNameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The operator's "read-only": no write bit at all binds everyone, root included; otherwise the
// mode, owner and group decide for the user the process runs as.
bool MayWrite(const std::string& path, const struct stat& status) {
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return false;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES;
}

} // namespace

int ReplaceFile(const std::string& path, const std::string& content, mode_t newMode,
                bool followLinks) {
    std::string target = path;
    if (!followLinks) {
        // The name is replaced whatever it is now; only a regular file there lends its mode.
    } else if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }

    mode_t mode = newMode;
    struct stat old {};
    const bool exists = followLinks ? ::stat(target.c_str(), &old) == 0
                                    : ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (exists) {
        if (!MayWrite(target, old))
            return -EACCES;
        mode = old.st_mode & 07777;
    }

    // The temporary file sits in the same directory so that rename never crosses a file system.
    const std::string directory = DirectoryOf(target);
    std::string temporary = directory + "/." + BaseNameOf(target) + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return -errno;
    TFileHandle file(fd);
    auto fail = [&](int error) {
        file.Reset();
        ::unlink(temporary.c_str());
        return error;
    };

    if (::fchmod(fd, mode) != 0)
        return fail(-errno);
    // Keep the owner of a file that root rewrites; a plain user cannot give files away, and
    // then the file simply becomes theirs, as any editor would leave it.
    if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        (void)::fchown(fd, old.st_uid, old.st_gid);
    if (ssize_t written = WriteAll(fd, content.data(), content.size()); written < 0)
        return fail(static_cast<int>(written));
    if (int error = FsyncRetry(fd); error != 0)
        return fail(error);
    if (int error = file.Close(); error != 0)
        return fail(error);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(-errno);

    // The rename itself lives in the directory: sync it so the new name survives a power cut.
    TFileHandle dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid())
        (void)FsyncRetry(dir.Get());
    return 0;
}

} // namespace zz
