// Test doubles for the recorder: a capture session that reports a chosen format (and can
// stream on a thread of its own), a GPS source, and a temporary home with config.ini.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "capture/CameraSessionBase.h"
#include "gps/GPS.h"

namespace zz::test {

// The format a fake device puts in force.
struct TFakeFormat {
    int32_t Width = 640;
    int32_t Height = 480;
    int32_t BitCount = 24;
    int32_t FrameRate = 25;
    uint32_t AvgTimePerFrame = 400000;
};

// What the fake session saw and does; shared between the test and the session it made.
struct TFakeDevice {
    TFakeFormat Format;
    bool FailBuild = false;                                         // BuildGraph raises
    std::function<void(ISampleGrabberCB&, std::stop_token)> Stream; // run on its own thread
    TCameraSettings Received;     // the settings the camera passed
    std::atomic<int> Sessions{0}; // sessions alive
};

class TFakeSession : public TCameraSessionBase {
  public:
    TFakeSession(std::shared_ptr<TFakeDevice> device, ISampleGrabberCB& callback,
                 const TCameraSettings& settings)
        : TCameraSessionBase(settings), FDevice(std::move(device)), FCallback(callback) {
        FDevice->Received = settings;
        ++FDevice->Sessions;
    }
    ~TFakeSession() override {
        if (FThread.joinable()) {
            FThread.request_stop();
            FThread.join();
        }
        --FDevice->Sessions;
    }
    void BuildGraph() override {
        if (FDevice->FailBuild)
            throw std::runtime_error("Ошибка инициализации DirectShow");
        FWidth = FDevice->Format.Width;
        FHeight = FDevice->Format.Height;
        FBitCount = FDevice->Format.BitCount;
        FFrameRate = FDevice->Format.FrameRate;
        FAvgTimePerFrame = FDevice->Format.AvgTimePerFrame;
        if (FDevice->Stream)
            FThread =
                std::jthread([this](std::stop_token stop) { FDevice->Stream(FCallback, stop); });
    }

  private:
    std::shared_ptr<TFakeDevice> FDevice;
    ISampleGrabberCB& FCallback;
    std::jthread FThread;
};

inline TSessionFactory FakeSessionFactory(std::shared_ptr<TFakeDevice> device) {
    return [device](const TSessionContext& context, const TCameraSettings& settings) {
        return std::make_unique<TFakeSession>(device, context.Callback, settings);
    };
}

class TFakeGPS : public IGPSSource {
  public:
    bool LatestSentence(std::string& sentence) const override {
        std::lock_guard lock(FLock);
        if (!FHave)
            return false;
        sentence = FSentence;
        return true;
    }
    void Set(std::string sentence) {
        std::lock_guard lock(FLock);
        FSentence = std::move(sentence);
        FHave = true;
    }

  private:
    mutable std::mutex FLock;
    bool FHave = false;
    std::string FSentence;
};

// A fresh directory below the system's temporary directory, removed again at the end.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::filesystem::path& Path() const { return FPath; }
    std::string operator/(const std::string& name) const { return (FPath / name).string(); }

  private:
    std::filesystem::path FPath;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
// size bytes that look random and are the same for the same seed.
std::vector<uint8_t> RandomBytes(std::size_t size, unsigned seed);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

} // namespace zz::test
