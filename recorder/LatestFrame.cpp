// The latest-frame hand-over and the reuse of its snapshot buffers.
#include "LatestFrame.h"

#include <utility>

namespace zz {

// Buffers that no snapshot uses any more, for the next snapshots: the handler takes one, and
// whichever thread drops a snapshot last gives its buffer back. Two slots are what a steady
// stream needs (one buffer filled while the latest frame still holds the other); a buffer that
// finds both slots full (one a slow viewer kept) is freed. Atomic slots, not a lock: a give
// (release) happens after the holder's last read, and the handler's take (acquire) before it
// writes into the buffer again.
struct TLatestFrame::TBuffers {
    std::atomic<std::vector<uint8_t>*> Spare[2]{nullptr, nullptr};

    ~TBuffers() {
        for (auto& slot : Spare)
            delete slot.load(std::memory_order_acquire);
    }
    std::unique_ptr<std::vector<uint8_t>> Take() {
        for (auto& slot : Spare)
            if (std::vector<uint8_t>* buffer = slot.exchange(nullptr, std::memory_order_acquire))
                return std::unique_ptr<std::vector<uint8_t>>(buffer);
        return std::make_unique<std::vector<uint8_t>>();
    }
    void Give(std::vector<uint8_t>* buffer) {
        for (auto& slot : Spare) {
            std::vector<uint8_t>* empty = nullptr;
            if (slot.compare_exchange_strong(empty, buffer, std::memory_order_release,
                                             std::memory_order_relaxed))
                return;
        }
        delete buffer;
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
    {
        std::lock_guard lock(FLock);
        if (free) {
            replaced = std::exchange(FLatest, snapshot);
            FReady = true;
        }
        if (copy)
            replacedCopy = std::exchange(FCopy, std::move(snapshot));
    }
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
