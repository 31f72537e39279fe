// A camera's shared frame: the block /F<hex> that other processes read, written under QivoLock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/FileHandle.h"

namespace zz {

// Every byte of the text as two uppercase hexadecimal digits, high half first: "Cam" gives
// "43616D", the empty text the empty text.
std::string StrToHex(std::string_view text);

// The bytes a camera's block holds for a frame in a format: width x height x (bitCount div 8
// + 1) in signed 32-bit arithmetic (24 bits: 4 per pixel); -1 when that overflows.
int32_t SharedFrameCapacity(int32_t width, int32_t height, int32_t bitCount);

// How long a publication waits for QivoLock at a frame interval (100 ns units): a quarter of
// it, at least 1 ms and at most 10 ms. A reader that keeps the lock costs the block frames,
// never the recording.
std::chrono::microseconds SharedFrameLockWait(uint32_t avgTimePerFrame);

// Move-only owner of a mapped shared memory object: its descriptor and its whole mapping.
class TSharedMapping {
  public:
    TSharedMapping() = default;
    TSharedMapping(TFileHandle file, void* data, std::size_t size)
        : FFile(std::move(file)), FData(static_cast<uint8_t*>(data)), FSize(size) {}
    ~TSharedMapping() { Reset(); }
    TSharedMapping(TSharedMapping&& other) noexcept { *this = std::move(other); }
    TSharedMapping& operator=(TSharedMapping&& other) noexcept;
    TSharedMapping(const TSharedMapping&) = delete;
    TSharedMapping& operator=(const TSharedMapping&) = delete;

    bool Valid() const { return FData != nullptr; }
    int Fd() const { return FFile.Get(); }
    uint8_t* Data() const { return FData; }
    std::size_t Size() const { return FSize; }
    void Reset();

  private:
    TFileHandle FFile;
    uint8_t* FData = nullptr;
    std::size_t FSize = 0;
};

// One camera's side of frame sharing: its block, made or reused at start and mapped for the
// camera's life (made anew should it vanish), and QivoLock, opened read-only once a reader has
// made it and kept open across frames. Used by one thread at a time: the frame handler.
class TSharedFrame {
  public:
    TSharedFrame() = default; // no block: nothing is published

    // The block of the camera for frames of up to capacity bytes: made (mode 0640), or the
    // recorder's own block of that name reused and its header reset. An object of that name
    // that another user owns, that others may write or that is no regular file is replaced
    // when it can be removed. Never raises: Valid() is false when there is no block, and
    // Refusal() then says why, for the operator (empty when the camera has nothing to share).
    // lockWait bounds each publication's wait for QivoLock.
    static TSharedFrame Create(std::string_view camera, int32_t capacity,
                               std::chrono::microseconds lockWait);

    bool Valid() const { return !FName.empty(); }
    const std::string& Refusal() const { return FRefusal; }

    // Publishes one frame given as pieces that follow one another: under QivoLock FrameSize,
    // the bytes and FrameCounter + 1. Skipped (false) while no reader has made the lock, when
    // the lock stays busy for the wait, for a frame that is empty or does not fit, and when
    // the block is gone and cannot be made again.
    bool Publish(std::span<const std::span<const uint8_t>> pieces);

  private:
    // Opens, makes or replaces the block and maps it, its header reset with FCounter; 0 or
    // -errno, with FRefusal saying why on failure.
    int OpenBlock();
    // True when the mapped block is still the object of its name, whole: a removed block or one
    // cut short (SIGBUS on the next write) is opened anew, or the publication skipped.
    bool BlockIntact();
    bool TakeLock();

    std::string FName, FPath, FLockPath; // the block's object name, its file, QivoLock's file
    int32_t FWanted = 0;                 // the capacity asked for
    int32_t FCapacity = 0;               // what the mapped block holds: never read from it
    uint32_t FCounter = 0;               // frames published into this camera's block
    std::chrono::microseconds FLockWait{0};
    std::string FRefusal;
    TSharedMapping FBlock;
    // QivoLock while it is open, and the identity of the file it was opened as.
    TFileHandle FLock;
    dev_t FLockDev = 0;
    ino_t FLockIno = 0;
};

} // namespace zz
