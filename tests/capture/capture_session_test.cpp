// Capture session over a fake device: format matching, write-backs, frame rate, focus, the
// Motion-JPEG connection, and unique device names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "FakeCapture.h"
#include "base/Error.h"
#include "capture/CameraSession.h"
#include "capture/DeviceEnum.h"
#include "capture/Utils.h"

namespace zz::test {
namespace {

// The last argument is the time per frame in units of 100 ns, so the default 333333 gives
// 10,000,000 / 333333 = 30 whole frames per second.
TMediaType Mjpg(int32_t w, int32_t h, int64_t avg = 333333) {
    return {MEDIASUBTYPE_MJPG, w, h, 24, avg};
}
TMediaType Yuy2(int32_t w, int32_t h, int64_t avg = 333333) {
    return {MEDIASUBTYPE_YUY2, w, h, 16, avg};
}

// The defaulted equality lets a test compare whole vectors, so the number of focus calls and their
// order count as well as their values.
struct TFocusCall {
    int32_t Value, Flags;
    friend bool operator==(const TFocusCall&, const TFocusCall&) = default;
};

// A device with a capability list, a format in force and optional focus control, that
// records what the session asks of it.
struct TDeviceState {
    std::vector<std::optional<TMediaType>> Caps; // nullopt: the capability cannot be read
    // What GetFormat reports, replaced by SetFormat. A build that sets nothing therefore runs with
    // 1280x720 Motion-JPEG unless the test puts something else here first.
    TMediaType InForce = Mjpg(1280, 720);
    bool GetFormatFails = false;
    bool HasFocus = true;
    bool RangeFails = false;
    // With no focus keys in the section, 250 comes back as AF_Max, 40 as AF_Value and 3 as
    // AF_Auto; the focus cases below rely on these numbers.
    TFocusRange Range{0, 250, 5, 40, 3};
    std::vector<int> SetCalls; // capability indexes put in force, by matching the media type
    std::vector<TFocusCall> FocusCalls;
    int StartResult = 0;
    bool Started = false;
    int Stops = 0;
};

class TFakeDevice : public ICaptureDevice, public ICameraControl {
  public:
    explicit TFakeDevice(TDeviceState& state) : S(state) {}
    int GetNumberOfCapabilities() override { return int(S.Caps.size()); }
    // The index is used unchecked and must lie in 0..GetNumberOfCapabilities() - 1. An empty entry
    // answers -EIO and leaves type as it was, which stands for a capability the driver cannot
    // describe.
    int GetStreamCaps(int index, TMediaType& type) override {
        if (!S.Caps[std::size_t(index)])
            return -EIO;
        type = *S.Caps[std::size_t(index)];
        return 0;
    }
    // One call records the index of each capability with the same subtype, size and time per
    // frame, so duplicates in Caps would add several indexes. Bit count is not compared. A format
    // outside the list records nothing, yet still goes in force.
    int SetFormat(const TMediaType& type) override {
        for (std::size_t i = 0; i < S.Caps.size(); ++i)
            if (S.Caps[i] && S.Caps[i]->Subtype == type.Subtype && S.Caps[i]->Width == type.Width &&
                S.Caps[i]->Height == type.Height &&
                S.Caps[i]->AvgTimePerFrame == type.AvgTimePerFrame)
                S.SetCalls.push_back(int(i));
        S.InForce = type;
        return 0;
    }
    int GetFormat(TMediaType& type) override {
        if (S.GetFormatFails)
            return -EIO;
        type = S.InForce;
        return 0;
    }
    // The device is its own focus control, so the pointer is not owned by the caller and is valid
    // no longer than the device itself. Null stands for a camera without focus.
    ICameraControl* CameraControl() override { return S.HasFocus ? this : nullptr; }
    int GetFocusRange(TFocusRange& range) override {
        if (S.RangeFails)
            return -EIO;
        range = S.Range;
        return 0;
    }
    int SetFocus(int32_t value, int32_t flags) override {
        S.FocusCalls.push_back({value, flags});
        return 0;
    }
    // The callback is ignored: no sample is ever delivered, and the tests see just whether the
    // start was asked for and succeeded.
    int Start(ISampleGrabberCB&) override {
        S.Started = S.StartResult == 0;
        return S.StartResult;
    }
    void Stop() override { ++S.Stops; }

