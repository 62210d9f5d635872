#pragma once

#include <cstddef>
#include <cstdint>

#include "buscore/records/PackageManager.h"

// Raw frames of the address-assignment protocol: the request's data and a
// CRC-16. Answers never complete; the exchange ends by time-out and the module
// parses the collected bytes itself.
class CHiddenProtocolPackageManager : public CPackageManager {
public:
    int Encode(std::uint8_t* buffer, std::size_t size, std::size_t& length) override;
    // Copies the received bytes (at most the data area) and always asks for more.
    int Decode(ExchangePackage& answer) override;
};
