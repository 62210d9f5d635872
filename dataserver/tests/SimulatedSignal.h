// What a simulated device of KADC puts in its ring, and what the data server
// must make of it: the calibrated float of frame `frame` of channel `c`, from
// the module's block and the channel's slot as the shared block publishes
// them. The device's signal is a sine of `signalHz` x (c + 1) and `amplitude`
// volts. And the response of the decimation filter, to tell what the levels
// above hold.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "velkor/controls/SrvInfo.h"
#include "velkor/dataserver/ChannelRings.h"

namespace velkor::dataserver {

inline float SimulatedSample(const knet::AdcInfo& b, const SrvChannel& slot, int c,
                             std::int64_t frame, double signalHz, double amplitude) {
    const double t = static_cast<double>(frame) / b.FreqADC;
    const double volts = amplitude * std::sin(2 * 3.14159265358979323846 * signalHz * (c + 1) * t);
    const double gain = b.Amplify[c] * (b.AmplifyPRUS[c] > 0 ? b.AmplifyPRUS[c] : 1.0);
    const double resolution =
        b.ResolutionChannel[c] > 0 ? b.ResolutionChannel[c] : b.DigitalResolution;
    const bool wide = b.BitsADC > 16;
    const double counts =
        std::clamp(std::round(volts * gain / resolution), wide ? -2147483648.0 : -32768.0,
                   wide ? 2147483647.0 : 32767.0);
    // Converted, scaled and offset, each step rounded to float.
    float v = static_cast<float>(counts);
    v = v * slot.Scale;
    v = v - slot.Offset;
    return wide ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & ~1u) : v;
}

// The response of the decimation filter at `cycles` per input sample.
inline double FilterGain(double cycles) {
    double re = 0, im = 0;
    for (int i = 0; i < kDecimationTaps; ++i) {
        re += kDecimationFilter[static_cast<std::size_t>(i)] * std::cos(2 * M_PI * cycles * i);
        im += kDecimationFilter[static_cast<std::size_t>(i)] * std::sin(2 * M_PI * cycles * i);
    }
    return std::hypot(re, im);
}

}  // namespace velkor::dataserver
