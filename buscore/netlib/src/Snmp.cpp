/*
 * Encodes and decodes SNMP messages in BER form. SnmpOid and SnmpValue hold object names and typed
 * values in fixed-size storage, and SnmpParseValue reads one tag-length-value element.
 * SnmpParseMessage walks a message of one fixed shape with a single variable binding, and
 * SnmpParseResponse adds the checks a reply must pass. For output, small helpers build each
 * element as a byte vector from the inside out, and SnmpBuildMessage nests them and copies the
 * result into the caller's buffer. The snmp_oid functions return object names built once on first
 * call.
 */
#include "buscore/netlib/Snmp.h"

#include <algorithm>
#include <cstring>

// Components beyond kSnmpMaxOid are dropped silently, since the result of Push is ignored.
SnmpOid::SnmpOid(std::initializer_list<std::uint32_t> components) {
    for (std::uint32_t v : components)
        Push(v);
}

bool SnmpOid::Push(std::uint32_t component) {
    if (count >= kSnmpMaxOid)
        return false;
    c[count++] = component;
    return true;
}

bool SnmpOid::StartsWith(const SnmpOid& prefix) const {
    // An empty prefix matches every name.
    return prefix.count <= count &&
           std::equal(prefix.c.begin(), prefix.c.begin() + prefix.count, c.begin());
}

std::string SnmpOid::Text() const {
    std::string s;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i != 0)
            s += '.';
        s += std::to_string(c[i]);
    }
    return s;
}

bool operator==(const SnmpOid& a, const SnmpOid& b) {
    return a.count == b.count && std::equal(a.c.begin(), a.c.begin() + a.count, b.c.begin());
}

// Lexicographic over the used components, so a name sorts before every longer name it prefixes,
// e.g. 1.3 < 1.3.6.
bool operator<(const SnmpOid& a, const SnmpOid& b) {
    return std::lexicographical_compare(a.c.begin(), a.c.begin() + a.count, b.c.begin(),
                                        b.c.begin() + b.count);
}

SnmpValue SnmpValue::Integer(std::int64_t v, std::uint8_t tag) {
    SnmpValue value;
    value.tag = tag;
    value.integer = v;
    return value;
}

SnmpValue SnmpValue::Octets(std::string_view text) {
    SnmpValue value;
    value.tag = kBerOctetString;
    // Longer text is cut to kSnmpMaxOctets bytes, and a zero byte is stored right after the copied
    // bytes.
    value.octetLength = std::min(text.size(), kSnmpMaxOctets);
    std::memcpy(value.octets.data(), text.data(), value.octetLength);
    value.octets[value.octetLength] = '\0';
    return value;
}

SnmpValue SnmpValue::Identifier(const SnmpOid& oid) {
    SnmpValue value;
    value.tag = kBerOid;
    value.oid = oid;
    return value;
}

SnmpValue SnmpValue::Null() {
    return {};
}

namespace {

// These tags are treated as containers: SnmpParseValue stops after their header so the caller
// steps into their contents.
bool IsHeaderOnly(std::uint8_t tag) {
    return tag == kBerSequence || tag == kSnmpGetRequest || tag == kSnmpGetNextRequest ||
           tag == kSnmpGetResponse;
}

// Subidentifiers of up to 32 bits: five base-128 groups at most.
bool DecodeOid(const std::uint8_t* p, std::size_t n, SnmpOid& oid) {
    oid = {};
    // The first byte packs the first two components as 40*X+Y with X capped at 2: 0x2B (43) gives
    // 1.3, and 120 gives 2.40. A first byte with the high bit set is rejected.
    if (n == 0 || (p[0] & 0x80) != 0)
        return false;
    const std::uint32_t first = std::min<std::uint32_t>(p[0] / 40, 2);
    oid.Push(first);
    oid.Push(p[0] - 40 * first);
    std::uint64_t v = 0;
    int groups = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // Each byte adds seven bits, and a clear high bit ends the component, so 0x81 0x48 yields
        // 200. More than five groups, a value above 32 bits or a name longer than kSnmpMaxOid
        // fails.
        v = v << 7 | (p[i] & 0x7F);
        if (++groups > 5 || v > 0xFFFFFFFFu)
            return false;
        if ((p[i] & 0x80) == 0) {
            if (!oid.Push(static_cast<std::uint32_t>(v)))
                return false;
            v = 0;
            groups = 0;
        }
    }
    return groups == 0;  // the last group must end the identifier
}

