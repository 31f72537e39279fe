// Where the GPS reader's bytes come from: a serial port, or gpsd's NMEA stream.
#pragma once

#include <cstddef>

namespace zz {

class IGPSReceiver {
  public:
    // Read's answer once the stop event has been signalled.
    static constexpr int KStopped = -1;

    virtual ~IGPSReceiver() = default;
    // One read of the reader's loop: waits for the receiver's next bytes (and for the stop
    // event) and puts at most size of them into buffer. Returns their count, 0 when this pass
    // got none, or KStopped. A port or connection that is lost is opened again here, quietly;
    // fresh is set when the bytes come from a new one, whose text has nothing to do with what
    // was pending from the old one.
    virtual int Read(char* buffer, std::size_t size, bool& fresh) = 0;
};

} // namespace zz
