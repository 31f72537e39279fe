// Where marks of an incident arrive: the control socket hands each one here, and hears back
// once the event it opened or extended is safe on the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zz {

// One mark: keep [now - Before, now + After] of every recording camera. Unset: the defaults of
// the [Events] section.
struct TMarkRequest {
    std::optional<int32_t> Before; // seconds
    std::optional<int32_t> After;  // seconds
    std::string Label;             // any text; the folder's name holds a safe form of it
};

// The answer to a mark, given at once.
struct TMarkAnswer {
    bool Ok = false;
    std::string Event;   // the event's name (its folder below Events/), when Ok
    std::string Message; // why not, when not Ok ("no camera is recording", ...)
};

// How an event ended, once its files are on the disk (or it was cut short).
struct TEventOutcome {
    std::string Event;
    bool Complete = false; // false: cut short (a stop) or frames of the window no longer held
    std::string Summary;   // one line for the one who marked it: "3 cameras, 1812 frames, ..."
};

// May be called on any thread, at most once per mark.
using TEventDone = std::function<void(const TEventOutcome&)>;

class IEventDesk {
  public:
    virtual ~IEventDesk() = default;
    // Opens an event, or extends the one whose window is still open, and answers at once
    // (never waits for a disk or a camera). done, when set, hears when that event is safe.
    virtual TMarkAnswer Mark(const TMarkRequest& request, TEventDone done) = 0;
};

} // namespace zz
