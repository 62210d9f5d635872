/*
 * Tests the SNMP encoder and parser. Requests must match an exact byte layout, and messages built
 * by SnmpBuildMessage must parse back to the same name and value. SnmpParseResponse must accept
 * only a clean GetResponse for the expected community. The helpers size their vectors to what the
 * build calls return, and Accept reduces a parse to the request id or -1. Malformed input is fed
 * as exact-size copies, and system names are turned into device identities.
 */
#include "buscore/netlib/Snmp.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Build(const SnmpMessage& m) {
    Bytes out(1024);
    out.resize(SnmpBuildMessage(m, out.data(), out.size()));
    return out;
}

Bytes Request(std::uint8_t pdu, std::int32_t id, const SnmpOid& oid,
              std::string_view community = "kvm3148") {
    Bytes out(256);
    // A refused request comes back as an empty vector, which the last two checks of the next test
    // rely on.
    out.resize(SnmpBuildRequest(out.data(), out.size(), pdu, id, oid, community));
    return out;
}

SnmpMessage GoodAnswer() {
    SnmpMessage m;
    m.community = "kvm3148";
    m.pdu = kSnmpGetResponse;
    m.requestId = 7;
    m.name = snmp_oid::SysName();
    m.value = SnmpValue::Octets("NE-4110A_7");
    return m;
}

int Accept(const Bytes& b, SnmpOid* name = nullptr, SnmpValue* value = nullptr) {
    int id = 0;
    // Any non-positive parse result becomes -1, so callers can tell a refusal from an id; the
    // community is fixed here, so answers built with another are refused.
    return SnmpParseResponse(b.data(), b.size(), "kvm3148", &id, name, value) > 0 ? id : -1;
}

TEST(Snmp, RequestsAreEncodedAsTheServersExpect) {
    const Bytes community{'k', 'v', 'm', '3', '1', '4', '8'};
    Bytes expected{0x30, 0x27, 0x02, 0x01, 0x00, 0x04, 0x07};
    expected.insert(expected.end(), community.begin(), community.end());
    const Bytes rest{0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02,
                     0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08, 0x2B,
                     0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Request(kSnmpGetRequest, 1, snmp_oid::SysName()), expected);

    // 0x8000 sets the top bit of its high byte, so BER's signed INTEGER needs a third content
    // byte. Offset 14 is the PDU tag (2 + 3 + 9 bytes precede it) and offset 16 starts the request
    // id.
    const Bytes wide = Request(kSnmpGetNextRequest, 0x8000, snmp_oid::TcpConnState());
    ASSERT_GT(wide.size(), 21u);
    EXPECT_EQ(wide[14], kSnmpGetNextRequest);
    EXPECT_EQ(Bytes(wide.begin() + 16, wide.begin() + 21), (Bytes{0x02, 0x03, 0x00, 0x80, 0x00}));

    // Only request PDU types are built: a response type or a SEQUENCE tag yields nothing.
    EXPECT_EQ(Request(kSnmpGetResponse, 1, snmp_oid::SysName()).size(), 0u);
    EXPECT_EQ(Request(0x30, 1, snmp_oid::SysName()).size(), 0u);
}

