#include <dlfcn.h>
#include <knet/AdcInfo.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../src/KnetDevice.h"
#include "KadcFixture.h"
#include "velkor/testing/FifoTrap.h"
#include "velkor/testing/TempDir.h"

namespace velkor::kadc {
namespace {

using knet::AdcInfo;

std::string FakeConfig(const std::string& library = FAKE_KNET_FILE) {
    return std::string("[Drivers]\nFolder=") + FAKE_KNET_DIR +
           "\n[Type30]\nBackend=knet\nFamily=FAKE\nLibrary=" + library +
           "\n[Module30.67]\nAddress=127.0.0.1\nPort=4000\nConnectTimeout=500\n"
           "[Module30.68]\nAddress=127.0.0.1\nPort=4444\n"
           "[Module30.69]\nPort=4002\n";
}

class KadcKnetTest : public KadcTest {};

TEST_F(KadcKnetTest, NetworkModulesGoThroughTheFamilyDriverLoadedByName) {
    UseConfig(FakeConfig());
    EXPECT_EQ(KnetGetReady(30, 67), 1);  // closed
    ASSERT_EQ(KOpen(30, 67), KADC_OK);
    // The module's address and the first driver index reached the driver.
    const std::string path = std::string(FAKE_KNET_DIR) + "/" + FAKE_KNET_FILE;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto lastOpen =
        reinterpret_cast<const char* (*)(int*, int*)>(dlsym(handle, "FakeKnetLastOpen"));
    ASSERT_NE(lastOpen, nullptr);
    int port = 0, connect = 0;
    EXPECT_STREQ(lastOpen(&port, &connect), "127.0.0.1");
    EXPECT_EQ(port, 4000);
    EXPECT_EQ(connect, 500);
    dlclose(handle);

    EXPECT_EQ(KnetGetReady(30, 67), 0);
    AdcInfo info{};
    ASSERT_EQ(KGetDataExt(30, 67, &info), KADC_OK);
    EXPECT_STREQ(info.Name, "FAKE-8");
    EXPECT_EQ(info.TypeConnection, knet::kTypeConnectionEthernet);
    int32_t v = 0;
    ASSERT_EQ(KGetSerialNumberDSP(30, 67, &v), KADC_OK);
    EXPECT_EQ(v, 5150);
    char dsp[64], drv[64], lib[64];
    ASSERT_EQ(AdcGetVersion(30, 67, dsp, drv, lib), KADC_OK);
    EXPECT_STREQ(drv, "fake driver 1");

    void* ring = nullptr;
    int32_t size = 0;
    ASSERT_EQ(KGetBufferADC(30, 67, &ring, &size), KADC_OK);
    EXPECT_NE(ring, nullptr);
    EXPECT_EQ(size, 4096);
    ASSERT_EQ(AdcStart(30, 67), KADC_OK);
    ASSERT_EQ(AdcGetStart(30, 67, &v), KADC_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(KSetChannelADC(30, 67, 0x100), 3);  // the driver's own code passes through
    ASSERT_EQ(KSetChannelADC(30, 67, 0x3), KADC_OK);
    ASSERT_EQ(KGetDataExt(30, 67, &info), KADC_OK);
    EXPECT_EQ(info.QuantityChannelADCWork, 2);
    ASSERT_EQ(KSetStartTime(30, 67, 0x11, 0x22), KADC_OK);
    ASSERT_EQ(KGetDataExt(30, 67, &info), KADC_OK);
    EXPECT_EQ(info.StartValue[0], 0x11u);
    EXPECT_EQ(info.StartValue[1], 0x22u);

    uint8_t block[512] = {1, 2, 3};
    uint32_t bytes = 512;
    ASSERT_EQ(KSendCommand(30, 67, block, &bytes), KADC_OK);
    uint8_t reply[512] = {};
    ASSERT_EQ(KReceiveCommand(30, 67, reply, &bytes), KADC_OK);
    EXPECT_EQ(bytes, 512u);
    EXPECT_EQ(std::memcmp(block, reply, 512), 0);
    ASSERT_EQ(KGetDigInput(30, 67, &v), KADC_OK);
    EXPECT_EQ(v, 0x5A);

    ASSERT_EQ(KClose(30, 67), KADC_OK);
    EXPECT_EQ(KnetGetReady(30, 67), 1);
}

// A simulated device of a module family's type, open or not, is a place
// without a module, never "no such type": a watcher that stops a type there
// would never reach the type's modules.
TEST_F(KadcKnetTest, ASimulatedDeviceOfAModuleTypeHidesNoModule) {
    UseConfig(FakeConfig() + "[Sim30.0]\nSerial=9\n[Sim30.70]\nSerial=10\n");
    ASSERT_EQ(KOpen(30, 67), KADC_OK);
    for (const int number : {0, 70}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(KnetGetReady(30, number), 1);
        ASSERT_EQ(KOpen(30, number), KADC_OK);
        EXPECT_EQ(KnetGetReady(30, number), 1);
        int32_t serial = 0;
        ASSERT_EQ(KGetSerialNumberDSP(30, number, &serial), KADC_OK);
        EXPECT_EQ(serial, number == 0 ? 9 : 10);
    }
    EXPECT_EQ(KnetGetReady(30, 67), 0);
    for (const int number : {0, 67, 70})
        EXPECT_EQ(KClose(30, number), KADC_OK);
}

TEST_F(KadcKnetTest, ModulesAndDriversThatCannotBeUsedAreRefused) {
    UseConfig(FakeConfig());
    EXPECT_EQ(KOpen(30, 68), 0x800);             // the driver refused the address
    EXPECT_EQ(KOpen(30, 69), KADC_E_NO_DEVICE);  // no address configured
    EXPECT_EQ(KOpen(30, 70), KADC_E_NO_DEVICE);  // no module configured
    EXPECT_EQ(KnetGetReady(30, 66), 1);          // below the network numbers: nothing there
    EXPECT_EQ(KnetGetReady(31, 67), KADC_E_NO_TYPE);
    EXPECT_EQ(KnetGetReady(-1, 0), KADC_E_NO_TYPE);

    // A library named with a path is never loaded.
    UseConfig(FakeConfig(std::string("../") + FAKE_KNET_FILE));
    EXPECT_EQ(KOpen(30, 67), KADC_E_NO_DEVICE);
    EXPECT_NE(ConfigError(), "");
    UseConfig(FakeConfig("libMissing.so"));
    EXPECT_EQ(KOpen(30, 67), KADC_E_NO_DEVICE);
    EXPECT_EQ(KnetGetReady(30, 67), KADC_E_NO_TYPE);
}

// Why a family's modules cannot be opened, before any of them is asked: one
// line that names the library's path and the cause (missing, not a regular
// file, not a library, not the family's), at once; nothing for one that loads.
TEST_F(KadcKnetTest, ADriverLibraryThatDoesNotLoadSaysWhichAndWhy) {
    velkor::testing::TempDir dir;
    velkor::testing::FifoTrap fifo(dir / "libKnetFIFO.so");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir / "libKnetDIR.so");
    velkor::testing::WriteFile(dir / "libKnetTEXT.so", "not a library\n");
    struct Case {
        std::string folder;
        std::string library;
        std::string family;
        std::int32_t result;
        std::string said;  // the start of the line
    } const cases[] = {
        {FAKE_KNET_DIR, FAKE_KNET_FILE, "FAKE", KADC_OK, ""},
        {dir.Path(), "libKnetFIFO.so", "FAKE", KADC_E_DRIVER,
         dir / "libKnetFIFO.so: it is a FIFO, not a regular file"},
        {dir.Path(), "libKnetDIR.so", "FAKE", KADC_E_DRIVER, dir / "libKnetDIR.so: it is a folder"},
        {dir.Path(), "libMissing.so", "FAKE", KADC_E_DRIVER,
         dir / "libMissing.so: cannot open shared object file: No such file or directory"},
        {dir.Path(), "libKnetTEXT.so", "FAKE", KADC_E_DRIVER, dir / "libKnetTEXT.so: "},
        {FAKE_KNET_DIR, FAKE_KNET_FILE, "E611", KADC_E_DRIVER,
         std::string(FAKE_KNET_DIR) + "/" + FAKE_KNET_FILE +
             ": missing export KnetGetReady_E611 (not a library of the family E611)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library + " " + c.family);
        UseConfig("[Drivers]\nFolder=" + c.folder + "\n[Type30]\nBackend=knet\nFamily=" + c.family +
                  "\nLibrary=" + c.library + "\n[Module30.67]\nAddress=127.0.0.1\nPort=4000\n");
        char text[512] = "x";
        std::int32_t result = -1;
        EXPECT_TRUE(fifo.ReturnsByItself([&] { result = KGetDriverError(30, text, sizeof text); }));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(text).rfind(c.said, 0), 0u) << text;
        EXPECT_EQ(std::strchr(text, '\n'), nullptr) << text;
        if (c.result == KADC_OK) {
            EXPECT_STREQ(text, "");
        }
    }
    char text[8];
    EXPECT_EQ(KGetDriverError(30, text, sizeof text), KADC_E_DRIVER);
    EXPECT_EQ(std::strlen(text), 7u);  // cut to the buffer
    EXPECT_EQ(KGetDriverError(31, text, sizeof text), KADC_E_NO_TYPE);
    EXPECT_EQ(KGetDriverError(-1, text, sizeof text), KADC_E_NO_TYPE);
    EXPECT_EQ(KGetDriverError(30, nullptr, 8), KADC_E_ARGUMENT);
}

// The build tree's library finds the build tree's module drivers without a
// folder in its configuration, as an installed one finds those beside it.
TEST_F(KadcKnetTest, TheBuildTreesLibraryFindsTheBuildTreesDrivers) {
    UseConfig("[Module14.67]\nAddress=127.0.0.1\nPort=5000\n");
    void* handle = dlopen(KADC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto driverError =
        reinterpret_cast<int32_t (*)(int32_t, char*, int32_t)>(dlsym(handle, "KGetDriverError"));
    ASSERT_NE(driverError, nullptr);
    for (const int type : {14, 19}) {
        char text[512] = "x";
        EXPECT_EQ(driverError(type, text, sizeof text), KADC_OK) << type << ": " << text;
    }
    dlclose(handle);
}

TEST_F(KadcKnetTest, TheSharedLibraryExportsTheInterfaceOnly) {
    void* handle = dlopen(KADC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"KOpen", "KGetDataExt", "AdcGetVersion", "KnetGetReady",
                             "KReadSettingsPTP", "KSetNextPreAmplifyADC", "KGetDriverError"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    EXPECT_EQ(dlsym(handle, "_ZN6velkor4kadc12ResetLibraryEv"), nullptr);
    auto ready = reinterpret_cast<int32_t (*)(int32_t, int32_t)>(dlsym(handle, "KnetGetReady"));
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready(-1, 0), KADC_E_NO_TYPE);
    dlclose(handle);
}

// A driver library is a regular file: a FIFO in its place is refused at once
// with a reason, never handed to the loader (which would wait on it for good).
TEST(KnetDriverTest, WhatIsNotALibraryIsRefusedWithoutWaiting) {
    velkor::testing::TempDir dir;
    velkor::testing::FifoTrap fifo(dir / "libKnetFIFO.so");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir / "libKnetDIR.so");
    for (const char* library : {"libKnetFIFO.so", "libKnetDIR.so"}) {
        std::string error;
        std::unique_ptr<KnetDriver> driver;
        EXPECT_TRUE(fifo.ReturnsByItself([&] {
            driver = KnetDriver::Load(dir.Path(), library, "FAKE", &error);
        })) << library;
        EXPECT_EQ(driver, nullptr);
        EXPECT_EQ(error.rfind(dir / library + ": it is a ", 0), 0u) << error;
    }
}

}  // namespace
}  // namespace velkor::kadc
