// What the live view needs from the service it serves: the running state and the device list.
#pragma once

#include <cstddef>
#include <functional>

#include "base/Health.h"
#include "recorder/LatestFrame.h"

namespace zz {

// What the live view uses of an enabled camera: the hand-over of its latest frame, and the
// counters of its viewers and of the parts sent to them.
struct TLiveCamera {
    TLatestFrame& Frames;
    TCameraHealth& Health;
};

// Implemented by the service object, so the server depends on this and not on the service.
class ILiveViewSource {
  public:
    virtual ~ILiveViewSource() = default;
    // Streams go on only while the service is running (not paused, not stopping).
    virtual bool Running() const = 0;
    // Visits the device list under its lock, entry by entry in order until visit returns true:
    // index is the entry's position (the camera number of /cameraN, disabled devices included),
    // camera what the live view uses of its recorder, or nullptr when the device is not
    // enabled. No entry is visited before the start has built the list. What a camera hands
    // out stays alive until the server is deactivated.
    using TVisit = std::function<bool(std::size_t index, const TLiveCamera* camera)>;
    virtual void VisitCameras(const TVisit& visit) const = 0;
};

} // namespace zz
