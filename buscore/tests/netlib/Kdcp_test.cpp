/*
 * Checks the discovery protocol's wire format: a reply built by KdcpBuildReply is parsed back
 * field by field, corrupted or resized copies of that one good reply are refused, and restart and
 * probe messages round-trip. Each message shown starts with the magic bytes, a two-byte type and a
 * two-byte body length, both big-endian. The reply carries type 0 and body length 20, for 28 bytes
 * in all.
 */
#include "buscore/netlib/Kdcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes GoodReply() {
    const EthLibDeviceId id{0x0000000100000002ull, 25, 0};
    const auto r = KdcpBuildReply(id, inet_addr("192.0.2.7"), htons(4000), 0);
    return Bytes(r.begin(), r.end());
}

TEST(Kdcp, ReplyFieldsAreReadBigEndianAndTheAddressKeptInNetworkOrder) {
    const Bytes r = GoodReply();
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{'K', 'D', 'C', 'P', 0, 0, 0, 20}));
    EthLibDeviceId id;
    sockaddr_in address;
    std::uint16_t status = 99;
    ASSERT_EQ(KdcpParseReply(r.data(), r.size(), &id, &address, &status), 0);
    EXPECT_EQ(id.serial, 0x0000000100000002ull);
    EXPECT_EQ(id.type, 25u);
    EXPECT_EQ(id.reserved, 0u);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_addr.s_addr, inet_addr("192.0.2.7"));
    EXPECT_EQ(ntohs(address.sin_port), 4000);
    EXPECT_EQ(status, 0);
    // All three outputs are optional.
    EXPECT_EQ(KdcpParseReply(r.data(), r.size(), nullptr, nullptr, nullptr), 0);
}

TEST(Kdcp, OnlyWellFormedRepliesAreAccepted) {
    struct Case {
        const char* what;
        std::size_t length;
        std::size_t offset;  // byte changed, when `value` is set
        int value;
        bool accepted;
    };
    // A value of -1 changes nothing, -2 and -3 write port 64001 or 64000 high byte first at bytes
    // 24 and 25, and any other value overwrites the byte at offset; lengths 27 and 29 fail while
    // 28 passes, and a body length of 24 is accepted where 19 is not.
    const Case cases[] = {
        {"27 bytes", 27, 0, -1, false},       {"29 bytes", 29, 0, -1, false},
        {"wrong magic", 28, 3, 'Q', false},   {"message type 1", 28, 5, 1, false},
        {"body length 19", 28, 7, 19, false}, {"body length 24", 28, 7, 24, true},
        {"port 64001", 28, 24, -2, false},    {"port 64000", 28, 24, -3, true},
    };
    for (const auto& c : cases) {
        Bytes r = GoodReply();
        r.resize(c.length);
        if (c.value == -2 || c.value == -3) {
            const std::uint16_t port = c.value == -2 ? 64001 : 64000;
            r[24] = static_cast<std::uint8_t>(port >> 8);
            r[25] = static_cast<std::uint8_t>(port);
        } else if (c.value >= 0) {
            r[c.offset] = static_cast<std::uint8_t>(c.value);
        }
        EthLibDeviceId id{1, 1, 0};
        const int result = KdcpParseReply(r.data(), r.size(), &id, nullptr, nullptr);
        EXPECT_EQ(result, c.accepted ? 0 : -3) << c.what;
        // A refused reply resets the id, seen as the serial going from 1 to 0.
        if (!c.accepted) {
            EXPECT_EQ(id.serial, 0u) << c.what << ": outputs cleared";
        }
    }
    // Null data is refused even when the length claims a full reply.
    EXPECT_EQ(KdcpParseReply(nullptr, 28, nullptr, nullptr, nullptr), -3);
}

TEST(Kdcp, RestartCommandAddressesOneConverterOrAll) {
    const EthLibDeviceId id{0x1122334455667788ull, 25, 0};
    const auto one = KdcpBuildRestart(&id);
    EXPECT_EQ(
        Bytes(one.begin(), one.end()),
        (Bytes{'K', 'D', 'C', 'P', 0, 3, 0, 24, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
               0,   0,   0,   25,  0, 0, 0, 0,  0,    0,    0,    1,    0,    0,    0,    0}));
    KdcpRestart parsed;
    ASSERT_TRUE(KdcpParseRestart(one.data(), one.size(), parsed));
    // A restart for one id matches its type too: the same serial with type 46 is not addressed.
    EXPECT_TRUE(parsed.Addresses(id));
    EXPECT_FALSE(parsed.Addresses({id.serial, 46, 0}));
    EXPECT_EQ(parsed.argument, 1u);

    // Without an id the restart addresses every converter; one byte short it no longer parses.
    const auto all = KdcpBuildRestart(nullptr);
    ASSERT_TRUE(KdcpParseRestart(all.data(), all.size(), parsed));
    EXPECT_TRUE(parsed.ForEveryone());
    EXPECT_TRUE(parsed.Addresses({7, 46, 0}));
    EXPECT_FALSE(KdcpParseRestart(all.data(), all.size() - 1, parsed));

    // A probe is type 1 with an empty body, and a restart is not taken for one.
    const auto probe = KdcpBuildProbe();
    EXPECT_EQ(Bytes(probe.begin(), probe.end()), (Bytes{'K', 'D', 'C', 'P', 0, 1, 0, 0}));
    EXPECT_TRUE(KdcpIsProbe(probe.data(), probe.size()));
    EXPECT_FALSE(KdcpIsProbe(one.data(), one.size()));
}

}  // namespace
