// The streaming thread of a V4L2 camera: every frame to the camera, and the stream kept going
// through an unplug, a stall and a device that keeps failing.
//
// Each turn of the thread pumps frames until the stream ends. It ends on the stop request; or
// because the camera went away (uvcvideo hands back the buffers in flight error-flagged and
// empty, then poll gives POLLERR|POLLHUP and DQBUF ENODEV, and the node disappears); or because
// no frame came for the stall time; or on an error. Then:
//
//   gone      the node's fd is closed and /dev is watched (inotify, and the stop event) until a
//             capture node with the same card and bus position appears, under any name; it
//             is opened, the format, rate and focus in force before are put in force again and
//             the stream starts into the same callback, so the camera keeps its ring.
//   stalled   after a pause (500 ms, doubled for each restart in a row that brought no frame,
//   failed    up to 30 s) the stream is restarted: STREAMOFF, buffers again, STREAMON. Every
//             third restart in a row closes the device and opens it again as above.
//
// What the camera's state then says, one change at a time (the host logs each change):
//
//   lost       /dev/video0 went away
//   recording  back as /dev/video2
//   stalled    no frame for 2 s
//   recording  stream restarted
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "V4L2DeviceImpl.h"

namespace zz {

namespace {

using TClock = std::chrono::steady_clock;

// Without a watch on /dev (no inotify), a camera that went away is looked for this often.
constexpr int KRescanWithoutWatchMs = 5000;
// A node of the camera that was there but could not be opened yet (its permissions are set
// just after it appears) is looked at again after this long.
constexpr int KRetryOpenMs = 1000;

std::string Seconds(std::chrono::milliseconds time) {
    char text[32];
    if (time.count() % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(time.count() / 1000));
    else
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(time.count()) / 1000);
    return text;
}

// How a call that failed with result (-errno) ends the stream: an unplugged camera answers
// ENODEV, one still there has failed; error takes the errno.
TStreamEnd EndedBy(int result, int& error) {
    error = -result;
    return result == -ENODEV ? TStreamEnd::seGone : TStreamEnd::seFailed;
}

} // namespace

void TV4L2Device::StreamThread(std::stop_token stop, ISampleGrabberCB& callback) {
    int restarts = 0; // restarts in a row that brought no frame
    for (;;) {
        bool delivered = false;
        int error = 0;
        const TStreamEnd end = Pump(stop, callback, delivered, error);
        if (end == TStreamEnd::seStopped)
            return;
        if (delivered)
            restarts = 0;
        if (!Recover(stop, end, error, restarts))
            return;
    }
}

TStreamEnd TV4L2Device::Pump(std::stop_token stop, ISampleGrabberCB& callback, bool& delivered,
                             int& error) {
    std::vector<uint8_t> frame; // reused: one allocation for the whole stream
    const std::chrono::milliseconds stall = StallTime();
    TClock::time_point lastFrame = TClock::now();
    bool frameCame = false; // in the last turn: the stall time starts again from now
    while (!stop.stop_requested()) {
        // One clock read a turn: the end of the last frame's delivery is the top of this turn.
        const TClock::time_point now = TClock::now();
        if (frameCame) {
            lastFrame = now;
            frameCame = false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastFrame + stall - now);
        if (left.count() <= 0)
            return TStreamEnd::seStalled;
        short events = 0;
        const int ready = FKernel.Poll(FFd.Get(), FStopEvent->Get(), int(left.count()), events);
        if (stop.stop_requested())
            return TStreamEnd::seStopped;
        if (ready < 0) {
            error = -ready;
            return TStreamEnd::seFailed;
        }
        if (ready == 0)
            continue;
        if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // An unplugged camera answers ENODEV; one that is still there has failed.
            v4l2_capability capability{};
            if (Ioctl(VIDIOC_QUERYCAP, &capability) == -ENODEV)
                return TStreamEnd::seGone;
            error = EIO;
            return TStreamEnd::seFailed;
        }
        if ((events & POLLIN) == 0)
            continue;
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (int result = Ioctl(VIDIOC_DQBUF, &buffer); result < 0) {
            if (result == -EAGAIN)
                continue;
            return EndedBy(result, error);
        }
        if (buffer.index >= FMappings.size()) {
            error = EINVAL;
            return TStreamEnd::seFailed;
        }
        if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0 || buffer.bytesused == 0) {
            if (int result = Ioctl(VIDIOC_QBUF, &buffer); result < 0)
                return EndedBy(result, error);
            continue;
        }
        // Copied out at once: v4l2loopback's writer overwrites buffers the reader holds.
        const TMapping& mapping = FMappings[buffer.index];
        const std::size_t size = std::min<std::size_t>(buffer.bytesused, mapping.Length());
        frame.assign(mapping.Data(), mapping.Data() + size);
        const int requeued = Ioctl(VIDIOC_QBUF, &buffer);
        if (!delivered) {
            delivered = true;
            if (!FRecoveredReason.empty()) {
                Report(TCameraState::csRecording, FRecoveredReason);
                FRecoveredReason.clear();
            }
        }
        DeliverFrame(callback, frame.data(), size);
        frameCame = true;
        if (requeued < 0)
            return EndedBy(requeued, error);
    }
    return TStreamEnd::seStopped;
}

