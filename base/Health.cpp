// States with reasons, and the board of every part's health that the host reads.
#include "Health.h"

namespace zz {

// Keeps what the parts report until the host asks for it. Strings and lists change and are copied
// under their object's own mutex, and no method takes a second lock while it holds one. The board
// hands out shared pointers, so a reader goes on using a part's counters after the board's lock is
// released, even if that part has been replaced meanwhile. States can be read again and again, but
// taking notices empties the list, so a line reaches one taker.
void TStateCell::Set(int state, std::string_view reason) {
    std::lock_guard lock(FLock);
    // The same state with a new reason still counts: on a fresh cell, entering csLost with "a",
    // "a" and then "b" leaves the count at 2.
    if (FState.load(std::memory_order_relaxed) == state && FReason == reason)
        return;
    // The mutex orders the three writes for Read(); the field is atomic because State() loads it
    // without the lock, and may so see the new state before its reason is stored.
    FState.store(state, std::memory_order_relaxed);
    FReason.assign(reason);
    FChanges.fetch_add(1, std::memory_order_relaxed);
}

TStateCell::TView TStateCell::Read() const {
    std::lock_guard lock(FLock);
    return {FState.load(std::memory_order_relaxed), FReason,
            FChanges.load(std::memory_order_relaxed)};
}

const char* CameraStateName(TCameraState state) {
    switch (state) {
    case TCameraState::csStarting:
        return "starting";
    case TCameraState::csRecording:
        return "recording";
    case TCameraState::csLost:
        return "lost";
    case TCameraState::csStalled:
        return "stalled";
    case TCameraState::csStopped:
        return "stopped";
    case TCameraState::csNotRecording:
        return "not recording";
    }
    // Reached only by a number outside the enumeration, which a cell can hold because it stores a
    // plain int.
    return "unknown";
}

const char* DirStateName(TDirState state) {
    return state == TDirState::dsFailing ? "failing" : "recording";
}

const char* SyncStateName(TSyncState state) {
    switch (state) {
    case TSyncState::ssOff:
        return "off";
    case TSyncState::ssDurable:
        return "durable";
    case TSyncState::ssLate:
        return "late";
    }
    return "unknown";
}

// With 16 lines waiting a further one is dropped, so the earliest are kept until TakeNotices makes
// room.
void TCameraHealth::Notice(std::string text) {
    std::lock_guard lock(FLock);
    // Bounded: a start that keeps failing must not grow it while nobody looks.
    if (FNotices.size() < 16)
        FNotices.push_back(std::move(text));
}

std::vector<std::string> TCameraHealth::TakeNotices() {
    std::lock_guard lock(FLock);
    std::vector<std::string> notices;
    // Swapping with an empty list hands the lines over without copying their text.
    notices.swap(FNotices);
    return notices;
}

void TCameraHealth::SetDirs(std::vector<std::shared_ptr<TRecordDirHealth>> dirs) {
    std::lock_guard lock(FLock);
    FDirs = std::move(dirs);
}

std::vector<std::shared_ptr<TRecordDirHealth>> TCameraHealth::Dirs() const {
    std::lock_guard lock(FLock);
    // The list is copied before the lock is released, so a later SetDirs cannot disturb a caller
    // walking it; the records themselves stay shared.
    return FDirs;
}

void THealthBoard::AddCamera(std::shared_ptr<TCameraHealth> camera) {
    std::lock_guard lock(FLock);
    for (auto& known : FCameras) {
        // Name is const, so it is compared without the camera's own lock.
        if (known->Name == camera->Name) {
            // The new record takes the old one's place, which keeps the order of the cameras.
            known = std::move(camera);
            return;
        }
    }
    FCameras.push_back(std::move(camera));
}

void THealthBoard::SetGPS(std::shared_ptr<TGPSHealth> gps) {
    std::lock_guard lock(FLock);
    FGPS = std::move(gps);
}

void THealthBoard::SetLiveView(std::shared_ptr<TLiveViewHealth> live) {
    std::lock_guard lock(FLock);
    FLiveView = std::move(live);
}

void THealthBoard::SetEvents(std::shared_ptr<TEventsHealth> events) {
    std::lock_guard lock(FLock);
    FEvents = std::move(events);
}

void THealthBoard::SetUpload(std::shared_ptr<TUploadHealth> upload) {
    std::lock_guard lock(FLock);
    FUpload = std::move(upload);
}

std::vector<std::shared_ptr<TCameraHealth>> THealthBoard::Cameras() const {
    std::lock_guard lock(FLock);
    return FCameras;
}

// Null until SetGPS has stored a record; the other single parts behave alike.
std::shared_ptr<TGPSHealth> THealthBoard::GPS() const {
    std::lock_guard lock(FLock);
    return FGPS;
}

std::shared_ptr<TLiveViewHealth> THealthBoard::LiveView() const {
    std::lock_guard lock(FLock);
    return FLiveView;
}

std::shared_ptr<TEventsHealth> THealthBoard::Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
}

std::shared_ptr<TUploadHealth> THealthBoard::Upload() const {
    std::lock_guard lock(FLock);
    return FUpload;
}

void TEventsHealth::Notice(std::string text) {
    std::lock_guard lock(FLock);
    FNotices.push_back(std::move(text));
}

std::vector<std::string> TEventsHealth::TakeNotices() {
    std::lock_guard lock(FLock);
    std::vector<std::string> notices;
    notices.swap(FNotices);
    return notices;
}

void TUploadHealth::SetProblem(std::string text) {
    std::lock_guard lock(FLock);
    FProblem = std::move(text);
}

std::string TUploadHealth::Problem() const {
    std::lock_guard lock(FLock);
    // A copy, since the uploader may replace the text as soon as the lock is gone.
    return FProblem;
}

void TUploadHealth::Notice(std::string text) {
    std::lock_guard lock(FLock);
    // The host takes them every second; a host that stopped looking must not grow this.
    if (FNotices.size() < 256)
        FNotices.push_back(std::move(text));
}

std::vector<std::string> TUploadHealth::TakeNotices() {
    std::lock_guard lock(FLock);
    std::vector<std::string> notices;
    notices.swap(FNotices);
    return notices;
}

} // namespace zz
