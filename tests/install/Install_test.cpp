// The suite installed into a temporary prefix: the layout, the programs' search
// path for the installed libraries, and the programs started from the prefix on
// simulated hardware, as a user of the install would.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using velkor::testing::ChildProcess;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One install for every case: copying the build's programs is the slow part.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        prefix_ = *root_ / "prefix";
        ChildProcess install(VELKOR_CMAKE, {"--install", VELKOR_BUILD_DIR, "--prefix", prefix_});
        installStatus_ = install.Started() ? install.Wait() : -1;
        installLog_ = install.Output();
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(installStatus_, 0) << installLog_; }

    static std::string Bin(const std::string& name) {
        return prefix_ + "/" VELKOR_BINDIR "/" + name;
    }
    static std::string Lib(const std::string& name) {
        return prefix_ + "/" VELKOR_LIBDIR "/" + name;
    }
    static std::string Data(const std::string& name) {
        return prefix_ + "/" VELKOR_DATADIR "/velkor/" + name;
    }

    static TempDir* root_;
    static std::string prefix_;
    static int installStatus_;
    static std::string installLog_;
};

TempDir* InstallTest::root_ = nullptr;
std::string InstallTest::prefix_;
int InstallTest::installStatus_ = -1;
std::string InstallTest::installLog_;

TEST_F(InstallTest, PutsProgramsLibrariesAndDataInTheUsualPlaces) {
    std::stringstream programs(VELKOR_INSTALLED_PROGRAMS);
    int count = 0;
    for (std::string name; std::getline(programs, name, ',');) {
        ++count;
        const fs::path program = Bin(name);
        EXPECT_TRUE(fs::is_regular_file(program)) << program;
        EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none)
            << program;
    }
    EXPECT_GE(count, 5);
    // KADC loads the module drivers from its own folder; the guard of their
    // mappings is beside them.
    for (const char* lib :
         {"libKadc.so", "libKnetE611.so", "libKnetE622.so", "libvelkor_mapping_guard.so"})
        EXPECT_TRUE(fs::is_regular_file(Lib(lib))) << lib;
    EXPECT_TRUE(fs::is_regular_file(Data("examples/demo-line.xml")));
    EXPECT_TRUE(fs::is_regular_file(Data("examples/kadc.ini")));
    EXPECT_TRUE(fs::is_regular_file(prefix_ + "/" VELKOR_DATADIR "/doc/velkor/README.md"));
    // The README's links into docs/ lead to the pages installed beside it.
    for (const auto& page : fs::directory_iterator(VELKOR_DOCS_DIR)) {
        if (page.path().extension() == ".md") {
            EXPECT_TRUE(fs::is_regular_file(prefix_ + "/" VELKOR_DATADIR "/doc/velkor/docs/" +
                                            page.path().filename().string()))
                << page.path();
        }
    }
    // The FTDI libraries where the programs look for them: `ftdi` beside them.
    if (fs::exists(Lib("velkor/ftdi"))) {
        for (const char* lib : {"libftd2xx.so", "libFTChipID.so", "libMPSSE.so"})
            EXPECT_TRUE(fs::is_regular_file(Bin("ftdi/") + lib)) << lib;
    }
}

TEST_F(InstallTest, ProgramsFindTheInstalledLibrariesNotTheBuildTree) {
    ChildProcess readelf("/usr/bin/readelf", {"-d", Bin("KivServer")});
    ASSERT_TRUE(readelf.Started());
    ASSERT_EQ(readelf.Wait(), 0) << readelf.Output();
    const std::string out = readelf.Output();
    EXPECT_TRUE(Has(out, "libKadc.so")) << out;
    EXPECT_TRUE(Has(out, "[$ORIGIN/../" VELKOR_LIBDIR "]")) << out;
    EXPECT_FALSE(Has(out, VELKOR_BUILD_DIR)) << out;
}

