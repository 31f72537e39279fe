// Readers that turn hostile, played by another local account against the real daemon recording
// two virtual cameras: objects made before the recorder, and while it records a lock and blocks
// truncated, filled with garbage, held for ever, removed, replaced by a link or a FIFO, a holder
// killed. None may cost the recorder more than the publications it skips.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Command.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "SharedMemory.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string KSetpriv = "/usr/bin/setpriv";
// Run as another user: a copy that account may execute.
const std::string& KReader = ReaderForEveryone(std::string(ZZ_BINARY_DIR) + "/zzframes");
const char* const KCameras[] = {"Front", "Rear"};

// Runs as nobody, with the given group among its groups: with the recorder's, a reader that may
// read the frames and turned hostile.
std::vector<std::string> AsNobody(const std::string& group, std::vector<std::string> argv) {
    std::vector<std::string> all{KSetpriv, "--reuid=nobody", "--regid=nogroup", "--groups=" + group,
                                 "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string ShellAsNobody(const std::string& group, const std::string& script) {
    std::string line;
    for (const auto& word : AsNobody(group, {"sh", "-c", script}))
        line += Quoted(word) + " ";
    return line;
}

// A process of its own group, killed with the group when the test is done with it.
class TSpawned {
  public:
    TSpawned(const std::vector<std::string>& argv, const std::string& output)
        : FPid(SpawnProgram(argv, output, -1, true)) {}
    ~TSpawned() { Kill(SIGKILL); }
    TSpawned(const TSpawned&) = delete;
    TSpawned& operator=(const TSpawned&) = delete;

    bool Running() { return FPid > 0 && ::waitpid(FPid, nullptr, WNOHANG) == 0; }
    void Kill(int signal) {
        if (FPid <= 0)
            return;
        ::kill(-FPid, signal);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

  private:
    pid_t FPid;
};

class HostileReader : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to play the recorder and another user";
        if (!fs::exists(KSetpriv))
            GTEST_SKIP() << KSetpriv << " is not installed (Debian package util-linux)";
        // index.dat follows every frame; a ring of an hour never wraps during the test.
        std::string ini = "[WEBAccess]\nActive=0\n";
        for (const char* camera : KCameras)
            ini += std::string("[") + camera + "]\nActive=1\nSyncInterval=0\n" +
                   "LongOfRecordPerSec=3600\n";
        WriteText(Home / "config.ini", ini);
    }

    // The daemon, as root or as another user and group (setpriv's --reuid and --regid).
    void StartDaemon(const std::string& user = "", const std::string& group = "") {
        std::vector<std::string> argv;
        if (!user.empty())
            argv = {KSetpriv, "--reuid=" + user, "--regid=" + group, "--clear-groups"};
        const std::vector<std::string> daemon{DaemonPath(),         "--home",
                                              Home.Path().string(), "--no-v4l2",
                                              "--virtual-camera",   "Front=pattern:160x120@25",
                                              "--virtual-camera",   "Rear=pattern:160x120@25"};
        argv.insert(argv.end(), daemon.begin(), daemon.end());
        Daemon = std::make_unique<TSpawned>(argv, DaemonOutput());
        for (const char* camera : KCameras)
            ASSERT_TRUE(WaitFor([&] { return ReadIndex(RecordDir(camera)) >= 5; }, 30s))
                << camera << ": " << ReadText(DaemonOutput());
    }
    std::string DaemonOutput() const { return Home / "daemon.txt"; }
    std::string RecordDir(const std::string& camera) const { return Home / ("Records/" + camera); }
    std::string BlockPath(const std::string& camera) const {
        return TShmNamespace::PathOf(Names.BlockName(camera));
    }
    std::string LockPath() const { return TShmNamespace::PathOf(Names.LockName()); }
    int32_t Counter(const std::string& camera) const {
        return ReadHeader(MapObject(Names.BlockName(camera))).FrameCounter;
    }

    // A reader of the group takes two frames of the camera with zzframes: its counters, empty
    // when it failed (said in output).
    std::vector<uint32_t> TakeTwo(const std::string& camera, std::string& output,
                                  const std::string& group = "0") {
        std::vector<uint32_t> counters;
        output.clear();
        if (RunCommand("timeout 60 " +
                           ShellAsNobody(group, KReader + " -n 2 -t 20 " + Quoted(camera)),
                       output) != 0)
            return counters;
        std::istringstream lines(output);
        std::string counterWord, sizeWord;
        uint32_t counter = 0;
        int32_t size = 0;
        while (lines >> counterWord >> counter >> sizeWord >> size)
            counters.push_back(counter);
        return counters;
    }

    // Every frame of the run is there: 1 up to index.dat, no number missing.
    void ExpectEveryFrameFile(const std::string& camera) {
        const int32_t last = ReadIndex(RecordDir(camera));
        std::vector<int32_t> missing;
        for (int32_t n = 1; n <= last; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/%.10d.jpg", n);
            if (!fs::exists(RecordDir(camera) + name))
                missing.push_back(n);
        }
        EXPECT_TRUE(missing.empty()) << camera << ": " << missing.size() << " of " << last
                                     << " frame files missing, the first " << missing.front();
    }

    TShmNamespace Names; // the daemon and every reader inherit the prefix
    TTempDir Home;
    std::unique_ptr<TSpawned> Daemon;
};

