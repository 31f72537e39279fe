// The live view's HTTP server as the service object drives it: port, address, limits,
// activation, deactivation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zz {

class TLatestFrame;

// What the live view lets its connections take, so that no client can keep descriptors or
// frames from the recorder. A value below 1 takes the default.
struct TWebLimits {
    // Connections open at once, and from one client address. Loopback is no exception: a
    // reverse proxy on the machine counts as one client, as a NAT router in front of many
    // viewers does, so the per-address default is half the total (one host cannot take every
    // connection) and still lets a thousand viewers in through one address.
    int32_t MaxConnections = 2000;
    int32_t MaxConnectionsPerAddress = 1000;
    // A connection that has not sent its whole request line by then is closed.
    std::chrono::milliseconds RequestTimeout{5000};
    // A part (a JPEG of tens of kilobytes) not handed to the kernel by then is closed: its
    // viewer has stopped reading, and the picture it holds is freed.
    std::chrono::milliseconds SendTimeout{30000};
};

// Serves /cameraN as a multipart/x-mixed-replace stream of the camera's latest frames.
class IMJPEGServer {
  public:
    virtual ~IMJPEGServer() = default;
    virtual void SetDefaultPort(int32_t port) = 0;
    // The address listened on: empty for every local address (IPv4 and IPv6), or one IPv4 or
    // IPv6 address literal. Taken at the next activation, which fails on an invalid one.
    virtual void SetBindAddress(const std::string& /*address*/) {}
    // Taken at the next activation.
    virtual void SetLimits(const TWebLimits& /*limits*/) {}
    // Activating starts listening (raises on failure, e.g. a port in use); deactivating closes
    // the listener and every connection and returns once every connection handler returned.
    virtual void SetActive(bool active) = 0;
    virtual bool Active() const = 0;
    // The port listened on while active (the one the system chose when the port set is 0);
    // 0 while inactive.
    virtual int32_t LocalPort() const { return 0; }
};

} // namespace zz