  private:
    // A reference to the test's state, not a copy: it must outlive the device, and it lets a test
    // read what happened after the session and its device are gone.
    TDeviceState& S;
};

class TFakeDescriptor : public IDeviceDescriptor {
  public:
    TFakeDescriptor(std::string name, TDeviceState* state)
        : FName(std::move(name)), FState(state) {}
    std::string FriendlyName() const override { return FName; }
    // A null state plays a device that cannot be opened: -ENOENT, with device left untouched.
    // Otherwise each call makes a new device over the same shared state.
    int Bind(std::unique_ptr<ICaptureDevice>& device) const override {
        if (FState == nullptr)
            return -ENOENT;
        device = std::make_unique<TFakeDevice>(*FState);
        return 0;
    }

  private:
    std::string FName;
    TDeviceState* FState;
};

class TNullCallback : public ISampleGrabberCB {
  public:
    int32_t SampleCB(double, void*) override { return 0; }
    int32_t BufferCB(double, const uint8_t*, int32_t) override { return 0; }
};

class Session : public ::testing::Test {
  protected:
    Session() : Ini(Home / "config.ini") {}

    // Settings as StartCamera would pass them, from the section's current values.
    TCameraSettings Wanted() {
        // Read at the moment of the call, so a test must write its keys before Build. A missing
        // number becomes -1 and a missing type an empty name, which is how a section without a
        // wish looks.
        TCameraSettings s;
        s.Width = Ini.ReadInteger("Cam", "Width", -1);
        s.Height = Ini.ReadInteger("Cam", "Height", -1);
        s.BitCount = Ini.ReadInteger("Cam", "BitCount", -1);
        s.Subtype = SubtypeFromName(Ini.ReadString("Cam", "Type", ""));
        s.OutputType = TOutputType::otJPG;
        s.DVRType = TDVRType::dtVideo;
        return s;
    }
    std::unique_ptr<TCameraSession> Build(TDeviceState* state) {
        auto session = std::make_unique<TCameraSession>(
            TSessionContext{Ini, "Cam", std::make_shared<TFakeDescriptor>("Cam", state), Callback},
            Wanted());
        // May throw. The session is then destroyed on the way out and the caller gets none, but
        // Ini and Device belong to the fixture and can still be checked.
        session->BuildGraph();
        return session;
    }
    // The marker tells a key that was not written from one written with an empty value.
    std::string Key(const char* key) { return Ini.ReadString("Cam", key, "<absent>"); }

