// The GPS reader's gpsd client: the receiver's sentences from gpsd's NMEA watch stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Receiver.h"
#include "base/FileHandle.h"

namespace zz {

// Where gpsd listens: PORT=gpsd://HOST[:PORT].
struct TGpsdAddress {
    std::string Host = "localhost";
    std::string Service = "2947";
};

// True when the port setting names gpsd: it begins with "gpsd://" in any letter case.
bool IsGpsdAddress(std::string_view port);
// Reads gpsd://HOST[:PORT]; an IPv6 address goes in brackets ([::1]:2947). HOST and PORT may be
// left out (localhost, 2947). False when the address is malformed.
bool ParseGpsdAddress(std::string_view port, TGpsdAddress& address);

// A receiver read through gpsd. Nothing is done until the first Read, which connects; a gpsd
// that is down, refuses or closes the connection is tried again every second, quietly.
class TGpsdReceiver final : public IGPSReceiver {
  public:
    static constexpr int KReconnectMs = 1000;
    // A connection that is neither made nor refused in this time is given up and tried again.
    static constexpr int KConnectTimeoutMs = 10000;

    TGpsdReceiver(TGpsdAddress address, int stopFd);
    int Read(char* buffer, std::size_t size, bool& fresh) override;

  private:
    // A connected socket that has sent the watch request, or -errno; stopped is set when the
    // stop event ended the attempt.
    int Connect(bool& stopped);

    const TGpsdAddress FAddress;
    const int FStopFd;
    TFileHandle FSocket;
    bool FReconnecting = false; // every attempt after the first waits a while
};

} // namespace zz
