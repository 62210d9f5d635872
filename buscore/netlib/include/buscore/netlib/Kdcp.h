// KDCP, the converters' discovery protocol over UDP multicast: probe, reply
// (also a converter's identification on a new TCP link) and restart command.
// Every field is big-endian; the address and port of a reply stay in network
// order, as on the wire.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "buscore/netlib/EthLib.h"

inline constexpr std::uint32_t kKdcpMagic = 0x4B444350;  // "KDCP"
inline constexpr std::uint32_t kKdcpGroup = 0xEFC03A25;  // 239.192.58.37, host order
inline constexpr std::uint16_t kKdcpMaxPort = 64000;
inline constexpr std::size_t kKdcpProbeSize = 8;
inline constexpr std::size_t kKdcpReplySize = 28;
inline constexpr std::size_t kKdcpRestartSize = 32;

inline constexpr std::uint16_t kKdcpTypeReply = 0;
inline constexpr std::uint16_t kKdcpTypeProbe = 1;
inline constexpr std::uint16_t kKdcpTypeRestart = 3;

// Status words of a reply.
inline constexpr std::uint16_t kKdcpStatusOccupied = 1;
inline constexpr std::uint16_t kKdcpStatusRestarting = 3;

// A restart command's target words; all 0xFFFFFFFF address every converter.
struct KdcpRestart {
    std::uint32_t serialHigh = 0;
    std::uint32_t serialLow = 0;
    std::uint32_t type = 0;
    std::uint32_t argument = 0;

    bool ForEveryone() const {
        return serialHigh == 0xFFFFFFFFu && serialLow == 0xFFFFFFFFu && type == 0xFFFFFFFFu;
    }
    bool Addresses(const EthLibDeviceId& id) const;
};

std::array<std::uint8_t, kKdcpProbeSize> KdcpBuildProbe();
// `addressNet` and `portNet` in network order.
std::array<std::uint8_t, kKdcpReplySize> KdcpBuildReply(const EthLibDeviceId& id,
                                                        std::uint32_t addressNet,
                                                        std::uint16_t portNet,
                                                        std::uint16_t status);
// Null `id`: every converter.
std::array<std::uint8_t, kKdcpRestartSize> KdcpBuildRestart(const EthLibDeviceId* id);

// 0 when `data` is a valid reply (exactly 28 bytes, magic, type 0, body length
// of at least 20, port at most 64000), else -3. Outputs may be null.
int KdcpParseReply(const std::uint8_t* data, std::size_t length, EthLibDeviceId* id,
                   sockaddr_in* address, std::uint16_t* status);
// True for a probe: magic and type 1, at least 8 bytes.
bool KdcpIsProbe(const std::uint8_t* data, std::size_t length);
// True for a restart command (32 bytes or more, magic, type 3, body length 24 or more).
bool KdcpParseRestart(const std::uint8_t* data, std::size_t length, KdcpRestart& out);
