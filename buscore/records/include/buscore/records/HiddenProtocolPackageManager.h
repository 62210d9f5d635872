#pragma once

#include <cstddef>
#include <cstdint>

#include "buscore/records/PackageManager.h"

// Raw frames of the address-assignment protocol: the request's data and a
// CRC-16. Answers never complete; the exchange ends by time-out and the module
// parses the collected bytes itself.
class CHiddenProtocolPackageManager : public CPackageManager {
public:
    // A collection window of 20 s holds every byte of a busy line at 921600
    // baud (about 1.7 MB); the bound keeps a faster babbler's memory finite.
    static constexpr std::size_t kReceiveLimit = 4 * 1024 * 1024;

    std::size_t ReceiveLimit() const override { return kReceiveLimit; }
    int Encode(std::uint8_t* buffer, std::size_t size, std::size_t& length) override;
    // Copies the received bytes (at most the data area: the whole stream is
    // Received()) and always asks for more.
    int Decode(ExchangePackage& answer) override;
};
