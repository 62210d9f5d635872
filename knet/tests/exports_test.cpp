// The two libraries as a program sees them: exactly their export lists, and
// both working in one process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "knet/AdcInfo.h"
#include "knet/KnetApi.h"
#include "sim/knetmod/Module.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/testing/TempDir.h"

namespace knet {
namespace {

std::set<std::string> Lines(const std::string& file) {
    std::ifstream in(file);
    std::set<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.insert(l);
    return out;
}

std::set<std::string> DynamicSymbols(const std::string& lib) {
    std::set<std::string> out;
    FILE* p = popen(("nm -D --defined-only " + lib + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return out;
    char type = 0;
    char name[512];
    unsigned long long addr = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr)
        if (std::sscanf(line, "%llx %c %511s", &addr, &type, name) == 3)
            out.insert(name);
    pclose(p);
    return out;
}

TEST(Exports, ExactlyTheListedNames) {
    const struct {
        const char* lib;
        const char* list;
        std::size_t count;
    } cases[] = {
        {KNET_LIB_DIR "/libKnetE611.so", KNET_EXPORTS_E611, 34},
        {KNET_LIB_DIR "/libKnetE622.so", KNET_EXPORTS_E622, 22},
    };
    for (const auto& c : cases) {
        const auto listed = Lines(c.list);
        EXPECT_EQ(listed.size(), c.count);
        EXPECT_EQ(DynamicSymbols(c.lib), listed) << c.lib;
    }
}

TEST(Exports, BothLibrariesInOneProcessThenUnloaded) {
    velkor::testing::TempDir dir;
    setenv("VELKOR_RUNTIME_DIR", dir.Path().c_str(), 1);
    sim::knetmod::ModuleConfig c611, c622;
    c622.family = sim::knetmod::Family::E622;
    sim::knetmod::Module m611(c611), m622(c622);
    ASSERT_TRUE(m611.Start());
    ASSERT_TRUE(m622.Start());
    void* h611 = dlopen(KNET_LIB_DIR "/libKnetE611.so", RTLD_NOW | RTLD_LOCAL);
    void* h622 = dlopen(KNET_LIB_DIR "/libKnetE622.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h611, nullptr);
    ASSERT_NE(h622, nullptr);
    auto open611 = reinterpret_cast<api::OpenFn>(dlsym(h611, "KnetOpen_E611"));
    auto open622 = reinterpret_cast<api::OpenFn>(dlsym(h622, "KnetOpen_E622"));
    auto ready611 = reinterpret_cast<api::GetReadyFn>(dlsym(h611, "KnetGetReady_E611"));
    auto ready622 = reinterpret_cast<api::GetReadyFn>(dlsym(h622, "KnetGetReady_E622"));
    auto data622 = reinterpret_cast<api::InfoFn>(dlsym(h622, "KnetGetData_E622"));
    auto stopDsp = reinterpret_cast<api::StopDspFn>(dlsym(h611, "KnetStopDSP_E611"));
    ASSERT_TRUE(open611 && open622 && ready611 && ready622 && data622 && stopDsp);
    EXPECT_EQ(dlsym(h622, "KnetProcessCommand_E611"), nullptr);
    EXPECT_EQ(stopDsp(1, 2), 0x800);
    EXPECT_EQ(open611(0, 10000, 2000, "127.0.0.1", m611.Port()), 0);
    EXPECT_EQ(open622(0, 10000, 2000, "127.0.0.1", m622.Port()), 0);
    EXPECT_EQ(ready611(0), 0);
    EXPECT_EQ(ready622(0), 0);
    AdcInfo info{};
    ASSERT_EQ(data622(0, 0, &info), 0);
    EXPECT_STREQ(info.VersionDriver, "Driver LAN for KivM22U8 version 5.0.2 Nov 13 2015");
    // Unloading stops each library's threads and frees its objects; the
    // runtime directory keeps no socket behind.
    EXPECT_EQ(dlclose(h611), 0);
    EXPECT_EQ(dlclose(h622), 0);
    EXPECT_FALSE(std::ifstream(dir / "knet_ipc_pipe.E611").good());
    EXPECT_FALSE(std::ifstream(dir / "knet_ipc_pipe.E622").good());
    unsetenv("VELKOR_RUNTIME_DIR");
}

// The guard against shared objects cut short is one per process, shared by
// the program and the libraries: a library that guarded its rings and is
// unloaded again leaves the guard of the program's own mappings in place
// (a guard of its own would have gone with its code).
TEST(Exports, AnUnloadedLibraryLeavesTheGuardOfTheProgramsMappings) {
    velkor::testing::TempDir dir;
    setenv("VELKOR_RUNTIME_DIR", dir.Path().c_str(), 1);
    const std::string name =
        velkor::ipc::SharedMemoryName("knet-guarded-" + std::to_string(getpid()));
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto own = velkor::ipc::SharedMemory::Create(name, 2 * page);
    ASSERT_NE(own, nullptr);
    sim::knetmod::Module module{sim::knetmod::ModuleConfig{}};
    ASSERT_TRUE(module.Start());
    void* h = dlopen(KNET_LIB_DIR "/libKnetE611.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto openModule = reinterpret_cast<api::OpenFn>(dlsym(h, "KnetOpen_E611"));
    auto closeModule = reinterpret_cast<api::CloseFn>(dlsym(h, "KnetClose_E611"));
    ASSERT_TRUE(openModule && closeModule);
    // The serving process maps (and guards) the module's rings.
    ASSERT_EQ(openModule(0, 10000, 2000, "127.0.0.1", module.Port()), 0);
    EXPECT_EQ(closeModule(0, 2000), 0);
    EXPECT_EQ(dlclose(h), 0);

    ASSERT_EQ(truncate(("/dev/shm" + name).c_str(), 0), 0);
    EXPECT_FALSE(own->Intact());
    EXPECT_EQ(static_cast<volatile const char*>(own->Data())[page], 0);
    own.reset();
    velkor::ipc::SharedMemory::Unlink(name);
    unsetenv("VELKOR_RUNTIME_DIR");
}

}  // namespace
}  // namespace knet

namespace knet {
namespace {

TEST(Exports, E611PassThroughCapsWhatItAsksAndCopies) {
    velkor::testing::TempDir dir;
    setenv("VELKOR_RUNTIME_DIR", dir.Path().c_str(), 1);
    sim::knetmod::ModuleConfig cfg;
    cfg.faults.replyLength = 1000;  // a module that claims more than a block holds
    sim::knetmod::Module module(cfg);
    ASSERT_TRUE(module.Start());
    void* h = dlopen(KNET_LIB_DIR "/libKnetE611.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto open = reinterpret_cast<api::OpenFn>(dlsym(h, "KnetOpen_E611"));
    auto readUart = reinterpret_cast<api::InfoFn>(dlsym(h, "KnetReadUART_E611"));
    auto quartz = reinterpret_cast<api::InfoFn>(dlsym(h, "KnetConfigSynhrQuartz_E611"));
    auto process = reinterpret_cast<api::InfoFn>(dlsym(h, "KnetProcessCommand_E611"));
    ASSERT_TRUE(open && readUart && quartz && process);
    ASSERT_EQ(open(0, 10000, 2000, "127.0.0.1", module.Port()), 0);

    const struct {
        std::uint32_t sizeCommand;
        std::uint32_t copied;
    } cases[] = {{1000, 504}, {16, 16}, {0, 0}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer(c.sizeCommand + 8, 0xEE);
        AdcInfo info{};
        info.Command64 = reinterpret_cast<std::uintptr_t>(buffer.data());
        info.SizeCommand = c.sizeCommand;
        info.Error = 99;
        ASSERT_EQ(readUart(0, 2000, &info), 0);
        EXPECT_EQ(info.SizeCommand, c.copied) << c.sizeCommand;
        EXPECT_EQ(info.Error, 0u);
        if (c.copied > 0) {
            EXPECT_EQ(buffer[0], 1);
            EXPECT_EQ(buffer[c.copied - 1], static_cast<std::uint8_t>(c.copied));
        }
        EXPECT_EQ(buffer[c.copied], 0xEE) << "nothing past the copy";
    }
    // Param1 other than 1 and 2 sends nothing and refuses.
    AdcInfo q{};
    q.Param1 = 3;
    EXPECT_EQ(quartz(0, 2000, &q), 0x800);
    q.Param1 = 2;  // Param3 0: nothing to send
    EXPECT_EQ(quartz(0, 2000, &q), 0);
    // A command block with reply comes back in place.
    std::uint8_t block[512] = {0x10, 0x02, 0, 0, 5};
    AdcInfo p{};
    p.Command64 = reinterpret_cast<std::uintptr_t>(block);
    p.SizeCommand = 511;
    EXPECT_EQ(process(0, 2000, &p), 5);
    p.SizeCommand = 512;
    ASSERT_EQ(process(0, 2000, &p), 0);
    EXPECT_EQ(block[0], 0);  // status of the module's reply
    // The last two commands, keep-alive descriptor reads (code 0) aside.
    std::vector<std::uint16_t> codes;
    for (const std::uint16_t code : module.GetStats().codes)
        if (code != 0)
            codes.push_back(code);
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes[codes.size() - 1], 0x0210);
    EXPECT_EQ(codes[codes.size() - 2], 0x305);
    EXPECT_EQ(dlclose(h), 0);
    unsetenv("VELKOR_RUNTIME_DIR");
}

}  // namespace
}  // namespace knet
