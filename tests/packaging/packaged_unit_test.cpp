// The Debian package's systemd unit against the one INSTALL writes: it keeps every setting of
// INSTALL's unit, its command is a valid run of the recorder in the unit's state directory, and
// its sandbox leaves the recorder its backlight, its shared frames and its network.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "FakeCapture.h"
#include "host/CommandLine.h"
#include "host/Unit.h"

namespace zz::test {
namespace {

struct TUnitLine {
    std::string Section, Key, Value;
};

// The assignments of a unit file in order; comments and blank lines dropped.
std::vector<TUnitLine> ParseUnit(const std::string& text) {
    std::vector<TUnitLine> lines;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            lines.push_back({section, line.substr(0, equals), line.substr(equals + 1)});
    }
    return lines;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Every value a key is given in a section, in order.
std::vector<std::string> Values(const std::vector<TUnitLine>& unit, const std::string& section,
                                const std::string& key) {
    std::vector<std::string> values;
    for (const auto& line : unit) {
        if (line.Section == section && line.Key == key)
            values.push_back(line.Value);
    }
    return values;
}

// Keys that systemd adds up over their lines: the others take their last value.
bool IsList(const std::string& key) {
    static const std::set<std::string> lists{
        "After", "Before", "Wants", "Requires", "WantedBy", "SupplementaryGroups", "DeviceAllow"};
    return lists.contains(key);
}

class PackagedUnit : public ::testing::Test {
  protected:
    std::vector<TUnitLine> Packaged =
        ParseUnit(ReadText(ZZ_SOURCE_DIR "/packaging/zudaZezede.service"));
};

TEST_F(PackagedUnit, KeepsEverySettingOfInstallsUnitButTheCommand) {
    const auto installed = ParseUnit(UnitFileText("/opt/zz/zudaZezede", {"--home", "/srv/zz"}));
    ASSERT_FALSE(installed.empty());
    for (const auto& line : installed) {
        if (line.Key == "ExecStart")
            continue;
        const auto values = Values(Packaged, line.Section, line.Key);
        SCOPED_TRACE("[" + line.Section + "] " + line.Key + "=" + line.Value);
        ASSERT_FALSE(values.empty());
        if (IsList(line.Key)) {
            std::set<std::string> all;
            for (const auto& value : values) {
                for (const auto& word : Words(value))
                    all.insert(word);
            }
            for (const auto& word : Words(line.Value))
                EXPECT_TRUE(all.contains(word)) << word << " is missing";
        } else {
            EXPECT_EQ(values.back(), line.Value);
        }
    }
}

TEST_F(PackagedUnit, RunsTheInstalledRecorderInItsStateDirectoryAsItsOwnUser) {
    const auto exec = Values(Packaged, "Service", "ExecStart");
    ASSERT_EQ(exec.size(), 1u);
    auto words = Words(exec[0]);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], "/usr/sbin/zudaZezede"); // where the package installs it
    words.erase(words.begin());
    THostOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(words, options, error)) << error;
    EXPECT_EQ(options.Action, THostOptions::TAction::haRun);
    EXPECT_TRUE(options.ScanV4L2);
    EXPECT_TRUE(options.Virtuals.empty());

    const auto state = Values(Packaged, "Service", "StateDirectory");
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(options.Home, "/var/lib/" + state[0]);
    EXPECT_EQ(Values(Packaged, "Service", "User"), std::vector<std::string>{"zudazezede"});
    EXPECT_EQ(Values(Packaged, "Service", "Group"), std::vector<std::string>{"zudazezede"});
}

// Sandbox settings that would take from the recorder what it needs, and why.
struct TForbidden {
    const char* Key;
    const char* Value; // the value that does harm
    const char* Harm;
};

TEST_F(PackagedUnit, SandboxLeavesTheRecorderWhatItNeeds) {
    const TForbidden forbidden[] = {
        {"PrivateDevices", "yes", "hides the cameras and gives /dev/shm of its own"},
        {"PrivateIPC", "yes", "the frame readers would not see the shared frames"},
        {"DynamicUser", "yes", "removes the shared frames at every stop, no group for readers"},
        {"RemoveIPC", "yes", "removes the shared frames at every stop"},
        {"ProtectKernelTunables", "yes", "makes /sys read-only: the backlight cannot be set"},
        {"PrivateNetwork", "yes", "no live view, no gpsd"},
        {"IPAddressDeny", "any", "no live view, no gpsd"},
        {"ProtectSystem", "strict", "record directories on other drives become read-only"},
    };
    for (const auto& f : forbidden) {
        const auto values = Values(Packaged, "Service", f.Key);
        EXPECT_TRUE(values.empty() || values.back() != f.Value)
            << f.Key << "=" << f.Value << ": " << f.Harm;
    }
    // Closed to devices but cameras and serial receivers.
    EXPECT_EQ(Values(Packaged, "Service", "DevicePolicy"), std::vector<std::string>{"closed"});
    const auto allowed = Values(Packaged, "Service", "DeviceAllow");
    for (const char* device : {"char-video4linux rw", "char-ttyUSB rw", "char-ttyACM rw"})
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), device), allowed.end()) << device;
}

} // namespace
} // namespace zz::test
