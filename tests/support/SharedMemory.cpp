// Frame sharing in tests: names of the test's own, a look into a block, reader processes.
#include "SharedMemory.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shm/zz_shared_frame.h"

namespace zz::test {

namespace {

// A null camera with length 0 asks for the lock's name, as LockName does. A negative result
// throws, so a test does not go on with an unfilled name.
std::string NameOf(const std::string& prefix, const char* camera, std::size_t length) {
    char name[ZZ_SHM_NAME_SIZE];
    if (zz_shm_name(name, sizeof name, prefix.c_str(), camera, length) < 0)
        throw std::runtime_error("no shared object name for that camera");
    return name;
}

} // namespace

// The prefix reaches the code under test through the environment, and forked children inherit it.
// There is one such variable per process, so namespaces must not overlap: a second one replaces
// the first's prefix, and the destructor of either unsets it.
TShmNamespace::TShmNamespace() {
    static int made = 0;
    // With a random part: process numbers come round again in a long run, and a test killed
    // before its cleanup leaves objects that a later process of the same number would meet.
    char random[9];
    // Eight hex digits and the closing zero fill the nine bytes exactly.
    std::snprintf(random, sizeof random, "%08x", std::random_device{}());
    // The second namespace made by process 4321 gets a prefix such as zzt4321n2r00c0ffee_; the
    // counter keeps namespaces of one process apart.
    FPrefix =
        "zzt" + std::to_string(::getpid()) + "n" + std::to_string(++made) + "r" + random + "_";
    ::setenv(ZZ_SHM_PREFIX_ENV, FPrefix.c_str(), 1);
}

TShmNamespace::~TShmNamespace() {
    ::unsetenv(ZZ_SHM_PREFIX_ENV);
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr)
        return;
    // Names are gathered first and removed after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> mine;
    while (const dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name).starts_with(FPrefix))
            mine.push_back(entry->d_name);
    ::closedir(dir);
    // Tests leave directories, links and FIFOs there too: removed, never followed.
    for (const auto& name : mine) {
        std::error_code ignored;
        std::filesystem::remove_all(PathOf("/" + name), ignored);
    }
}

std::string TShmNamespace::LockName() const {
    return NameOf(FPrefix, nullptr, 0);
}

std::string TShmNamespace::BlockName(const std::string& camera) const {
    return NameOf(FPrefix, camera.data(), camera.size());
}

// Opens an existing object only, since O_CREAT is not given. A missing object and one still of
// size 0 both give an empty mapping; mmap refuses a length of 0.
TSharedMapping MapObject(const std::string& name, bool writable) {
    TFileHandle file(::shm_open(name.c_str(), writable ? O_RDWR : O_RDONLY, 0));
    struct stat st;
    if (!file.Valid() || ::fstat(file.Get(), &st) < 0 || st.st_size == 0)
        return {};
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                        file.Get(), 0);
    if (data == MAP_FAILED)
        return {};
    return TSharedMapping(std::move(file), data, size);
}

// Takes no lock: while a writer is at work the four values may come from different moments.
TBlockHeader ReadHeader(const TSharedMapping& block) {
    if (!block.Valid() || block.Size() < ZZ_SF_FRAME)
        throw std::runtime_error("no block to read a header from");
    const uint8_t* data = block.Data();
    return {zz_sf_get(data, ZZ_SF_OVERHEAD), zz_sf_get(data, ZZ_SF_CAPACITY),
            zz_sf_get(data, ZZ_SF_FRAME_COUNTER), zz_sf_get(data, ZZ_SF_FRAME_SIZE)};
}

// Only the calling thread lives on in the forked child, so body must not wait for a lock that
// another thread held at the fork. Its result becomes the process's exit status, which Wait
// returns.
TPeer::TPeer(TBody body) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) < 0 || ::pipe2(fromChild, O_CLOEXEC) < 0)
        throw std::runtime_error("no pipe for a reader process");
    FPid = ::fork();
    if (FPid < 0)
        throw std::runtime_error("cannot fork a reader process");
    // Each side closes the ends it does not use; a child keeping its own copy of the write end
    // would never see its input end. _exit skips static destructors, which in the child would
    // delete things the parent still uses, such as the copy made by ReaderForEveryone.
    if (FPid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::_exit(body(toChild[0], fromChild[1]));
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FToChild.Reset(toChild[1]);
    FFromChild.Reset(fromChild[0]);
}

TPeer::~TPeer() {
    Kill();
}

