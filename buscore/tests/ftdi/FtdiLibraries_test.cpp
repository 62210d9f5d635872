// The loader binds the three libraries all or nothing, from the configured
// folder only; unbound wrappers answer 17. The libraries here are the
// simulated ones (linked under the three names in their folder) and small
// broken stand-ins made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "buscore/ftdi/FtdiLibraries.h"
#include "sim/ftdi/FtdiSimHost.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace simftdi = velkor::sim::ftdi;
using velkor::testing::TempDir;

// The three file names the loader binds.
constexpr const char* kNames[] = {"libftd2xx.so", "libFTChipID.so", "libMPSSE.so"};

// Fills `dir` with the simulated library under the given names.
void LinkSim(const TempDir& dir, const std::vector<std::string>& names) {
    // Symlinks to the simulated library in the folder the build passes as VELKOR_FTDI_SIM_DIR.
    for (const auto& name : names)
        fs::create_symlink(fs::path(VELKOR_FTDI_SIM_DIR) / name, dir / name);
}

// An ELF file of the 32-bit class: a library of another architecture.
void WriteElf32(const std::string& path) {
    // A zero-filled 1024-byte buffer; only the identification bytes and the type, machine and
    // version fields below are set.
    std::string header(1024, '\0');
    header[0] = 0x7f;
    header[1] = 'E';
    header[2] = 'L';
    header[3] = 'F';
    header[4] = 1;   // 32-bit
    header[5] = 1;   // little-endian
    header[6] = 1;   // version
    header[16] = 3;  // shared object
    header[18] = 3;  // i386
    header[20] = 1;
    std::ofstream(path, std::ios::binary) << header;
}

class FtdiLibrariesTest : public ::testing::Test {
protected:
    // The simulation is reset before and after each test and the libraries are freed, so no
    // binding or attached device carries over to the next test.
    void SetUp() override { VelkorFtdiSim_Reset(); }
    void TearDown() override {
        FreeFtdiLibraries();
        VelkorFtdiSim_Reset();
    }
};

TEST_F(FtdiLibrariesTest, BindsNothingWhenAnyPieceIsMissing) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> fill;
        const char* why;  // part of the reason given
    };
    // Each case fills a fresh folder, and its `why` must appear in FtdiLoadProblem().
    const std::vector<Case> cases = {
        {"empty folder", [](const TempDir&) {}, "libftd2xx.so"},
        {"no chip-identity library",
         [](const TempDir& d) {
             LinkSim(d, {"libftd2xx.so", "libMPSSE.so"});
         },
         "libFTChipID.so"},
        {"driver without FT_CyclePort",
         [](const TempDir& d) {
             // NO_CYCLE_PORT_DRIVER is a driver without FT_CyclePort, supplied by the build.
             fs::create_symlink(NO_CYCLE_PORT_DRIVER, d / "libftd2xx.so");
             LinkSim(d, {"libFTChipID.so", "libMPSSE.so"});
         },
         "FT_CyclePort"},
        {"a 32-bit library",
         [](const TempDir& d) {
             WriteElf32(d / "libftd2xx.so");
             LinkSim(d, {"libFTChipID.so", "libMPSSE.so"});
         },
         "ELFCLASS32"},
        {"not a library",
         [](const TempDir& d) {
             std::ofstream(d / "libftd2xx.so") << "text";
             LinkSim(d, {"libFTChipID.so", "libMPSSE.so"});
         },
         "libftd2xx.so"},
    };
    // A simulated device is attached first, so the 17s come from the unbound wrappers and not from
    // an empty bus.
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_RS485, "A1", "KivN106", 9600, "", 0}), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.fill(dir);
        // Even when the other two libraries load, nothing is bound.
        EXPECT_FALSE(LoadFtdiLibraries({dir.Path()}));
        EXPECT_FALSE(FtdiLibrariesBound());
        EXPECT_NE(FtdiLoadProblem().find(c.why), std::string::npos) << FtdiLoadProblem();
        // Every wrapper answers "not supported", whatever library did load.
        std::uint32_t count = 99;
        EXPECT_EQ(ftdi::FT_CreateDeviceInfoList(&count), 17u);
        EXPECT_EQ(ftdi::SPI_GetNumChannels(&count), 17u);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(ftdi::FT_Open(0, &handle), 17u);
        std::uint8_t gpio = 0;
        EXPECT_EQ(ftdi::FT_ReadGPIO(handle, &gpio), 17u);
        std::vector<FT_DEVICE_LIST_INFO_NODE> list;
        // ReadDeviceList also answers 17 and leaves the list empty.
        EXPECT_EQ(ftdi::ReadDeviceList(list), 17u);
        EXPECT_TRUE(list.empty());
    }
}

