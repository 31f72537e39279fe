// The reader's side of the protocol in shm/zz_shared_frame.h: names, making QivoLock (at the
// same moment as another reader, under any umask, whatever it holds), what is not a lock, a
// holder that died, and taking a frame from a block that changed under the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "FakeCapture.h"
#include "SharedMemory.h"
#include "shm/zz_shared_frame.h"

namespace zz::test {
namespace {

struct TPrefixCase {
    const char* legend;
    std::string value;
    bool accepted;
};

class ShmPrefix : public ::testing::TestWithParam<TPrefixCase> {};

TEST_P(ShmPrefix, OnlyPlainNamesAreTaken) {
    ::setenv(ZZ_SHM_PREFIX_ENV, GetParam().value.c_str(), 1);
    const char* prefix = zz_shm_prefix();
    ::unsetenv(ZZ_SHM_PREFIX_ENV);
    if (GetParam().accepted) {
        ASSERT_NE(prefix, nullptr);
        char name[ZZ_SHM_NAME_SIZE];
        ASSERT_EQ(zz_shm_name(name, sizeof name, prefix, "Cam", 3), 0);
        EXPECT_EQ(std::string(name), "/" + GetParam().value + "F43616D");
    } else {
        EXPECT_EQ(prefix, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ShmPrefix,
                         ::testing::Values(TPrefixCase{"empty", "", true},
                                           TPrefixCase{"plain", "test-1.a_", true},
                                           TPrefixCase{"longest", std::string(64, 'p'), true},
                                           TPrefixCase{"tooLong", std::string(65, 'p'), false},
                                           TPrefixCase{"slash", "a/b", false},
                                           TPrefixCase{"blank", "a b", false},
                                           TPrefixCase{"dotdot", "../", false}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

TEST(ShmName, LockAndBlockNamesFitAFileName) {
    char name[ZZ_SHM_NAME_SIZE];
    ASSERT_EQ(zz_shm_name(name, sizeof name, "", nullptr, 0), 0);
    EXPECT_STREQ(name, "/QivoLock");
    ASSERT_EQ(zz_shm_name(name, sizeof name, "", "", 0), 0);
    EXPECT_STREQ(name, "/F");
    const std::string longest(127, 'x'); // "F" and 254 digits: 255 bytes in /dev/shm
    EXPECT_EQ(zz_shm_name(name, sizeof name, "", longest.data(), longest.size()), 0);
    const std::string tooLong(128, 'x');
    EXPECT_EQ(zz_shm_name(name, sizeof name, "", tooLong.data(), tooLong.size()), -ENAMETOOLONG);
    EXPECT_EQ(zz_shm_name(name, 9, "", "Cam", 3), 0);
    EXPECT_EQ(zz_shm_name(name, 8, "", "Cam", 3), -ENAMETOOLONG) << "no room for the terminator";
}

class QivoLock : public ::testing::Test {
  protected:
    std::string Path() const { return TShmNamespace::PathOf(Names.LockName()); }
    struct stat Stat() {
        struct stat st {};
        ::lstat(Path().c_str(), &st);
        return st;
    }
    TShmNamespace Names;
};

// Readers that start together make one lock between them and hold it shared at once; a writer
// (the recorder's side, LOCK_EX) excludes the readers and the other writers: no increment is
// lost and no reader ever sees a pair written half-way.
TEST_F(QivoLock, ReadersShareOneLockThatExcludesWriters) {
    const std::string pairName = Names.Prefix() + "pair";
    {
        TFileHandle file(::shm_open(("/" + pairName).c_str(), O_RDWR | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(file.Get(), 16), 0);
    }
    const int rounds = 2000;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<TPeer>> peers;
    for (int p = 0; p < 4; ++p) {
        const bool writer = p % 2 == 0;
        peers.push_back(std::make_unique<TPeer>([&, writer](int, int out) {
            char c;
            ::close(go[1]);
            ::read(go[0], &c, 1); // all start when the test closes the pipe
            int fd;
            if (zz_qivolock_open(Names.LockName().c_str(), 1, &fd) < 0)
                return 1;
            TSharedMapping pair = MapObject("/" + pairName, true);
            volatile uint64_t* value = reinterpret_cast<uint64_t*>(pair.Data());
            int torn = 0;
            for (int i = 0; i < rounds; ++i) {
                if (zz_qivolock_lock(fd, writer ? LOCK_EX : LOCK_SH, -1) != 0)
                    return 2;
                // Read, yield, write: without exclusion, increments get lost and pairs tear.
                const uint64_t seen = value[0];
                if (i % 64 == 0)
                    ::sched_yield();
                if (writer) {
                    value[0] = seen + 1;
                    value[1] = seen + 1;
                } else {
                    torn += value[1] != seen;
                }
                zz_qivolock_unlock(fd);
            }
            struct stat st;
            ::fstat(fd, &st);
            PeerWriteLine(out, std::to_string(st.st_ino) + " " + std::to_string(torn));
            return 0;
        }));
    }
    ::close(go[0]);
    ::close(go[1]);
    std::string first;
    for (auto& peer : peers) {
        std::string line;
        ASSERT_TRUE(peer->ReadLine(line, std::chrono::seconds(60)));
        EXPECT_EQ(peer->Wait(), 0);
        const std::string inode = line.substr(0, line.find(' '));
        if (first.empty())
            first = inode;
        EXPECT_EQ(inode, first) << "two locks were made";
        EXPECT_EQ(line.substr(line.find(' ') + 1), "0") << "a reader saw a pair written half-way";
    }
    TSharedMapping pair = MapObject("/" + pairName);
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(pair.Data()), uint64_t(2 * rounds));
}

TEST_F(QivoLock, IsMadeReadableByUserAndGroupWhateverTheUmask) {
    for (mode_t mask : {mode_t(077), mode_t(0), mode_t(022)}) {
        const mode_t saved = ::umask(mask);
        int fd;
        const int rc = zz_qivolock_open(Names.LockName().c_str(), 1, &fd);
        ::umask(saved);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Stat().st_mode & 0777, 0640u) << "umask " << mask;
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << "flock needs no more";
        zz_qivolock_close(fd);
        ::unlink(Path().c_str());
    }
}

// The lock is the file, not what it holds: whatever size or bytes a reader left in it.
TEST_F(QivoLock, AnyRegularFileServesWhateverItHolds) {
    for (std::size_t size : {std::size_t(0), std::size_t(64), std::size_t(1) << 20}) {
        WriteText(Path(), std::string(size, '\xa5'));
        int fd;
        ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 0, &fd), 0) << size;
        EXPECT_EQ(zz_qivolock_lock(fd, LOCK_EX, 0), 0) << size;
        zz_qivolock_unlock(fd);
        zz_qivolock_close(fd);
    }
}

// Something else at the lock's name is refused at once: a link is not followed, and a FIFO
// with no writer neither blocks the open nor is used.
struct TNotALockCase {
    const char* legend;
    std::function<void(const std::string& path)> make;
    int error;
};

class NotALock : public QivoLock, public ::testing::WithParamInterface<TNotALockCase> {};

TEST_P(NotALock, IsRefusedWithoutWaiting) {
    GetParam().make(Path());
    for (int create : {0, 1}) {
        int fd = -1;
        EXPECT_EQ(zz_qivolock_open(Names.LockName().c_str(), create, &fd), GetParam().error)
            << "create " << create;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Objects, NotALock,
    ::testing::Values(TNotALockCase{"fifo",
                                    [](const std::string& path) { ::mkfifo(path.c_str(), 0666); },
                                    -EINVAL},
                      TNotALockCase{"directory",
                                    [](const std::string& path) { ::mkdir(path.c_str(), 0777); },
                                    -EINVAL},
                      TNotALockCase{"linkToAFile",
                                    [](const std::string& path) {
                                        WriteText(path + ".target", "");
                                        ::symlink((path + ".target").c_str(), path.c_str());
                                    },
                                    -ELOOP},
                      TNotALockCase{"danglingLink",
                                    [](const std::string& path) {
                                        ::symlink((path + ".nowhere").c_str(), path.c_str());
                                    },
                                    -ELOOP}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// A reader that holds the lock keeps the writer out for as long as it lives; the kernel gives
// the lock back when it dies, with nothing to recover.
TEST_F(QivoLock, HolderThatDiedReleasesIt) {
    auto holder = StartLockHolder(Names.LockName());
    std::string line;
    ASSERT_TRUE(holder->ReadLine(line));
    ASSERT_EQ(line, "locked");
    int fd;
    ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 0, &fd), 0);
    EXPECT_EQ(zz_qivolock_lock(fd, LOCK_EX, 20'000'000), -ETIMEDOUT) << "held by a live reader";
    EXPECT_EQ(zz_qivolock_lock(fd, LOCK_SH, 0), 0) << "readers share it";
    zz_qivolock_unlock(fd);

    holder->Kill();
    EXPECT_EQ(zz_qivolock_lock(fd, LOCK_EX, 0), 0) << "free once its holder is gone";
    zz_qivolock_unlock(fd);
    zz_qivolock_close(fd);
}

TEST_F(QivoLock, ReplacedWhenItsNameHoldsAnotherObject) {
    int fd;
    ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 1, &fd), 0);
    const std::string name = Names.LockName();
    EXPECT_EQ(zz_qivolock_replaced(fd, name.c_str()), 0);
    ::unlink(Path().c_str());
    EXPECT_EQ(zz_qivolock_replaced(fd, Names.LockName().c_str()), 1) << "removed";
    int other;
    ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 1, &other), 0);
    EXPECT_EQ(zz_qivolock_replaced(fd, Names.LockName().c_str()), 1) << "made anew";
    EXPECT_EQ(zz_qivolock_replaced(other, Names.LockName().c_str()), 0);
    // The old lock kept under another name, a link to it at the lock's name.
    const std::string kept = Path() + ".kept";
    ASSERT_EQ(::rename(Path().c_str(), kept.c_str()), 0);
    ASSERT_EQ(::symlink(kept.c_str(), Path().c_str()), 0);
    EXPECT_EQ(zz_qivolock_replaced(other, name.c_str()), 1) << "a link is not the lock";
    zz_qivolock_close(fd);
    zz_qivolock_close(other);
}

