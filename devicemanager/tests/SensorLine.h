// The device manager's tests with a bus sensor on a simulated line: one
// two-channel sensor (type 20, serial 0x72) at address 2, the line served on
// a pseudo-terminal for the bus-sensor server, and the periods the sensor
// holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buscore/config/ConfigurationImage.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/PtyLineServer.h"
#include "sim/nxxx/SimLine.h"

namespace devicemanager_test {

// The sensor's address on the line.
inline constexpr std::uint8_t kSensorAddress = 2;

// Puts the sensor on `line` and serves the line as COM `com` (its link in
// `ports`) through `pty`.
inline void ServeSensorLine(velkor::sim::SimLine& line,
                            std::unique_ptr<velkor::sim::PtyLineServer>& pty, unsigned com,
                            const std::string& ports) {
    velkor::sim::DeviceDescription d;
    d.addresses = {kSensorAddress};
    d.type = 20;
    d.serial = 0x72;
    d.channels = 2;
    std::string error;
    auto device = velkor::sim::BuildDevice(d, line.Settings(), error);
    ASSERT_TRUE(device) << error;
    ASSERT_EQ(line.AddDevice(std::move(*device)), 0);
    pty = std::make_unique<velkor::sim::PtyLineServer>(line);
    ASSERT_EQ(pty->Start(com, ports), 0) << pty->Error();
}

// The periods the sensor holds now, per channel structure.
inline std::vector<std::uint16_t> SensorPeriods(velkor::sim::SimLine& line) {
    std::vector<std::uint16_t> image;
    EXPECT_TRUE(line.ModifyDevice(kSensorAddress,
                                  [&](velkor::sim::SimDevice& d) { image = d.ImageAt(2); }));
    std::vector<std::uint16_t> periods;
    std::uint16_t at = 0;
    for (;;) {
        const auto found = FindStructure(image, StructureTypes::Channel, at);
        if (!found.Found())
            break;
        periods.push_back(image.at(at + 10));
        at = static_cast<std::uint16_t>(at + found.length);
    }
    return periods;
}

}  // namespace devicemanager_test
