#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "buscore/modules/FunctionModule.h"
#include "buscore/records/Stopwatch.h"

// Gives every device of an RS-485 line a bus address of its own, outside
// Modbus: one broadcast asks every device for its serial number and present
// address, the answers are collected for 20 s, new addresses are worked out
// and one assignment frame goes to each device found. Frames are 12 bytes: 10
// bytes and a CRC-16/MODBUS, sent as a Modbus RTU frame's CRC.
class CHiddenProtocolInitializer : public CFunctionModule {
public:
    static constexpr std::size_t kFrameSize = 12;
    static constexpr std::uint32_t kWindowMs = 20000;
    // The free addresses that devices are moved to.
    static constexpr std::uint8_t kFirstFree = 2;
    static constexpr std::uint8_t kLastFree = 63;

    enum Phase : std::uint8_t { Discovery = 0, Assignment = 1, Done = 2 };

    // Serial number -> {present address, new address}.
    using Devices = std::map<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>>;
    // Serial number -> every bus address the line's last search found that
    // device answering at (its channels' included), main address first.
    using KnownAddresses = std::map<std::uint64_t, std::vector<std::uint8_t>>;

    explicit CHiddenProtocolInitializer(KnownAddresses known = {});
    ~CHiddenProtocolInitializer() override = default;

    int Start() override { return 0; }
    int FillRequest(ExchangePackage& package) override;
    void OnReceivedBytes(const std::uint8_t* bytes, std::size_t n) override;
    void OnResponse(const ExchangePackage& answer) override;
    int GetProgress() override;

    Phase GetPhase() const { return phase_.load(); }
    // Assignment frames that went out so far.
    std::uint32_t GetAssignedCount() const { return assigned_.load(); }

    // Calls `found` for each valid discovery answer in `bytes`, at every offset
    // (a match does not skip its bytes), with its present address and serial.
    static void ScanAnswers(const std::uint8_t* bytes, std::size_t n,
                            const std::function<void(std::uint8_t, std::uint64_t)>& found);
    // Works out the new addresses in place. Of devices sharing an address the
    // smallest serial keeps it; the others, and devices at 2, 0 or above 63,
    // take the lowest free address from 3 (2 only once 3..63 are all taken).
    // A device of `known` answers at its further addresses too, at the same
    // distance from its main one wherever it goes (one may lie past the bus:
    // named channels behind 63); a known device that did not answer the
    // discovery keeps its addresses. No device is given, or left at, an
    // address another one answers at, or one whose further addresses do not
    // all fit on the bus, while a free one remains.
    static void WorkOutAddresses(Devices& devices, const KnownAddresses& known = {});

private:
    void TakeAnswers(const std::uint8_t* bytes, std::size_t n);
    void EndDiscovery();
    // The assignment frame of the smallest serial left, which leaves the map.
    void PrepareNextAssignment();

    std::atomic<Phase> phase_{Discovery};
    CStopwatch stopwatch_;
    const KnownAddresses known_;
    Devices devices_;
    std::atomic<std::uint32_t> found_{0};
    std::atomic<std::uint32_t> left_{0};
    std::atomic<std::uint32_t> assigned_{0};
    bool streamScanned_ = false;  // this discovery's answers came as a whole stream
};