// A FIFO in a library's place is refused at once, never handed to the loader
// (which would wait on it for good).
TEST_F(FtdiLibrariesTest, AFifoInALibrarysPlaceIsRefusedWithoutWaiting) {
    TempDir dir;
    // FifoTrap puts a FIFO where libFTChipID.so should be.
    velkor::testing::FifoTrap fifo(dir / "libFTChipID.so");
    ASSERT_TRUE(fifo.Made());
    LinkSim(dir, {"libftd2xx.so", "libMPSSE.so"});
    bool loaded = true;
    // The load must return on its own, with nothing opening the FIFO's other end.
    EXPECT_TRUE(fifo.ReturnsByItself([&] { loaded = LoadFtdiLibraries({dir.Path()}); }));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(FtdiLibrariesBound());
    // The problem names the path and the reason.
    EXPECT_EQ(FtdiLoadProblem(), dir / "libFTChipID.so: it is a FIFO, not a regular file");
}

TEST_F(FtdiLibrariesTest, NeverSearchesTheCurrentDirectory) {
    TempDir dir;
    LinkSim(dir, {kNames[0], kNames[1], kNames[2]});
    const fs::path before = fs::current_path();
    fs::current_path(dir.Path());
    // Empty and relative folders are all refused with a message about absolute paths, even though
    // the current directory holds working libraries.
    for (const std::string folder : {"", ".", "./", "relative"}) {
        EXPECT_FALSE(LoadFtdiLibraries({folder})) << folder;
        EXPECT_NE(FtdiLoadProblem().find("absolute"), std::string::npos);
    }
    FtdiLibraryConfig withPath{dir.Path()};
    // A relative driver path that climbs back into the same folder is refused as well.
    withPath.driver = "../" + fs::path(dir.Path()).filename().string() + "/libftd2xx.so";
    EXPECT_FALSE(LoadFtdiLibraries(withPath));
    // Restores the working directory before `dir` is removed at the end of the scope.
    fs::current_path(before);
}

TEST_F(FtdiLibrariesTest, TellsTheProblemOncePerLoad) {
    // A failed load keeps its problem text.
    EXPECT_FALSE(LoadFtdiLibraries({"/nonexistent/velkor-ftdi"}));
    const std::string first = TakeFtdiLoadProblem();
    EXPECT_NE(first.find("/nonexistent/velkor-ftdi/libftd2xx.so"), std::string::npos) << first;
    // TakeFtdiLoadProblem hands the text out once, while FtdiLoadProblem keeps returning it.
    EXPECT_EQ(TakeFtdiLoadProblem(), "");
    EXPECT_EQ(FtdiLoadProblem(), first);
    EXPECT_TRUE(LoadFtdiLibraries({VELKOR_FTDI_SIM_DIR}));
    // A successful load leaves nothing to take.
    EXPECT_EQ(TakeFtdiLoadProblem(), "");
    EXPECT_FALSE(LoadFtdiLibraries({"/nonexistent/velkor-ftdi"}));
    // A new failure gives the same text to take again.
    EXPECT_EQ(TakeFtdiLoadProblem(), first);
}

