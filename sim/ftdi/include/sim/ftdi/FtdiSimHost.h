// Helpers for a program that hosts the simulated FTDI libraries (tests,
// benchmarks): the simulated converters on the host's clock, converters
// attached from C++ values.
#pragma once

#include <cstdint>
#include <string>

#include "sim/ftdi/FtdiSim.h"
#include "velkor/platform/clock.h"

namespace velkor::sim::ftdi {

// The simulator reads and sleeps on the host's Clock() (a virtual one in
// tests). Call it before the threads that use the converters start.
inline void UseHostClock() {
    static const VelkorFtdiSimClock clock{
        nullptr,
        [](void*) -> std::int64_t { return velkor::platform::Clock().SteadyNow().count(); },
        [](void*, std::int64_t ns) {
            velkor::platform::Clock().SleepFor(velkor::platform::Nanoseconds(ns));
        }};
    VelkorFtdiSim_SetClock(&clock);
}

struct Converter {
    std::int32_t kind = VELKOR_FTDI_SIM_RS485;
    std::string serial;
    std::string description;
    std::uint32_t eepromWord = 0;
    std::string lineXml;  // empty: a line without devices
    double answerWindowMs = 0;
};

// "" on success, else why the converter was refused.
inline std::string Attach(const Converter& c, bool afterNextCount = false) {
    const VelkorFtdiSimConverter spec{c.kind,
                                      c.serial.c_str(),
                                      c.description.c_str(),
                                      c.eepromWord,
                                      c.lineXml.empty() ? nullptr : c.lineXml.c_str(),
                                      nullptr,
                                      c.answerWindowMs,
                                      nullptr};
    char error[256] = {};
    const int r = afterNextCount ? VelkorFtdiSim_AttachAfterNextCount(&spec, error, sizeof error)
                                 : VelkorFtdiSim_Attach(&spec, error, sizeof error);
    return r == 0 ? std::string() : std::string(error);
}

// A memory card whose sectors are the image file's; "" or why it was refused.
inline std::string AttachCard(const std::string& serial, const std::string& description,
                              const std::string& image) {
    const VelkorFtdiSimConverter card{
        VELKOR_FTDI_SIM_CARD, serial.c_str(), description.c_str(), 0, nullptr, nullptr, 0,
        image.c_str()};
    char error[256] = {};
    return VelkorFtdiSim_Attach(&card, error, sizeof error) == 0 ? std::string()
                                                                 : std::string(error);
}

inline VelkorFtdiSimState State(const std::string& serial) {
    VelkorFtdiSimState s{};
    VelkorFtdiSim_GetState(serial.c_str(), &s);
    return s;
}

}  // namespace velkor::sim::ftdi
