/*
 * Reads holding registers (function 3) in blocks registered per bus address and stores each answer
 * in the shared register storage. `AddBlock` files a block under its address and selects that
 * address, and `blocks_` is only touched under `blocksMutex_`. During the walk, `BeginDevice`
 * loads the first block of the address, or skips addresses that have none. Each answer is stored,
 * then the next block of the same address is asked for, or the walk moves on. When the walk ends,
 * `FillRequest` asks for a local pause, and the answer to it restarts the walk from the first
 * selected address.
 */
#include "buscore/modules/RegisterReader.h"

#include <algorithm>

#include "buscore/modules/ModuleKinds.h"
#include "buscore/modules/RegisterWords.h"

namespace {

constexpr std::uint8_t kReadHolding = 3;
constexpr int kHighestAddress = 255;

}  // namespace

using modbus::registers::RegisterBlock;
using modbus::registers::RegisterValue;

CRegisterReader::CRegisterReader(std::shared_ptr<modbus::registers::CRegistersStorage> store)
    : store_(std::move(store)) {
    endText_ = "окончание чтения регистров";
    kind_ = ModuleKind::RegisterReader;
    // All addresses start unselected, and only `AddBlock` selects one, so a reader without blocks
    // finishes its walk at once.
    for (auto& entry : addresses_)
        entry.selected.store(0);
    FirstAddress();
    BeginDevice();
}

int CRegisterReader::AddBlock(int address, std::uint32_t registerWord, std::int32_t valueType) {
    const RegisterBlock block = RegisterBlock::FromWord(registerWord, valueType);
    // The block must lie inside the 16-bit register space. Example: register 0xFFF0 with count 16
    // ends exactly at 0x10000 and passes; count 17 is rejected.
    if (address < 1 || address > kHighestAddress || block.count == 0 || block.count > kMaxCount ||
        block.reg + block.count > 0x10000u) {
        return kBadBlock;
    }
    const auto bus = static_cast<std::uint8_t>(address);
    {
        std::lock_guard lock(blocksMutex_);
        auto& list = blocks_[bus];
        // An identical block is filed only once, so adding it twice does not read it twice.
        if (std::find(list.begin(), list.end(), block) == list.end())
            list.push_back(block);
    }
    // Addresses from 64 to 255 are filed, but the walk has no entry for them, so they are never
    // selected or read.
    if (HasAddress(bus))
        SetAddressSelected(bus, true);
    return 0;
}

void CRegisterReader::ClearBlocks() {
    std::lock_guard lock(blocksMutex_);
    blocks_.clear();
}

void CRegisterReader::BeginDevice() {
    const std::uint8_t address = GetCurrentAddress();
    if (address >= kDone)
        return;
    bool found = false;
    {
        std::lock_guard lock(blocksMutex_);
        // Only the first block of the address is loaded here; `OnResponse` steps through the rest.
        if (const auto it = blocks_.find(address); it != blocks_.end() && !it->second.empty()) {
            current_ = it->second.front();
            found = true;
        }
    }
    if (!found) {
        // An address without blocks is skipped. `NextAddress` calls `BeginDevice` again, so skips
        // chain until an address with blocks or the end of the walk.
        NextAddress();
        return;
    }
    function_ = kReadHolding;
    register_ = current_.reg;
    count_ = current_.count;
    // A read request carries no data.
    requestDataLength_ = 0;
}

int CRegisterReader::FillRequest(ExchangePackage& package) {
    if (CModbusFunctionModule::FillRequest(package) < 0)
        package.kind = ModuleKind::LocalPause;  // the cycle is done: pause, then start over
    return 0;
}

void CRegisterReader::OnResponse(const ExchangePackage& answer) {
    switch (answer.kind) {
        // The pause asked for at the end of a walk is over, so the walk starts again.
        case ModuleKind::LocalPause:
            FirstAddress();
            BeginDevice();
            break;
        // Nothing was exchanged for this address, so it is skipped.
        case ModuleKind::NoRequest:
            NextAddress();
            break;
        case ModuleKind::RegisterReader: {
            RegisterValue value;
            value.reg = answer.reg;
            // The count comes from the bytes actually answered, not from the count asked for.
            value.count = static_cast<std::uint16_t>(answer.dataLength / 2);
            value.valueType = current_.valueType;
            value.address = answer.address;
            RegisterBytesToWords(answer.data, answer.dataLength, value.words);
            store_->Store(value);

            // The block is found again by register, count and type. A short answer (for example 5
            // words when 8 were asked) matches no block, so the rest of this address's blocks are
            // skipped.
            const RegisterBlock answered{value.reg, value.count, current_.valueType};
            bool next = false;
            {
                std::lock_guard lock(blocksMutex_);
                if (const auto it = blocks_.find(GetCurrentAddress()); it != blocks_.end()) {
                    const auto& list = it->second;
                    const auto at = std::find(list.begin(), list.end(), answered);
                    // After the last block of the address the walk moves on to the next address.
                    if (at != list.end() && at + 1 != list.end()) {
                        current_ = *(at + 1);
                        next = true;
                    }
                }
            }
            if (next) {
                register_ = current_.reg;
                count_ = current_.count;
            } else {
                NextAddress();
            }
            break;
        }
        default:
            break;
    }
    // The base class handling runs after the walk has been advanced.
    CFunctionModule::OnResponse(answer);
}
