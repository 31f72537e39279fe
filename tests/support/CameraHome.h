// A test fixture for one camera "Cam" in a temporary home: its settings file, a fake device
// and the main record directory, with the camera started on demand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "FakeCapture.h"
#include "recorder/Camera.h"

namespace zz::test {

class TCameraHome : public ::testing::Test {
  protected:
    TCameraHome() : Ini(Home / "config.ini"), Device(std::make_shared<TFakeDevice>()) {
        Main = Home / "main";
        std::filesystem::create_directory(Main);
        Ini.WriteString("Cam", "DirForRecords", Main);
    }

    void Start(const IGPSSource* gps = nullptr) {
        Camera =
            std::make_unique<TCameraClass>("Cam", Ini, nullptr, gps, FakeSessionFactory(Device));
        Camera->StartCamera();
    }

    TTempDir Home;
    TSettings Ini;
    std::shared_ptr<TFakeDevice> Device;
    std::string Main;
    std::unique_ptr<TCameraClass> Camera;
};

} // namespace zz::test
