// A simulated Ethernet module on 127.0.0.1 and KADC pointed at the module
// driver libraries this tree builds. The drivers keep their sockets, locks and
// ring names under a runtime folder of the test's own; the libraries are
// unloaded between tests, so each test's first call starts them afresh there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "sim/knetmod/Module.h"
#include "velkor/kadc/KadcLibrary.h"
#include "velkor/testing/TempDir.h"

namespace velkor::dataserver {

struct KnetFamily {
    const char* Name;
    sim::knetmod::Family Sim;
    int Type;  // the KADC device type of the family
    const char* Library;
    const char* ModuleName;
    bool Differential;  // the modules have differential inputs
};

inline const KnetFamily kE611{"E611", sim::knetmod::Family::E611, 19, "libKnetE611.so", "SIM-M11",
                              true};
inline const KnetFamily kE622{"E622", sim::knetmod::Family::E622, 14, "libKnetE622.so", "SIM-M22",
                              false};

inline std::string FamilyName(const ::testing::TestParamInfo<KnetFamily>& p) {
    return p.param.Name;
}

// The first device number of network modules.
constexpr int kModuleNumber = 67;

// The KADC configuration of one network module; the family sections are the
// library's defaults.
inline std::string KnetConfig(const std::string& folder, int type, int port, int replyMs = 2000) {
    return "[Drivers]\nFolder=" + folder + "\n[Module" + std::to_string(type) + "." +
           std::to_string(kModuleNumber) + "]\nAddress=127.0.0.1\nPort=" + std::to_string(port) +
           "\nReplyTimeout=" + std::to_string(replyMs) + "\n";
}

inline sim::knetmod::ModuleConfig SimModuleOf(const KnetFamily& family) {
    sim::knetmod::ModuleConfig c;
    c.family = family.Sim;
    c.name = family.ModuleName;
    return c;
}

// The runtime folder of one test; the libraries are unloaded when it ends.
class KnetRuntime {
public:
    KnetRuntime() { setenv("VELKOR_RUNTIME_DIR", dir_.Path().c_str(), 1); }
    ~KnetRuntime() {
        kadc::ResetLibrary();
        unsetenv("VELKOR_RUNTIME_DIR");
    }
    KnetRuntime(const KnetRuntime&) = delete;
    KnetRuntime& operator=(const KnetRuntime&) = delete;

private:
    velkor::testing::TempDir dir_;
};

// A started simulated module; null (and a failed test) when no ports could be
// bound.
inline std::unique_ptr<sim::knetmod::Module> StartModule(const sim::knetmod::ModuleConfig& c) {
    auto module = std::make_unique<sim::knetmod::Module>(c);
    if (!module->Start()) {
        ADD_FAILURE() << "the simulated module found no free ports";
        return nullptr;
    }
    return module;
}

}  // namespace velkor::dataserver
