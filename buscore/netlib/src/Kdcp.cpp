/*
 * Encodes and decodes KDCP datagrams, each starting with an 8-byte header: a 32-bit magic, a
 * 16-bit type and a 16-bit body length. The Put and Get helpers write these and the other numeric
 * fields big-endian, while a reply's address and port bytes are copied raw because they are
 * already in network order. Builders return zero-filled fixed-size arrays. Parsers clear their
 * outputs first, then check size, magic, type and declared body length before reading any field.
 */
#include "buscore/netlib/Kdcp.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// Most significant byte first. For example, 0x1234 is stored as 0x12 0x34.
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, static_cast<std::uint16_t>(v >> 16));
    Put16(p + 2, static_cast<std::uint16_t>(v));
}

// p[0] is promoted to int before the shift, so the high byte is not lost.
std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(Get16(p)) << 16 | Get16(p + 2);
}

void PutHeader(std::uint8_t* p, std::uint16_t type, std::uint16_t body) {
    Put32(p, kKdcpMagic);
    Put16(p + 4, type);
    Put16(p + 6, body);
}

// Null data or anything shorter than a probe fails without being read.
bool HeaderIs(const std::uint8_t* data, std::size_t length, std::uint16_t type) {
    return data != nullptr && length >= kKdcpProbeSize && Get32(data) == kKdcpMagic &&
           Get16(data + 4) == type;
}

}  // namespace

// A restart addressed to everyone matches any id. Otherwise serial high, serial low and type must
// all match.
bool KdcpRestart::Addresses(const EthLibDeviceId& id) const {
    if (ForEveryone())
        return true;
    return serialHigh == static_cast<std::uint32_t>(id.serial >> 32) &&
           serialLow == static_cast<std::uint32_t>(id.serial) && type == id.type;
}

std::array<std::uint8_t, kKdcpProbeSize> KdcpBuildProbe() {
    std::array<std::uint8_t, kKdcpProbeSize> out{};
    PutHeader(out.data(), kKdcpTypeProbe, 0);
    return out;
}

std::array<std::uint8_t, kKdcpReplySize> KdcpBuildReply(const EthLibDeviceId& id,
                                                        std::uint32_t addressNet,
                                                        std::uint16_t portNet,
                                                        std::uint16_t status) {
    std::array<std::uint8_t, kKdcpReplySize> out{};
    // The reply is laid out as bytes 8–15 serial high then low, 16–19 type, 20–23 address, 24–25
    // port and 26–27 status.
    PutHeader(out.data(), kKdcpTypeReply, kKdcpReplySize - 8);
    Put32(&out[8], static_cast<std::uint32_t>(id.serial >> 32));
    Put32(&out[12], static_cast<std::uint32_t>(id.serial));
    Put32(&out[16], id.type);
    std::memcpy(&out[20], &addressNet, 4);
    std::memcpy(&out[24], &portNet, 2);
    Put16(&out[26], status);
    return out;
}

std::array<std::uint8_t, kKdcpRestartSize> KdcpBuildRestart(const EthLibDeviceId* id) {
    std::array<std::uint8_t, kKdcpRestartSize> out{};
    PutHeader(out.data(), kKdcpTypeRestart, kKdcpRestartSize - 8);
    const std::uint32_t all = 0xFFFFFFFFu;
    // A null id fills all three id fields with 0xFFFFFFFF. Bytes 20–23 stay zero, and the argument
    // 1 goes to bytes 24–27.
    Put32(&out[8], id ? static_cast<std::uint32_t>(id->serial >> 32) : all);
    Put32(&out[12], id ? static_cast<std::uint32_t>(id->serial) : all);
    Put32(&out[16], id ? id->type : all);
    Put32(&out[24], 1);
    return out;
}

int KdcpParseReply(const std::uint8_t* data, std::size_t length, EthLibDeviceId* id,
                   sockaddr_in* address, std::uint16_t* status) {
    if (id != nullptr)
        *id = {};
    if (address != nullptr)
        *address = {};
    if (status != nullptr)
        *status = 0;
    // The size must match exactly, and a shorter declared body is rejected. The port check uses
    // Get16, which reads the raw network-order port as its numeric value.
    if (length != kKdcpReplySize || !HeaderIs(data, length, kKdcpTypeReply) ||
        Get16(data + 6) < kKdcpReplySize - 8 || Get16(data + 24) > kKdcpMaxPort)
        return kEthLibNotFound;
    if (id != nullptr) {
        id->serial = static_cast<std::uint64_t>(Get32(data + 8)) << 32 | Get32(data + 12);
        id->type = Get32(data + 16);
    }
    if (address != nullptr) {
        address->sin_family = AF_INET;
        std::memcpy(&address->sin_addr.s_addr, data + 20, 4);
        std::memcpy(&address->sin_port, data + 24, 2);
    }
    if (status != nullptr)
        *status = Get16(data + 26);
    return kEthLibOk;
}

bool KdcpIsProbe(const std::uint8_t* data, std::size_t length) {
    return HeaderIs(data, length, kKdcpTypeProbe);
}

bool KdcpParseRestart(const std::uint8_t* data, std::size_t length, KdcpRestart& out) {
    out = {};
    // Unlike a reply, a restart may be longer than kKdcpRestartSize.
    if (length < kKdcpRestartSize || !HeaderIs(data, length, kKdcpTypeRestart) ||
        Get16(data + 6) < kKdcpRestartSize - 8)
        return false;
    out.serialHigh = Get32(data + 8);
    out.serialLow = Get32(data + 12);
    out.type = Get32(data + 16);
    out.argument = Get32(data + 24);
    return true;
}
