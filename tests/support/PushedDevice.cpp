// A capture device whose frames the program itself delivers.
#include "PushedDevice.h"

#include <cerrno>
#include <mutex>

namespace zz::test {

// Shared by the TPushedDevice, its descriptor and the devices bound from it, so each may be
// destroyed in any order. There is one callback slot: of two devices bound from one descriptor,
// the last started receives the frames.
struct TPushedDevice::TState {
    std::mutex Lock; // guards Callback; held while a frame is delivered, so that Stop waits
    ISampleGrabberCB* Callback = nullptr;
};

namespace {

class TDevice : public ICaptureDevice {
  public:
    TDevice(std::shared_ptr<TPushedDevice::TState> state, const TMediaType& format)
        : FState(std::move(state)), FFormat(format) {}
    int GetNumberOfCapabilities() override { return 1; }
    int GetStreamCaps(int index, TMediaType& type) override {
        if (index != 0)
            return -EINVAL;
        type = FFormat;
        return 0;
    }
    int SetFormat(const TMediaType& type) override {
        // Only subtype, width and height must match; other fields of the type are not compared.
        return type.Subtype == FFormat.Subtype && type.Width == FFormat.Width &&
                       type.Height == FFormat.Height
                   ? 0
                   : -EINVAL;
    }
    int GetFormat(TMediaType& type) override {
        type = FFormat;
        return 0;
    }
    ICameraControl* CameraControl() override { return nullptr; }
    int Start(ISampleGrabberCB& callback) override {
        std::lock_guard lock(FState->Lock);
        // Only the address is kept, so the callback must live until Stop returns.
        FState->Callback = &callback;
        return 0;
    }
    void Stop() override {
        // Once the lock is held no delivery is running, and later ones find no callback. The mutex
        // is not recursive, so calling Stop from within a delivery on the same thread would
        // deadlock.
        std::lock_guard lock(FState->Lock);
        FState->Callback = nullptr;
    }

  private:
    std::shared_ptr<TPushedDevice::TState> FState;
    const TMediaType FFormat;
};

class TDescriptor : public IDeviceDescriptor {
  public:
    TDescriptor(std::string name, std::shared_ptr<TPushedDevice::TState> state,
                const TMediaType& format)
        : FName(std::move(name)), FState(std::move(state)), FFormat(format) {}
    std::string FriendlyName() const override { return FName; }
    int Bind(std::unique_ptr<ICaptureDevice>& device) const override {
        device = std::make_unique<TDevice>(FState, FFormat);
        return 0;
    }

  private:
    const std::string FName;
    std::shared_ptr<TPushedDevice::TState> FState;
    const TMediaType FFormat;
};

} // namespace

// The descriptor is built from FState, so FState has to be initialised before FMoniker, an order
// set by their declarations in the class.
TPushedDevice::TPushedDevice(std::string name, const TMediaType& format)
    : FState(std::make_shared<TState>()),
      FMoniker(std::make_shared<TDescriptor>(std::move(name), FState, format)) {}

TPushedDevice::~TPushedDevice() = default;

bool TPushedDevice::Push(const uint8_t* frame, std::size_t size) {
    std::lock_guard lock(FState->Lock);
    // Before Start and after Stop the frame is dropped, and false tells the test so.
    if (FState->Callback == nullptr)
        return false;
    DeliverFrame(*FState->Callback, frame, size);
    return true;
}

} // namespace zz::test
