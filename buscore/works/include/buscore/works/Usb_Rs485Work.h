#pragma once

#include <cstdint>
#include <vector>

#include "buscore/works/MasterWork.h"

// The USB-RS485 converters (connection type 8). Their masters come and go with
// the converters (the USB converter watcher); the work knows the rates a
// converter's line can be switched to.
class CUsb_Rs485Work : public CMasterWork {
public:
    CUsb_Rs485Work();
    ~CUsb_Rs485Work() override = default;

    // The next rate of the table; the last one stays; 0 for a rate not in it.
    int GetHigherBaudRate(int baud) override;
    // The previous rate of the table; the first one stays; 0 for a rate not in it.
    int GetLowerBaudRate(int baud) override;

private:
    const std::vector<std::uint32_t> bauds_;
};