TEST(Snmp, ValuesSurviveEncodingAndDecoding) {
    // Twenty components, the last at the 32-bit maximum, test the component limit from its top.
    SnmpOid long_oid{1, 3, 6, 1, 2, 1, 6, 13, 1, 1, 127, 0, 0, 2, 4001, 0, 0, 0, 0, 0};
    long_oid.c[19] = 0xFFFFFFFFu;
    SnmpValue ip;
    ip.tag = kBerIpAddress;
    ip.ip = 0x0100007F;
    // 128 and -129 are the smallest magnitudes that need a second content byte; the INT64 extremes
    // need all eight.
    const SnmpValue values[] = {SnmpValue::Integer(0),
                                SnmpValue::Integer(-1),
                                SnmpValue::Integer(128),
                                SnmpValue::Integer(-129),
                                SnmpValue::Integer(INT64_MAX),
                                SnmpValue::Integer(INT64_MIN),
                                SnmpValue::Octets("x"),
                                SnmpValue::Octets(std::string(123, 'a')),
                                SnmpValue::Identifier(long_oid),
                                ip,
                                SnmpValue::Null()};
    for (const auto& v : values) {
        SnmpMessage m = GoodAnswer();
        m.name = long_oid;
        m.value = v;
        SnmpOid name;
        SnmpValue got;
        ASSERT_EQ(Accept(Build(m), &name, &got), 7) << int(v.tag) << " " << v.integer;
        EXPECT_EQ(name, long_oid);
        EXPECT_EQ(got.tag, v.tag);
        EXPECT_EQ(got.integer, v.integer);
        EXPECT_EQ(got.Text(), v.Text());
        // The parser leaves a zero byte right after the octets.
        EXPECT_EQ(got.octets[got.octetLength], '\0');
        EXPECT_EQ(got.oid, v.oid);
        EXPECT_EQ(got.ip, v.ip);
    }
}

TEST(Snmp, OnlyCleanAnswersAreAccepted) {
    struct Case {
        const char* what;
        std::function<void(SnmpMessage&)> change;
        bool accepted;
    };
    // The request id must lie in 1..0xFFFF: 0 and 0x10000 are refused, and 0xFFFF is accepted. The
    // community must match exactly, so one extra character fails just as another name does.
    const Case cases[] = {
        {"a good answer", [](SnmpMessage&) {}, true},
        {"version 2c", [](SnmpMessage& m) { m.version = 1; }, false},
        {"another community", [](SnmpMessage& m) { m.community = "public"; }, false},
        {"a longer community", [](SnmpMessage& m) { m.community = "kvm31480"; }, false},
        {"noSuchName", [](SnmpMessage& m) { m.errorStatus = 2; }, false},
        {"an error index", [](SnmpMessage& m) { m.errorIndex = 1; }, false},
        {"request id 0", [](SnmpMessage& m) { m.requestId = 0; }, false},
        {"request id 0x10000", [](SnmpMessage& m) { m.requestId = 0x10000; }, false},
        {"request id 0xFFFF", [](SnmpMessage& m) { m.requestId = 0xFFFF; }, true},
        {"a GetRequest", [](SnmpMessage& m) { m.pdu = kSnmpGetRequest; }, false},
        {"a Counter32 value",
         [](SnmpMessage& m) { m.value = SnmpValue::Integer(5, kBerCounter32); }, false},
    };
    for (const auto& c : cases) {
        SnmpMessage m = GoodAnswer();
        c.change(m);
        EXPECT_EQ(Accept(Build(m)) > 0, c.accepted) << c.what;
    }
}

TEST(Snmp, MalformedElementsAreRefusedWithoutReadingPastTheEnd) {
    const Bytes good = Build(GoodAnswer());
    ASSERT_GT(Accept(good), 0);
    // Every truncation, on an exact-size heap copy so that a read past the end is caught.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        // Every proper prefix, including the empty one, must be refused.
        EXPECT_EQ(Accept(cut), -1) << n << " bytes";
    }
    struct Case {
        const char* what;
        Bytes element;
        bool acceptable;
    };
    // A length field over four bytes, or one that runs past the data, is refused; a long form that
    // could have been short is still accepted.
    const Case elements[] = {
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, false},
        {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 'a'}, false},
        {"a length of 4 GiB", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false},
        {"long form, one byte", {0x04, 0x81, 0x01, 'a'}, true},
        {"an empty INTEGER", {0x02, 0x00}, false},
        {"a nine-byte INTEGER", {0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
        {"an empty OCTET STRING", {0x04, 0x00}, false},
        {"NULL with content", {0x05, 0x01, 0x00}, false},
        {"IpAddress of 3 bytes", {0x40, 0x03, 1, 2, 3}, false},
        {"OID ending inside a group", {0x06, 0x03, 0x2B, 0x06, 0x81}, false},
        {"OID component above 32 bits",
         {0x06, 0x07, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x80, 0x00},
         false},
        {"OID of 32 components",
         [] {
             // In BER the first OID content byte carries two components, so 31 content bytes make
             // 32 components, one more than the parser takes; the next case's 30 bytes make the 31
             // that pass.
             Bytes b{0x06, 31, 0x2B};
             b.insert(b.end(), 30, 0x01);
             return b;
         }(),
         false},
        {"OID of 31 components",
         [] {
             Bytes b{0x06, 30, 0x2B};
             b.insert(b.end(), 29, 0x01);
             return b;
         }(),
         true},
        {"a constructed context tag", {0xA5, 0x00}, false},
        {"Counter32", {0x41, 0x01, 0x05}, false},
    };
    for (const auto& c : elements) {
        const Bytes copy = c.element;
        // The copy is sized exactly to the element and no output is asked for, so only the return
        // value is judged.
        EXPECT_EQ(SnmpParseValue(copy.data(), copy.size(), nullptr) > 0, c.acceptable) << c.what;
    }
}

