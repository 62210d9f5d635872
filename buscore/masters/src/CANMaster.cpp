/*
 * CAN masters take any rate change without doing anything, and after a search take the first found
 * slave of the master's own type as the master's own device.
 */
#include "buscore/masters/CANMaster.h"

#include "buscore/records/ResultCodes.h"

int CCANMaster::SetBaudRate(std::uint32_t /*baud*/) {
    return Result::Done;
}

int CCANMaster::RestoreBaudRate() {
    return Result::Done;
}

void CCANMaster::AdoptFoundSlaves() {
    CModbusMaster::AdoptFoundSlaves();
    std::lock_guard lock(slaveMutex_);
    for (auto it = slaves_.begin(); it != slaves_.end(); ++it) {
        if (it->first.type != identity_.type)
            continue;
        const CModbusSlave& converter = *it->second;
        SetLineSettings(converter.GetBaudRate(), converter.GetParity());
        version_ = converter.GetVersionInfo();
        buildTime_ = converter.GetBuildTime();
        SetConfiguration(converter.Configuration());
        // The copy keeps the converter's data under the master's identity; erasing invalidates the
        // iterator, so the loop must return at once.
        auto own = std::make_unique<CModbusSlave>(converter);
        own->SetIdentity(identity_);
        ownDevice_ = std::move(own);
        slaves_.erase(it);
        return;
    }
}
