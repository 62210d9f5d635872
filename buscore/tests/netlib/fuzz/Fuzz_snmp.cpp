// SNMP answers from anyone on the network: the BER element reader, the message
// decoder and the answer check. A decoded message encodes and decodes again to
// the same values.
#include <cstdint>
#include <cstdlib>

#include "buscore/netlib/Snmp.h"

namespace {

bool SameValue(const SnmpValue& a, const SnmpValue& b) {
    return a.tag == b.tag && a.integer == b.integer && a.Text() == b.Text() && a.oid == b.oid &&
           a.ip == b.ip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        SnmpElement e;
        const std::size_t n = SnmpParseValue(data + at, size - at, &e);
        if (n == 0)
            break;
        if (n > size - at || e.headerLength + e.contentLength > size - at)
            std::abort();
        at += n;
    }
    int id;
    SnmpOid name;
    SnmpValue value;
    if (SnmpParseResponse(data, size, "kvm3148", &id, &name, &value) > 0 && (id < 1 || id > 0xFFFF))
        std::abort();
    SnmpMessage m;
    if (!SnmpParseMessage(data, size, m))
        return 0;
    std::uint8_t buf[2048];
    const std::size_t length = SnmpBuildMessage(m, buf, sizeof buf);
    if (length == 0)
        return 0;  // e.g. a first identifier byte this encoder does not write
    SnmpMessage again;
    if (!SnmpParseMessage(buf, length, again) || again.version != m.version ||
        again.community != m.community || again.pdu != m.pdu || again.requestId != m.requestId ||
        again.errorStatus != m.errorStatus || again.errorIndex != m.errorIndex ||
        !(again.name == m.name) || !SameValue(again.value, m.value))
        std::abort();
    return 0;
}
