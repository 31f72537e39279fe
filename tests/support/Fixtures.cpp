// The shared test data in ../shared/fixtures.
#include "Fixtures.h"

#include <filesystem>

#include "JpegTestUtil.h"

namespace zz::test {

std::string FixturePath(const std::string& relative) {
    return std::string(ZZ_FIXTURES_DIR) + "/" + relative;
}

std::vector<uint8_t> ReadFixture(const std::string& relative) {
    const std::string path = FixturePath(relative);
    std::error_code error;
    // The error_code overload answers false rather than throwing when the path cannot be examined,
    // so that case too ends in TFixtureMissing, and in a skip under ZZ_WITH_FIXTURES.
    if (!std::filesystem::exists(path, error))
        throw TFixtureMissing("needs the shared fixture " + path +
                              ", which is absent (../shared is not beside this repository)");
    return ReadFile(path);
}

} // namespace zz::test