bool DecodePrimitive(std::uint8_t tag, const std::uint8_t* p, std::size_t n, SnmpValue& value) {
    value = {};
    value.tag = tag;
    switch (tag) {
        case kBerInteger: {
            if (n == 0 || n > 8)
                return false;
            // Sign extension: starting from all ones when the first byte is negative makes 0xFF
            // decode as -1, while 0x00 0x80 decodes as 128.
            std::uint64_t v = (p[0] & 0x80) ? ~std::uint64_t{0} : 0;
            for (std::size_t i = 0; i < n; ++i)
                v = v << 8 | p[i];
            value.integer = static_cast<std::int64_t>(v);
            return true;
        }
        case kBerOctetString:
            // An empty string is rejected here, as is one longer than kSnmpMaxOctets.
            if (n == 0 || n > kSnmpMaxOctets)
                return false;
            std::memcpy(value.octets.data(), p, n);
            value.octets[n] = '\0';
            value.octetLength = n;
            return true;
        case kBerNull:
            return n == 0;
        case kBerOid:
            return DecodeOid(p, n, value.oid);
        case kBerIpAddress:
            if (n != 4)
                return false;
            // The four bytes are copied as they are, so ip stays in network byte order.
            std::memcpy(&value.ip, p, 4);
            return true;
        // Every other tag fails to decode, including the integer-like application types that
        // ValueTlv can encode.
        default:
            return false;
    }
}

}  // namespace

std::size_t SnmpParseValue(const std::uint8_t* data, std::size_t length, SnmpElement* out) {
    SnmpElement local;
    // With a null out, the element is decoded into a local and only the length is reported. A
    // result of zero always means failure.
    SnmpElement& e = out != nullptr ? *out : local;
    e = {};
    if (data == nullptr || length < 2)
        return 0;
    e.tag = data[0];
    std::size_t pos = 1;
    std::uint64_t content = data[pos++];
    // Long form: the low seven bits count the length bytes that follow, 1 to 4 of them. For
    // example, 0x81 0xC8 means 200 content bytes and a three-byte header.
    if (content & 0x80) {
        const std::size_t bytes = content & 0x7F;
        if (bytes == 0 || bytes > 4 || length - pos < bytes)
            return 0;  // indefinite or oversized length
        content = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            content = content << 8 | data[pos++];
    }
    // The content must fit in the bytes given, so a caller that passes only its parent's remaining
    // size keeps a child inside its parent.
    if (content > length - pos)
        return 0;
    e.headerLength = pos;
    e.contentLength = static_cast<std::size_t>(content);
    if (IsHeaderOnly(e.tag))
        return pos;
    // Other constructed tags (bit 0x20) are rejected. For a primitive, the result covers header
    // and content: 02 01 05 returns 3 with integer 5.
    if ((e.tag & 0x20) != 0 || !DecodePrimitive(e.tag, data + pos, e.contentLength, e.value))
        return 0;
    return pos + e.contentLength;
}

bool SnmpParseMessage(const std::uint8_t* data, std::size_t length, SnmpMessage& out) {
    out = {};
    if (data == nullptr || length == 0)
        return false;
    // The expected tags in reading order; 0 stands for any PDU, 1 for the value.
    static constexpr std::uint8_t kShape[11] = {
        kBerSequence, kBerInteger,  kBerOctetString, 0, kBerInteger, kBerInteger, kBerInteger,
        kBerSequence, kBerSequence, kBerOid,         1};
    // Ends of the open constructed elements: message, PDU, binding list, binding.
    std::size_t ends[4] = {length, length, length, length};
    // Depth grows at each container and never falls. The shape opens message, PDU, binding list
    // and binding in turn and reads only the first binding; anything after the value is ignored.
    int depth = 0;
    std::size_t pos = 0;
    for (int i = 0; i < 11; ++i) {
        // Each element is parsed against the end of the innermost open container, so it cannot run
        // past it.
        const std::size_t limit = depth == 0 ? length : ends[depth - 1];
        if (pos >= limit)
            return false;
        SnmpElement e;
        const std::size_t taken = SnmpParseValue(data + pos, limit - pos, &e);
        if (taken == 0)
            return false;
        const std::uint8_t want = kShape[i];
        if (want == 0) {
            if (e.tag != kSnmpGetRequest && e.tag != kSnmpGetNextRequest &&
                e.tag != kSnmpGetResponse)
                return false;
        } else if (want == 1) {
            if (IsHeaderOnly(e.tag))
                return false;
        } else if (e.tag != want) {
            return false;
        }
        if (IsHeaderOnly(e.tag)) {
            if (depth == 4)
                return false;
            // A container's end is recorded, and parsing continues at its first child instead of
            // skipping over it.
            ends[depth++] = pos + e.headerLength + e.contentLength;
            pos += e.headerLength;
        } else {
            pos += taken;
        }
        // The indexes follow kShape; entries 0, 7 and 8 are containers with nothing to store.
        switch (i) {
            case 1:
                out.version = e.value.integer;
                break;
            case 2:
                out.community.assign(e.value.octets.data(), e.value.octetLength);
                break;
            case 3:
                out.pdu = e.tag;
                break;
            case 4:
                out.requestId = e.value.integer;
                break;
            case 5:
                out.errorStatus = e.value.integer;
                break;
            case 6:
                out.errorIndex = e.value.integer;
                break;
            case 9:
                out.name = e.value.oid;
                break;
            case 10:
                out.value = e.value;
                break;
            default:
                break;
        }
    }
    return true;
}

