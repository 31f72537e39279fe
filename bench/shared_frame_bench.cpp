// Benchmark of a frame's publication in the shared block (lock, copy, unlock) against a plain
// copy of the same bytes.
#include "recorder/SharedFrame.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UvcFrame.h"
#include "media/mjpegtojpeg.h"
#include "shm/zz_shared_frame.h"

namespace {

// Shared objects of this run's own, removed at the end: a recorder on the machine never meets
// them.
class TBenchObjects {
  public:
    TBenchObjects() : FPrefix("zzbench" + std::to_string(::getpid()) + ".") {
        ::setenv(ZZ_SHM_PREFIX_ENV, FPrefix.c_str(), 1);
    }
    ~TBenchObjects() {
        ::shm_unlink(Name(nullptr, 0).c_str());
        ::shm_unlink(Name(KCamera, std::strlen(KCamera)).c_str());
    }
    // The lock, as a reader makes it; kept open for the run.
    void MakeLock() {
        if (FLockFd < 0)
            zz_qivolock_open(Name(nullptr, 0).c_str(), 1, &FLockFd);
    }
    void RemoveLock() {
        zz_qivolock_close(FLockFd);
        FLockFd = -1;
        ::shm_unlink(Name(nullptr, 0).c_str());
    }
    static constexpr const char* KCamera = "Bench";

  private:
    std::string Name(const char* camera, std::size_t length) const {
        char name[ZZ_SHM_NAME_SIZE];
        zz_shm_name(name, sizeof name, FPrefix.c_str(), camera, length);
        return name;
    }
    std::string FPrefix;
    int FLockFd = -1;
};

TBenchObjects& Objects() {
    static TBenchObjects objects;
    return objects;
}

std::vector<uint8_t> Frame(const benchmark::State& state) {
    return zz::bench::UvcFrame(int(state.range(0)), int(state.range(1)));
}

// What publication cannot beat: copying the frame's standalone JPEG into a buffer that is reused.
void SharedFrame_baseline(benchmark::State& state) {
    const auto frame = Frame(state);
    const zz::TJPEGPieces jpeg = zz::MJPEGAsJPEGPieces(frame.data(), int32_t(frame.size()));
    std::vector<uint8_t> out(jpeg.Size());
    for (auto _ : state) {
        uint8_t* to = out.data();
        for (int i = 0; i < jpeg.Count; ++i) {
            std::memcpy(to, jpeg.Piece[i].data(), jpeg.Piece[i].size());
            to += jpeg.Piece[i].size();
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jpeg.Size()));
    state.counters["frameBytes"] = double(jpeg.Size());
}

// The frame handler's publication with a reader's lock present and free: the lock checked
// (lstat), taken, the block checked (fstat), the frame copied in its pieces, the counter raised,
// the lock given back.
void PublishLoop(benchmark::State& state, bool reader) {
    if (reader)
        Objects().MakeLock();
    else
        Objects().RemoveLock();
    const auto frame = Frame(state);
    auto shared = zz::TSharedFrame::Create(TBenchObjects::KCamera, 1280 * 720 * 4,
                                           std::chrono::milliseconds(10));
    if (!shared.Valid()) {
        state.SkipWithError("no shared frame block");
        return;
    }
    std::size_t size = 0;
    for (auto _ : state) {
        const zz::TJPEGPieces jpeg = zz::MJPEGAsJPEGPieces(frame.data(), int32_t(frame.size()));
        if (shared.Publish({jpeg.Piece, std::size_t(jpeg.Count)}) != reader) {
            state.SkipWithError("publication did not go as expected");
            return;
        }
        size = jpeg.Size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void SharedFrame_publish(benchmark::State& state) {
    PublishLoop(state, true);
}

// Without a reader: one look for the lock per frame, and nothing copied.
void SharedFrame_noReader(benchmark::State& state) {
    PublishLoop(state, false);
}

} // namespace

BENCHMARK(SharedFrame_baseline)->Args({320, 240})->Args({640, 480})->Args({1280, 720});
BENCHMARK(SharedFrame_publish)->Args({320, 240})->Args({640, 480})->Args({1280, 720});
BENCHMARK(SharedFrame_noReader)->Args({320, 240})->Args({640, 480})->Args({1280, 720});
