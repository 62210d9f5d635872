// What the serial-port master's tests and its benchmark share: single
// exchanges outside a process, and a private port folder.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "buscore/masters/ComportMaster.h"
#include "velkor/testing/TempDir.h"

// Runs one exchange of a master while no process runs.
class ComportMasterProbe {
public:
    static int Exchange(CComportMaster& master, CPackageManager& manager,
                        const ExchangePackage& request, ExchangePackage& answer,
                        modbus::diagnostic::CExchangeInfo& info) {
        return master.Exchange(manager, request, answer, info);
    }
};

namespace comport_test {

// A port folder of its own: VELKOR_PORTS_DIR points at it while it lives.
class ScopedPortsDir {
public:
    ScopedPortsDir() {
        if (const char* old = getenv("VELKOR_PORTS_DIR"))
            previous_ = old;
        setenv("VELKOR_PORTS_DIR", dir_.Path().c_str(), 1);
    }
    ~ScopedPortsDir() {
        if (previous_)
            setenv("VELKOR_PORTS_DIR", previous_->c_str(), 1);
        else
            unsetenv("VELKOR_PORTS_DIR");
    }
    ScopedPortsDir(const ScopedPortsDir&) = delete;
    ScopedPortsDir& operator=(const ScopedPortsDir&) = delete;
    const std::string& Path() const { return dir_.Path(); }

private:
    velkor::testing::TempDir dir_;  // removed with the links in it
    std::optional<std::string> previous_;
};

}  // namespace comport_test
