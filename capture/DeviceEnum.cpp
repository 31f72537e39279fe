// Enumeration of the capture devices under unique names.
#include "DeviceEnum.h"

#include "CaptureDevice.h"
#include "base/Text.h"
#include "v4l2/V4L2Device.h"

namespace zz {

namespace {

bool Taken(const TDeviceList& list, const std::string& name) {
    for (const auto& entry : list)
        if (EqualsNoCase(entry.Name, name))
            return true;
    return false;
}

} // namespace

TDeviceList UniqueDeviceNames(const std::vector<TMoniker>& devices) {
    TDeviceList list;
    for (const auto& device : devices) {
        // Empty monikers get no entry, so the result can be shorter than the input.
        if (!device)
            continue;
        std::string name = device->FriendlyName();
        if (Taken(list, name)) {
            // The list is finite, so a free number always turns up. With "Cam" and "cam-1" listed,
            // a new "CAM" finds "CAM-1" taken and becomes "CAM-2".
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

TDeviceList EnumVideoDevices(const TDeviceSources& sources) {
    std::vector<TMoniker> devices;
    if (sources.ScanV4L2)
        devices = EnumerateV4L2Devices();
    // Names are settled in list order, so a virtual camera that shares a name with a V4L2 one is
    // the one to get the suffix.
    devices.insert(devices.end(), sources.Virtuals.begin(), sources.Virtuals.end());
    return UniqueDeviceNames(devices);
}

} // namespace zz