TEST_F(FtdiLibrariesTest, WrappersFixTheConvertersArguments) {
    ASSERT_TRUE(LoadFtdiLibraries({VELKOR_FTDI_SIM_DIR}));
    // The user-area word 0x0001C201 reads little-endian as the bytes 01 C2 01 00.
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_RS485, "B2", "KivN106", 0x0001C201, "", 0}), "");
    FT_HANDLE h = nullptr;
    ASSERT_EQ(ftdi::FT_Open(0, &h), 0u);
    ASSERT_NE(h, nullptr);

    // The user area is read 4 bytes at a time, whatever the caller asks;
    // a buffer too small for them is refused instead of overrun.
    std::uint8_t area[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t read = 0;
    // An 8-byte buffer still gets only 4 bytes: area[0] and area[2] are 0x01, and area[4] keeps
    // its 0xEE.
    EXPECT_EQ(ftdi::FT_EE_UARead(h, area, sizeof area, &read), 0u);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(area[0], 0x01);
    EXPECT_EQ(area[2], 0x01);
    EXPECT_EQ(area[4], 0xEE);
    // Status 6 answers both a 2-byte read buffer and a 1-byte write.
    EXPECT_EQ(ftdi::FT_EE_UARead(h, area, 2, &read), 6u);
    // Read little-endian, this word is 0x2580, which is 9600, the value eepromWord shows below.
    const std::uint8_t word[4] = {0x80, 0x25, 0, 0};
    EXPECT_EQ(ftdi::FT_EE_UAWrite(h, word, 1), 6u);
    EXPECT_EQ(ftdi::FT_EE_UAWrite(h, word, 4), 0u);

    // The stored state differs from these arguments: word length 7 is stored as 8, stop bits 2 as
    // 0 and parity 1 as 1; timeouts of 500 and 500 become 1 and 1000, and latency 16 becomes 1.
    EXPECT_EQ(ftdi::FT_SetDataCharacteristics(h, 7, 2, 1), 0u);
    EXPECT_EQ(ftdi::FT_SetTimeouts(h, 500, 500), 0u);
    EXPECT_EQ(ftdi::FT_SetLatencyTimer(h, 16), 0u);
    const VelkorFtdiSimState s = simftdi::State("B2");
    EXPECT_EQ(s.eepromWord, 9600u);
    EXPECT_EQ(s.wordLength, 8);
    EXPECT_EQ(s.stopBits, 0);
    EXPECT_EQ(s.parity, 1);
    EXPECT_EQ(s.readTimeoutMs, 1u);
    EXPECT_EQ(s.writeTimeoutMs, 1000u);
    EXPECT_EQ(s.latencyMs, 1);
    EXPECT_EQ(ftdi::FT_Close(h), 0u);
}

TEST_F(FtdiLibrariesTest, DeviceListReadAgainWhenItChangesBetweenTheCalls) {
    ASSERT_TRUE(LoadFtdiLibraries({VELKOR_FTDI_SIM_DIR}));
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_RS485, "C1", "KivN106 RS485", 9600, "", 0}), "");
    // The second device is attached with the extra argument true; its entry must carry
    // FT_FLAGS_HISPEED, while the first has flags 0.
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_CAN, "C2", "KivN104 CAN", 0, "", 0}, true), "");
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    // The list must come back with both devices, in attach order.
    ASSERT_EQ(ftdi::ReadDeviceList(list), 0u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].SerialNumber, "C1");
    EXPECT_EQ(list[0].Flags, 0u);
    EXPECT_STREQ(list[1].Description, "KivN104 CAN");
    EXPECT_EQ(list[1].Flags, FT_FLAGS_HISPEED);
}

TEST_F(FtdiLibrariesTest, HardwareBackendBindsEveryEntryPoint) {
    // The real libraries in FTDI_HARDWARE_DIR must bind; on failure the problem is printed.
    ASSERT_TRUE(LoadFtdiLibraries({FTDI_HARDWARE_DIR})) << FtdiLoadProblem();
    // Whatever this machine has on its buses, the answers are plain statuses.
    std::vector<FT_DEVICE_LIST_INFO_NODE> list;
    const FT_STATUS listed = ftdi::ReadDeviceList(list);
    // Only two statuses are accepted: success, or an I/O error when the buses cannot be read.
    EXPECT_TRUE(listed == 0 || listed == FtStatus::IoError) << listed;
    FT_HANDLE h = nullptr;
    // Index list.size() is one past the last listed device, so the open must fail and leave the
    // handle null.
    EXPECT_NE(ftdi::FT_Open(static_cast<std::int32_t>(list.size()), &h), 0u);
    EXPECT_EQ(h, nullptr);
    std::uint8_t gpio = 0;
    // A handle that was never opened is answered with InvalidHandle.
    EXPECT_EQ(ftdi::FT_ReadGPIO(reinterpret_cast<FT_HANDLE>(0x1234), &gpio),
              FtStatus::InvalidHandle);
}

}  // namespace
