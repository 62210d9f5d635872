// KDCP datagrams from anyone on the network: replies, probes, restart commands.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buscore/netlib/Kdcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EthLibDeviceId id;
    sockaddr_in address;
    std::uint16_t status;
    if (KdcpParseReply(data, size, &id, &address, &status) == 0) {
        // What was accepted is written back byte for byte, apart from the body length.
        const auto again = KdcpBuildReply(id, address.sin_addr.s_addr, address.sin_port, status);
        if (std::memcmp(again.data() + 8, data + 8, kKdcpReplySize - 8) != 0)
            std::abort();
    }
    KdcpParseReply(data, size, nullptr, nullptr, nullptr);
    KdcpIsProbe(data, size);
    KdcpRestart restart;
    if (KdcpParseRestart(data, size, restart))
        restart.Addresses(id);
    return 0;
}
