#include <dlfcn.h>
#include <knet/AdcInfo.h>

#include <cstring>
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

TEST_F(KadcKnetTest, TheSharedLibraryExportsTheInterfaceOnly) {
    void* handle = dlopen(KADC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"KOpen", "KGetDataExt", "AdcGetVersion", "KnetGetReady",
                             "KReadSettingsPTP", "KSetNextPreAmplifyADC"})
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