// What a hostile reader does while both cameras record: a shell script as nobody in the
// recorder's group (LOCK, FRONT and REAR stand for the objects' files), or a lock holder that
// is killed (SIGKILL) after a while. refused: the kernel must refuse the script.
struct TAttack {
    const char* legend;
    std::string script;
    bool refused = false;
    const char* holds = nullptr; // flock's option for a holder: "-s" or "-x"
};

const TAttack KAttacks[] = {
    {"lockTruncated", "truncate -s 0 LOCK"},
    {"lockFilledWithGarbage", "head -c 1048576 /dev/urandom > LOCK"},
    {"blocksTruncated", "truncate -s 0 FRONT || truncate -s 0 REAR", true},
    {"blocksFilledWithGarbage",
     "head -c 4096 /dev/urandom | dd of=FRONT conv=notrunc status=none || "
     "head -c 4096 /dev/urandom | dd of=REAR conv=notrunc status=none",
     true},
    {"blocksRemoved", "rm -f FRONT || rm -f REAR", true},
    {"lockHeldShared", "", false, "-s"},
    {"lockHeldExclusive", "", false, "-x"},
    {"lockRemoved", "rm -f LOCK"},
    {"lockReplacedByALinkToABlock", "rm -f LOCK && ln -s FRONT LOCK"},
    {"lockReplacedByAFifo", "rm -f LOCK && mkfifo -m 0666 LOCK"},
    {"lockReplacedByAnotherFile", "rm -f LOCK && echo mine > LOCK"},
};

std::string Substitute(std::string script, const std::map<std::string, std::string>& paths) {
    for (const auto& [word, path] : paths)
        for (std::size_t at; (at = script.find(word)) != std::string::npos;)
            script.replace(at, word.size(), Quoted(path));
    return script;
}

