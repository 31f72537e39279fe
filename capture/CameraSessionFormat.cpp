// Format selection and focus control: the wanted format against the device's capabilities,
// and the device's real values written back into the camera's section of config.ini.
#include <cstdio>

#include "CameraSession.h"
#include "Utils.h"
#include "base/Error.h"
#include "base/Settings.h"

namespace zz {

void TCameraSession::ConfigureFormat() {
    // Every matching capability is applied in capability order, so the last match stays in
    // force. A capability that cannot be read does not match.
    int count = FSource->GetNumberOfCapabilities();
    for (int i = 0; i < count; ++i) {
        TMediaType capability;
        if (FSource->GetStreamCaps(i, capability) < 0)
            continue;
        if (capability.Width != 0 && capability.Height != 0 && capability.Width == FWidth &&
            capability.Height == FHeight && int32_t(capability.BitCount) == FBitCount &&
            capability.Subtype == FSubtype)
            FSource->SetFormat(capability); // a device that refuses keeps its format
    }

    TMediaType inForce;
    if (int result = FSource->GetFormat(inForce); result < 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Ошибка получения формата кадра CodeError=%d",
                      -result);
        throw TException(message);
    }

    // Device values where nothing was asked for; a wanted value stays as the user wrote it.
    if (FWidth < 0)
        FIni.WriteInteger(FName, "Width", inForce.Width);
    if (FHeight < 0)
        FIni.WriteInteger(FName, "Height", inForce.Height);
    if (FBitCount < 0)
        FIni.WriteInteger(FName, "BitCount", inForce.BitCount);
    if (FSubtype == GUID_NULL)
        FIni.WriteString(FName, "Type", SubtypeToName(inForce.Subtype));

    FWidth = inForce.Width;
    FHeight = inForce.Height;
    FBitCount = inForce.BitCount;
    FAvgTimePerFrame = static_cast<uint32_t>(static_cast<uint64_t>(inForce.AvgTimePerFrame));
    if (inForce.AvgTimePerFrame == 0)
        throw TException("Неизвестна частота кадров устройства " + FName);
    FFrameRate =
        static_cast<int32_t>(static_cast<uint64_t>(KHundredNsPerSecond / inForce.AvgTimePerFrame));
    FSubtype = inForce.Subtype;

    // Focus: the device's range is always shown; AF_Auto 1 or 2 is the user's choice, any
    // other value is replaced by the modes the device supports.
    ICameraControl* control = FSource->CameraControl();
    if (control == nullptr) {
        FIni.WriteString(FName, "AF_Info", "No support");
        return;
    }
    TFocusRange range;
    if (control->GetFocusRange(range) < 0)
        range = TFocusRange{};
    FIni.WriteInteger(FName, "AF_Min", range.Min);
    FIni.WriteInteger(FName, "AF_Max", range.Max);
    FIni.WriteInteger(FName, "AF_SteppingDelta", range.SteppingDelta);
    if (FIni.ReadInteger(FName, "AF_Value", -1) == -1)
        FIni.WriteInteger(FName, "AF_Value", range.Default);
    switch (FIni.ReadInteger(FName, "AF_Auto", -1)) {
    case CameraControl_Flags_Auto:
        control->SetFocus(FIni.ReadInteger(FName, "AF_Value", 0), CameraControl_Flags_Auto);
        break;
    case CameraControl_Flags_Manual:
        control->SetFocus(0, CameraControl_Flags_Manual);
        break;
    default:
        FIni.WriteInteger(FName, "AF_Auto", range.CapsFlags);
    }
}

} // namespace zz
