// A simulated recorder on one of KADC's two roads, for tests: behind a
// simulated local device, or behind the real module driver library talking to
// the module simulator program. The test target defines KNETMOD_SIM and
// KNET_DIR (the program and the folder of the driver libraries).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velkor/kadc/KadcLibrary.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"

namespace sim::recorder::testing {

namespace fs = std::filesystem;
using velkor::testing::ChildProcess;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

inline std::string Pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 29 + static_cast<std::size_t>(seed) * 101) & 0xFF);
    return s;
}

enum class Path { SimulatedDevice, ModuleDriver };

class RecorderKadcTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::string prefix =
            "rect" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-";
        setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
        fs::create_directories(dir_ / "run");
        setenv("VELKOR_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        card_ = dir_ / "card";
        fs::create_directories(card_);
    }
    void TearDown() override {
        velkor::kadc::ResetLibrary();
        module_.reset();
        unsetenv("VELKOR_KADC_CONFIG");
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_RUNTIME_DIR");
    }
    void UseConfig(const std::string& ini) {
        WriteFile(dir_ / "kadc.ini", ini);
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
        velkor::kadc::ResetLibrary();
        ASSERT_EQ(velkor::kadc::ConfigError(), "");
    }
    // Declares the recorder on the path under test; `keys` are recorder keys,
    // `module_keys` further keys of the module's section (its reply limit...).
    void Declare(Path path, const std::vector<std::string>& keys = {},
                 const std::vector<std::string>& module_keys = {}) {
        if (path == Path::SimulatedDevice) {
            std::string ini = "[Sim16.0]\nName=REC16\nRecorder=1\nCard=card\n";
            for (const auto& k : keys)
                ini += k + "\n";
            UseConfig(ini);
            type_ = 16;
            number_ = 0;
            return;
        }
        std::vector<std::string> args = {"--family", "E611", "--port", "0", "--recorder", card_};
        for (const auto& k : keys) {
            args.push_back("--recorder-key");
            args.push_back(k);
        }
        module_ = std::make_unique<ChildProcess>(KNETMOD_SIM, args);
        ASSERT_TRUE(module_->Started());
        unsigned port = 0;
        const std::string line = module_->ReadLine(30000);
        ASSERT_EQ(std::sscanf(line.c_str(), "port %u", &port), 1) << line;
        std::string module =
            "[Module19.67]\nAddress=127.0.0.1\nPort=" + std::to_string(port) + "\n";
        for (const auto& k : module_keys)
            module += k + "\n";
        UseConfig(std::string("[Drivers]\nFolder=") + KNET_DIR + "\n" + module);
        type_ = 19;
        number_ = 67;
    }

    TempDir dir_;
    std::string card_;
    std::unique_ptr<ChildProcess> module_;
    int type_ = 0;
    int number_ = 0;
};

}  // namespace sim::recorder::testing
