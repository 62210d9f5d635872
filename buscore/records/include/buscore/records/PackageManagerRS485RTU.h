#pragma once

#include "buscore/records/ModbusPackageManager.h"

// Answers of serial, USB-RS485 and plain Ethernet-RS485 lines: CRC-16 and a
// 1-byte byte count.
class CPackageManagerRS485RTU : public CModbusPackageManager {
public:
    int Decode(ExchangePackage& answer) override;
};
