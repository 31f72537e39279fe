// A camera's latest frame, handed from its frame handler to the live view and the brightness
// measurement: the ready rule that decides when the handler may replace it, and the copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/mjpegtojpeg.h"

namespace zz {

// An immutable picture shared by every reader that took it (viewers, brightness). Nobody
// changes a snapshot once it is handed out; its buffer is reused only after the last holder
// has let it go.
using TFrameSnapshot = std::shared_ptr<const std::vector<uint8_t>>;

// The hand-over. The latest frame is "ready" from the moment the handler offers it until a
// reader that took it releases it; only while it is not ready does the handler put the next
// frame in its place. So every reader that takes while it is ready gets the same frame, and a
// frame stays long enough for a whole round of readers to take it. A release frees only the
// frame it names: a reader that finishes an older frame after a newer one was offered leaves
// the newer one ready for the readers still waiting, whatever order their calls come in.
//
// The brightness measurement takes no part in that rule: it asks for a copy of the next frame,
// which the handler makes whether or not the latest frame is ready.
class TLatestFrame {
  public:
    TLatestFrame();
    TLatestFrame(const TLatestFrame&) = delete;
    TLatestFrame& operator=(const TLatestFrame&) = delete;

    // The frame handler, for every frame: its ring number and its standalone JPEG. The frame
    // becomes the latest one when the latest is not ready, and the copy when one was asked
    // for; both take the same snapshot, made once. An empty frame is neither: readers would
    // skip it without releasing it, which would stop the live view for good.
    void Offer(int32_t number, const TJPEGPieces& jpeg);
    // Teardown: no latest frame, no copy, nothing ready.
    void Clear();

    // A reader's take: the latest frame if it is ready (else null) and the ring number now.
    struct TTaken {
        TFrameSnapshot Frame;
        int32_t Number = 0;
    };
    TTaken Take() const;
    // The reader is done with the frame it took: the latest frame is no longer ready if it is
    // that frame. A null or older frame changes nothing.
    void Release(const TFrameSnapshot& taken);
    // The ring number of the frame the handler took last: a reader that sent a frame notes it
    // so as not to send that number again.
    int32_t Number() const { return FNumber.load(std::memory_order_relaxed); }
    bool Ready() const;

    // Asks the handler for a copy of the next frame it takes.
    void RequestCopy() { FCopyWanted.store(true, std::memory_order_relaxed); }
    // The latest copy, kept until the next one replaces it; nullptr before the first.
    TFrameSnapshot Copy() const;
    // The latest frame, ready or not: empty before the first frame, null after teardown.
    TFrameSnapshot Latest() const;

  private:
    struct TBuffers;
    TFrameSnapshot MakeSnapshot(const TJPEGPieces& jpeg);

    // The buffers of snapshots that nobody holds any more, for the next snapshots: a snapshot
    // costs its copy alone, with no allocation of 100-200 KB per frame (which malloc maps, and
    // the kernel faults in, whenever a frame is larger than any it has freed before). Shared
    // with the snapshots, which give their buffer back when their last holder drops them.
    const std::shared_ptr<TBuffers> FBuffers;

    // Guards FLatest, FReady and FCopy: the handler's test, refill and raise never interleave
    // with a reader's take or its release.
    mutable std::mutex FLock;
    TFrameSnapshot FLatest;
    bool FReady = false;
    TFrameSnapshot FCopy;

    // Written by the handler for every frame; read by readers without the lock.
    std::atomic<int32_t> FNumber{0};
    // Set by a reader that wants a copy, cleared by the handler when it makes one.
    std::atomic<bool> FCopyWanted{false};
};

} // namespace zz