TEST(Snmp, ElementsMustStayInsideTheirEnclosingElement) {
    // message 30 L, version 02 01 00, community 04 07 + 7, PDU A2 L, three INTEGERs of 3
    // bytes: the binding list starts at 25, its binding at 27, the name at 29.
    const Bytes good = Build(GoodAnswer());
    // These pin the offsets that the edits below rely on; the list's own length byte is at 26.
    ASSERT_EQ(good[25], kBerSequence);
    ASSERT_EQ(good[29], kBerOid);

    Bytes longer = good;  // the list claims a byte more than its PDU holds
    ++longer[26];
    longer.push_back(0x00);  // although the datagram has it
    EXPECT_EQ(Accept(longer), -1);

    Bytes nested = good;  // a SEQUENCE where the name belongs
    nested[29] = kBerSequence;
    SnmpMessage m;
    EXPECT_FALSE(SnmpParseMessage(nested.data(), nested.size(), m));

    Bytes trailing = good;  // bytes after the message do not matter
    trailing.push_back(0xFF);
    EXPECT_EQ(Accept(trailing), 7);
}

TEST(Snmp, SystemNamesGiveTheServerIdentity) {
    struct Case {
        const char* name;
        bool known;
        std::uint64_t serial;
        int kind;
    };
    // The digits after the underscore give the low 16 bits, modulo 65536. Leading blanks are
    // skipped and later text is ignored: 65537 gives 1, and "\t12 rack 3" gives 0x0C. A missing
    // number or a non-digit refuses the name, and the case-sensitive prefix picks the kind.
    const Case cases[] = {
        {"NE-4110A_7", true, 0x41100007, 0},
        {"NE-4110A_ 65537", true, 0x41100001, 0},
        {"NE-4110A_\t12 rack 3", true, 0x4110000C, 0},
        {"NE-4110A_", false, 0, 0},
        {"NE-4110A_x1", false, 0, 0},
        {"NPortW2150A_65535", true, 0x2150FFFF, 1},
        {"MG-MB3180_2", true, 0x31800002, 2},
        {"mg-mb3180_2", false, 0, 0},
        {"NE-4110B_7", false, 0, 0},
        {"NE-4110A_99999999999999999999", true, 0x4110FFFF, 0},  // 10^20 - 1 modulo 65536
    };
    for (const auto& c : cases) {
        EthLibDeviceId id;
        int kind = -1;
        const bool known = SnmpIdentityFromName(c.name, id, kind);
        EXPECT_EQ(known, c.known) << c.name;
        if (known) {
            EXPECT_EQ(id.serial, c.serial) << c.name;
            // Every known name gets type 46.
            EXPECT_EQ(id.type, 46u);
            EXPECT_EQ(kind, c.kind) << c.name;
        }
    }
}

}  // namespace
