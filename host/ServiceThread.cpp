// The service thread: the service object's control requests, one at a time, and the states
// systemd is told (STATUS, READY, STOPPING).
#include "ServiceThread.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zz {

// Post queues requests from the caller's thread, and Run takes them off in order on the service
// thread. The lock covers the queue but not Handle, so Post does not wait for a slow start or
// stop. After each request the eventfd is written, which makes the main loop look again. A stop or
// a failed start calls End, after which Run takes nothing more from the queue. The thread starts
// in the constructor body, when the members it uses are initialised.
TServiceThread::TServiceThread(TzudaZezede& service, int wakeFd,
                               std::function<void(const std::string&)> reportFailure)
    : FService(service), FWakeFd(wakeFd), FReportFailure(std::move(reportFailure)) {
    FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

TServiceThread::~TServiceThread() {
    FThread.request_stop();
    {
        std::lock_guard lock(FLock);
        FChanged.notify_all();
    }
}

void TServiceThread::Post(TControl control) {
    std::lock_guard lock(FLock);
    FRequests.push_back(control);
    FChanged.notify_all();
}

void TServiceThread::Run(std::stop_token stop) {
    while (!FEnded.load()) {
        TControl control;
        {
            std::unique_lock lock(FLock);
            FChanged.wait(lock, stop, [&] { return !FRequests.empty(); });
            // Tested before the queue is read, so the destructor's stop wins over requests still
            // waiting.
            if (stop.stop_requested())
                return;
            control = FRequests.front();
            FRequests.pop_front();
        }
        Handle(control);
        Wake();
    }
}

void TServiceThread::Handle(TControl control) {
    const TServiceState state = FService.Status();
    switch (control) {
    case TControl::ctStart:
        FService.SetStatus(TServiceState::ssStartPending);
        sd_notify(0, "STATUS=Starting");
        try {
            FService.ServiceStart();
            FService.SetStatus(TServiceState::ssRunning);
            sd_notify(0, "READY=1\nSTATUS=Recording");
        } catch (const std::exception& e) {
            FReportFailure(e.what());
            End(1);
        }
        break;
    case TControl::ctStop:
        FService.SetStatus(TServiceState::ssStopPending);
        sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
        try {
            FService.ServiceStop();
        } catch (const std::exception& e) {
            FReportFailure(e.what());
        }
        // Reached after an exception too: the failure is reported, but the exit status is 0, which
        // the unit's Restart=on-failure does not answer with a restart.
        End(0);
        break;
    case TControl::ctPause:
        // A pause in any state but running is ignored, as is a continue in any state but paused.
        if (state == TServiceState::ssRunning) {
            FService.SetStatus(TServiceState::ssPausePending);
            FService.SetStatus(TServiceState::ssPaused);
            sd_notify(0, "STATUS=Paused (recording goes on, live view stopped)");
        }
        break;
    case TControl::ctContinue:
        if (state == TServiceState::ssPaused) {
            FService.SetStatus(TServiceState::ssContinuePending);
            FService.SetStatus(TServiceState::ssRunning);
            sd_notify(0, "STATUS=Recording");
        }
        break;
    }
}

void TServiceThread::End(int status) {
    FService.SetStatus(TServiceState::ssStopped);
    // Stored before FEnded, because the main thread reads the status as soon as Ended() is true;
    // the other order could show it 0 after a failed start.
    FExitStatus = status;
    FEnded = true;
}

void TServiceThread::Wake() {
    // An eventfd takes an 8-byte integer and adds it to its counter, so several wakes before one
    // read merge.
    uint64_t one = 1;
    while (::write(FWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace zz
