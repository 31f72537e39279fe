// The reader's side of the protocol in shm/zz_shared_frame.h: names, making QivoLock (at the
// same moment as another reader, after a maker that died half-way, under any umask), and
// taking it over from a holder that died.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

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
    struct stat Stat() {
        struct stat st {};
        ::stat(TShmNamespace::PathOf(Names.LockName()).c_str(), &st);
        return st;
    }
    TShmNamespace Names;
};

// Readers that start together make one lock between them, and it excludes them from each other.
TEST_F(QivoLock, ReadersMakingItTogetherShareOneLockThatExcludes) {
    const std::string counterName = Names.Prefix() + "counter";
    {
        TFileHandle file(::shm_open(("/" + counterName).c_str(), O_RDWR | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(file.Get(), 8), 0);
    }
    const int readers = 4, rounds = 2000;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<TPeer>> peers;
    for (int r = 0; r < readers; ++r)
        peers.push_back(std::make_unique<TPeer>([&](int, int out) {
            char c;
            ::close(go[1]);
            ::read(go[0], &c, 1); // all start when the test closes the pipe
            int fd;
            void* lock;
            if (zz_qivolock_open(Names.LockName().c_str(), 1, &fd, &lock) < 0)
                return 1;
            TSharedMapping counter = MapObject("/" + counterName, true);
            struct stat st;
            ::fstat(fd, &st);
            for (int i = 0; i < rounds; ++i) {
                if (zz_qivolock_lock(lock, -1) != 0)
                    return 2;
                // Read, yield, write: without exclusion, increments get lost.
                volatile uint64_t* value = reinterpret_cast<uint64_t*>(counter.Data());
                const uint64_t seen = *value;
                if (i % 64 == 0)
                    ::sched_yield();
                *value = seen + 1;
                zz_qivolock_unlock(lock);
            }
            PeerWriteLine(out, std::to_string(st.st_ino));
            return 0;
        }));
    ::close(go[0]);
    ::close(go[1]);
    std::string first;
    for (auto& peer : peers) {
        std::string inode;
        ASSERT_TRUE(peer->ReadLine(inode, std::chrono::seconds(60)));
        EXPECT_EQ(peer->Wait(), 0);
        if (first.empty())
            first = inode;
        EXPECT_EQ(inode, first) << "two locks were made";
    }
    TSharedMapping counter = MapObject("/" + counterName);
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(counter.Data()), uint64_t(readers * rounds));
}

// A maker that died before the lock was ready leaves an object nobody may use; the next reader
// waits a moment for it, then makes it anew.
TEST_F(QivoLock, HalfMadeLockIsMadeAnewByTheNextReader) {
    for (off_t size : {off_t(0), off_t(64)}) {
        {
            TFileHandle file(::shm_open(Names.LockName().c_str(), O_RDWR | O_CREAT, 0600));
            ASSERT_EQ(::ftruncate(file.Get(), size), 0);
        }
        const ino_t halfMade = Stat().st_ino;
        int fd;
        void* lock;
        EXPECT_EQ(zz_qivolock_open(Names.LockName().c_str(), 0, &fd, &lock), -EAGAIN)
            << "the recorder's open takes no unfinished lock";
        ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 1, &fd, &lock), 0);
        EXPECT_NE(Stat().st_ino, halfMade);
        EXPECT_EQ(zz_qivolock_lock(lock, 0), 0);
        zz_qivolock_unlock(lock);
        zz_qivolock_close(fd, lock);
        ::shm_unlink(Names.LockName().c_str());
    }
}

TEST_F(QivoLock, IsMadeForUserAndGroupWhateverTheUmask) {
    for (mode_t mask : {mode_t(077), mode_t(0), mode_t(022)}) {
        const mode_t saved = ::umask(mask);
        int fd;
        void* lock;
        const int rc = zz_qivolock_open(Names.LockName().c_str(), 1, &fd, &lock);
        ::umask(saved);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Stat().st_mode & 0777, 0660u) << "umask " << mask;
        EXPECT_EQ(Stat().st_size, ZZ_QIVOLOCK_SIZE);
        zz_qivolock_close(fd, lock);
        ::shm_unlink(Names.LockName().c_str());
    }
}

TEST_F(QivoLock, HolderThatDiedIsRecoveredFromByTheNextReader) {
    auto holder = StartLockHolder(Names.LockName());
    std::string line;
    ASSERT_TRUE(holder->ReadLine(line));
    ASSERT_EQ(line, "locked");
    int fd;
    void* lock;
    ASSERT_EQ(zz_qivolock_open(Names.LockName().c_str(), 0, &fd, &lock), 0);
    EXPECT_EQ(zz_qivolock_lock(lock, 20'000'000), -ETIMEDOUT) << "held by a live reader";

    holder->Kill();
    EXPECT_EQ(zz_qivolock_lock(lock, 20'000'000'000LL), 1) << "taken over from the dead";
    zz_qivolock_unlock(lock);
    EXPECT_EQ(zz_qivolock_lock(lock, 0), 0) << "and usable as before";
    zz_qivolock_unlock(lock);
    zz_qivolock_close(fd, lock);
}

} // namespace
} // namespace zz::test
