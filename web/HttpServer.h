// The live view's HTTP server as the service object drives it: port, activation, deactivation.
#pragma once

#include <cstdint>

namespace zz {

class TLatestFrame;

// Serves /cameraN as a multipart/x-mixed-replace stream of the camera's latest frames.
class IMJPEGServer {
  public:
    virtual ~IMJPEGServer() = default;
    virtual void SetDefaultPort(int32_t port) = 0;
    // Activating starts listening (raises on failure, e.g. a port in use); deactivating closes
    // the listener and every connection and returns once every connection handler returned.
    virtual void SetActive(bool active) = 0;
    virtual bool Active() const = 0;
    // The port listened on while active (the one the system chose when the port set is 0);
    // 0 while inactive.
    virtual int32_t LocalPort() const { return 0; }
};

} // namespace zz
