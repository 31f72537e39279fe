// zzframes, the reader program, against the real daemon with a virtual camera: ffmpeg decodes
// the stream it writes, saved frames decode, another user gets a permission error, bad usage
// and a camera that never comes end with their own status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "Command.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "JpegTestUtil.h"
#include "SharedMemory.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string KReader = std::string(ZZ_BINARY_DIR) + "/zzframes";

class Reader : public ::testing::Test {
  protected:
    // The daemon recording camera "Front cam" (320x240 at 25 frames a second), its live view
    // off; returns once the camera's block exists. Started under umask 0: the block must come
    // out 0640 all the same.
    std::unique_ptr<TDaemon> StartDaemon() {
        // index.dat follows every frame (no syncs), which the tests watch to see recording go on.
        WriteText(Home / "config.ini",
                  "[WEBAccess]\nActive=0\n[Front cam]\nActive=1\nSyncInterval=0\n");
        const mode_t saved = ::umask(0);
        auto daemon = std::make_unique<TDaemon>(
            Home.Path().string(),
            std::vector<std::string>{"--home", Home.Path().string(), "--no-v4l2",
                                     "--virtual-camera", "Front cam=pattern:320x240@25"});
        ::umask(saved);
        EXPECT_TRUE(WaitFor([&] { return fs::exists(BlockPath()); })) << daemon->Output();
        return daemon;
    }
    std::string BlockPath() { return TShmNamespace::PathOf(Names.BlockName("Front cam")); }

    TShmNamespace Names; // the daemon and every reader inherit the prefix
    TTempDir Home;
};

