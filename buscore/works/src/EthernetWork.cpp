/*
 * An Ethernet work hands a converter restart to the master of that identity.
 */
#include "buscore/works/EthernetWork.h"

CEthernetWork::CEthernetWork(std::int32_t type) : CMasterWork(type) {}

int CEthernetWork::RestartConverter(const DeviceIdentity& master) {
    return WithMaster(master, [](CModbusMaster& m) { return m.RestartConverter(); });
}
