#pragma once

#include <cstddef>
#include <cstdint>

#include "buscore/masters/ByteLink.h"
#include "buscore/masters/ModbusMaster.h"

// What every RS-485 line adds to a master: the hidden-protocol codec, the
// master's own version record and configuration, the line's character timing,
// and the one exchange of a request over a byte link.
class CRS485Master : public virtual CModbusMaster {
public:
    // Used when the line's baud rate is unset (0), so the timing never divides by it.
    static constexpr std::uint32_t kDefaultBaudRate = 19200;

    ~CRS485Master() override = default;

    // Fills the version record: board code 1, minor 0, the model name of the
    // master's type as the board name.
    int Start() override;
    // Replaces the master's own configuration by one RS-485 structure with the
    // line's baud rate and parity.
    void AdoptFoundSlaves() override;

    // ms for n bytes to leave the line (11 bits a character), at least 1.
    int TransmitTimeMs(std::size_t n) const;
    // The line's inter-frame gap in ms.
    int SilentIntervalMs() const;

protected:
    CRS485Master();

    // One request over `link`: read away what the line carries before it and
    // wait until it has been silent for SilentIntervalMs() + 50 ms (for at most
    // the line time of the largest frame), transmit, wait for the answer while the line is
    // not silent for longer than SilentIntervalMs() + 50 ms or the answer
    // time-out has not passed, decode, drain what follows. A line that never
    // falls silent is cut off once the answer time-out, the silence limit and
    // the line time of the largest frame have passed. Waits end at once on a
    // stop (ExchangeWake).
    int ExchangeOverLink(IByteLink& link, CPackageManager& manager, const ExchangePackage& request,
                         ExchangePackage& answer, modbus::diagnostic::CExchangeInfo& info);

private:
    double EffectiveBaudRate() const;
    // Line time of the largest frame at the line's rate.
    double LargestFrameMs() const;
    // Reads bytes away until none came for `silenceMs`, for at most `limitMs`.
    void DrainUntilSilent(IByteLink& link, double silenceMs, double limitMs);
};