bool TV4L2Device::Recover(std::stop_token stop, TStreamEnd end, int error, int& restarts) {
    for (;;) {
        if (end == TStreamEnd::seGone) {
            Report(TCameraState::csLost, FPath + " went away");
            StopStreaming();
            if (!Reconnect(stop, "back as "))
                return false;
        } else {
            if (end == TStreamEnd::seStalled) {
                if (FHealth)
                    FHealth->Stalls.Add();
                Report(TCameraState::csStalled, "no frame for " + Seconds(StallTime()));
            } else {
                Report(TCameraState::csStalled,
                       std::string("stream failed: ") + std::strerror(error));
            }
            ++restarts;
            if (!Pause(stop, RestartPause(FRecovery, restarts)))
                return false;
            StopStreaming();
            if (FRecovery.ReopenAfter > 0 && restarts % FRecovery.ReopenAfter == 0) {
                // A device that keeps failing is closed and opened again, as if it came back.
                if (!Reconnect(stop, "opened again as "))
                    return false;
            } else {
                FRecoveredReason = "stream restarted";
            }
        }
        const int result = StartStreaming();
        if (result == 0)
            return true;
        end = EndedBy(result, error);
    }
}

bool TV4L2Device::Reconnect(std::stop_token stop, const char* said) {
    FFd.Reset();
    if (!Reopen(stop))
        return false;
    if (FHealth)
        FHealth->Reconnections.Add();
    FRecoveredReason = said + FPath;
    return true;
}

bool TV4L2Device::Reopen(std::stop_token stop) {
    // The watch first, then the look: a node made between the two is not missed.
    TKernelFd watch;
    if (const int fd = FKernel.OpenNodeWatch(); fd >= 0)
        watch = TKernelFd(FKernel, fd);
    for (;;) {
        if (stop.stop_requested())
            return false;
        bool retry = false;
        if (OpenSameCamera(retry)) {
            ApplyWanted();
            return true;
        }
        int timeout = -1; // a camera that never comes back costs nothing
        if (watch.Get() < 0)
            timeout = KRescanWithoutWatchMs;
        else if (retry)
            timeout = KRetryOpenMs;
        short events = 0;
        const int ready = FKernel.Poll(watch.Get(), FStopEvent->Get(), timeout, events);
        if (stop.stop_requested())
            return false;
        if (ready < 0) {
            // A watch that fails is given up for looks at intervals.
            watch.Reset();
            continue;
        }
        if (watch.Get() >= 0 && (events & POLLIN) != 0)
            FKernel.DrainNodeWatch(watch.Get());
    }
}

bool TV4L2Device::OpenSameCamera(bool& retry) {
    for (const std::string& path : FKernel.ListNodes()) {
        const int opened = FKernel.Open(path);
        if (opened < 0) {
            retry = retry || opened != -ENOENT;
            continue;
        }
        TKernelFd fd(FKernel, opened);
        const std::optional<TV4L2Identity> identity = CaptureNodeIdentity(FKernel, fd.Get());
        // Another camera, or the same model on another port: not this one.
        if (!identity || identity->Card != FIdentity.Card || identity->BusInfo != FIdentity.BusInfo)
            continue;
        FFd = std::move(fd);
        FPath = path;
        return true;
    }
    return false;
}

void TV4L2Device::ApplyWanted() {
    // What fails here shows when the stream starts: a format that is not Motion-JPEG any more
    // cannot stream, and the restarts go on with their pauses.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(VIDIOC_G_FMT, &format) == 0) {
        format.fmt.pix.pixelformat = FWantedFormat.pixelformat;
        format.fmt.pix.width = FWantedFormat.width;
        format.fmt.pix.height = FWantedFormat.height;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        Ioctl(VIDIOC_S_FMT, &format);
    }
    if (FWantedInterval.numerator != 0 && FWantedInterval.denominator != 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = FWantedInterval;
        Ioctl(VIDIOC_S_PARM, &parm);
    }
    if (FFocusSet)
        SetFocus(FFocusSet->first, FFocusSet->second);
}

int TV4L2Device::StartStreaming() {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int result = Ioctl(VIDIOC_G_FMT, &format); result < 0)
        return result;
    if (format.fmt.pix.pixelformat != FWantedFormat.pixelformat)
        return -EINVAL;
    if (int result = PrepareBuffers(); result < 0) {
        ReleaseBuffers();
        return result;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int result = Ioctl(VIDIOC_STREAMON, &type); result < 0) {
        ReleaseBuffers();
        return result;
    }
    return 0;
}

void TV4L2Device::StopStreaming() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Ioctl(VIDIOC_STREAMOFF, &type); // an unplugged camera may refuse; nothing to do then
    ReleaseBuffers();
}

bool TV4L2Device::Pause(std::stop_token stop, std::chrono::milliseconds pause) {
    const TClock::time_point end = TClock::now() + pause;
    while (!stop.stop_requested()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now());
        if (left.count() <= 0)
            return true;
        short events = 0;
        FKernel.Poll(-1, FStopEvent->Get(), int(left.count()), events);
    }
    return false;
}

std::chrono::milliseconds TV4L2Device::StallTime() const {
    std::chrono::milliseconds intervals{0};
    if (FWantedInterval.denominator != 0)
        intervals = std::chrono::milliseconds(int64_t(FRecovery.StallIntervals) *
                                              FWantedInterval.numerator * 1000 /
                                              FWantedInterval.denominator);
    return std::max(FRecovery.MinStall, intervals);
}

void TV4L2Device::Report(TCameraState state, const std::string& reason) {
    if (FHealth)
        FHealth->State.Set(int(state), reason);
}

} // namespace zz