    // Must stay declared before Ini: members are built in declaration order, and Ini takes its
    // path from Home.
    TTempDir Home;
    TSettings Ini;
    TNullCallback Callback;
    TDeviceState Device;
};

TEST_F(Session, NoTypeKeepsTheCurrentFormatAndWritesItBack) {
    Device.Caps = {Mjpg(640, 480), Mjpg(1280, 720)};
    auto session = Build(&Device);
    EXPECT_TRUE(Device.SetCalls.empty());
    EXPECT_EQ(Key("Width"), "1280");
    EXPECT_EQ(Key("Height"), "720");
    EXPECT_EQ(Key("BitCount"), "24");
    EXPECT_EQ(Key("Type"), "MJPG");
    EXPECT_EQ(session->FWidth, 1280);
    EXPECT_EQ(session->FFrameRate, 30);
    EXPECT_TRUE(Device.Started);
    // The recording choices pass through unchanged.
    EXPECT_EQ(session->FOutputType, TOutputType::otJPG);
    EXPECT_EQ(session->FDVRType, TDVRType::dtVideo);
}

// The first capability has the wanted size but another subtype, the second the wanted subtype but
// another size; a partial match must not count. Keys already present are not overwritten with the
// 1280x720 actually in force.
TEST_F(Session, WantedFormatWithoutCapabilityKeepsDeviceFormatAndTheFileKeepsTheWish) {
    Ini.WriteInteger("Cam", "Width", 640);
    Ini.WriteInteger("Cam", "Height", 480);
    Ini.WriteInteger("Cam", "BitCount", 16);
    Ini.WriteString("Cam", "Type", "YUY2");
    Device.Caps = {Mjpg(640, 480), Yuy2(1280, 720)};
    auto session = Build(&Device);
    EXPECT_TRUE(Device.SetCalls.empty());
    EXPECT_EQ(session->FWidth, 1280);
    EXPECT_EQ(session->FHeight, 720);
    EXPECT_EQ(Key("Width"), "640");
    EXPECT_EQ(Key("Height"), "480");
    EXPECT_EQ(Key("Type"), "YUY2");
}

// The lower-case type name still matches. Index 1 cannot be read and is skipped without ending the
// search, index 2 has another subtype, so 0 and 3 are set in turn. The last leaves 666666 in
// force: 10,000,000 / 666666 = 15 frames.
TEST_F(Session, EveryMatchingCapabilityIsAppliedAndTheLastStays) {
    Ini.WriteInteger("Cam", "Width", 640);
    Ini.WriteInteger("Cam", "Height", 480);
    Ini.WriteInteger("Cam", "BitCount", 24);
    Ini.WriteString("Cam", "Type", "mjpg");
    Device.Caps = {Mjpg(640, 480, 333333), std::nullopt, Yuy2(640, 480), Mjpg(640, 480, 666666)};
    auto session = Build(&Device);
    EXPECT_EQ(Device.SetCalls, (std::vector<int>{0, 3}));
    EXPECT_EQ(session->FFrameRate, 15);
    EXPECT_EQ(session->FAvgTimePerFrame, 666666u);
}

struct TNoMatchCase {
    const char* legend;
    int32_t width, height, bitCount;
    TMediaType cap;
};

class SessionNoMatch : public Session, public ::testing::WithParamInterface<TNoMatchCase> {};

TEST_P(SessionNoMatch, NothingIsSet) {
    Ini.WriteInteger("Cam", "Width", GetParam().width);
    Ini.WriteInteger("Cam", "Height", GetParam().height);
    Ini.WriteInteger("Cam", "BitCount", GetParam().bitCount);
    Ini.WriteString("Cam", "Type", "MJPG");
    Device.Caps = {GetParam().cap};
    Build(&Device);
    EXPECT_TRUE(Device.SetCalls.empty());
}

// In the two zero cases the capability equals the wish exactly, so equality alone would set it: a
// zero size has to be refused separately. The last two differ from the wish in a single property,
// the bit count and the subtype.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionNoMatch,
    ::testing::Values(TNoMatchCase{"zeroWidth", 0, 480, 24, Mjpg(0, 480)},
                      TNoMatchCase{"zeroHeight", 640, 0, 24, Mjpg(640, 0)},
                      TNoMatchCase{"negativeWanted", -1, -1, -1, Mjpg(640, 480)},
                      TNoMatchCase{"otherBitCount", 640, 480, 16, Mjpg(640, 480)},
                      TNoMatchCase{"otherSubtype", 640, 480, 16, Yuy2(640, 480)}),
    [](const auto& tc) { return std::string(tc.param.legend); });

struct TRateCase {
    const char* legend;
    int64_t avg;
    int32_t rate;
};

class SessionRate : public Session, public ::testing::WithParamInterface<TRateCase> {};

TEST_P(SessionRate, FrameRateFromTimePerFrame) {
    Device.InForce = Mjpg(640, 480, GetParam().avg);
    auto session = Build(&Device);
    EXPECT_EQ(session->FFrameRate, GetParam().rate);
    EXPECT_EQ(session->FAvgTimePerFrame, uint32_t(GetParam().avg));
}

// The rate is 10,000,000 / avg with the fraction dropped, not rounded: 333334 gives 29.9999 and so
// 29, and 10000001 gives 0, which is accepted and does not fail the build.
INSTANTIATE_TEST_SUITE_P(Cases, SessionRate,
                         ::testing::Values(TRateCase{"exact30", 333333, 30},
                                           TRateCase{"justBelow30", 333334, 29},
                                           TRateCase{"rate25", 400000, 25},
                                           TRateCase{"oneSecond", 10000000, 1},
                                           TRateCase{"slowerThanOneSecond", 10000001, 0}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// A zero would be the divisor of the frame rate. The checks also fix the order of steps: the
// format reaches the settings first, then the build fails, before the stream starts.
TEST_F(Session, ZeroTimePerFrameIsAnErrorAfterTheWriteBacks) {
    Device.InForce = Mjpg(640, 480, 0);
    EXPECT_THROW(Build(&Device), TException);
    EXPECT_EQ(Key("Width"), "640");
    EXPECT_FALSE(Device.Started);
}

// The type name is written before the connection is tried, so the key is there although the build
// throws. The spelling of the value is part of what is stored in the settings file.
TEST_F(Session, SubtypeOutsideTheTableIsWrittenUnknow) {
    Device.InForce = {TGUID::FromFourCC("dvsd"), 720, 576, 24, 400000};
    EXPECT_THROW(Build(&Device), TException); // not Motion-JPEG: cannot connect
    EXPECT_EQ(Key("Type"), "UNKNOW");
}

TEST_F(Session, FormatInForceNotMotionJpegFailsAtTheConnection) {
    Device.InForce = Yuy2(640, 480);
    try {
        Build(&Device);
        // FAIL records the failure and returns from the test, so a build that wrongly succeeds
        // does not reach the handler or the checks below.
        FAIL() << "built";
    } catch (const TException& e) {
        // The whole text is compared, number included; 22 is EINVAL on Linux.
        EXPECT_STREQ(e.what(), "Ошибка включения Pin-ов CodeError=22");
    }
    EXPECT_FALSE(Device.Started);
}

TEST_F(Session, DeviceThatCannotBeOpenedFailsTheBuildWithTheReasonBindGave) {
    try {
        Build(nullptr); // the descriptor answers -ENOENT
        FAIL() << "built";
    } catch (const TException& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Ошибка открытия устройства захвата Cam: ") + std::strerror(ENOENT));
    }
}

TEST_F(Session, MissingFormatFailsTheBuild) {
    Device.GetFormatFails = true;
    EXPECT_THROW(Build(&Device), TException);
}

// Unlike a missing format or a failed connection, a stream that will not start does not throw; the
// caller gets a session whose device is not running.
TEST_F(Session, FailingStartStillReturnsNormally) {
    Device.StartResult = -EBUSY;
    EXPECT_NO_THROW(Build(&Device));
}

TEST_F(Session, DestroyingTheSessionStopsTheStream) {
    // The temporary session is destroyed at once, and the count must be exactly one: neither a
    // missing stop nor a second one passes.
    Build(&Device).reset();
    EXPECT_EQ(Device.Stops, 1);
}

TEST_F(Session, DeviceWithoutFocusControlGetsNoSupportAndNoOtherFocusKey) {
    Device.HasFocus = false;
    Build(&Device);
    EXPECT_EQ(Key("AF_Info"), "No support");
    for (const char* key : {"AF_Min", "AF_Max", "AF_SteppingDelta", "AF_Value", "AF_Auto"})
        EXPECT_EQ(Key(key), "<absent>") << key;
}

struct TFocusCase {
    const char* legend;
    const char* afAuto;  // nullptr: absent
    const char* afValue; // nullptr: absent
    bool rangeFails;
    std::vector<TFocusCall> calls;
    const char* afAutoAfter;
    const char* afValueAfter;
    const char* afMaxAfter;
};

class SessionFocus : public Session, public ::testing::WithParamInterface<TFocusCase> {};

TEST_P(SessionFocus, ModesAndWriteBacks) {
    const auto& c = GetParam();
    // A null leaves the key out of the section altogether, which is a different case from an empty
    // value.
    if (c.afAuto)
        Ini.WriteString("Cam", "AF_Auto", c.afAuto);
    if (c.afValue)
        Ini.WriteString("Cam", "AF_Value", c.afValue);
    Device.RangeFails = c.rangeFails;
    Build(&Device);
    EXPECT_EQ(Device.FocusCalls, c.calls);
    EXPECT_EQ(Key("AF_Auto"), c.afAutoAfter);
    EXPECT_EQ(Key("AF_Value"), c.afValueAfter);
    EXPECT_EQ(Key("AF_Max"), c.afMaxAfter);
    EXPECT_EQ(Key("AF_Info"), "<absent>");
}

// Mode 1 sends the stored value with flag 1, as in {120, 1}; mode 2 sends 0 with flag 2 but keeps
// 120 in the file; mode 3, like an absent mode, sends nothing. A stored -1 counts as absent, so
// the device's 40 is both sent and written. When the range cannot be read, zeros are written
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFocus,
    ::testing::Values(
        TFocusCase{"absentTakesDeviceValues", nullptr, nullptr, false, {}, "3", "40", "250"},
        TFocusCase{"autoWithValue", "1", "120", false, {{120, 1}}, "1", "120", "250"},
        TFocusCase{"manualSetsZero", "2", "120", false, {{0, 2}}, "2", "120", "250"},
        TFocusCase{"bothModesRewritten", "3", "7", false, {}, "3", "7", "250"},
        TFocusCase{"valueMinusOneIsAbsent", "1", "-1", false, {{40, 1}}, "1", "40", "250"},
        TFocusCase{"failedRangeGivesZeros", nullptr, nullptr, true, {}, "0", "0", "0"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

struct TNamesCase {
    const char* legend;
    std::vector<std::string> friendly;
    std::vector<std::string> unique;
};

class DeviceNames : public ::testing::TestWithParam<TNamesCase> {};

TEST_P(DeviceNames, UniqueInEnumerationOrder) {
    std::vector<TMoniker> devices;
    // The null state means that Bind would fail, so the names have to come from the descriptors
    // without opening a device.
    for (const auto& name : GetParam().friendly)
        devices.push_back(std::make_shared<TFakeDescriptor>(name, nullptr));
    std::vector<std::string> names;
    for (const auto& entry : UniqueDeviceNames(devices))
        names.push_back(entry.Name);
    EXPECT_EQ(names, GetParam().unique);
}

// A repeated name gets the first free suffix, judged against the names already given out. In
// suffixTakenByARealName the second X takes X-1, so the real X-1 after it becomes X-1-1; in
// realNameFirst X-1 is gone already and the second X moves on to X-2. Comparison ignores case, but
// the device's own spelling is kept: CAM-1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNames,
    ::testing::Values(TNamesCase{"none", {}, {}},
                      TNamesCase{"threeAlike",
                                 {"USB Camera", "USB Camera", "USB Camera"},
                                 {"USB Camera", "USB Camera-1", "USB Camera-2"}},
                      TNamesCase{"caseBlind", {"Cam", "CAM"}, {"Cam", "CAM-1"}},
                      TNamesCase{
                          "suffixTakenByARealName", {"X", "X", "X-1"}, {"X", "X-1", "X-1-1"}},
                      TNamesCase{"realNameFirst", {"X-1", "X", "X"}, {"X-1", "X", "X-2"}}),
    [](const auto& tc) { return std::string(tc.param.legend); });

} // namespace
} // namespace zz::test
