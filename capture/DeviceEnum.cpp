// Enumeration of the capture devices under unique names.
#include <mutex>

#include "CaptureDevice.h"
#include "Utils.h"
#include "V4L2Device.h"

namespace zz {

namespace {

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = char(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

bool Taken(const TDeviceList& list, const std::string& name) {
    for (const auto& entry : list)
        if (SameName(entry.Name, name))
            return true;
    return false;
}

// Set once by the service host before the service starts, read by EnumVideoDevices.
std::mutex GSourcesLock;
bool GScanV4L2 = true;
std::vector<TMoniker> GVirtuals;

} // namespace

TDeviceList UniqueDeviceNames(const std::vector<TMoniker>& devices) {
    TDeviceList list;
    for (const auto& device : devices) {
        if (!device)
            continue;
        std::string name = device->FriendlyName();
        if (Taken(list, name)) {
            for (int n = 1;; ++n) {
                std::string candidate = name + "-" + std::to_string(n);
                if (!Taken(list, candidate)) {
                    name = std::move(candidate);
                    break;
                }
            }
        }
        list.push_back({std::move(name), device});
    }
    return list;
}

void SetDeviceSources(bool scanV4L2, std::vector<TMoniker> virtuals) {
    std::lock_guard lock(GSourcesLock);
    GScanV4L2 = scanV4L2;
    GVirtuals = std::move(virtuals);
}

TDeviceList EnumVideoDevices() {
    std::vector<TMoniker> devices;
    bool scan;
    {
        std::lock_guard lock(GSourcesLock);
        scan = GScanV4L2;
        devices = GVirtuals;
    }
    if (scan) {
        auto real = EnumerateV4L2Devices();
        devices.insert(devices.begin(), real.begin(), real.end());
    }
    return UniqueDeviceNames(devices);
}

} // namespace zz
