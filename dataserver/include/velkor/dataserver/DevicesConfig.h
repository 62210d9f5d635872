// The device list "devices.cfg": per device the settings it reported when the
// list was saved, and per channel its name, units and calibration. The data
// server applies a device's entry to the device and writes entries for devices
// that have none. One instance serves one operation on one device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "velkor/controls/SrvInfo.h"

namespace velkor::dataserver {

struct ChannelRecord {
    std::string Name;
    std::string Units;
    bool Enabled = false;
    double Sense = 0.001;
    double Amplify = 1.0;
    std::int32_t Preamplifier = 0;
    double Reference = 0.001;
    double Shift = 0.0;
    std::string Afch;
};

class CDevicesConfig {
public:
    // Loads the file and selects the first Device whose serial and type equal
    // the given ones. False when the file does not load or nothing matches.
    bool FindDevice(const std::string& path, std::int32_t type, std::int32_t serial);

    double Version() const { return version_; }

    // Values of the selected Device's child elements; 0 (an empty text) when
    // there is none or its text does not convert completely.
    std::uint32_t GetUint32(const char* element) const;
    std::uint16_t GetUint16(const char* element) const;
    double GetDouble(const char* element) const;
    std::string GetText(const char* element) const;

    // The selected Device's channels in document order; returns how many.
    int ReadChannels(std::vector<ChannelRecord>& channels) const;

    // Updates or creates the device's entry from its block and the channel
    // parameter records from `firstChannel` on, and writes the file in place
    // of the old one in one step. False when it cannot be written.
    bool Save(const std::string& path, const knet::AdcInfo& info, double extFreqDac,
              std::int32_t masterSync, std::int32_t type, std::int32_t serial, int firstChannel,
              const SrvChanParam* params, int paramCount);

private:
    pugi::xml_document doc_;
    pugi::xml_node device_;
    double version_ = 0;
};

// A Device attribute or id as an integer: leading blanks, an optional '-', a
// "0x" prefix for hexadecimal, else decimal; nothing may follow.
bool ParseListInteger(const char* text, std::int64_t* value);

// "%.*g" of precision 17; "nan", "inf" with '-' when negative.
std::string FormatListDouble(double value);

}  // namespace velkor::dataserver