// Returns one line without its newline and keeps what came after it in FPending: after reading
// "locked\nrel" the answer is "locked" and "rel" waits for the next call. False means the time ran
// out, the pipe ended or the read failed; an unfinished line then stays in FPending.
bool TPeer::ReadLine(std::string& line, std::chrono::milliseconds limit) {
    // A fixed deadline, so neither interrupted polls nor text arriving in pieces stretch the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the clock, so a line already received is returned even when no time is
        // left.
        if (auto end = FPending.find('\n'); end != std::string::npos) {
            line = FPending.substr(0, end);
            FPending.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{FFromChild.Get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(FFromChild.Get(), buffer, sizeof buffer);
        if (n <= 0)
            return false;
        FPending.append(buffer, static_cast<std::size_t>(n));
    }
}

void TPeer::Tell(const std::string& line) {
    PeerWriteLine(FToChild.Get(), line);
}

// waitpid reaps the child so that no zombie stays. Setting FPid to -1 makes a second call, or one
// after a successful Wait, do nothing; the number could by then belong to another process.
void TPeer::Kill() {
    if (FPid <= 0)
        return;
    ::kill(FPid, SIGKILL);
    int status;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
}

// Gives the exit status, or 128 plus the signal number for a child ended by a signal: SIGKILL (9)
// gives 137. The result is -1 when the limit passes or there is no child left. After a timeout
// FPid stays set, so the child can still be waited for or killed.
int TPeer::Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (FPid > 0) {
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Reads a byte at a time, so nothing beyond the newline is taken from the pipe and lost to the
// next call. Input that ends without a newline returns false, with the partial text in line.
bool PeerReadLine(int fd, std::string& line) {
    line.clear();
    char c;
    while (ReadSome(fd, &c, 1) == 1) {
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

void PeerWriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    WriteAll(fd, text.data(), text.size());
}

// The child says "locked" once it holds the shared lock, so a test that has read this knows the
// lock is taken. It keeps the lock until a line arrives or its input ends, then unlocks and says
// "released". A failure to open or lock gives "error" with the code and exit status 1.
std::unique_ptr<TPeer> StartLockHolder(const std::string& lockName) {
    return std::make_unique<TPeer>([lockName](int in, int out) {
        int fd = -1;
        int rc = zz_qivolock_open(lockName.c_str(), 1, &fd);
        if (rc == 0)
            rc = zz_qivolock_lock(fd, LOCK_SH, -1);
        if (rc < 0) {
            PeerWriteLine(out, "error " + std::to_string(rc));
            return 1;
        }
        PeerWriteLine(out, "locked");
        std::string line;
        PeerReadLine(in, line);
        zz_qivolock_unlock(fd);
        PeerWriteLine(out, "released");
        return 0;
    });
}

// Answers each line it is sent with one line, whatever the line says, until its input ends. The
// lock is opened once, but the block anew for each request, so an answer comes from the object
// bearing the name at that time. An error is reported and the loop goes on, so the test can ask
// again.
std::unique_ptr<TPeer> StartFrameReader(const std::string& lockName, const std::string& blockName) {
    return std::make_unique<TPeer>([lockName, blockName](int in, int out) {
        int lockFd = -1;
        if (int rc = zz_qivolock_open(lockName.c_str(), 1, &lockFd); rc < 0) {
            PeerWriteLine(out, "error " + std::to_string(rc));
            return 1;
        }
        PeerWriteLine(out, "ready");
        std::string line;
        while (PeerReadLine(in, line)) {
            int fd = -1;
            const void* block = nullptr;
            std::size_t size = 0;
            int rc = zz_shared_frame_open(blockName.c_str(), &fd, &block, &size);
            if (rc < 0) {
                PeerWriteLine(out, "error " + std::to_string(rc));
                continue;
            }
            // Room for all of the mapping past ZZ_SF_FRAME, so the buffer is as large as the
            // block's frame area.
            std::vector<uint8_t> frame(size - ZZ_SF_FRAME);
            uint32_t counter = 0;
            const int32_t taken = zz_shared_frame_take(lockFd, fd, block, size, frame.data(),
                                                       frame.size(), &counter, 5000000000LL);
            zz_shared_frame_close(fd, block, size);
            if (taken < 0) {
                PeerWriteLine(out, "error " + std::to_string(taken));
                continue;
            }
            // Counter, size and bytes in hex: frame 7 with the bytes 0A FF is sent as "7 2 0aff".
            // Hex keeps a newline byte in the frame from ending the line early.
            std::string answer = std::to_string(counter) + " " + std::to_string(taken) + " ";
            char hex[3];
            for (int32_t i = 0; i < taken; ++i) {
                std::snprintf(hex, sizeof hex, "%02x", frame[std::size_t(i)]);
                answer += hex;
            }
            PeerWriteLine(out, answer);
        }
        return 0;
    });
}

// Pairs with StartFrameReader. On an error Size carries the negative code; when no answer comes,
// the result is a TTakenFrame as it was default-made.
TTakenFrame Take(TPeer& reader) {
    reader.Tell("take");
    std::string line;
    TTakenFrame taken;
    if (!reader.ReadLine(line))
        return taken;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "error") {
        words >> taken.Size;
        return taken;
    }
    taken.Counter = static_cast<uint32_t>(std::stoul(first));
    std::string hex;
    // An empty frame has no third word, so hex stays empty and the loop adds no bytes.
    words >> taken.Size >> hex;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        taken.Bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return taken;
}

// Copies the program once per process and removes the copy at normal exit. The first call's built
// decides: later calls return the same path whatever they pass.
const std::string& ReaderForEveryone(const std::string& built) {
    struct TCopy {
        std::string Dir, Path;
        ~TCopy() {
            std::error_code ignored;
            std::filesystem::remove_all(Dir, ignored);
        }
    };
    static const TCopy copy = [&] {
        TCopy made;
        made.Dir = "/tmp/zz-reader-" + std::to_string(::getpid());
        made.Path = made.Dir + "/" + std::filesystem::path(built).filename().string();
        std::filesystem::create_directories(made.Dir);
        // Set explicitly because the umask may have withheld these rights; other users need them
        // to enter the directory and, below, to run the copy.
        std::filesystem::permissions(made.Dir, std::filesystem::perms(0755));
        std::filesystem::copy_file(built, made.Path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(made.Path, std::filesystem::perms(0755));
        return made;
    }();
    return copy.Path;
}

} // namespace zz::test
