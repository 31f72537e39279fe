// The service thread: start, stop, pause and continue of the service object, one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/main.h"

namespace zz {

enum class TControl { ctStart, ctStop, ctPause, ctContinue };

// Runs the control requests posted to it on a thread of its own, reports each state to systemd,
// and tells the main thread through an eventfd when the service has ended or changed state.
class TServiceThread {
  public:
    // reportFailure: where a start or stop that raised says why.
    TServiceThread(TzudaZezede& service, int wakeFd,
                   std::function<void(const std::string&)> reportFailure);
    ~TServiceThread();
    TServiceThread(const TServiceThread&) = delete;
    TServiceThread& operator=(const TServiceThread&) = delete;

    void Post(TControl control);
    // Once the service has stopped (or failed to start): no request is taken after it.
    bool Ended() const { return FEnded.load(); }
    int ExitStatus() const { return FExitStatus.load(); }

  private:
    void Run(std::stop_token stop);
    void Handle(TControl control);
    void End(int status);
    void Wake();

    TzudaZezede& FService;
    const int FWakeFd;
    const std::function<void(const std::string&)> FReportFailure;
    std::mutex FLock; // guards FRequests
    std::condition_variable_any FChanged;
    std::deque<TControl> FRequests;
    std::atomic<bool> FEnded{false}; // written by the service thread
    std::atomic<int> FExitStatus{0}; // written by the service thread
    std::jthread FThread;            // last: stopped first
};

} // namespace zz
