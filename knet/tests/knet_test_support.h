// Test support: a driver instance in a private runtime directory and a
// simulated module of the same family.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knet/core/driver.h"
#include "sim/knetmod/Module.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace knet::testing {

inline const Family& FamilyOf(sim::knetmod::Family f) {
    return f == sim::knetmod::Family::E611 ? kFamilyE611 : kFamilyE622;
}

inline Options TestOptions(const Family& fam, const std::string& dir) {
    Options o;
    o.family = &fam;
    o.runtimeDir = dir;
    o.reconnectMs = 300;
    o.drainMs = 200;
    o.lockWaitMs = 1500;
    o.stopPauseMs = 0;
    o.startDacPauseMs = 0;
    return o;
}

inline sim::knetmod::ModuleConfig ModuleOf(sim::knetmod::Family f) {
    sim::knetmod::ModuleConfig c;
    c.family = f;
    c.name = f == sim::knetmod::Family::E611 ? "SIM-M11" : "SIM-M22";
    return c;
}

// The value the simulated module put at ring position `pos` when the ring
// holds whole blocks of `spb` samples from block counter `first` on.
inline std::int16_t Expected(std::uint64_t counter, std::uint32_t sample) {
    return sim::knetmod::Module::Sample(counter, sample);
}

}  // namespace knet::testing
