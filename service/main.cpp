// The service object's start and stop: global settings, live view, GPS, cameras, brightness.
#include "main.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "events/Events.h"
#include "gps/GPS.h"
#include "recorder/Camera.h"
#include "upload/Uploader.h"

namespace zz {

namespace {

// First entry first: each camera stops its stream and finishes its recording before the next.
void DestroyCameras(std::unique_ptr<std::vector<TCameraEntry>> cameras) {
    if (!cameras)
        return;
    for (auto& entry : *cameras) {
        entry.Camera.reset();
        entry.Moniker.reset();
    }
}

// What auto-brightness measures of a camera. The latest frame changes only when a viewer of
// the live view has released it, so without viewers it would stay the first frame after the
// start for good: the measurement takes the copy of a recent frame the camera made for it, or
// else the latest frame, and asks for the next copy.
TFrameSource BrightnessSource(const std::string& name, TCameraClass& camera) {
    return {name,
            [&camera] {
                TFrameSnapshot frame = camera.Frames().Copy();
                return frame ? frame : camera.Frames().Latest();
            },
            [&camera] { camera.Frames().RequestCopy(); }};
}

} // namespace

TzudaZezede::TzudaZezede(std::string home, TServiceParts parts)
    : FHome(std::move(home)), FParts(std::move(parts)), FAutoBrightness(FParts.MakeDisplay) {
    if (FParts.MakeServer)
        FServer = FParts.MakeServer(*this);
}

TzudaZezede::~TzudaZezede() {
    // After a failed start (or when the process ends without a stop) the cameras created so
    // far still get their teardown, in the order of a stop.
    try {
        TakeDown();
    } catch (...) {
    }
}

void TzudaZezede::VisitCameras(const TVisit& visit) const {
    std::lock_guard lock(FCamerasLock);
    if (!FCameras)
        return;
    for (std::size_t i = 0; i < FCameras->size(); ++i) {
        TCameraClass* camera = (*FCameras)[i].Camera.get();
        bool found;
        if (camera != nullptr) {
            const TLiveCamera live{camera->Frames(), *camera->Health()};
            found = visit(i, &live);
        } else {
            found = visit(i, nullptr);
        }
        if (found)
            return;
    }
}

TCameraClass* TzudaZezede::Camera(std::size_t index) const {
    std::lock_guard lock(FCamerasLock);
    return FCameras && index < FCameras->size() ? (*FCameras)[index].Camera.get() : nullptr;
}

void TzudaZezede::ServiceStart() {
    FIni = std::make_unique<TSettings>(FHome + "/config.ini");
    StartWork();
}

void TzudaZezede::ServiceStop() {
    StopWork();
}

void TzudaZezede::StartWork() {
    TSettings& ini = *FIni;

    ini.WriteBool("WEBAccess", "Active", ini.ReadBool("WEBAccess", "Active", true));
    ini.WriteInteger("WEBAccess", "Port", ini.ReadInteger("WEBAccess", "Port", 1979));
    // The live view is optional: a port in use leaves the recorder running without it.
    if (FServer) {
        try {
            FServer->SetActive(false);
            FServer->SetDefaultPort(ini.ReadInteger("WEBAccess", "Port", 1979));
            // The address and the limits are read, not written back: they stay out of the file
            // until the operator sets them.
            FServer->SetBindAddress(ini.ReadString("WEBAccess", "Bind", ""));
            const TWebLimits defaults;
            TWebLimits limits;
            limits.MaxConnections =
                ini.ReadInteger("WEBAccess", "MaxConnections", defaults.MaxConnections);
            limits.MaxConnectionsPerAddress = ini.ReadInteger(
                "WEBAccess", "MaxConnectionsPerAddress", defaults.MaxConnectionsPerAddress);
            limits.RequestTimeout = std::chrono::milliseconds(ini.ReadInteger(
                "WEBAccess", "RequestTimeout", int32_t(defaults.RequestTimeout.count())));
            limits.SendTimeout = std::chrono::milliseconds(
                ini.ReadInteger("WEBAccess", "SendTimeout", int32_t(defaults.SendTimeout.count())));
            FServer->SetLimits(limits);
            FServer->SetActive(ini.ReadBool("WEBAccess", "Active", true));
        } catch (...) {
        }
    }

    ini.WriteBool("GPS", "Active", ini.ReadBool("GPS", "Active", false));
    ini.WriteString("GPS", "PORT", ini.ReadString("GPS", "PORT", ""));
    ini.WriteInteger("GPS", "BitRate", ini.ReadInteger("GPS", "BitRate", 4200));
    FGPSThread.reset();
    if (ini.ReadBool("GPS", "Active", false) && FParts.OpenGPS) {
        // Without a receiver the cameras record without position data.
        try {
            FGPSThread = FParts.OpenGPS(ini.ReadString("GPS", "PORT", ""),
                                        ini.ReadInteger("GPS", "BitRate", 4200));
        } catch (...) {
            FGPSThread.reset();
        }
    }

    FAutoBrightness.ReadSettings(ini);

    {
        auto cameras = std::make_unique<std::vector<TCameraEntry>>();
        for (auto& device : EnumVideoDevices(FParts.Devices))
            cameras->push_back({device.Name, device.Moniker, nullptr});
        std::lock_guard lock(FCamerasLock);
        FCameras = std::move(cameras);
    }

    // An error here ends the start: later devices are not looked at.
    for (std::size_t i = 0; i < FCameras->size(); ++i) {
        TCameraEntry& entry = (*FCameras)[i];
        if (!ini.ReadBool(entry.Name, "Active", false)) {
            ini.WriteBool(entry.Name, "Active", false);
            continue;
        }
        auto camera =
            std::make_unique<TCameraClass>(entry.Name, ini, entry.Moniker, FGPSThread.get());
        TCameraClass* started = camera.get();
        if (FParts.Health)
            FParts.Health->AddCamera(started->Health());
        {
            std::lock_guard lock(FCamerasLock);
            entry.Camera = std::move(camera);
            entry.Moniker.reset(); // the camera holds its own reference
        }
        started->StartCamera();
        FAutoBrightness.OfferCamera(ini, BrightnessSource(entry.Name, *started));
    }

    FAutoBrightness.Start(ini);
    StartEvents(ini);
    StartUpload(ini);
}

void TzudaZezede::StartEvents(TSettings& ini) {
    // Read, not written back: the section stays out of the file until the operator writes it.
    TEventSettings settings;
    settings.Before = ini.ReadInteger("Events", "Before", settings.Before);
    settings.After = ini.ReadInteger("Events", "After", settings.After);
    settings.Dir = ini.ReadString("Events", "Dir", "");
    if (settings.Dir.empty())
        settings.Dir = FHome + "/Events";
    settings.MaxBytes =
        int64_t(ini.ReadInteger("Events", "MaxSizeMB", int32_t(settings.MaxBytes >> 20))) << 20;
    std::vector<TEventCamera> cameras;
    for (const TCameraEntry& entry : *FCameras)
        if (entry.Camera && !entry.Camera->Layout().Dirs.empty())
            cameras.push_back({entry.Camera->Layout(), &entry.Camera->Times()});
    std::shared_ptr<TEventsHealth> health = std::make_shared<TEventsHealth>();
    if (FParts.Health)
        FParts.Health->SetEvents(health);
    FEventsDir = settings.Dir;
    auto events = std::make_unique<TEvents>(settings, std::move(cameras), health);
    std::lock_guard lock(FEventsLock);
    FEvents = std::move(events);
}

void TzudaZezede::StartUpload(TSettings& ini) {
    // Read, not written back, as [Events]. Off unless the operator turns it on.
    if (!ini.ReadBool("Upload", "Active", false))
        return;
    auto health = std::make_shared<TUploadHealth>();
    if (FParts.Health)
        FParts.Health->SetUpload(health);
    TUploadSettings settings;
    settings.Target.Endpoint = ini.ReadString("Upload", "Endpoint", "");
    settings.Target.Bucket = ini.ReadString("Upload", "Bucket", "");
    settings.Target.Region = ini.ReadString("Upload", "Region", settings.Target.Region);
    settings.Target.CAFile = ini.ReadString("Upload", "CAFile", "");
    const std::string style = ini.ReadString("Upload", "AddressingStyle", "virtual");
    settings.Target.VirtualHost = style != "path";
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::strcpy(host, "recorder");
    settings.Vehicle = ini.ReadString("Upload", "Vehicle", host);
    settings.MaxBytesPerSecond = int64_t(ini.ReadInteger("Upload", "MaxRateKBps", 0)) * 1024;
    settings.DeleteAfterUpload = ini.ReadBool("Upload", "DeleteAfterUpload", false);
    settings.CredentialsFile = ini.ReadString("Upload", "CredentialsFile", "");
    settings.Profile = ini.ReadString("Upload", "Profile", settings.Profile);
    settings.PartBytes = int64_t(ini.ReadInteger("Upload", "PartSizeMB", 8)) << 20;
    settings.RetryMaxSeconds =
        ini.ReadInteger("Upload", "RetryMaxSeconds", settings.RetryMaxSeconds);
    settings.StallSeconds = ini.ReadInteger("Upload", "StallSeconds", settings.StallSeconds);
    settings.StateDir = FHome + "/Upload";
    std::string error = CheckUploadSettings(settings);
    if (error.empty() && style != "path" && style != "virtual")
        error = "AddressingStyle \"" + style + "\" is neither path nor virtual";
    if (!error.empty()) {
        health->SetProblem("off: " + error);
        health->Notice("off: " + error + " in [Upload]");
        return;
    }

    TUploadSources sources;
    sources.EventsDir = FEventsDir;
    sources.EventFinished = [](const std::string& folder) { return EventFinished(folder); };
    // Parts: camera names, separated by commas.
    const std::string names = ini.ReadString("Upload", "Parts", "");
    std::size_t start = 0;
    while (start <= names.size()) {
        std::size_t end = names.find(',', start);
        if (end == std::string::npos)
            end = names.size();
        std::string name = names.substr(start, end - start);
        start = end + 1;
        while (!name.empty() && name.front() == ' ')
            name.erase(name.begin());
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name.empty())
            continue;
        const auto entry = std::find_if(FCameras->begin(), FCameras->end(),
                                        [&](const TCameraEntry& e) { return e.Name == name; });
        if (entry == FCameras->end() || !entry->Camera || entry->Camera->Layout().Dirs.empty()) {
            health->Notice("Parts names " + name + ", which is no recording camera");
            continue;
        }
        const TRingLayout& layout = entry->Camera->Layout();
        if (!layout.Video || layout.PartSize < 1) {
            health->Notice("camera " + name +
                           " records no AVI parts (DVRType=VIDEO with PartSize 1 or more): "
                           "its recording is not sent");
            continue;
        }
        sources.Cameras.push_back({layout, &entry->Camera->Times()});
    }
    FUploader = std::make_unique<TUploader>(std::move(settings), std::move(sources), health);
}

