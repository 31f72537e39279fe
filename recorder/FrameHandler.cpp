// The frame handler: records every frame the capture session delivers, and the latest-frame
// hand-over between the handler and the live readers.
#include "Camera.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "base/Error.h"
#include "gps/GPS.h"
#include "media/mjpegtojpeg.h"

namespace zz {

namespace {

// Writes a frame file in place: opened without truncation (an existing slot of the ring is
// reused), written, then cut to the written length so nothing of a longer earlier lap
// remains. Returns 0 or -errno.
int WriteSlotFile(const std::string& path, struct iovec* pieces, int count, std::size_t size) {
    int fd = OpenFile(path, O_WRONLY | O_CREAT);
    if (fd < 0)
        return fd;
    TFileHandle file(fd); // closed also when a write fails
    ssize_t n = WritevAll(file.Get(), pieces, count);
    if (n < 0)
        return static_cast<int>(n);
    return TruncateFile(file.Get(), static_cast<off_t>(size));
}

std::string FormatNumbered(const std::string& dir, const char* format, int32_t number) {
    char name[32];
    int n = std::snprintf(name, sizeof name, format, number);
    std::string path;
    path.reserve(dir.size() + static_cast<std::size_t>(n));
    path.append(dir).append(name, static_cast<std::size_t>(n));
    return path;
}

} // namespace

int32_t TCameraClass::SampleCB(double, void*) {
    return 0;
}

int32_t TCameraClass::BufferCB(double, const uint8_t* buffer, int32_t length) {
    std::lock_guard handler(FHandlerLock);
    if (FStopped.load(std::memory_order_relaxed))
        return 0;
    if (length < 0 || buffer == nullptr)
        length = 0;

    // Advance the ring; only the upper bound is tested. The ring length is a 32-bit product.
    const auto ringLength = static_cast<int32_t>(static_cast<uint32_t>(FLongOfRecordPerSec) *
                                                 static_cast<uint32_t>(FSession->FFrameRate));
    // Counted wider so that a damaged index.dat holding the largest number wraps to 1 like
    // any number past the ring, instead of overflowing into negative frame numbers.
    int64_t next = int64_t(FFrameNumber.load(std::memory_order_relaxed)) + 1;
    if (next > ringLength)
        next = 1;
    const auto frame = static_cast<int32_t>(next);
    FFrameNumber.store(frame, std::memory_order_relaxed);
    FHealth->Frames.Add();
    // The first frame makes the camera "recording"; a device that recovered said so already,
    // with its reason, before handing over the frame.
    if (FHealth->State.State() != int(TCameraState::csRecording))
        FHealth->State.Set(int(TCameraState::csRecording));

    RefreshLatestFrame(buffer, length);
    if (length > 0 && FCopyWanted.load(std::memory_order_relaxed) &&
        FCopyWanted.exchange(false, std::memory_order_relaxed)) {
        auto copy = std::make_shared<std::vector<uint8_t>>();
        WriteMJPEGAsJPEG(*copy, buffer, length);
        std::lock_guard lock(FFrameLock);
        FFrameCopy = std::move(copy);
    }
    PublishSharedFrame(buffer, length);

    const bool haveSentence = FGPS != nullptr && FGPS->LatestSentence(FSentence);
    for (auto& dir : FDirs) {
        // A failure costs this directory this frame only; it is counted, and the operator is
        // told when the directory starts and stops failing.
        std::size_t written = 0;
        try {
            const int error = RecordInDirectory(dir, buffer, length,
                                                haveSentence ? &FSentence : nullptr, written);
            NoteDirectory(dir, error, written, nullptr);
        } catch (const std::exception& e) {
            NoteDirectory(dir, -EIO, written, e.what());
        } catch (...) {
            NoteDirectory(dir, -EIO, written, nullptr);
        }
    }

    FIndexFile.Write(frame);
    return 0;
}

int TCameraClass::RecordInDirectory(TRecordDir& dir, const uint8_t* frame, int32_t length,
                                    const std::string* gpsSentence, std::size_t& written) {
    const int32_t number = FFrameNumber.load(std::memory_order_relaxed);
    const bool video = FSession->FDVRType == TDVRType::dtVideo;
    std::string partDir; // the part's directory, when the ring has parts
    if (FPartSize >= 1) {
        partDir = FormatNumbered(dir.Path, "/Part%.10d", number / FPartSize);
        if (video)
            return RecordVideoFrame(dir, partDir, frame, length, written);
        // The part directory is made once per part; a directory removed meanwhile is made
        // again when its file cannot be opened (below).
        if (partDir != dir.LastPartDir) {
            if (int result = MakeDirectory(partDir); result < 0)
                return result; // "Не могу создать папку для записи части " + partDir
            dir.LastPartDir = partDir;
        }
    }
    if (video)
        return 0; // without parts nothing is recorded in video mode

    struct iovec pieces[3];
    int count = 0;
    std::size_t size = 0;
    if (FSession->FOutputType == TOutputType::otJPG) {
        TJPEGPieces jpeg = MJPEGAsJPEGPieces(frame, length);
        for (; count < jpeg.Count; ++count) {
            pieces[count].iov_base = const_cast<uint8_t*>(jpeg.Piece[count].data());
            pieces[count].iov_len = jpeg.Piece[count].size();
            size += jpeg.Piece[count].size();
        }
    } else {
        pieces[0].iov_base = const_cast<uint8_t*>(frame);
        pieces[0].iov_len = static_cast<std::size_t>(length);
        count = 1;
        size = static_cast<std::size_t>(length);
    }

    // The files go into the part's directory, or straight into the record directory.
    const std::string& fileDir = FPartSize >= 1 ? partDir : dir.Path;
    const std::string framePath = FormatNumbered(fileDir, "/%.10d.jpg", number);
    int result = WriteSlotFile(framePath, pieces, count, size);
    if (result == -ENOENT && FPartSize >= 1) {
        dir.LastPartDir.clear();
        if (int made = MakeDirectory(partDir); made < 0)
            return made;
        dir.LastPartDir = partDir;
        result = WriteSlotFile(framePath, pieces, count, size);
    }
    if (result < 0)
        return result;
    written += size;

    if (gpsSentence != nullptr) {
        struct iovec piece {
            const_cast<char*>(gpsSentence->data()), gpsSentence->size()
        };
        result = WriteSlotFile(FormatNumbered(fileDir, "/%.10d.gps", number), &piece, 1,
                               gpsSentence->size());
        if (result < 0)
            return result;
        written += gpsSentence->size();
    }
    return 0;
}

void TCameraClass::NoteDirectory(TRecordDir& dir, int error, std::size_t written,
                                 const char* message) {
    // The handler alone moves a directory's state, so the state read back is the one it set.
    TRecordDirHealth& health = *dir.Health;
    const bool failing = health.State.State() == int(TDirState::dsFailing);
    health.Bytes.Add(written); // a failed frame may have written its picture but not its sidecar
    if (error == 0) {
        health.Frames.Add();
        if (failing)
            health.State.Set(int(TDirState::dsRecording), "recovered");
        return;
    }
    health.Failed.Add();
    if (error == KNoFile && failing)
        return; // the file that could not be made at the part's start: the same failure
    // The system's own words for the error, the same for every frame it costs: a message
    // names a file ("...: No space left on device"), and only its reason is kept. The same
    // state with the same reason changes nothing.
    std::string_view reason = message != nullptr ? message : std::strerror(-error);
    if (const std::size_t colon = reason.rfind(": "); message != nullptr && colon != reason.npos)
        reason.remove_prefix(colon + 2);
    health.State.Set(int(TDirState::dsFailing), reason);
}

void TCameraClass::RefreshLatestFrame(const uint8_t* frame, int32_t length) {
    {
        std::lock_guard lock(FFrameLock);
        if (FReadyCount > 0)
            return;
    }
    // Only this thread raises the count, so it stays 0 until the frame is marked below; the
    // conversion runs outside the lock and readers never see a half-filled buffer.
    // An empty frame is not offered: readers skip an empty buffer without releasing it, which
    // would stop the live view for good.
    if (length <= 0)
        return;
    auto fresh = std::make_shared<std::vector<uint8_t>>();
    WriteMJPEGAsJPEG(*fresh, frame, length);
    MarkFrameReady(std::move(fresh));
}

void TCameraClass::MarkFrameReady(TFrameSnapshot frame) {
    std::function<void()>* hook = nullptr;
    {
        std::lock_guard lock(FFrameLock);
        FLatestFrame = std::move(frame);
        ++FReadyCount;
        if (FFrameReadyHook)
            hook = &FFrameReadyHook;
    }
    // Outside the lock: the hook (the live view's wake-up) may take a reader's path at once.
    if (hook != nullptr)
        (*hook)();
}

void TCameraClass::PublishSharedFrame(const uint8_t* frame, int32_t length) {
    // This frame, not the latest-frame buffer: the buffer keeps an older frame for as long as
    // no live viewer releases it, and readers of the block want the picture of now. The pieces
    // of the standalone JPEG go straight into the block, so this costs one copy either way.
    if (!FSharedFrame.Valid())
        return;
    const TJPEGPieces jpeg = MJPEGAsJPEGPieces(frame, length);
    FSharedFrame.Publish({jpeg.Piece, static_cast<std::size_t>(jpeg.Count)});
}

bool TCameraClass::FrameReady() const {
    std::lock_guard lock(FFrameLock);
    return FReadyCount > 0;
}

void TCameraClass::ReleaseFrame() {
    std::lock_guard lock(FFrameLock);
    if (FReadyCount > 0)
        --FReadyCount;
}

int32_t TCameraClass::ReadyCount() const {
    std::lock_guard lock(FFrameLock);
    return FReadyCount;
}

TFrameSnapshot TCameraClass::LatestFrame() const {
    std::lock_guard lock(FFrameLock);
    return FLatestFrame;
}

TFrameSnapshot TCameraClass::FrameCopy() const {
    std::lock_guard lock(FFrameLock);
    return FFrameCopy;
}

TFrameSnapshot TCameraClass::TakeReadyFrame() const {
    std::lock_guard lock(FFrameLock);
    return FReadyCount > 0 ? FLatestFrame : nullptr;
}

void TCameraClass::SetFrameReadyHook(std::function<void()> hook) {
    std::lock_guard lock(FFrameLock);
    FFrameReadyHook = std::move(hook);
}

} // namespace zz
