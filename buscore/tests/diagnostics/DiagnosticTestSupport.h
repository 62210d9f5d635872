// Test support of the line diagnostics: exchange records, structure words and
// devices as a search would have left them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "buscore/config/ImageBuilder.h"
#include "buscore/devices/ModbusSlave.h"
#include "buscore/records/ExchangeInfo.h"

namespace diag_test {

// A closed exchange record.
inline modbus::diagnostic::CExchangeInfo Exchange(std::uint8_t address, std::uint8_t function,
                                                  int result, int decoder, std::uint32_t sent,
                                                  std::uint32_t received,
                                                  std::uint16_t dataLength) {
    modbus::diagnostic::CExchangeInfo info;
    info.Begin(address, function, sent);
    if (received > 0)
        info.FirstByte(received);
    info.End(decoder, result, dataLength);
    return info;
}

// The configuration words of the structures one builder call lays out.
inline std::vector<std::uint16_t> Words(const std::function<void(ImageBuilder&)>& build) {
    ImageBuilder b;
    build(b);
    return b.Configuration();
}

// A device answering at `addresses` (the first is its main address) whose
// configuration holds the identification and what `build` adds.
inline std::unique_ptr<CModbusSlave> Device(std::int32_t type, std::uint64_t serial,
                                            std::vector<std::uint8_t> addresses,
                                            const std::function<void(ImageBuilder&)>& build = {}) {
    auto slave = std::make_unique<CModbusSlave>(DeviceIdentity{type, serial});
    std::vector<ConfigurationImage> images;
    for (std::uint8_t a : addresses) {
        ImageBuilder b;
        b.Identification(type, serial, 0, a);
        if (build)
            build(b);
        images.push_back(b.Configuration());
    }
    slave->ApplyIdentification(DeviceVersionInfo{}, images);
    return slave;
}

}  // namespace diag_test
