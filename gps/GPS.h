// The GPS reader: the thread that keeps the receiver's latest $GPRMC sentence, and what the
// recorder takes from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "NMEALines.h"
#include "base/EventFd.h"
#include "base/Health.h"

namespace zz {

// The source of the ".gps" sidecars. Implementations make the check and the copy one step
// that cannot interleave with the reader's update.
class IGPSSource {
  public:
    virtual ~IGPSSource() = default;
    // False until the first sentence has been received; otherwise copies the last one.
    virtual bool LatestSentence(std::string& sentence) const = 0;
};

class IGPSReceiver;
class ISerialKernel;

// Reads NMEA 0183 text from a receiver on its own thread and keeps the sentences beginning
// "$GPRMC". The port is a serial device (/dev/ttyUSB0, /dev/ttyACM0), opened for this process
// alone at the bit rate given, or gpsd://HOST[:PORT] for the sentences of a running gpsd.
class TGPSThread final : public IGPSSource {
  public:
    // Opens the port and starts reading. Raises zz::TException "Error open port <port>" when a
    // serial port cannot be opened or a gpsd address is malformed; a gpsd that is not there
    // yet is waited for.
    TGPSThread(const std::string& port, int32_t bitRate);
    TGPSThread(const std::string& port, int32_t bitRate, ISerialKernel& kernel);
    // Ends the thread at once, whatever the receiver is doing, and closes the port.
    ~TGPSThread() override;
    TGPSThread(const TGPSThread&) = delete;
    TGPSThread& operator=(const TGPSThread&) = delete;

    bool LatestSentence(std::string& sentence) const override;
    // The number of sentences kept (at most TNMEALines::KMaxLines).
    std::size_t LineCount() const;
    // The sentences taken, for the operator.
    const std::shared_ptr<TGPSHealth>& Health() const { return FHealth; }

  private:
    void Execute(std::stop_token stop);

    TEventFd FStopEvent;
    std::unique_ptr<IGPSReceiver> FPort; // the receiver: used by the thread alone once it runs
    // Guards FLines (the sentences, the last one, the pending text): the thread's update and
    // a camera's check and copy never interleave.
    mutable std::mutex FLock;
    TNMEALines FLines;
    const std::shared_ptr<TGPSHealth> FHealth = std::make_shared<TGPSHealth>();
    // Declared last so it is stopped first, before the fields it uses go.
    std::jthread FThread;
};

} // namespace zz
