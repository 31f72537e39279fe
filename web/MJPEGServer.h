// The live view's HTTP server: standalone Asio with C++20 coroutines, one coroutine per viewer.
#pragma once

#include <memory>

#include "HttpServer.h"
#include "LiveViewSource.h"

namespace zz {

// The server of a service: cameras and the running state come from it. Inactive until
// SetActive(true); its event loop runs on a thread of its own while it is active. Its
// connections are counted in health (one of its own when none is given).
std::unique_ptr<IMJPEGServer> MakeMJPEGServer(const ILiveViewSource& service,
                                              std::shared_ptr<TLiveViewHealth> health = nullptr);

} // namespace zz
