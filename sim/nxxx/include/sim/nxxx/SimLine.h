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
// Thread-safe: every member takes the line's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    // Power off and on: a restarting device is up again at once.
    bool PowerCycle(std::uint8_t address);
    void SetLineFaults(DeviceFaults faults);
    void SetRawHandler(RawHandler handler);

    // Requests decoded so far (the newest kMaxLog), emptied by the call.
    std::vector<SeenRequest> TakeRequestLog();
    // Frames dropped for a bad CRC or a bad length.
    std::uint64_t BadFrames() const;

private:
    SimDevice* FindLocked(std::uint8_t address);
    Bytes Noise(std::size_t n);

    mutable std::mutex mutex_;
    LineSettings settings_;
    std::vector<SimDevice> devices_;
    DeviceFaults lineFaults_;
    RawHandler raw_;
    std::vector<SeenRequest> log_;
    std::uint64_t badFrames_ = 0;
    std::uint32_t noise_ = 0x2545F491u;
};

}  // namespace velkor::sim