TMarkAnswer TzudaZezede::Mark(const TMarkRequest& request, TEventDone done) {
    std::lock_guard lock(FEventsLock);
    if (!FEvents || Status() == TServiceState::ssStopPending ||
        Status() == TServiceState::ssStopped)
        return {false, {}, "the recorder is not recording (starting or stopping)"};
    return FEvents->Mark(request, std::move(done));
}

void TzudaZezede::StopWork() {
    TakeDown();
    // 7. The settings.
    FIni.reset();
}

void TzudaZezede::TakeDown() {
    // The uploader first: it reads the events' folders and the cameras' parts. A transfer under
    // way ends at once; a multipart upload resumes at the next start.
    FUploader.reset();
    // 0. Open events end with the frames they hold: they read the cameras' rings.
    std::unique_ptr<TEvents> events;
    {
        std::lock_guard lock(FEventsLock);
        events = std::move(FEvents);
    }
    events.reset();
    // 1. No viewer reads a camera once this returns.
    if (FServer)
        FServer->SetActive(false);
    // 2, 3. The brightness timer, its thread and its camera, once a measurement under way
    // (told to give up at its next row) has ended: it reads the camera.
    FAutoBrightness.Stop();
    // 4, 5. Every camera stops and finishes its recording; descriptors are released.
    std::unique_ptr<std::vector<TCameraEntry>> cameras;
    {
        std::lock_guard lock(FCamerasLock);
        cameras = std::move(FCameras);
    }
    DestroyCameras(std::move(cameras));
    // 6. The GPS reader, which the cameras read until they were gone.
    FGPSThread.reset();
}

} // namespace zz
