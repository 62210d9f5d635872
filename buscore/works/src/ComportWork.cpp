/*
 * Keeps the serial-port work's masters matching the ports the platform lists at start. Each
 * nonzero port number gets one master, created only if not held yet, and masters of unlisted
 * numbers are dropped.
 */
#include "buscore/works/ComportWork.h"

#include <set>

#include "buscore/masters/ComportMaster.h"
#include "velkor/platform/port_map.h"

CComportWork::CComportWork() : CMasterWork(DeviceTypes::SerialPort) {}

void CComportWork::Start() {
    CMasterWork::Start();
    std::set<std::uint64_t> present;
    for (const auto& port : velkor::platform::ListPorts()) {
        if (port.number != 0)
            present.insert(port.number);
    }
    EditMasters([&](MasterMap& masters) {
        for (auto it = masters.begin(); it != masters.end();)
            it = present.count(it->first) != 0 ? std::next(it) : masters.erase(it);
        for (const std::uint64_t number : present) {
            if (masters.count(number) == 0)
                masters.emplace(
                    number, std::make_unique<CComportMaster>(static_cast<std::uint32_t>(number)));
        }
    });
}
