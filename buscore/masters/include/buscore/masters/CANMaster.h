#pragma once

#include <cstdint>

#include "buscore/masters/ModbusMaster.h"

// What every CAN line adds to a master: no baud rate of its own to set, and the
// converter itself, found on the bus by the search, becomes the master's own
// device instead of a slave.
class CCANMaster : public virtual CModbusMaster {
public:
    ~CCANMaster() override = default;

    int SetBaudRate(std::uint32_t baud) override;
    int RestoreBaudRate() override;
    void AdoptFoundSlaves() override;

protected:
    CCANMaster() = default;
};