// A lock that a reader made gets the group of the block it reads (the recorder's), and stays
// readable by that group only; one made by another user is left alone.
TEST_F(QivoLock, ReaderGivesItsLockTheBlocksGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give objects another group";
    const std::string block = TShmNamespace::PathOf(Names.BlockName("Cam"));
    WriteText(block, std::string(32, '\0'));
    ASSERT_EQ(::chown(block.c_str(), 0, 44), 0);
    TFileHandle blockFile(::open(block.c_str(), O_RDONLY));
    int fd;
    ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 1, &fd), 0);
    EXPECT_EQ(zz_qivolock_share(fd, blockFile.Get()), 0);
    EXPECT_EQ(Stat().st_gid, 44u);
    EXPECT_EQ(Stat().st_mode & 0777, 0640u);

    ASSERT_EQ(::fchown(fd, 65534, 65534), 0); // now another user's
    EXPECT_EQ(zz_qivolock_share(fd, blockFile.Get()), 0);
    EXPECT_EQ(Stat().st_gid, 65534u);
    zz_qivolock_close(fd);
}

// The reader's take checks the block before it copies: one that was cut short or removed says
// so (-ESTALE, map it again) instead of faulting, and a header that lies is not followed.
TEST_F(QivoLock, TakeRefusesABlockCutShortOrAHeaderThatLies) {
    const std::string name = Names.BlockName("Cam");
    {
        TFileHandle file(::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(file.Get(), 100), 0);
    }
    TSharedMapping writer = MapObject(name, true);
    int lock = -1, fd = -1;
    const void* block = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 1, &lock), 0);
    ASSERT_EQ(zz_shared_frame_open(name.c_str(), &fd, &block, &size), 0);
    ASSERT_EQ(size, 100u);
    uint8_t out[200];
    uint32_t counter = 0;
    zz_sf_set(writer.Data(), ZZ_SF_FRAME_COUNTER, 7);
    zz_sf_set(writer.Data(), ZZ_SF_FRAME_SIZE, 84); // to the block's last byte
    EXPECT_EQ(zz_shared_frame_take(lock, fd, block, size, out, sizeof out, &counter, 0), 84);
    EXPECT_EQ(counter, 7u);
    zz_sf_set(writer.Data(), ZZ_SF_FRAME_SIZE, 85);
    EXPECT_EQ(zz_shared_frame_take(lock, fd, block, size, out, sizeof out, &counter, 0), -EMSGSIZE);
    zz_sf_set(writer.Data(), ZZ_SF_FRAME_SIZE, 20);
    EXPECT_EQ(zz_shared_frame_take(lock, fd, block, size, out, 10, &counter, 0), -EMSGSIZE)
        << "no room in out";

    ASSERT_EQ(::ftruncate(writer.Fd(), 0), 0);
    EXPECT_EQ(zz_shared_frame_take(lock, fd, block, size, out, sizeof out, &counter, 0), -ESTALE);
    ASSERT_EQ(::ftruncate(writer.Fd(), 100), 0);
    ASSERT_EQ(::shm_unlink(name.c_str()), 0);
    EXPECT_EQ(zz_shared_frame_take(lock, fd, block, size, out, sizeof out, &counter, 0), -ESTALE);
    zz_shared_frame_close(fd, block, size);
    zz_qivolock_close(lock);
}

} // namespace
} // namespace zz::test
