// One simulated RS-485 line with up to 63 Nxxx devices. The line turns a request
// frame into the answer that would come back over the wire, with its timing;
// the transports (SimInProcessPort, PtyLineServer) deliver it.
//
// Timing model: a character takes 11 bit times (start, 8 data, parity or a
// second stop bit, stop), as the bus core computes it. Transact's answer chunks
// carry the offset in milliseconds, counted from the end of the request on the
// wire, at which the chunk's first byte starts; byte i of a chunk has arrived
// at startMs + (i + 1) * CharMs().
//
// Devices that share a bus address all answer a request to it, and answers
// that overlap on the wire collide: where they overlap the line carries the
// bitwise AND of their characters (a driven 0 wins over the idle 1).
//
// The address-assignment protocol outside Modbus (12-byte frames of 10 bytes
// and a CRC-16 as in Modbus RTU, the first byte 0xEB): a discovery broadcast
// makes every present device answer {0xED, main address, serial (8 bytes,
// little-endian), CRC} at its moments in the window (SimDevice::
// discoveryAnswersMs); an assignment {0xEB, serial, new address, CRC} moves the
// device with that serial to the new main address. Nobody answers assignments.
//
// Thread-safe: every member takes the line's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sim/nxxx/RtuFrame.h"
#include "sim/nxxx/SimDevice.h"

namespace velkor::sim {

struct LineSettings {
    std::uint32_t baud = 19200;
    std::uint8_t parity = 1;  // 0 none, 1 odd, 2 even (the bus core's parity codes)
};

struct AnswerChunk {
    double startMs = 0;
    Bytes bytes;
};

// A request the line saw, for tests that check what a master sent.
struct SeenRequest {
    SlaveRequest request;
    bool answered = false;  // some device put bytes on the line for it
};

class SimLine {
public:
    static constexpr std::size_t kMaxDevices = 63;
    static constexpr std::size_t kMaxLog = 4096;
    // Answer bytes a transport keeps for a master that does not read them; an
    // answer that would pass this is lost, as a full input queue loses bytes.
    static constexpr std::size_t kMaxPendingBytes = 64 * 1024;

    // Result codes of AddDevice.
    static constexpr int kBadAddress = -1;    // no address, or one outside 1..247
    static constexpr int kAddressTaken = -2;  // another device answers there
    static constexpr int kLineFull = -3;

    // Frames for the protocols outside Modbus (address assignment): offered every
    // frame first; an answer (possibly empty) means the frame was theirs.
    using RawHandler = std::function<std::optional<std::vector<AnswerChunk>>(const Bytes&)>;

    explicit SimLine(LineSettings settings = {});

    int AddDevice(SimDevice device);
    // The same, but the device may answer where another already does (devices
    // that wait for an address assignment).
    int AddDeviceSharingAddress(SimDevice device);
    std::size_t DeviceCount() const;

    LineSettings Settings() const;
    void SetSettings(LineSettings settings);
    double CharMs() const;
    // Silence that ends a frame: 3.5 characters, at least 2 ms.
    double FrameGapMs() const;

    // The devices' answer to one whole request frame. No chunks: nobody answered
    // (bad CRC, unknown or vanished address, a silent device, address 0).
    std::vector<AnswerChunk> Transact(const std::uint8_t* frame, std::size_t n);
    std::vector<AnswerChunk> Transact(const Bytes& frame) {
        return Transact(frame.data(), frame.size());
    }

    // Runtime changes, by any of a device's addresses; false for an unknown address.
    bool SetDevicePresent(std::uint8_t address, bool present);
    bool SetDeviceFaults(std::uint8_t address, DeviceFaults faults);
    bool ModifyDevice(std::uint8_t address, const std::function<void(SimDevice&)>& change);
    bool ModifyDeviceBySerial(std::uint64_t serial, const std::function<void(SimDevice&)>& change);
    // Power off and on: a restarting device is up again at once.
    bool PowerCycle(std::uint8_t address);
    void SetLineFaults(DeviceFaults faults);
    void SetRawHandler(RawHandler handler);

    // Requests decoded so far (the newest kMaxLog), emptied by the call.
    std::vector<SeenRequest> TakeRequestLog();
    // Frames dropped for a bad CRC or a bad length.
    std::uint64_t BadFrames() const;

    // Assignment frames the line has taken (a device moved or not), in order.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> TakeAssignments();

    // Overlapping transmissions as the line carries them (see above); the
    // result is ordered by start and no two of its chunks overlap.
    static std::vector<AnswerChunk> Collide(std::vector<AnswerChunk> transmissions, double charMs);

private:
    int Add(SimDevice device, bool mayShare);
    SimDevice* FindLocked(std::uint8_t address);
    // The answer of one device to a Modbus request under `faults`; empty when
    // it stays silent.
    Bytes AnswerLocked(SimDevice& device, const SlaveRequest& request, const DeviceFaults& faults);
    // Address-assignment frames; nothing when the frame is not one.
    std::optional<std::vector<AnswerChunk>> HiddenLocked(const std::uint8_t* frame, std::size_t n);
    Bytes Noise(std::size_t n);

    mutable std::mutex mutex_;
    LineSettings settings_;
    std::vector<SimDevice> devices_;
    DeviceFaults lineFaults_;
    RawHandler raw_;
    std::vector<SeenRequest> log_;
    std::uint64_t badFrames_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> assignments_;
    std::uint32_t noise_ = 0x2545F491u;
};

}  // namespace velkor::sim
