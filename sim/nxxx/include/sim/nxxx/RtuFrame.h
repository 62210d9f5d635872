// Modbus RTU frames as a slave on an Nxxx line sees them: requests in, answers out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velkor::sim {

using Bytes = std::vector<std::uint8_t>;

// A request frame decoded on the slave side.
struct SlaveRequest {
    std::uint8_t address = 0;
    std::uint8_t function = 0;
    std::uint16_t reg = 0;    // big-endian on the wire
    std::uint16_t count = 0;  // big-endian on the wire
    // Payload behind the count: for function 16 the bytes after the byte count,
    // for any other function every byte up to the CRC (the master's encoder
    // sends request data unchanged for every function).
    Bytes data;
};

// Appends CRC-16/MODBUS of everything in `frame`, high byte of the result first.
void AppendCrc(Bytes& frame);

// True when the frame ends with the right CRC of the bytes before it.
bool CrcMatches(const std::uint8_t* frame, std::size_t n);

// Decodes one whole frame (delimited by line silence). Nothing for a frame that
// is too short, has a wrong CRC, or whose function-16 byte count disagrees with
// its length: a slave ignores such frames.
std::optional<SlaveRequest> ParseRequest(const std::uint8_t* frame, std::size_t n);

// The master's request frame, for tests and tools: address, function, register,
// count, [byte count for function 16], data, CRC.
Bytes EncodeRequest(const SlaveRequest& request);

// address, function, body, CRC: `body` is everything between function and CRC.
Bytes EncodeAnswer(std::uint8_t address, std::uint8_t function, const Bytes& body);

// address, function | 0x80, exception code, CRC.
Bytes EncodeException(std::uint8_t address, std::uint8_t function, std::uint8_t code);

// Register words to wire bytes, high byte first, behind a one-byte byte count.
Bytes WordsBody(const std::uint16_t* words, std::size_t n);

}  // namespace velkor::sim
