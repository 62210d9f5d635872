// SNMPv1 messages as the library speaks them: a small BER encoder and a bounded
// decoder for the one shape of message used here (one variable binding).
//
// The decoder never reads past the end of its input: every length is checked
// against the bytes left in the datagram and in the enclosing element, long
// lengths take at most four bytes, integers at most eight, object identifiers
// at most 31 components of 32 bits, and nesting is fixed at four levels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "buscore/netlib/EthLib.h"

inline constexpr std::uint8_t kBerInteger = 0x02;
inline constexpr std::uint8_t kBerOctetString = 0x04;
inline constexpr std::uint8_t kBerNull = 0x05;
inline constexpr std::uint8_t kBerOid = 0x06;
inline constexpr std::uint8_t kBerSequence = 0x30;
inline constexpr std::uint8_t kBerIpAddress = 0x40;
inline constexpr std::uint8_t kBerCounter32 = 0x41;
inline constexpr std::uint8_t kSnmpGetRequest = 0xA0;
inline constexpr std::uint8_t kSnmpGetNextRequest = 0xA1;
inline constexpr std::uint8_t kSnmpGetResponse = 0xA2;

inline constexpr std::size_t kSnmpMaxOid = 31;
inline constexpr std::size_t kSnmpMaxOctets = 123;
inline constexpr std::size_t kSnmpMaxDatagram = 1024;

struct SnmpOid {
    std::uint32_t count = 0;
    std::array<std::uint32_t, kSnmpMaxOid> c{};

    SnmpOid() = default;
    SnmpOid(std::initializer_list<std::uint32_t> components);
    // Appends one component; false when the identifier is full.
    bool Push(std::uint32_t component);
    bool StartsWith(const SnmpOid& prefix) const;
    std::string Text() const;  // dotted
    friend bool operator==(const SnmpOid& a, const SnmpOid& b);
    // Lexicographic order of the components, as GetNext walks a MIB.
    friend bool operator<(const SnmpOid& a, const SnmpOid& b);
};

// One decoded value. `octets` keeps a terminating zero behind `octetLength` bytes.
struct SnmpValue {
    std::uint8_t tag = kBerNull;
    std::int64_t integer = 0;
    std::size_t octetLength = 0;
    std::array<char, kSnmpMaxOctets + 1> octets{};
    SnmpOid oid;
    std::uint32_t ip = 0;  // network order

    std::string_view Text() const { return {octets.data(), octetLength}; }
    static SnmpValue Integer(std::int64_t v, std::uint8_t tag = kBerInteger);
    static SnmpValue Octets(std::string_view text);  // cut at 123 bytes
    static SnmpValue Identifier(const SnmpOid& oid);
    static SnmpValue Null();
};

// One BER element: its tag, the bytes of tag and length, the content length and,
// for a primitive element, the value.
struct SnmpElement {
    std::uint8_t tag = 0;
    std::size_t headerLength = 0;
    std::size_t contentLength = 0;
    SnmpValue value;
};

// Reads one element at `data`. SEQUENCE and the PDU tags yield only their header
// (the caller goes on inside them); INTEGER, OCTET STRING, NULL, OBJECT
// IDENTIFIER and IpAddress are decoded. Returns the bytes taken, 0 when the
// element is not acceptable or runs past `length`.
std::size_t SnmpParseValue(const std::uint8_t* data, std::size_t length, SnmpElement* out);

// A whole message: version, community, PDU with one variable binding.
struct SnmpMessage {
    std::int64_t version = 0;
    std::string community;
    std::uint8_t pdu = kSnmpGetRequest;
    std::int64_t requestId = 0;
    std::int64_t errorStatus = 0;
    std::int64_t errorIndex = 0;
    SnmpOid name;
    SnmpValue value;
};

// Decodes any message of that shape (request or response); false when it is not one.
bool SnmpParseMessage(const std::uint8_t* data, std::size_t length, SnmpMessage& out);

// An acceptable answer: a GetResponse of version 0 with exactly `community`, a
// request id in 1..0xFFFF and no error. Returns the bytes read (positive), else 0.
int SnmpParseResponse(const std::uint8_t* data, std::size_t length, std::string_view community,
                      int* requestId, SnmpOid* name, SnmpValue* value);

// Encodes a message; 0 when it does not fit in `capacity` or cannot be encoded.
std::size_t SnmpBuildMessage(const SnmpMessage& message, std::uint8_t* out, std::size_t capacity);
// A GetRequest (0xA0) or GetNextRequest (0xA1) for `oid` with a NULL value;
// 0 for any other PDU type.
std::size_t SnmpBuildRequest(std::uint8_t* out, std::size_t capacity, std::uint8_t pduType,
                             std::int32_t requestId, const SnmpOid& oid,
                             std::string_view community);

// The identity a serial device server's system name stands for: a known prefix
// directly followed by a decimal number (blanks and tabs may come between),
// taken modulo 65536. `kind` is 0 "NE-4110A_", 1 "NPortW2150A_", 2 "MG-MB3180_".
bool SnmpIdentityFromName(std::string_view name, EthLibDeviceId& id, int& kind);

// The identifiers the library asks for.
namespace snmp_oid {
const SnmpOid& SysName();
const SnmpOid& SysLocation();
const SnmpOid& TcpConnState();  // a column: instances add 10 index components
const SnmpOid& Rs232PortType();
const SnmpOid& Rs232PortInSpeed();
const SnmpOid& Rs232AsyncPortBits();
const SnmpOid& Rs232AsyncPortParity();
}  // namespace snmp_oid
