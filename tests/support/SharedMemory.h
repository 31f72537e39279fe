// Frame sharing in tests: shared object names of the test's own, a look into a block, and reader
// processes (forked, talking over pipes) that take frames or hold QivoLock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/FileHandle.h"
#include "recorder/SharedFrame.h"

namespace zz::test {

// Sets ZZ_SHM_PREFIX to a prefix of this process's own, so that tests running side by side (and
// a recorder on the machine) never meet; at the end removes every object under it. Make it
// before any thread starts: it changes the environment.
class TShmNamespace {
  public:
    TShmNamespace();
    ~TShmNamespace();
    TShmNamespace(const TShmNamespace&) = delete;
    TShmNamespace& operator=(const TShmNamespace&) = delete;

    const std::string& Prefix() const { return FPrefix; }
    std::string LockName() const;                           // "/<prefix>QivoLock"
    std::string BlockName(const std::string& camera) const; // "/<prefix>F<hex>"
    // The object's file: "/dev/shm" followed by its name.
    static std::string PathOf(const std::string& name) { return "/dev/shm" + name; }

  private:
    std::string FPrefix;
};

// The object mapped whole, read-only or writable; invalid when it does not exist.
TSharedMapping MapObject(const std::string& name, bool writable = false);

struct TBlockHeader {
    int32_t Overhead = 0, Capacity = 0, FrameCounter = 0, FrameSize = 0;
};
TBlockHeader ReadHeader(const TSharedMapping& block);

// A process forked to play a reader. Its body runs in the child with the ends of two pipes:
// lines from the test arrive on `in`, its answers go to `out`; the child ends when it returns.
class TPeer {
  public:
    using TBody = std::function<int(int in, int out)>;
    explicit TPeer(TBody body);
    // Kills the child if it still runs.
    ~TPeer();
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    // The next line the child wrote; false when none came within the limit or it ended.
    bool ReadLine(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends a line to the child.
    void Tell(const std::string& line);
    // SIGKILL, and waits for the end.
    void Kill();
    // Waits for the end; the exit status, 128 + signal, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    pid_t FPid = -1;
    TFileHandle FToChild, FFromChild;
    std::string FPending;
};

// For bodies: a blocking read of one line (false at the end of input), and a write.
bool PeerReadLine(int fd, std::string& line);
void PeerWriteLine(int fd, const std::string& line);

// A reader that makes (or opens) QivoLock, takes it shared and says "locked", then keeps it until
// it is told anything (or killed), gives it back and says "released".
std::unique_ptr<TPeer> StartLockHolder(const std::string& lockName);

// A reader that makes (or opens) QivoLock and says "ready"; then for every "take" it opens the
// block blockName, takes its frame under the lock and answers "COUNTER SIZE HEX-BYTES"
// ("error CODE" on failure).
std::unique_ptr<TPeer> StartFrameReader(const std::string& lockName, const std::string& blockName);

struct TTakenFrame {
    uint32_t Counter = 0;
    int32_t Size = -1; // negative: the reader's error code
    std::vector<uint8_t> Bytes;
};
// Asks a frame reader for a frame.
TTakenFrame Take(TPeer& reader);

// The reader program path copied where every account may run it (the build may lie in a
// directory only its owner may enter, as a fresh clone under mktemp -d does), for tests that
// run it as another user. Made once per process, removed at its exit.
const std::string& ReaderForEveryone(const std::string& built);

} // namespace zz::test
