// What a GPS reader meets outside the recorder, for tests: a pseudo-terminal standing in for
// a serial receiver, and a real gpsd fed by gpsd's own gpsfake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileHandle.h"
#include "gps/GPS.h"

namespace zz::test {

// The program's path on PATH (and /usr/sbin), or empty when it is not installed.
std::string FindProgram(const std::string& name);

// The sentence a GPS reader gives the cameras now; "" before the first.
std::string Latest(const IGPSSource& gps);

// A pseudo-terminal: the reader opens Path() as its serial port, and what the test writes into
// the master arrives there as a receiver's bytes.
class TPseudoTerminal {
  public:
    TPseudoTerminal();

    bool Valid() const { return FMaster.Valid(); }
    const std::string& Path() const { return FPath; }
    // Writes everything, as fast as the reader takes it.
    bool Write(std::string_view bytes);
    // Writes bytes as a receiver at bitRate sends them: bitRate / 10 bytes a second (8N1).
    bool Send(std::string_view bytes, int bitRate);
    // True once the port is set up to pass bytes unchanged (no canonical input, no CR
    // translation): only then may the test write, or the tty would change what it reads.
    bool PassesBytesUnchanged() const;
    // The output and input bit rates in force on the port.
    uint32_t OutputRate() const;
    uint32_t InputRate() const;
    // The receiver is unplugged: the master is closed, so the port hangs up.
    void Hangup() { FMaster.Reset(); }

  private:
    TFileHandle FMaster;
    std::string FPath;
};

// True when the tty at path is in exclusive mode (TIOCEXCL): a second open of it is refused,
// or, for root whom the kernel lets in anyway, TIOCGEXCL says so.
bool OpenedExclusively(const std::string& path);

// gpsfake, in a process group of its own, replaying logs into a private gpsd listening on a
// loopback port. Prompted, it feeds a line of the logs only when told (its -i), so the test
// decides when the receiver speaks; otherwise it cycles through the logs without end, a
// sentence every pause seconds.
class TGpsFake {
  public:
    TGpsFake(const std::string& workDir, int port, const std::vector<std::string>& logs,
             bool prompted, double pause = 0.02);
    // Stops gpsfake and its gpsd.
    ~TGpsFake();
    TGpsFake(const TGpsFake&) = delete;
    TGpsFake& operator=(const TGpsFake&) = delete;

    // True once gpsd answers on its port.
    bool Listening() const;
    // True once gpsd has opened its fake receiver, which it does for its first watching client.
    bool ReceiverOpened() const;
    // Prompted: feeds the next lines of the log.
    void Feed(int lines);
    // gpsd and gpsfake die at once (SIGKILL to their process group), as in a crash.
    void Kill();
    std::string Output() const;

  private:
    std::string Ask(const std::string& request) const;

    int FPort;
    pid_t FPid = -1;
    TFileHandle FInput;
    std::string FOutput;
};

// A loopback TCP port that nothing listens on right now.
int FreeLoopbackPort();

// The ".gps" sidecar of frame number in a record directory without parts; "" when it has none.
std::string Sidecar(const std::string& records, int32_t number);
// The sidecar of the last frame recorded (the one index.dat names).
std::string LatestSidecar(const std::string& records);

} // namespace zz::test
