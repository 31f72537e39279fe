// The GPS reader thread: reads a receiver's NMEA 0183 text and keeps its latest recommended-
// minimum sentence, which every camera stores beside each frame as the frame's ".gps" sidecar.
//
// What a receiver sends, one sentence after the other, each ending in CR LF:
//
//   $GPGGA,101520.000,5546.9411,N,03737.2502,E,1,07,1.2,155.3,M,14.2,M,,0000*6C<CR><LF>
//   $GPGSA,A,3,05,12,15,18,21,24,25,,,,,,2.1,1.2,1.7*3A<CR><LF>
//   $GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*6B<CR><LF>
//
// and what a sidecar then holds, byte for byte, without a line end:
//
//   $GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*6B
//
// Only sentences whose line begins exactly with "$GPRMC" are kept; their fields are not parsed
// and their checksum is not tested, so a receiver's own variants pass unchanged. A sentence is
// taken at its CR, an LF starts the next line, a NUL drops the rest of the text read with it
// (NMEALines.cpp has every rule). The thread keeps the last 99 sentences; the cameras use
// only whether there is one, and the last.
//
// With PORT=gpsd://HOST[:PORT] the text comes from gpsd instead (TCP port 2947 by default),
// for the usual Linux set-up in which gpsd owns the receiver. The reader asks
//
//   ?WATCH={"enable":true,"nmea":true}
//
// and gpsd answers with a few JSON lines, then passes on each sentence of its receivers:
//
//   {"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14}<CR><LF>
//   {"class":"WATCH","enable":true,"json":false,"nmea":true,"raw":0,...}<CR><LF>
//   $GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*6B<CR><LF>
//
// The same rules read that stream: the JSON lines never begin with "$GPRMC".
//
// The loop: a read waits for the receiver's first byte without a time limit and returns once
// 10 ms pass without a further one, or with 66 bytes; the bytes are taken apart under the
// lock the cameras read with, so a camera gets a whole sentence, the previous or the new one.
// Every wait also watches a stop eventfd: ending the thread never waits for a receiver that
// has fallen silent. A receiver that is unplugged (or a gpsd that restarts) is looked for
// again every second and read again once it is back, without a restart of the recorder; until
// then the cameras keep getting the last sentence received.
#include "GPS.h"

#include "GpsdClient.h"
#include "SerialPort.h"
#include "base/Error.h"
#include "base/Thread.h"

namespace zz {

namespace {

// Bytes asked for in one read.
constexpr std::size_t KReadSize = 66;

std::unique_ptr<IGPSReceiver> OpenReceiver(const std::string& port, int32_t bitRate,
                                           ISerialKernel& kernel, int stopFd) {
    if (IsGpsdAddress(port)) {
        TGpsdAddress address;
        if (ParseGpsdAddress(port, address))
            return std::make_unique<TGpsdReceiver>(std::move(address), stopFd);
    } else {
        auto serial = std::make_unique<TSerialReceiver>(kernel, port, bitRate, stopFd);
        if (serial->Open() == 0)
            return serial;
    }
    throw TException("Error open port " + port);
}

} // namespace

TGPSThread::TGPSThread(const std::string& port, int32_t bitRate)
    : TGPSThread(port, bitRate, SystemSerialKernel()) {}

TGPSThread::TGPSThread(const std::string& port, int32_t bitRate, ISerialKernel& kernel) {
    if (FStopEvent.Get() < 0)
        throw TException("Error open port " + port);
    FPort = OpenReceiver(port, bitRate, kernel, FStopEvent.Get());
    FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TGPSThread::~TGPSThread() {
    // The stop request goes first, so a wait the eventfd ends sees it at once.
    FThread.request_stop();
    FStopEvent.Signal();
    FThread.join();
}

bool TGPSThread::LatestSentence(std::string& sentence) const {
    std::lock_guard lock(FLock);
    if (FLines.Lines().empty())
        return false;
    sentence = FLines.LastRMC();
    return true;
}

std::size_t TGPSThread::LineCount() const {
    std::lock_guard lock(FLock);
    return FLines.Lines().size();
}

void TGPSThread::Execute(std::stop_token stop) {
    LowerThisThreadPriority(); // the cameras come first
    char buffer[KReadSize];
    while (!stop.stop_requested()) {
        bool fresh = false;
        const int count = FPort->Read(buffer, sizeof buffer, fresh);
        if (count == IGPSReceiver::KStopped)
            break;
        std::lock_guard lock(FLock);
        if (fresh)
            FLines.Restart();
        const std::size_t taken = FLines.Taken();
        FLines.Feed(std::string_view(buffer, static_cast<std::size_t>(count)));
        FHealth->Sentences.Add(FLines.Taken() - taken);
    }
}

} // namespace zz
