// Test support: the simulated FTDI libraries bound for a test, and converters
// with lines of sensors to attach to them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "buscore/ftdi/FtdiLibraries.h"
#include "sim/ftdi/FtdiSimHost.h"

namespace usb_test {

namespace simftdi = velkor::sim::ftdi;

// A line description with sensors of type 11 and serial 0x100 + address at the
// given addresses (120 registers each), and `extra` devices.
inline std::string Line(const char* baud, const char* parity, std::initializer_list<int> addresses,
                        const std::string& extra = "") {
    std::string xml = std::string("<line baud=\"") + baud + "\" parity=\"" + parity + "\">";
    for (const int a : addresses)
        xml += "<device address=\"" + std::to_string(a) + "\" type=\"11\" serial=\"0x" +
               std::to_string(100 + a) + "\" registers=\"120\"/>";
    return xml + extra + "</line>";
}

inline void AttachRs485(const std::string& serial, std::uint32_t word, std::string line = "",
                        const std::string& description = "KivN106 USB-RS485") {
    ASSERT_EQ(
        simftdi::Attach({VELKOR_FTDI_SIM_RS485, serial, description, word, std::move(line), 0}),
        "");
}

inline void AttachCan(const std::string& serial, std::string line = "",
                      const std::string& description = "KivN104 USB-CAN") {
    ASSERT_EQ(simftdi::Attach({VELKOR_FTDI_SIM_CAN, serial, description, 0, std::move(line), 0}),
              "");
}

// Binds the simulated libraries for the test and leaves no converter behind.
class SimFtdiTest : public ::testing::Test {
protected:
    void SetUp() override {
        VelkorFtdiSim_Reset();
        simftdi::UseHostClock();
        ASSERT_TRUE(LoadFtdiLibraries({VELKOR_FTDI_SIM_DIR})) << FtdiLoadProblem();
    }
    void TearDown() override {
        FreeFtdiLibraries();
        VelkorFtdiSim_Reset();
        VelkorFtdiSim_SetClock(nullptr);
    }
};

}  // namespace usb_test
