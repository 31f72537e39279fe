// Thread helpers shared by the recorder's background threads.
#pragma once

namespace zz {

// One step below normal, like every background thread of the recorder (GPS reader, brightness
// actuator), so that the cameras come first: the nice value of the calling thread only, steps
// higher. A failure leaves the thread as it is.
void LowerThisThreadPriority(int steps = 1);

} // namespace zz
