// Helpers shared by the codec tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buscore/records/Crc.h"
#include "buscore/records/ExchangePackage.h"
#include "buscore/records/HiddenProtocolPackageManager.h"
#include "buscore/records/PackageManagerEthernet_CAN.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/PackageManagerRS485TCP.h"
#include "buscore/records/PackageManagerUSB_CAN.h"

namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

// The five wire variants under test; Name and Make switch over all of them, so a new variant needs
// a case in both.
enum class Line { Rtu, Tcp, EthernetCan, UsbCan, Hidden };

// A short label for test output; "?" is reached only for a value outside the enum.
inline const char* Name(Line line) {
    switch (line) {
        case Line::Rtu:
            return "RTU";
        case Line::Tcp:
            return "TCP";
        case Line::EthernetCan:
            return "Ethernet-CAN";
        case Line::UsbCan:
            return "USB-CAN";
        case Line::Hidden:
            return "hidden";
    }
    return "?";
}

// Builds a new manager of the matching class behind the CPackageManager base, so each call starts
// with its own received bytes and request; nullptr is reached only for a value outside the enum.
inline std::unique_ptr<CPackageManager> Make(Line line) {
    switch (line) {
        case Line::Rtu:
            return std::make_unique<CPackageManagerRS485RTU>();
        case Line::Tcp:
            return std::make_unique<CPackageManagerRS485TCP>();
        case Line::EthernetCan:
            return std::make_unique<CPackageManagerEthernet_CAN>();
        case Line::UsbCan:
            return std::make_unique<CPackageManagerUSB_CAN>();
        case Line::Hidden:
            return std::make_unique<CHiddenProtocolPackageManager>();
    }
    return nullptr;
}

// Appends the CRC-16/MODBUS of the bytes, first wire byte first.
inline Bytes WithCrc(Bytes b) {
    // Seeded with 0xFFFF and pushed high byte first. For example, {01 03 00 00 00 01} gives 0x840A
    // and gains 84 0A, the order in which a frame followed by its check runs to zero.
    const std::uint16_t crc = Crc16Modbus(0xFFFF, b.data(), b.size());
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc));
    return b;
}

// Fills a request package for the decoders to judge answers against; reg, count and data default
// to empty for requests that need none. At most kDataSize bytes are copied into data.
inline ExchangePackage Request(std::uint8_t address, std::uint8_t function, std::uint16_t reg = 0,
                               std::uint16_t count = 0, const Bytes& data = {}) {
    ExchangePackage p;
    p.kind = 9;
    p.address = address;
    p.function = function;
    p.reg = reg;
    p.count = count;
    p.dataLength = static_cast<std::uint16_t>(data.size());
    for (std::size_t i = 0; i < data.size() && i < ExchangePackage::kDataSize; ++i)
        p.data[i] = data[i];
    return p;
}

// An answer package with every byte set to a marker, so that fields a decoder
// leaves alone stay visible.
inline ExchangePackage MarkedAnswer() {
    ExchangePackage a;
    // Every byte, padding included, reads 0xEE. Two marked packages therefore compare equal with
    // memcmp except where a decoder wrote.
    std::memset(static_cast<void*>(&a), 0xEE, sizeof a);
    return a;
}

// Two uppercase digits per byte with single spaces between them and none at the end, so {0x0A,
// 0xFF} gives "0A FF" and an empty range gives "".
inline std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
// The same text for a whole byte vector.
inline std::string Hex(const Bytes& b) {
    return Hex(b.data(), b.size());
}

}  // namespace codec_test