// The debug information stays in the build tree: the installed programs and
// libraries carry none, which makes up most of their size.
TEST_F(InstallTest, ProgramsAndLibrariesAreInstalledStripped) {
    const auto debugInfo = [](const std::string& file) {
        ChildProcess readelf("/usr/bin/readelf", {"-S", "-W", file});
        EXPECT_TRUE(readelf.Started());
        EXPECT_EQ(readelf.Wait(), 0) << readelf.Output();
        return Has(readelf.Output(), " .debug_info ") || Has(readelf.Output(), " .symtab ");
    };
    EXPECT_TRUE(debugInfo(VELKOR_BUILD_DIR "/dataserver/app/KivServer"));
    std::stringstream programs(VELKOR_INSTALLED_PROGRAMS);
    for (std::string name; std::getline(programs, name, ',');)
        EXPECT_FALSE(debugInfo(Bin(name))) << name;
    for (const char* lib :
         {"libKadc.so", "libKnetE611.so", "libKnetE622.so", "libvelkor_mapping_guard.so"})
        EXPECT_FALSE(debugInfo(Lib(lib))) << lib;
}

TEST_F(InstallTest, SearchToolAnswersHelp) {
    ChildProcess search(Bin("nxxx-search"), {"--help"});
    ASSERT_TRUE(search.Started());
    EXPECT_EQ(search.Wait(), 0);
    EXPECT_TRUE(Has(search.Output(), "usage: nxxx-search --com N")) << search.Output();
    EXPECT_TRUE(Has(search.Output(), "--addresses")) << search.Output();
}

TEST_F(InstallTest, DataServerServesTheExampleConfigurationsSimulatedDevices) {
    TempDir work;
    const std::string config = work / "config";
    fs::create_directories(config);
    WriteFile(work / "paths.ini",
              "[Paths]\nDirConfig=" + config + "/\nDirCorrect=" + config + "/\n");
    const std::vector<std::string> env = {
        "VELKOR_KADC_CONFIG=" + Data("examples/kadc.ini"),
        "VELKOR_PATHS_INI=" + (work / "paths.ini"),
        "VELKOR_LOG_DIR=" + work.Path(),
        "VELKOR_RUNTIME_DIR=" + (work / "run"),
        "VELKOR_SHM_PREFIX=install" + std::to_string(getpid()) + "-",
        "XDG_CONFIG_HOME=" + (work / "xdg-config"),
        "XDG_DATA_HOME=" + (work / "xdg-data"),
        "XDG_STATE_HOME=" + (work / "xdg-state"),
    };
    ChildProcess server(Bin("KivServer"), {}, env);
    ASSERT_TRUE(server.Started());
    // The server closes itself when no client comes: the monitor asks at once.
    ChildProcess monitor(Bin("kivserver-monitor"), {"--count", "1", "--wait", "120"}, env);
    ASSERT_TRUE(monitor.Started());
    EXPECT_EQ(monitor.Wait(), 0) << monitor.Output();
    // 8 + 4 channels of the two simulated modules, not the demo's two.
    EXPECT_TRUE(Has(monitor.Output(), "12 channels; level 0")) << monitor.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    EXPECT_TRUE(Has(ReadFile(work / "velkor.log"), "KivServer")) << ReadFile(work / "velkor.log");
}

TEST_F(InstallTest, QuakeloomExampleWritesItsExample) {
    TempDir work;
    // The prefix is not on the search path: the command names the installed program.
    ChildProcess example(Bin("quakeloom-example"), {work / "quake"}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(example.Started());
    EXPECT_EQ(example.Wait(), 0) << example.Output();
    EXPECT_TRUE(Has(example.Output(), "run:       VELKOR_PATHS_INI=" + (work / "quake") +
                                          "/paths.ini " + Bin("quakeloom") + "\n"))
        << example.Output();
    EXPECT_TRUE(fs::is_regular_file(work / "quake/paths.ini"));
}

}  // namespace
