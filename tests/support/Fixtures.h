// The shared test data in ../shared/fixtures (real camera frames, receiver logs). A clone of the
// repository alone does not have it: a test that needs it is skipped, saying what is missing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zz::test {

// Raised by ReadFixture when the file is absent.
class TFixtureMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The full path of a fixture, e.g. FixturePath("mjpeg/usb_camera.jpg").
std::string FixturePath(const std::string& relative);
// The whole fixture file. Raises TFixtureMissing when it is absent, std::runtime_error when it
// cannot be read.
std::vector<uint8_t> ReadFixture(const std::string& relative);

} // namespace zz::test

// Runs statement (which may read fixtures, directly or through a table's builder) and skips the
// test, naming the fixture, when one is absent.
#define ZZ_WITH_FIXTURES(...)                                                                      \
    try {                                                                                          \
        __VA_ARGS__;                                                                               \
    } catch (const ::zz::test::TFixtureMissing& missing) {                                         \
        GTEST_SKIP() << missing.what();                                                            \
    }