TEST_F(Reader, FfmpegDecodesTheLiveFramesItStreams) {
    if (!fs::exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "/usr/bin/ffmpeg is not installed (Debian package ffmpeg)";
    auto daemon = StartDaemon();
    std::string output;
    // framemd5: one line per decoded frame, with its size in bytes and the picture's digest.
    const int status =
        RunCommand("timeout 60 " + KReader +
                       " -q -s -n 25 'Front cam' | timeout 60 /usr/bin/ffmpeg "
                       "-hide_banner -nostdin -loglevel error -f mjpeg -i - -f framemd5 -",
                   output);
    EXPECT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::string line;
    int frames = 0;
    std::set<std::string> pictures;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        ++frames;
        EXPECT_NE(line.find(" 153600, "), std::string::npos) << "320x240 4:2:2: " << line;
        pictures.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(frames, 25) << output;
    EXPECT_GT(pictures.size(), 20u) << "the frames are live, not one picture repeated";

    struct stat st;
    ASSERT_EQ(::stat(BlockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_size, 320 * 240 * 4 + 17);
    ASSERT_EQ(::stat(TShmNamespace::PathOf(Names.LockName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Reader, SavesFramesNamedByTheirCounterAndPrintsThem) {
    auto daemon = StartDaemon();
    const std::string out = Home / "frames";
    fs::create_directory(out);
    std::string output;
    ASSERT_EQ(
        RunCommand("timeout 60 " + KReader + " -n 5 -o " + Quoted(out) + " 'Front cam'", output), 0)
        << output;
    std::istringstream lines(output);
    std::string counterWord, sizeWord;
    uint32_t counter = 0;
    std::size_t size = 0;
    int printed = 0;
    while (lines >> counterWord >> counter >> sizeWord >> size) {
        EXPECT_EQ(counterWord + " " + sizeWord, "counter size");
        char name[32];
        std::snprintf(name, sizeof name, "/%010u.jpg", counter);
        const auto frame = ReadBytes(out + name);
        EXPECT_EQ(frame.size(), size) << name;
        std::vector<uint8_t> pixels;
        int width = 0, height = 0, components = 0;
        EXPECT_TRUE(DecodeJpeg(frame, pixels, width, height, components)) << name;
        EXPECT_EQ(width, 320);
        ++printed;
    }
    EXPECT_EQ(printed, 5) << output;

    std::string listed;
    EXPECT_EQ(RunCommand(KReader + " --list", listed), 0);
    EXPECT_NE(listed.find("Front cam\n"), std::string::npos) << listed;
}

TEST_F(Reader, AnotherUserGetsAPermissionErrorAndTheRecorderGoesOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the reader as another user (nobody)";
    if (!fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "/usr/bin/setpriv is not installed (Debian package util-linux)";
    auto daemon = StartDaemon();
    const std::string index = Home / "Records/Front cam";
    std::string output;
    const int status = RunCommand("timeout 60 /usr/bin/setpriv --reuid=nobody --regid=nogroup "
                                  "--clear-groups " +
                                      ReaderForEveryone(KReader) + " -n 1 'Front cam'",
                                  output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
    EXPECT_NE(output.find("group"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(TShmNamespace::PathOf(Names.LockName())))
        << "a reader who may not read leaves no lock that would keep others out";
    const int32_t before = ReadIndex(index);
    EXPECT_TRUE(WaitFor([&] { return ReadIndex(index) > before + 5; })) << "still recording";
    EXPECT_TRUE(daemon->Running());
    EXPECT_EQ(daemon->Output(), "") << "the daemon says nothing about readers";
}

// The recorder runs as a user and group of its own (daemon:video here); a reader of another
// user joins by being in that group. The lock the reader makes gets the recorder's group, or the
// recorder could not open it and would publish nothing.
TEST_F(Reader, AReaderInTheRecordersGroupReadsItsFrames) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the recorder and the reader as other users";
    if (!fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "/usr/bin/setpriv is not installed (Debian package util-linux)";
    // index.dat follows every frame (no syncs), which the tests watch to see recording go on.
    WriteText(Home / "config.ini",
              "[WEBAccess]\nActive=0\n[Front cam]\nActive=1\nSyncInterval=0\n");
    ASSERT_EQ(::chown(Home.Path().c_str(), 1, 44), 0);
    ASSERT_EQ(::chown((Home / "config.ini").c_str(), 1, 44), 0);
    // The recorder ends by itself within a minute whatever happens; the reader is waited for.
    const std::string script =
        "timeout 60 /usr/bin/setpriv --reuid=daemon --regid=video --clear-groups " + DaemonPath() +
        " --home " + Quoted(Home.Path()) +
        " --no-v4l2 --virtual-camera 'Front cam=pattern:320x240@25' >" +
        Quoted(Home / "daemon.txt") + " 2>&1 & recorder=$!; " +
        "timeout 60 /usr/bin/setpriv --reuid=nobody --regid=nogroup --groups=video " + KReader +
        " -n 3 -t 20 'Front cam'; status=$?; kill $recorder; wait $recorder; exit $status";
    std::string output;
    EXPECT_EQ(RunCommand("{ " + script + "; } 2>&1", output), 0)
        << output << ReadText(Home / "daemon.txt");
    struct stat st;
    ASSERT_EQ(::stat(TShmNamespace::PathOf(Names.LockName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 44u) << "the lock has the recorder's group";
    ASSERT_EQ(::stat(BlockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 44u);
}

// The Python example of the README (reader/zz_frame.py), standard library only, takes a frame.
TEST_F(Reader, PythonExampleTakesAJpeg) {
    const std::string example = std::string(ZZ_SOURCE_DIR) + "/reader/zz_frame.py";
    const std::string readme = ReadText(std::string(ZZ_SOURCE_DIR) + "/README.md");
    EXPECT_NE(readme.find("```python\n" + ReadText(example) + "```\n"), std::string::npos)
        << "the README shows " << example << " as it is";
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "/usr/bin/python3 is not installed (Debian package python3)";
    auto daemon = StartDaemon();
    const std::string out = Home / "frame.jpg";
    std::string output;
    ASSERT_EQ(
        RunCommand("timeout 60 /usr/bin/python3 " + Quoted(example) + " 'Front cam' " + Quoted(out),
                   output),
        0)
        << output;
    EXPECT_EQ(output.rfind("counter ", 0), 0u) << output;
    std::vector<uint8_t> pixels;
    int width = 0, height = 0, components = 0;
    EXPECT_TRUE(DecodeJpeg(ReadBytes(out), pixels, width, height, components)) << output;
    EXPECT_EQ(width, 320);
}

// A block as the recorder leaves it, made by the test: its frame FRAME of 4 bytes under the
// counter given (size 0: no frame yet). The reader's waits can then be set up one by one.
class FakeBlock : public ::testing::Test {
  public:
    void MakeBlock(uint32_t counter, int32_t size) {
        const std::string path = TShmNamespace::PathOf(Names.BlockName("Cam"));
        std::vector<uint8_t> block(17 + 64, 0);
        const int32_t header[4] = {17, 64, int32_t(counter), size};
        std::memcpy(block.data(), header, sizeof header);
        std::memcpy(block.data() + 16, "\xff\xd8\xff\xd9", 4);
        WriteText(path, std::string(block.begin(), block.end()));
        ::chmod(path.c_str(), 0640);
    }
    std::string LockPath() { return TShmNamespace::PathOf(Names.LockName()); }

  protected:
    TShmNamespace Names;
    TTempDir Home;
};

// Every wait of the reader (for the block, for a lock it can use, for the lock, for a frame)
// ends with -t (status 3) and with SIGINT (status 0).
struct TWaitCase {
    const char* legend;
    std::function<void(FakeBlock& test, TFileHandle& held)> setUp;
};

class ReaderWaits : public FakeBlock, public ::testing::WithParamInterface<TWaitCase> {};

TEST_P(ReaderWaits, EndWithTheTimeoutAndWithSigint) {
    TFileHandle held;
    GetParam().setUp(*this, held);
    std::string output;
    EXPECT_EQ(RunCommand("timeout 30 " + KReader + " -t 1 Cam", output), 3) << output;
    EXPECT_NE(output.find("timeout"), std::string::npos) << output;

    const std::string said = Home / "interrupted.txt";
    const pid_t pid = SpawnProgram({KReader, "Cam"}, said);
    std::this_thread::sleep_for(300ms);
    ::kill(pid, SIGINT);
    int status = -1;
    const bool ended = WaitFor(
        [&] {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) != pid)
                return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        10s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "deaf to SIGINT: " << ReadText(said);
    EXPECT_EQ(status, 0) << ReadText(said);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ReaderWaits,
    ::testing::Values(
        TWaitCase{"forTheBlock", [](FakeBlock&, TFileHandle&) {}},
        TWaitCase{"forAFrame", [](FakeBlock& test, TFileHandle&) { test.MakeBlock(0, 0); }},
        // A directory with something in it: nobody can remove it, nor use it as a lock.
        TWaitCase{"forAUsableLock",
                  [](FakeBlock& test, TFileHandle&) {
                      test.MakeBlock(7, 4);
                      fs::create_directories(test.LockPath() + "/inside");
                  }},
        TWaitCase{"forTheLock",
                  [](FakeBlock& test, TFileHandle& held) {
                      test.MakeBlock(7, 4);
                      held.Reset(::open(test.LockPath().c_str(), O_RDONLY | O_CREAT, 0640));
                      ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0); // as if it hung
                  }}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// -o writes into the directory given and never through a symbolic link: not at the
// directory's name, not at a frame's name that someone planted in a directory others write.
TEST_F(FakeBlock, SavesNoFrameThroughALink) {
    MakeBlock(7, 4);
    const std::string out = Home / "frames", target = Home / "target";
    fs::create_directory(out);
    WriteText(target, "untouched");
    fs::create_directory_symlink(out, Home / "link");
    std::string output;
    EXPECT_EQ(
        RunCommand("timeout 30 " + KReader + " -n 1 -t 10 -o " + Quoted(Home / "link") + " Cam",
                   output),
        2)
        << output;
    EXPECT_NE(output.find("symbolic link"), std::string::npos) << output;

    fs::create_symlink(target, out + "/0000000007.jpg");
    EXPECT_EQ(
        RunCommand("timeout 30 " + KReader + " -n 1 -t 10 -o " + Quoted(out) + " Cam", output), 1)
        << output;
    EXPECT_NE(output.find("0000000007.jpg"), std::string::npos) << output;
    EXPECT_EQ(ReadText(target), "untouched");

    fs::remove(out + "/0000000007.jpg");
    EXPECT_EQ(
        RunCommand("timeout 30 " + KReader + " -n 1 -t 10 -o " + Quoted(out) + " Cam", output), 0)
        << output;
    EXPECT_EQ(ReadText(out + "/0000000007.jpg"), "\xff\xd8\xff\xd9");
}

struct TUsageCase {
    const char* legend;
    std::string environment, arguments;
    int status;
    const char* says;
};

class ReaderUsage : public Reader, public ::testing::WithParamInterface<TUsageCase> {};

TEST_P(ReaderUsage, EndsWithItsStatusAndSaysWhy) {
    std::string output;
    EXPECT_EQ(RunCommand("timeout 60 env " + GetParam().environment + " " + KReader + " " +
                             GetParam().arguments,
                         output),
              GetParam().status)
        << output;
    EXPECT_NE(output.find(GetParam().says), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderUsage,
    ::testing::Values(TUsageCase{"noCamera", "", "", 2, "usage:"},
                      TUsageCase{"twoCameras", "", "a b", 2, "usage:"},
                      TUsageCase{"badCount", "", "-n 0 Cam", 2, "--count"},
                      TUsageCase{"badTimeout", "", "-t soon Cam", 2, "--timeout"},
                      TUsageCase{"unknownOption", "", "--frobnicate Cam", 2, "usage:"},
                      TUsageCase{"outputNoDirectory", "", "-o /nonexistent Cam", 2, "/nonexistent"},
                      TUsageCase{"badPrefix", "ZZ_SHM_PREFIX=a/b", "Cam", 2, "ZZ_SHM_PREFIX"},
                      TUsageCase{"cameraThatNeverComes", "", "-t 0.5 Absent", 3, "Absent"},
                      TUsageCase{"help", "", "--help", 0, "ffmpeg -f mjpeg -i -"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

} // namespace
} // namespace zz::test
