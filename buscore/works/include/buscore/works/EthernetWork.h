#pragma once

#include <cstdint>

#include "buscore/works/MasterWork.h"

// The Ethernet converters of one kind (25 Ethernet-CAN, 46 Ethernet-RS485):
// their masters come and go with the converters that the Ethernet converter
// watcher reports; a master's converter can be restarted through the work.
class CEthernetWork : public CMasterWork {
public:
    explicit CEthernetWork(std::int32_t type);
    ~CEthernetWork() override = default;

    // The master's converter restart: its result, or -4 without that master.
    int RestartConverter(const DeviceIdentity& master) override;
};
