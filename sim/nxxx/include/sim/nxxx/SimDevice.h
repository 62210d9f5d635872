// One simulated Nxxx sensor: its identity, the images it serves and the faults
// it shows. Plain data plus a per-function handler table; not thread-safe on its
// own (SimLine guards the devices of a line).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/nxxx/DeviceFlash.h"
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

// Holding registers whose values move with the clock, laid over the
// configuration image when function 3 reads them (a poller sees them change).
struct LiveRegisters {
    enum class Kind {
        Counter,    // one step per period; 1, 2 or 4 registers, the first the low part
        Sine,       // one register: amplitude x sin(2 pi t / period), signed 16-bit
        UnixTime,   // two registers: the wall clock's Unix seconds, low register first
        FloatSine,  // two registers: a float amplitude x sin(2 pi t / period), low register first
    };
    std::uint16_t reg = 0;
    Kind kind = Kind::Counter;
    std::uint16_t words = 1;  // Counter only
    double periodMs = 1000;
    double amplitude = 1000;

    // The value's registers at steady time `nowMs`, for wall time `unixSeconds`.
    std::vector<std::uint16_t> Value(double nowMs, std::int64_t unixSeconds) const;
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

    // Installs the handlers of functions 3 (configuration with the live
    // registers over it), 4 (input registers),
    // 6 (descriptors), 66 and 67 (flash erase and program, with the program
    // region of a firmware update), 68 (flash read, ReadFlashBlock), 69 (version record,
    // always all 20 bytes) and 71 (closing command of a search, acknowledged as
    // address, 71, byte count 0, CRC), and the device operations below (16, 32, 70).
    SimDevice(std::int32_t type, std::uint64_t serial, std::vector<std::uint8_t> addresses);

    std::int32_t Type() const { return type_; }
    std::uint64_t Serial() const { return serial_; }
    // Main address first; a device with channels of its own may answer at several.
    const std::vector<std::uint8_t>& Addresses() const { return addresses_; }
    bool AnswersAt(std::uint8_t address) const;
    // Whether the device takes this request: at its addresses every request; at
    // its register address (below) only reads of registers (functions 3 and 4).
    bool Takes(const SlaveRequest& request) const;
    // A device whose image has a name structure is read by the master at the
    // address behind its last one too (its named channels); it answers register
    // reads there and nothing else, so a search does not find it twice. 0: none.
    std::uint8_t registerAddress = 0;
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
    DeviceFlash flash;                          // error logs; functions 66-68
    double answerDelayMs = 1.0;                 // from the request's end to the answer's start
    bool present = true;                        // false: the device has vanished from the line
    DeviceFaults faults;
    std::vector<LiveRegisters> live;  // read through function 3
    // When the device answers an address-assignment discovery, in ms after the
    // request; empty: three moments in the window drawn from the serial.
    std::vector<double> discoveryAnswersMs;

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

    // ---- Device operations: marker, restart, configuration writes ----
    // Function 32 switches the marker: on with register 1, off with 0; the
    // answer is address, 32, byte count 0, CRC.
    bool marked = false;
    // Function 70 is answered like 32, then the device restarts: it hears
    // nothing for `silentMs` (on the suite's clock), or, with `needsPowerCycle`,
    // until PowerCycle(). A restart switches the marker off and forgets an
    // unfinished configuration write.
    struct RestartBehaviour {
        double silentMs = 2000;
        bool needsPowerCycle = false;
    } restart;
    // Whether the device is restarting at `nowMs`: it takes nothing in.
    bool IsRestarting(double nowMs) const;
    void Restart(double nowMs);
    // Power off and on: the device is up again at once.
    void PowerCycle();

    // Function 16 writes a configuration structure in three steps: open (the
    // value 1 into its word 2), write (its values, from word 4, or from word 14
    // for the identification structure), commit (the values 3 and the check
    // word into words 2 and 3). The check word is CRC-16/MODBUS over the serial
    // number (8 bytes, least significant first), the structure's bytes 0..5
    // with word 2 set to 3, and its bytes from 8 on. Only a commit with the
    // right check changes the configuration. A bus address written into the
    // identification structure is answered at once (the commit comes there),
    // beside the old one, which the commit then gives up. Refusals: exception 2
    // for a register outside the open structure or no structure at the open,
    // 3 for a wrong value or check.
    // The structure open for writing, by word offset; nothing when none is.
    std::optional<std::uint16_t> OpenStructure() const;

private:
    std::int32_t type_;
    std::uint64_t serial_;
    std::vector<std::uint8_t> addresses_;
    std::map<std::uint8_t, Handler> handlers_;
    std::map<std::uint8_t, std::uint32_t> counts_;

    // ---- device operations ----
    HandlerAnswer WriteRegisters(const SlaveRequest& request);
    struct OpenWrite {
        std::uint16_t offset;
        std::vector<std::uint16_t> words;  // the structure as written so far
    };
    std::optional<OpenWrite> open_;
    std::optional<std::uint8_t> movingTo_;  // a written, uncommitted bus address
    double restartEndsMs_ = 0;
    bool awaitingPowerCycle_ = false;
};

// A register read over `words`: the words from the request's register on, at
// most `count` of them, clipped at the end of the image. A block shorter than
// asked is how the master learns that the image ends; a register at or past the
// end gives an empty block. More than 125 registers cannot fit the one-byte byte
// count: exception 3.
HandlerAnswer ReadBlock(const std::vector<std::uint16_t>& words, const SlaveRequest& request);

// A flash read, function 68 (register 0, count 4, data: u32 address and u32
// length, both little-endian): the memory range as 16-bit words, high byte
// first, behind a one-byte byte count. Exception 3 for a request without its 8
// data bytes, an odd length or one longer than an answer frame holds (250
// bytes); exception 2 for a range outside the flash.
HandlerAnswer ReadFlashBlock(const DeviceFlash& flash, const SlaveRequest& request);

}  // namespace velkor::sim
