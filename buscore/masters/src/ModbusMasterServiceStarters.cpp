// Starters of the firmware update, the address assignment and the register
// reading, each one ProcessStart of the master core.
#include "buscore/masters/ModbusMaster.h"
#include "buscore/modules/FirmwareUpdater.h"
#include "buscore/modules/HiddenProtocolInitializer.h"
#include "buscore/modules/RegisterReader.h"
#include "buscore/records/ResultCodes.h"

int CModbusMaster::StartFirmwareUpdate(const std::vector<DeviceIdentity>& devices,
                                       const std::string& folder) {
    ProcessStart start;
    start.startText = ": начало обновления ПО";
    start.usesDevices = true;
    start.devices = devices;
    start.create = [&](const std::vector<CModbusDevice*>& list,
                       std::unique_ptr<CFunctionModule>& m) {
        m = std::make_unique<CFirmwareUpdater>(list, folder);
        return 0;
    };
    return StartProcess(start);
}

int CModbusMaster::StartAddressInitialization(int baud) {
    // Only RS-485 lines speak the protocol; elsewhere nothing may go out.
    if (!hiddenManager_)
        return Result::NotSupported;
    ProcessStart start;
    start.startText = ": начало инициализации слейвов";
    start.prepare = [&] {
        initializedDevices_.store(-1);
        rateBeforeInitialization_ = 0;
        const std::int32_t type = GetIdentity().type;
        if ((type == DeviceTypes::UsbRs485 || type == DeviceTypes::SerialPort) && baud > 0) {
            const std::uint32_t before = GetBaudRate();
            if (SetBaudRate(static_cast<std::uint32_t>(baud)) != Result::SameStateOrAbsent)
                rateBeforeInitialization_ = before;
        }
    };
    start.create = [this](const std::vector<CModbusDevice*>&, std::unique_ptr<CFunctionModule>& m) {
        // Where the last search found each device answering, its further
        // channels' addresses included: nobody may be moved onto them.
        CHiddenProtocolInitializer::KnownAddresses known;
        {
            std::lock_guard lock(slaveMutex_);
            for (const auto& [id, slave] : slaves_) {
                std::vector<std::uint8_t> addresses;
                slave->GetBusAddresses(addresses);
                // Named channels past the bus count too: the device must
                // move where they fit.
                const unsigned named = slave->GetNamedChannelsAddress();
                if (!addresses.empty() && named > CHiddenProtocolInitializer::kLastFree &&
                    named <= 0xFF)
                    addresses.push_back(static_cast<std::uint8_t>(named));
                if (!addresses.empty())
                    known[id.serial] = std::move(addresses);
            }
        }
        m = std::make_unique<CHiddenProtocolInitializer>(std::move(known));
        return 0;
    };
    return StartProcess(start);
}

void CModbusMaster::EndAddressInitialization(const CFunctionModule* module) {
    const auto* initializer = dynamic_cast<const CHiddenProtocolInitializer*>(module);
    const std::uint32_t assigned = initializer != nullptr ? initializer->GetAssignedCount() : 0;
    RestoreBaudRate();
    // A serial port has no rate of its own to go back to: the earlier one is
    // set again. With devices at their new addresses the caller moves the line.
    if (assigned == 0 && rateBeforeInitialization_ != 0)
        SetBaudRate(rateBeforeInitialization_);
    rateBeforeInitialization_ = 0;
    initializedDevices_.store(assigned);
}

int CModbusMaster::GetInitializedDeviceCount(std::uint32_t& out) const {
    out = 0;
    const std::int64_t n = initializedDevices_.load();
    if (n < 0)
        return Result::NoProcess;
    out = static_cast<std::uint32_t>(n);
    return Result::Done;
}

int CModbusMaster::StartRegisterReading() {
    ProcessStart start;
    start.startText = ": начало чтения регистров";
    start.create = [this](const std::vector<CModbusDevice*>&, std::unique_ptr<CFunctionModule>& m) {
        auto store = std::make_shared<modbus::registers::CRegistersStorage>();
        SetRegisterStore(store);
        m = std::make_unique<CRegisterReader>(std::move(store));
        return 0;
    };
    return StartProcess(start);
}
