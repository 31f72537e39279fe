// Events: the frames of every recording camera around a marked moment, copied out of the ring
// into a folder of their own before the ring overwrites them, and the folders' retention.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "EventDesk.h"
#include "base/Health.h"
#include "recorder/RingLayout.h"
#include "recorder/TimeIndex.h"

namespace zz {

// The [Events] section.
struct TEventSettings {
    int32_t Before = 30;                    // seconds kept before a mark
    int32_t After = 30;                     // and after it
    std::string Dir;                        // where the event folders go
    int64_t MaxBytes = int64_t(2048) << 20; // Events/ is kept below this; 0: no bound
};

// A recording camera as events see it: where its ring is, and its frames' times.
struct TEventCamera {
    TRingLayout Layout;
    const TTimeIndex* Times = nullptr; // valid as long as the desk runs
};

class TEventDeskImpl;

// Takes marks, keeps the open events and copies their frames on a thread of its own (at a
// lower priority than recording). At its start it finishes the events a stop or a crash left
// open, and applies the retention.
class TEvents final : public IEventDesk {
  public:
    using TClock = std::function<int64_t()>; // wall-clock microseconds since 1970, UTC
    TEvents(TEventSettings settings, std::vector<TEventCamera> cameras,
            std::shared_ptr<TEventsHealth> health, TClock clock = {});
    // Stop(): open events end with what they hold, marked incomplete.
    ~TEvents() override;
    TEvents(const TEvents&) = delete;
    TEvents& operator=(const TEvents&) = delete;

    TMarkAnswer Mark(const TMarkRequest& request, TEventDone done) override;
    // Ends the thread; every open event is finished at once with the frames it holds.
    void Stop();

  private:
    std::unique_ptr<TEventDeskImpl> FImpl;
};

// Finishes the event folders below dir that were left open (a crash, a power cut): each AVI
// still being written is repaired and kept, and the manifest says the event is incomplete.
// Returns the names of the folders finished.
std::vector<std::string> FinishLeftOpenEvents(const std::string& dir);

// Whether the event folder is finished: its manifest says how the event ended and no file is
// still being written. Its files no longer change (but for a removal by the retention).
bool EventFinished(const std::string& folder);

} // namespace zz
