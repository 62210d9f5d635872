/*
 * Builds and checks request and answer frames of address, function code, 16-bit fields sent high
 * byte first, and a trailing two-byte CRC over all earlier bytes. AppendCrc writes that CRC in the
 * same byte order CrcMatches reads it. ParseRequest inverts EncodeRequest: function 16 carries a
 * byte count before its data, while other functions keep whatever lies between the header and the
 * CRC as data.
 */
#include "sim/nxxx/RtuFrame.h"

#include "buscore/records/Crc.h"

namespace velkor::sim {

namespace {
std::uint16_t BigEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void PutBigEndian16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
}  // namespace

void AppendCrc(Bytes& frame) {
    PutBigEndian16(frame, Crc16Modbus(0xFFFF, frame.data(), frame.size()));
}

// At least one byte of content plus the two CRC bytes.
bool CrcMatches(const std::uint8_t* frame, std::size_t n) {
    if (n < 3)
        return false;
    return Crc16Modbus(0xFFFF, frame, n - 2) == BigEndian16(frame + n - 2);
}

std::optional<SlaveRequest> ParseRequest(const std::uint8_t* frame, std::size_t n) {
    // Address, function, register, count and CRC are the least any request carries.
    constexpr std::size_t kHeader = 6;
    // The shortest acceptable request is 8 bytes.
    if (n < kHeader + 2 || !CrcMatches(frame, n))
        return std::nullopt;
    SlaveRequest r;
    r.address = frame[0];
    r.function = frame[1];
    r.reg = BigEndian16(frame + 2);
    r.count = BigEndian16(frame + 4);
    std::size_t dataStart = kHeader;
    const std::size_t dataEnd = n - 2;
    if (r.function == 16) {
        // The count byte must equal the data length. E.g. n = 13 gives dataEnd = 11, so frame[6]
        // must be 11 - 6 - 1 = 4.
        if (dataEnd < kHeader + 1 || frame[kHeader] != dataEnd - kHeader - 1)
            return std::nullopt;
        dataStart = kHeader + 1;
    }
    r.data.assign(frame + dataStart, frame + dataEnd);
    return r;
}

Bytes EncodeRequest(const SlaveRequest& request) {
    Bytes f{request.address, request.function};
    PutBigEndian16(f, request.reg);
    PutBigEndian16(f, request.count);
    if (request.function == 16)
        f.push_back(static_cast<std::uint8_t>(request.data.size() & 0xFF));
    f.insert(f.end(), request.data.begin(), request.data.end());
    AppendCrc(f);
    return f;
}

Bytes EncodeAnswer(std::uint8_t address, std::uint8_t function, const Bytes& body) {
    Bytes f{address, function};
    f.insert(f.end(), body.begin(), body.end());
    AppendCrc(f);
    return f;
}

Bytes EncodeException(std::uint8_t address, std::uint8_t function, std::uint8_t code) {
    // An exception answer is the function code with its high bit set plus one code byte.
    return EncodeAnswer(address, static_cast<std::uint8_t>(function | 0x80), Bytes{code});
}

Bytes WordsBody(const std::uint16_t* words, std::size_t n) {
    Bytes body;
    body.reserve(1 + 2 * n);
    // The byte count is 2n truncated to 8 bits, exact up to n = 127.
    body.push_back(static_cast<std::uint8_t>(2 * n));
    for (std::size_t i = 0; i < n; ++i)
        PutBigEndian16(body, words[i]);
    return body;
}

}  // namespace velkor::sim