int SnmpParseResponse(const std::uint8_t* data, std::size_t length, std::string_view community,
                      int* requestId, SnmpOid* name, SnmpValue* value) {
    // Outputs are reset first, so a rejected datagram leaves them zeroed.
    if (requestId != nullptr)
        *requestId = 0;
    if (name != nullptr)
        *name = {};
    if (value != nullptr)
        *value = {};
    SnmpMessage m;
    // Only a GetResponse is accepted, and only with version 0, the expected community, a request
    // id from 1 to 0xFFFF, and zero error status and index.
    if (!SnmpParseMessage(data, length, m) || m.pdu != kSnmpGetResponse || m.version != 0 ||
        m.community != community || m.requestId < 1 || m.requestId > 0xFFFF || m.errorStatus != 0 ||
        m.errorIndex != 0)
        return 0;
    if (requestId != nullptr)
        *requestId = static_cast<int>(m.requestId);
    if (name != nullptr)
        *name = m.name;
    if (value != nullptr)
        *value = m.value;
    // On success the result is positive: the datagram length, capped at kSnmpMaxDatagram.
    return static_cast<int>(std::min<std::size_t>(length, kSnmpMaxDatagram));
}

namespace {

using Bytes = std::vector<std::uint8_t>;

void PutLength(Bytes& out, std::size_t n) {
    // Short form is used below 0x80. Otherwise the first byte is 0x80 plus the count of big-endian
    // length bytes, so 300 becomes 0x82 0x01 0x2C.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    std::uint8_t tmp[4];
    int k = 0;
    for (std::size_t v = n; v != 0 && k < 4; v >>= 8)
        tmp[k++] = static_cast<std::uint8_t>(v);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k > 0)
        out.push_back(tmp[--k]);
}

Bytes Tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    PutLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The fewest two's-complement bytes, big-endian.
Bytes IntegerContent(std::int64_t v) {
    Bytes out;
    int n = 8;
    const auto byteAt = [&](int i) { return static_cast<std::uint8_t>(v >> (8 * i)); };
    while (n > 1) {
        const std::uint8_t top = byteAt(n - 1);
        const std::uint8_t next = byteAt(n - 2);
        // A leading byte is dropped while it only repeats the sign of the next byte. So 128 keeps
        // 00 80, -129 becomes FF 7F, and 0 becomes the single byte 00.
        if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0))
            --n;
        else
            break;
    }
    for (int i = n - 1; i >= 0; --i)
        out.push_back(byteAt(i));
    return out;
}

