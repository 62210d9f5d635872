// One simulated Nxxx sensor: its identity, the images it serves and the faults
// it shows. Plain data plus a per-function handler table; not thread-safe on its
// own (SimLine guards the devices of a line).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/nxxx/RtuFrame.h"

namespace velkor::sim {

// Modbus exception codes the simulated devices use.
namespace ExceptionCodes {
inline constexpr std::uint8_t IllegalFunction = 1;
inline constexpr std::uint8_t IllegalAddress = 2;
inline constexpr std::uint8_t IllegalValue = 3;
}  // namespace ExceptionCodes

// Faults of one device, or of a whole line (then they apply to every answer).
struct DeviceFaults {
    bool silent = false;            // takes requests in, never answers
    bool corruptCrc = false;        // last CRC byte inverted
    std::size_t splitChunk = 0;     // > 0: the answer leaves in chunks of this many bytes
    double splitGapMs = 0;          // silence between two chunks
    std::size_t trailingBytes = 0;  // garbage glued to the end of the answer
    std::size_t garbageBytes = 0;   // > 0: this many garbage bytes instead of the answer
    double lateMs = 0;              // added to the device's answer delay
    // function -> exception code to answer; the device refuses without acting
    std::map<std::uint8_t, std::uint8_t> exceptions;
    // Requests that pass untouched before the faults start: silent with after=N
    // is a device that vanishes once it has answered N requests.
    int after = 0;
    // How many requests these faults then apply to; -1 for ever. At 0 they are
    // cleared, so a test can spoil exactly one answer.
    int remaining = -1;
};

// The version record that function 69 returns.
struct VersionRecord {
    std::uint16_t major = 1;  // also the board line
    std::uint16_t minor = 0;
    std::string board;  // UTF-8; sent as 16 bytes of CP1251, NUL-filled

    // The 20 bytes as the master keeps them: 10 little-endian words, the board
    // name's first character in the low byte of word 2.
    std::array<std::uint8_t, 20> MemoryBytes() const;
    // The same record as 10 register words.
    std::array<std::uint16_t, 10> Words() const;
};

// What a function handler decided.
struct HandlerAnswer {
    enum class Kind { None, Data, Exception };
    Kind kind = Kind::None;
    Bytes body;  // Data: everything between function code and CRC
    std::uint8_t exceptionCode = 0;

    static HandlerAnswer Silence() { return {}; }
    static HandlerAnswer WithBody(Bytes b) { return {Kind::Data, std::move(b), 0}; }
    static HandlerAnswer Refuse(std::uint8_t code) { return {Kind::Exception, {}, code}; }
};

class SimDevice {
public:
    // Called with the device and a request addressed to it; runs under the
    // line's lock, so it must not call back into the SimLine.
    using Handler = std::function<HandlerAnswer(SimDevice&, const SlaveRequest&)>;

    // Installs the handlers of functions 3 (configuration), 4 (input registers),
    // 6 (descriptors), 69 (version record, always all 20 bytes) and 71 (closing
    // command of a search, acknowledged as address, 71, byte count 0, CRC).
    SimDevice(std::int32_t type, std::uint64_t serial, std::vector<std::uint8_t> addresses);

    std::int32_t Type() const { return type_; }
    std::uint64_t Serial() const { return serial_; }
    // Main address first; a device with channels of its own may answer at several.
    const std::vector<std::uint8_t>& Addresses() const { return addresses_; }
    bool AnswersAt(std::uint8_t address) const;
    // A device moved by a write or an address assignment. The line does not check
    // the new addresses against its other devices.
    void SetAddresses(std::vector<std::uint8_t> addresses) { addresses_ = std::move(addresses); }

    // The configuration as the device serves it at `address`: its identification
    // names the address asked, as each address of a device reports its own.
    std::vector<std::uint16_t> ImageAt(std::uint8_t address) const;

    VersionRecord version;
    std::vector<std::uint16_t> configuration;   // holding registers, function 3
    std::vector<std::uint16_t> descriptors;     // descriptor blocks, function 6
    std::vector<std::uint16_t> inputRegisters;  // function 4
    double answerDelayMs = 1.0;                 // from the request's end to the answer's start
    bool present = true;                        // false: the device has vanished from the line
    DeviceFaults faults;

    // Replaces or adds the handler of a function (16, 32, 66-68, 70 ...).
    void SetHandler(std::uint8_t function, Handler handler);
    void RemoveHandler(std::uint8_t function);
    // The handler of a function (empty when it has none), to wrap it.
    Handler HandlerOf(std::uint8_t function) const;

    // The device's own reaction to a request, before any fault. A function
    // without a handler is refused with exception 1, as a real device does.
    HandlerAnswer Handle(const SlaveRequest& request);
    // An exception answer decided before any handler runs (an injected fault):
    // the request is counted, nothing is done.
    HandlerAnswer Refuse(const SlaveRequest& request, std::uint8_t code);

    // Requests taken in with a good CRC, by function.
    const std::map<std::uint8_t, std::uint32_t>& RequestCounts() const { return counts_; }

private:
    std::int32_t type_;
    std::uint64_t serial_;
    std::vector<std::uint8_t> addresses_;
    std::map<std::uint8_t, Handler> handlers_;
    std::map<std::uint8_t, std::uint32_t> counts_;
};

// A register read over `words`: the words from the request's register on, at
// most `count` of them, clipped at the end of the image. A block shorter than
// asked is how the master learns that the image ends; a register at or past the
// end gives an empty block. More than 125 registers cannot fit the one-byte byte
// count: exception 3.
HandlerAnswer ReadBlock(const std::vector<std::uint16_t>& words, const SlaveRequest& request);

}  // namespace velkor::sim
