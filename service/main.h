// The service object: the root of the recorder, its start and its stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Health.h"
#include "base/Settings.h"
#include "brightness/AutoBrightness.h"
#include "capture/DeviceEnum.h"
#include "events/EventDesk.h"
#include "web/HttpServer.h"
#include "web/LiveViewSource.h"

namespace zz {

class TCameraClass;
class IGPSSource;

// The states the service reports.
enum class TServiceState : uint8_t {
    ssStopped,
    ssStartPending,
    ssRunning,
    ssStopPending,
    ssPausePending,
    ssPaused,
    ssContinuePending,
};

// One capture device found at start: its descriptor until StartWork gives it a camera.
struct TCameraEntry {
    std::string Name;
    TMoniker Moniker;                     // released once the camera holds its own
    std::unique_ptr<TCameraClass> Camera; // the device's recorder when it is enabled
};

// Facilities that come from other subsystems, made by the host.
struct TServiceParts {
    // Where the capture devices come from.
    TDeviceSources Devices;
    // Makes the HTTP live-view server of the service; empty for none.
    std::function<std::unique_ptr<IMJPEGServer>(const ILiveViewSource& service)> MakeServer;
    // Opens the GPS reader on a port at a bit rate; raises when the port cannot be opened.
    std::function<std::shared_ptr<IGPSSource>(const std::string& port, int32_t bitRate)> OpenGPS;
    // Makes the display controls the brightness thread steps; empty: none, steps change nothing.
    std::function<TDisplayControls()> MakeDisplay;
    // Where every camera's state and counters go for the operator; empty: nowhere.
    std::shared_ptr<THealthBoard> Health;
};

class TEvents;
class TUploader;

class TzudaZezede final : public ILiveViewSource, public IEventDesk {
  public:
    // home: the directory of config.ini and of the default Records directory.
    TzudaZezede(std::string home, TServiceParts parts);
    // At process end: whatever still runs is taken down in the order of StopWork.
    ~TzudaZezede() override;
    TzudaZezede(const TzudaZezede&) = delete;
    TzudaZezede& operator=(const TzudaZezede&) = delete;

    // The start and stop handlers: ServiceStart opens the settings and runs StartWork; an
    // error leaves it (and the service ends up stopped). ServiceStop runs StopWork.
    void ServiceStart();
    void ServiceStop();

    TServiceState Status() const { return FStatus.load(); }
    void SetStatus(TServiceState state) { FStatus.store(state); }

    // The live view's view of the service.
    bool Running() const override { return Status() == TServiceState::ssRunning; }
    void VisitCameras(const TVisit& visit) const override;
    // The recorder of entry index of the device list; nullptr when the device is not enabled
    // or the list has no such entry. It stays alive until the stop.
    TCameraClass* Camera(std::size_t index) const;

    // Auto-brightness, whose timer the host's event loop runs: it asks when the next tick is
    // due and ticks on its own thread.
    TAutoBrightness& AutoBrightness() { return FAutoBrightness; }

    // Where marks of an incident go, from the host's event loop; a mark while the service is
    // not recording is refused with the reason.
    IEventDesk* EventDesk() { return this; }
    TMarkAnswer Mark(const TMarkRequest& request, TEventDone done) override;

  private:
    void StartWork();
    void StartEvents(TSettings& ini);
    void StartUpload(TSettings& ini);
    void StopWork();
    // StopWork's steps 1 to 6: live view, brightness, cameras, GPS.
    void TakeDown();

    const std::string FHome;
    TServiceParts FParts;
    std::unique_ptr<IMJPEGServer> FServer; // TCPServer
    std::unique_ptr<TSettings> FIni;
    // Guards the pointer and the entries' Camera fields against the HTTP handlers.
    mutable std::mutex FCamerasLock;
    std::unique_ptr<std::vector<TCameraEntry>> FCameras;
    std::shared_ptr<IGPSSource> FGPSThread;
    // The events of the recording cameras: made once they all started, stopped before any of
    // them goes. The lock guards the pointer against a mark on the host's thread.
    std::mutex FEventsLock;
    std::unique_ptr<TEvents> FEvents;
    // Sends events and parts to object storage; stopped first: it reads both.
    std::unique_ptr<TUploader> FUploader;
    std::string FEventsDir;
    // The brightness timer, its camera and its thread; the camera is taken away before any
    // camera goes.
    TAutoBrightness FAutoBrightness;
    std::atomic<TServiceState> FStatus{TServiceState::ssStopped};
};

} // namespace zz