bool OidContent(const SnmpOid& oid, Bytes& out) {
    // Appends to out. The first two components must fit one byte as 40*X+Y, hence X at most 2 and
    // Y below 40.
    if (oid.count < 2 || oid.c[0] > 2 || oid.c[1] >= 40)
        return false;
    out.push_back(static_cast<std::uint8_t>(40 * oid.c[0] + oid.c[1]));
    for (std::uint32_t i = 2; i < oid.count; ++i) {
        std::uint8_t groups[5];
        int k = 0;
        std::uint32_t v = oid.c[i];
        // Groups are collected least significant first and written in reverse, with the high bit
        // set on every group except the last. So 200 becomes 0x81 0x48, while 6 stays 0x06.
        do {
            groups[k++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (k > 1)
            out.push_back(groups[--k] | 0x80);
        out.push_back(groups[0]);
    }
    return true;
}

bool ValueTlv(const SnmpValue& value, Bytes& out) {
    Bytes content;
    switch (value.tag) {
        case kBerNull:
            break;
        case kBerOctetString:
            content.assign(value.octets.begin(), value.octets.begin() + value.octetLength);
            break;
        case kBerOid:
            if (!OidContent(value.oid, content))
                return false;
            break;
        case kBerIpAddress:
            content.resize(4);
            std::memcpy(content.data(), &value.ip, 4);
            break;
        default:  // INTEGER and the integer-like application types
            content = IntegerContent(value.integer);
            break;
    }
    out = Tlv(value.tag, content);
    return true;
}

}  // namespace

std::size_t SnmpBuildMessage(const SnmpMessage& m, std::uint8_t* out, std::size_t capacity) {
    // The message is built from the inside out, because each length must be known before the
    // element's header is written: binding, then PDU contents, then body, then the outer sequence.
    Bytes name, value;
    if (!OidContent(m.name, name) || !ValueTlv(m.value, value))
        return 0;
    Bytes binding = Tlv(kBerOid, name);
    binding.insert(binding.end(), value.begin(), value.end());
    Bytes pdu = Tlv(kBerInteger, IntegerContent(m.requestId));
    for (std::int64_t v : {m.errorStatus, m.errorIndex}) {
        const Bytes t = Tlv(kBerInteger, IntegerContent(v));
        pdu.insert(pdu.end(), t.begin(), t.end());
    }
    // The binding is wrapped twice: once as the binding itself, once as the one-entry binding
    // list.
    const Bytes list = Tlv(kBerSequence, Tlv(kBerSequence, binding));
    pdu.insert(pdu.end(), list.begin(), list.end());
    Bytes body = Tlv(kBerInteger, IntegerContent(m.version));
    const Bytes community = Tlv(kBerOctetString, Bytes(m.community.begin(), m.community.end()));
    body.insert(body.end(), community.begin(), community.end());
    const Bytes pduTlv = Tlv(m.pdu, pdu);
    body.insert(body.end(), pduTlv.begin(), pduTlv.end());
    const Bytes message = Tlv(kBerSequence, body);
    // Nothing is written unless the whole message fits. Zero also reports a name or value that
    // could not be encoded.
    if (out == nullptr || message.size() > capacity)
        return 0;
    std::memcpy(out, message.data(), message.size());
    return message.size();
}

std::size_t SnmpBuildRequest(std::uint8_t* out, std::size_t capacity, std::uint8_t pduType,
                             std::int32_t requestId, const SnmpOid& oid,
                             std::string_view community) {
    // Only GetRequest and GetNextRequest are built; version, error fields and value keep the
    // SnmpMessage defaults.
    if (pduType != kSnmpGetRequest && pduType != kSnmpGetNextRequest)
        return 0;
    SnmpMessage m;
    m.community = community;
    m.pdu = pduType;
    m.requestId = requestId;
    m.name = oid;
    return SnmpBuildMessage(m, out, capacity);
}

namespace snmp_oid {
// Each name is a function-local static, built once on first call and returned by reference.
const SnmpOid& SysName() {
    static const SnmpOid oid{1, 3, 6, 1, 2, 1, 1, 5, 0};
    return oid;
}
const SnmpOid& SysLocation() {
    static const SnmpOid oid{1, 3, 6, 1, 2, 1, 1, 6, 0};
    return oid;
}
const SnmpOid& TcpConnState() {
    // A table column without an instance; callers walk it with GetNextRequest.
    static const SnmpOid oid{1, 3, 6, 1, 2, 1, 6, 13, 1, 1};
    return oid;
}
const SnmpOid& Rs232PortType() {
    static const SnmpOid oid{1, 3, 6, 1, 2, 1, 10, 33, 2, 1, 2, 1};
    return oid;
}
const SnmpOid& Rs232PortInSpeed() {
    static const SnmpOid oid{1, 3, 6, 1, 2, 1, 10, 33, 2, 1, 5, 1};
    return oid;
}
const SnmpOid& Rs232AsyncPortBits() {
    static const SnmpOid oid{1, 3, 6, 1, 2, 1, 10, 33, 3, 1, 2, 1};
    return oid;
}
const SnmpOid& Rs232AsyncPortParity() {
    static const SnmpOid oid{1, 3, 6, 1, 2, 1, 10, 33, 3, 1, 4, 1};
    return oid;
}
}  // namespace snmp_oid
