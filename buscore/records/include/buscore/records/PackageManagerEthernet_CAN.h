#pragma once

#include "buscore/records/ModbusPackageManager.h"

// Answers of Ethernet-CAN lines: no CRC, a 2-byte byte count, address 1 also
// accepted, differing function bytes taken for exception answers.
class CPackageManagerEthernet_CAN : public CModbusPackageManager {
public:
    int Decode(ExchangePackage& answer) override;
};
