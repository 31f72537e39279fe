// The frame handler: every frame the capture session delivers passes here once, on the
// session's streaming thread, and goes on to every consumer in the same form.
#include "Camera.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "gps/Fix.h"
#include "gps/GPS.h"
#include "media/mjpegtojpeg.h"

namespace zz {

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
    const int32_t ringLength = RingLength();
    // Counted wider so that a damaged index.dat holding the largest number wraps to 1 like
    // any number past the ring, instead of overflowing into negative frame numbers; a negative
    // number (a damaged index.dat with its top bit set) starts the ring again too, or the ring
    // would count up from below and no longer bound the disk.
    int64_t next = int64_t(FFrameNumber.load(std::memory_order_relaxed)) + 1;
    if (next > ringLength || next < 1)
        next = 1;
    const auto number = static_cast<int32_t>(next);
    FFrameNumber.store(number, std::memory_order_relaxed);
    FHealth->Frames.Add();
    // The first frame makes the camera "recording" (or "not recording", with the setting that
    // keeps it from recording); a device that recovered said so already, with its reason,
    // before handing over the frame.
    const TCameraState working =
        FNotRecording.empty() ? TCameraState::csRecording : TCameraState::csNotRecording;
    if (FHealth->State.State() != int(working))
        FHealth->State.Set(int(working), FNotRecording);

    // The standalone JPEG is made here once, as pieces that point into the frame and static
    // tables; every consumer copies or writes those same pieces.
    const TFrame frame{number,
                       MJPEGAsJPEGPieces(buffer, length),
                       {buffer, static_cast<std::size_t>(length)},
                       FGPS != nullptr && FGPS->LatestSentence(FSentence) ? &FSentence : nullptr};

    // The frame's time, and the fix of its sentence (read again only when the sentence
    // changed: once a second or so), go into the time index before any sink writes it.
    if (frame.Sentence != nullptr && *frame.Sentence != FFixSentence) {
        FFixSentence = *frame.Sentence;
        FFix = ParseRMC(FFixSentence);
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t sequence =
        FTimes.Begin(number, int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
                     frame.Sentence != nullptr ? FFix : std::nullopt);

    FFrames.Offer(number, frame.Pieces);
    // This frame, not the latest frame of the hand-over: that one stays as long as no live
    // viewer releases it, and readers of the block want the picture of now.
    if (FSharedFrame.Valid())
        FSharedFrame.Publish({frame.Pieces.Piece, static_cast<std::size_t>(frame.Pieces.Count)});

    for (TRecordDir& dir : FDirs) {
        // A failure costs this directory this frame only; it is counted, and the operator is
        // told when the directory starts and stops failing.
        try {
            NoteDirectory(*dir.Health, dir.Sink->Record(frame));
        } catch (const std::exception& e) {
            NoteDirectory(*dir.Health, {-EIO, 0, e.what()});
        } catch (...) {
            NoteDirectory(*dir.Health, {-EIO});
        }
    }

    FTimes.End(number, sequence);
    if (FSync) {
        FSync->Publish(number);
    } else {
        FIndexFile.Write(number);
        FTimes.Store();
    }
    return 0;
}

int32_t TCameraClass::RingLength() const {
    return static_cast<int32_t>(static_cast<uint32_t>(FLongOfRecordPerSec) *
                                static_cast<uint32_t>(FSession->FFrameRate));
}

void TCameraClass::NoteDirectory(TRecordDirHealth& health, const TRecorded& recorded) {
    // The handler alone moves a directory's state, so the state read back is the one it set.
    const bool failing = health.State.State() == int(TDirState::dsFailing);
    // A failed frame may have written its picture but not its sidecar.
    health.Bytes.Add(recorded.Bytes);
    if (recorded.Error == 0) {
        health.Frames.Add();
        // Written, but the sync thread cannot make it durable: the directory is failing all
        // the same, since a power cut would take what it holds.
        if (const int syncError = health.SyncError.load(std::memory_order_relaxed);
            syncError != 0) {
            health.State.Set(int(TDirState::dsFailing),
                             DirFailureReason(syncError, "cannot be synced"));
            return;
        }
        if (failing)
            health.State.Set(int(TDirState::dsRecording), "recovered");
        return;
    }
    health.Failed.Add();
    // The system's own words for the error, the same for every frame it costs: a message
    // names a file ("...: No space left on device"), and only its reason is kept. The same
    // state with the same reason changes nothing.
    std::string_view reason = recorded.Message;
    if (const std::size_t colon = reason.rfind(": "); colon != reason.npos)
        reason.remove_prefix(colon + 2);
    if (recorded.Error == -EROFS || reason == std::strerror(EROFS))
        health.State.Set(int(TDirState::dsFailing), DirFailureReason(EROFS));
    else if (reason.empty())
        health.State.Set(int(TDirState::dsFailing), DirFailureReason(-recorded.Error));
    else
        health.State.Set(int(TDirState::dsFailing), reason);
}

std::string DirFailureReason(int error, std::string_view doing) {
    if (error == EROFS)
        return "file system read-only, check the card";
    std::string reason(doing);
    if (!reason.empty())
        reason += ": ";
    return reason + std::strerror(error);
}

} // namespace zz
