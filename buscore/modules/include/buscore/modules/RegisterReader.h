#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "buscore/modules/ModbusFunctionModule.h"
#include "buscore/modules/registers/Registers.h"
#include "buscore/modules/registers/RegistersStorage.h"

// Polls blocks of holding registers (function 3) at the selected bus addresses
// over and over, storing every answer in the master's register store. A cycle
// visits the addresses that have blocks, each block in the order added; a
// failed exchange skips the rest of that address until the next cycle. Between
// cycles, and while nothing is selected, it asks for a local pause. It never
// ends by itself.
//
// Blocks are added and cleared on the caller's thread while the master's worker
// polls; the block lists have a lock of their own.
class CRegisterReader : public CModbusFunctionModule {
public:
    // Most registers one answer carries (its byte count is one byte).
    static constexpr std::uint16_t kMaxCount = 125;
    // AddBlock's refusal: a block that no single request can read.
    static constexpr int kBadBlock = -1;

    explicit CRegisterReader(std::shared_ptr<modbus::registers::CRegistersStorage> store);
    ~CRegisterReader() override = default;

    // Register in the low 16 bits of `registerWord`, count in the high 16. A
    // block already there is not added twice; an address in the table gets
    // selected. Address 0 (broadcast), a count of 0 or above kMaxCount and
    // registers past 0xFFFF are refused with kBadBlock; addresses 64..255 are
    // kept but never polled.
    int AddBlock(int address, std::uint32_t registerWord, std::int32_t valueType);
    // Removes every block list; selections stay.
    void ClearBlocks();

    int FillRequest(ExchangePackage& package) override;
    void OnResponse(const ExchangePackage& answer) override;
    void FillSlave(CModbusSlave&) override {}
    void ApplyResult(CModbusDevice&) override {}
    void BeginDevice() override;
    void EndDevice() override {}

private:
    std::shared_ptr<modbus::registers::CRegistersStorage> store_;
    mutable std::mutex blocksMutex_;
    std::map<std::uint8_t, std::vector<modbus::registers::RegisterBlock>> blocks_;
    // The block being polled (worker only).
    modbus::registers::RegisterBlock current_;
};