TEST_F(HostileReader, CostsTheRecorderNothingButSkippedPublications) {
    StartDaemon();
    std::string output;
    for (const char* camera : KCameras) // the first reader makes the lock: nobody's
        ASSERT_EQ(TakeTwo(camera, output).size(), 2u) << output << ReadText(DaemonOutput());
    const std::map<std::string, std::string> paths{
        {"LOCK", LockPath()}, {"FRONT", BlockPath("Front")}, {"REAR", BlockPath("Rear")}};

    for (const TAttack& attack : KAttacks) {
        SCOPED_TRACE(attack.legend);
        std::map<std::string, int32_t> counters, indexes;
        for (const char* camera : KCameras) {
            counters[camera] = Counter(camera);
            indexes[camera] = ReadIndex(RecordDir(camera));
        }
        if (attack.holds != nullptr) {
            TSpawned holder(AsNobody("0", {"flock", attack.holds, LockPath(), "sleep", "600"}),
                            Home / "holder.txt");
            std::this_thread::sleep_for(500ms); // the holder has the lock by now
            const int32_t held = Counter("Front");
            std::this_thread::sleep_for(2s);
            EXPECT_TRUE(holder.Running()) << ReadText(Home / "holder.txt");
            EXPECT_EQ(Counter("Front"), held) << "published while a reader held the lock";
            EXPECT_GE(ReadIndex(RecordDir("Front")), indexes["Front"] + 40) << "recording";
            holder.Kill(SIGKILL); // dies holding it
        } else {
            output.clear();
            const int status =
                RunCommand(ShellAsNobody("0", Substitute(attack.script, paths)), output);
            EXPECT_EQ(status != 0, attack.refused) << output;
        }
        for (const char* camera : KCameras) {
            struct stat st {};
            EXPECT_EQ(::stat(BlockPath(camera).c_str(), &st), 0) << camera;
            EXPECT_EQ(st.st_size, 160 * 120 * 4 + 17) << camera;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << camera;
            const std::vector<uint32_t> taken = TakeTwo(camera, output);
            ASSERT_EQ(taken.size(), 2u) << camera << ": " << output;
            EXPECT_GT(taken[1], uint32_t(counters[camera])) << camera << ": no new frame";
            EXPECT_TRUE(WaitFor([&] { return ReadIndex(RecordDir(camera)) > indexes[camera]; }))
                << camera << ": recording stopped";
        }
        ASSERT_TRUE(Daemon->Running()) << ReadText(DaemonOutput());
    }
    for (const char* camera : KCameras)
        ExpectEveryFrameFile(camera);
    EXPECT_EQ(ReadText(DaemonOutput()).find("not shared"), std::string::npos)
        << "the daemon says nothing about readers";
}

// Another user made the blocks first, one that everybody may write and one of its own: both are
// replaced by blocks of the recorder's, which that user cannot read.
TEST_F(HostileReader, BlocksMadeFirstByAnotherUserAreReplaced) {
    std::string output;
    ASSERT_EQ(
        RunCommand(ShellAsNobody("nogroup",
                                 "umask 0; head -c 100 /dev/zero > " + Quoted(BlockPath("Front")) +
                                     " && umask 077 && : > " + Quoted(BlockPath("Rear"))),
                   output),
        0)
        << output;
    StartDaemon();
    for (const char* camera : KCameras) {
        struct stat st {};
        ASSERT_EQ(::stat(BlockPath(camera).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << camera;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << camera;
        EXPECT_EQ(TakeTwo(camera, output).size(), 2u) << camera << ": " << output;
        EXPECT_TRUE(TakeTwo(camera, output, "nogroup").empty()) << "read by its old owner";
        EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
    }
    EXPECT_EQ(ReadText(DaemonOutput()).find("not shared"), std::string::npos);
}

// A recorder that runs as a user of its own cannot remove what another user made at a block's
// name in the sticky /dev/shm: that camera shares nothing and says so once, records every frame,
// and the other camera shares as usual.
TEST_F(HostileReader, BlockTheRecorderCannotReplaceCostsThatCameraSharingOnly) {
    ASSERT_EQ(::chown(Home.Path().c_str(), 1, 44), 0); // daemon:video
    ASSERT_EQ(::chown((Home / "config.ini").c_str(), 1, 44), 0);
    std::string output;
    ASSERT_EQ(RunCommand(ShellAsNobody("nogroup", "echo planted > " + Quoted(BlockPath("Front"))),
                         output),
              0)
        << output;
    StartDaemon("daemon", "video");
    EXPECT_EQ(TakeTwo("Rear", output, "video").size(), 2u) << output;
    EXPECT_TRUE(TakeTwo("Front", output, "video").empty()) << output;
    const int32_t front = ReadIndex(RecordDir("Front"));
    EXPECT_TRUE(WaitFor([&] { return ReadIndex(RecordDir("Front")) > front + 10; }));
    EXPECT_EQ(ReadText(BlockPath("Front")), "planted\n");
    ExpectEveryFrameFile("Front");
    Daemon->Kill(SIGTERM);
    // One line for the camera that shares nothing, among the daemon's lines of state.
    const std::string said = ReadText(DaemonOutput());
    const std::string line = "zudaZezede: camera Front: frames not shared: " + BlockPath("Front") +
                             " belongs to user 65534 and cannot be replaced (Operation not "
                             "permitted)\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find("not shared"), said.rfind("not shared")) << said;
}

} // namespace
} // namespace zz::test
