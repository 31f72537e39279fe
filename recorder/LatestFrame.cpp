// The latest-frame hand-over and the reuse of its snapshot buffers.
#include "LatestFrame.h"

#include <utility>

namespace zz {

// Kept buffers: the latest frame, the copy and the one being filled are what a steady stream
// needs; buffers held longer (a slow viewer) are freed when they come back.
struct TLatestFrame::TBuffers {
    static constexpr std::size_t KKept = 4;

    std::mutex Lock; // guards Free: the handler takes, any holder's last drop gives back
    std::vector<std::unique_ptr<std::vector<uint8_t>>> Free;

    std::unique_ptr<std::vector<uint8_t>> Take() {
        std::lock_guard lock(Lock);
        if (Free.empty())
            return std::make_unique<std::vector<uint8_t>>();
        auto buffer = std::move(Free.back());
        Free.pop_back();
        return buffer;
    }
    void Give(std::vector<uint8_t>* buffer) {
        std::unique_ptr<std::vector<uint8_t>> owned(buffer);
        std::lock_guard lock(Lock);
        if (Free.size() < KKept)
            Free.push_back(std::move(owned));
    }
};

TLatestFrame::TLatestFrame()
    : FBuffers(std::make_shared<TBuffers>()),
      FLatest(std::make_shared<const std::vector<uint8_t>>()) {}

TFrameSnapshot TLatestFrame::MakeSnapshot(const TJPEGPieces& jpeg) {
    std::unique_ptr<std::vector<uint8_t>> buffer = FBuffers->Take();
    buffer->clear(); // keeps its capacity: no allocation once the buffers have grown
    buffer->reserve(jpeg.Size());
    for (int i = 0; i < jpeg.Count; ++i)
        buffer->insert(buffer->end(), jpeg.Piece[i].begin(), jpeg.Piece[i].end());
    return TFrameSnapshot(buffer.release(),
                          [buffers = FBuffers](std::vector<uint8_t>* b) { buffers->Give(b); });
}

void TLatestFrame::Offer(int32_t number, const TJPEGPieces& jpeg) {
    FNumber.store(number, std::memory_order_relaxed);
    if (jpeg.Size() == 0)
        return;
    bool free;
    {
        std::lock_guard lock(FLock);
        free = !FReady;
    }
    const bool copy = FCopyWanted.load(std::memory_order_relaxed) &&
                      FCopyWanted.exchange(false, std::memory_order_relaxed);
    if (!free && !copy)
        return;
    // Only this thread makes the frame ready, so a free latest frame stays free until it is
    // refilled below; the copy runs outside the lock and readers never see a half-filled buffer.
    TFrameSnapshot snapshot = MakeSnapshot(jpeg);
    TFrameSnapshot replaced, replacedCopy; // dropped outside the lock: it may free a buffer
    std::function<void()>* hook = nullptr;
    {
        std::lock_guard lock(FLock);
        if (free) {
            replaced = std::exchange(FLatest, snapshot);
            FReady = true;
            if (FReadyHook)
                hook = &FReadyHook;
        }
        if (copy)
            replacedCopy = std::exchange(FCopy, std::move(snapshot));
    }
    // Outside the lock: the hook (the live view's wake-up) may take a reader's path at once.
    if (hook != nullptr)
        (*hook)();
}

void TLatestFrame::SetReadyHook(std::function<void()> hook) {
    std::lock_guard lock(FLock);
    FReadyHook = std::move(hook);
}

void TLatestFrame::Clear() {
    TFrameSnapshot latest, copy;
    std::lock_guard lock(FLock);
    latest = std::exchange(FLatest, nullptr);
    copy = std::exchange(FCopy, nullptr);
    FReady = false;
}

TLatestFrame::TTaken TLatestFrame::Take() const {
    std::lock_guard lock(FLock);
    return {FReady ? FLatest : nullptr, FNumber.load(std::memory_order_relaxed)};
}

void TLatestFrame::Release(const TFrameSnapshot& taken) {
    std::lock_guard lock(FLock);
    // The taker holds its snapshot, so its buffer cannot have been reused for a newer frame:
    // the same address is the same frame.
    if (taken != nullptr && taken == FLatest)
        FReady = false;
}

bool TLatestFrame::Ready() const {
    std::lock_guard lock(FLock);
    return FReady;
}

TFrameSnapshot TLatestFrame::Copy() const {
    std::lock_guard lock(FLock);
    return FCopy;
}

TFrameSnapshot TLatestFrame::Latest() const {
    std::lock_guard lock(FLock);
    return FLatest;
}

} // namespace zz
