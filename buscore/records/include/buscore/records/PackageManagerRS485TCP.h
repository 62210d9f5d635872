#pragma once

#include "buscore/records/ModbusPackageManager.h"

// Answers behind Modbus gateways: no CRC, a 1-byte byte count, and a
// differing function byte taken for an exception answer.
class CPackageManagerRS485TCP : public CModbusPackageManager {
public:
    int Decode(ExchangePackage& answer) override;
};
