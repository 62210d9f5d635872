#pragma once

#include "buscore/records/ModbusPackageManager.h"

// Answers of USB-CAN lines: CRC-16, a 2-byte byte count, address 1 also
// accepted.
class CPackageManagerUSB_CAN : public CModbusPackageManager {
public:
    int Decode(ExchangePackage& answer) override;
};
