/*
 * Covers the serial port map. COM names and udev kernel names are parsed into port numbers. COMn
 * symlinks in a folder are listed when they name a device. Folder links are merged over udev
 * entries, and the ports folder is resolved from the environment. The PortFolder fixture provides
 * a temporary folder and a Link helper, and ScopedEnv restores changed environment variables when
 * it goes out of scope.
 */
#include "velkor/platform/port_map.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include "velkor/testing/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace velkor::platform {
namespace {

namespace fs = std::filesystem;

// Only "COM" followed by a decimal number is accepted: no leading zero, no sign or space, upper
// case only. The number runs from 1 to 4294967295, the uint32 maximum, so 4294967296 overflows and
// is rejected.
TEST(PortMap, ParsesOnlyCanonicalComNames) {
    const struct {
        const char* name;
        std::optional<std::uint32_t> number;
    } cases[] = {
        {"COM1", 1},
        {"COM7", 7},
        {"COM255", 255},
        {"COM4294967295", 4294967295U},
        {"COM0", std::nullopt},
        {"COM01", std::nullopt},
        {"COM4294967296", std::nullopt},
        {"COM", std::nullopt},
        {"com3", std::nullopt},
        {"COM3x", std::nullopt},
        {"COM-1", std::nullopt},
        {"COM+1", std::nullopt},
        {"XCOM3", std::nullopt},
        {"COM 3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParsePortName(c.name), c.number) << c.name;
    }
}

// From the cases, each family has 100 slots at its own base: ttyS k is k+1, ttyUSB k is 101+k,
// ttyACM k is 201+k, ttyAMA k is 301+k. So ttyUSB99 gives 101+99 = 200, and ttyS100 falls outside
// its slots.
TEST(PortMap, UdevNumberingRule) {
    const struct {
        const char* kernelName;
        std::optional<std::uint32_t> number;
    } cases[] = {
        {"ttyS0", 1},
        {"ttyS99", 100},
        {"ttyUSB0", 101},
        {"ttyUSB99", 200},
        {"ttyACM0", 201},
        {"ttyAMA3", 304},
        {"ttyS100", std::nullopt},
        {"ttyS01", std::nullopt},
        {"ttyUSB", std::nullopt},
        {"tty0", std::nullopt},
        {"ttyXRUSB0", std::nullopt},
        {"pts3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UdevPortNumber(c.kernelName), c.number) << c.kernelName;
    }
    // Every name the rule accepts gets a number of its own.
    std::set<std::uint32_t> numbers;
    // Four families of 100 names each yield 400 distinct numbers, showing the family ranges never
    // overlap.
    for (const char* family : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"}) {
        for (int k = 0; k < 100; ++k) {
            const auto n = UdevPortNumber(std::string(family) + std::to_string(k));
            ASSERT_TRUE(n.has_value());
            numbers.insert(*n);
        }
    }
    EXPECT_EQ(numbers.size(), 400U);
}

class PortFolder : public ::testing::Test {
protected:
    // The fixture needs a real folder, since dir_ below is taken from this path.
    void SetUp() override { ASSERT_FALSE(temp_.Path().empty()); }

    // Makes a symlink named name in the fixture folder. The target may be absolute, relative or
    // missing.
    void Link(const std::string& name, const fs::path& target) {
        fs::create_symlink(target, dir_ / name);
    }

    velkor::testing::TempDir temp_;
    // Initialized from temp_, which is declared above it and so is constructed first.
    const fs::path dir_ = temp_.Path();
};

// Of eleven entries only COM3 and COM12 survive. COM0, COM03, COMX and ttyS0 fail the name rule.
// COM5 dangles, COM7 names a regular file, COM8 a folder, and COM9 is not a link.
TEST_F(PortFolder, KeepsValidLinksAndSkipsTheRest) {
    Link("COM3", "/dev/null");
    Link("COM12", "/dev/zero");
    Link("COM0", "/dev/null");
    Link("COM03", "/dev/null");
    Link("COMX", "/dev/null");
    Link("ttyS0", "/dev/null");
    Link("COM5", dir_ / "missing");  // dangling
    std::ofstream(dir_ / "plain").put('x');
    Link("COM7", dir_ / "plain");           // not a device
    Link("COM8", dir_);                     // a folder
    std::ofstream(dir_ / "COM9").put('x');  // not a link

    const auto ports = ListFolderPorts(dir_.string());
    ASSERT_EQ(ports.size(), 2U);
    // The order is numeric: 3 comes before 12, although the name "COM12" sorts before "COM3" as a
    // string.
    EXPECT_EQ(ports[0].number, 3U);
    EXPECT_EQ(ports[0].path, (dir_ / "COM3").string());
    EXPECT_EQ(ports[0].source, PortSource::Folder);
    EXPECT_EQ(ports[1].number, 12U);

    EXPECT_EQ(PathOfPort(12, dir_.string()), (dir_ / "COM12").string());
    // A number with no link in the folder gives no path.
    EXPECT_EQ(PathOfPort(4'000'000, dir_.string()), std::nullopt);
}

TEST_F(PortFolder, MissingFolderGivesNoPorts) {
    EXPECT_TRUE(ListFolderPorts((dir_ / "absent").string()).empty());
    // An empty folder path gives no ports rather than reading some default folder.
    EXPECT_TRUE(ListFolderPorts("").empty());
}

// The udev entry 3 is dropped because a folder link has that number. Entry 101 is dropped because
// its device, /dev/null, is the one COM3 already links to. Only entry 1 remains beside the link.
TEST_F(PortFolder, FolderLinksWinOverUdevNumbers) {
    Link("COM3", "/dev/null");
    const std::vector<PortEntry> udev = {
        {1, "/dev/zero", PortSource::Udev},
        {3, "/dev/zero", PortSource::Udev},    // same number as the link
        {101, "/dev/null", PortSource::Udev},  // the device the link already names
    };
    const auto merged = MergePorts(ListFolderPorts(dir_.string()), udev);
    ASSERT_EQ(merged.size(), 2U);
    EXPECT_EQ(merged[0].number, 1U);
    EXPECT_EQ(merged[0].source, PortSource::Udev);
    EXPECT_EQ(merged[1].number, 3U);
    EXPECT_EQ(merged[1].source, PortSource::Folder);
    // The kept entry carries the link's path, not the device it points to.
    EXPECT_EQ(merged[1].path, (dir_ / "COM3").string());
}

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnv {
public:
    // Saves a variable's original value only on its first Set, so several sets in one scope still
    // restore what was there before. A null value unsets the variable.
    void Set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back each saved variable, unsetting those that had no value before.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    // nullopt records that the variable was unset before the first Set.
    std::map<std::string, std::optional<std::string>> saved_;
};

// The cases give the order used. A non-empty VELKOR_PORTS_DIR wins. Otherwise an absolute
// XDG_CONFIG_HOME gives XDG/velkor/ports, and otherwise HOME gives HOME/.config/velkor/ports. With
// none of these set, the result is empty. An empty VELKOR_PORTS_DIR counts as unset, and a
// relative XDG_CONFIG_HOME is ignored.
TEST(PortMap, PortsFolderFromEnvironment) {
    const struct {
        const char* ports;
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/p/ports", "/x", "/h", "/p/ports"},
        {"", "/x", "/h", "/x/velkor/ports"},
        {nullptr, "/x", "/h", "/x/velkor/ports"},
        {nullptr, "relative", "/h", "/h/.config/velkor/ports"},
        {nullptr, nullptr, "/h", "/h/.config/velkor/ports"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // A fresh ScopedEnv per case, so each case's variables are restored before the next one
        // sets its own.
        ScopedEnv env;
        env.Set("VELKOR_PORTS_DIR", c.ports);
        env.Set("XDG_CONFIG_HOME", c.xdg);
        env.Set("HOME", c.home);
        EXPECT_EQ(PortsFolder(), c.expected)
            << (c.ports ? c.ports : "-") << " " << (c.xdg ? c.xdg : "-");
    }
}

TEST_F(PortFolder, ListPortsUsesTheConfiguredFolder) {
    Link("COM4000", "/dev/null");
    ScopedEnv env;
    // PathOfPort and ListPorts are given no folder here, so they must find it through this
    // variable.
    env.Set("VELKOR_PORTS_DIR", dir_.c_str());
    const auto ports = ListPorts();
    EXPECT_EQ(PathOfPort(4000), (dir_ / "COM4000").string());
    std::set<std::uint32_t> seen;
    // Other ports may come from the machine, so only strictly increasing order, which also rules
    // out duplicate numbers, and the presence of 4000 are checked.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_TRUE(seen.insert(ports[i].number).second) << ports[i].number;
        if (i > 0) {
            EXPECT_LT(ports[i - 1].number, ports[i].number);
        }
    }
    EXPECT_TRUE(seen.contains(4000));
}

}  // namespace
}  // namespace velkor::platform
