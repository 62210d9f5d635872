// Each test gets its own configuration file and shared-memory names, and a
// library that has forgotten every other test's devices.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "velkor/kadc/KadcLibrary.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/TempDir.h"

namespace velkor::kadc {

class KadcTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::string prefix =
            "kadct" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "-";
        setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
        ResetLibrary();
    }
    void TearDown() override {
        ResetLibrary();
        unsetenv("VELKOR_KADC_CONFIG");
        unsetenv("VELKOR_SHM_PREFIX");
    }
    void UseConfig(const std::string& ini) {
        const std::string path = dir_ / "kadc.ini";
        testing::WriteFile(path, ini);
        setenv("VELKOR_KADC_CONFIG", path.c_str(), 1);
        ResetLibrary();
    }

    velkor::testing::TempDir dir_;
};

}  // namespace velkor::kadc
