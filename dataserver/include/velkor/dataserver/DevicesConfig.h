// The device list "devices.cfg": per device the settings it reported when the
// list was saved, and per channel its name, units and calibration. The data
// server applies a device's entry to the device and writes entries for devices
// that have none. One instance serves one operation on one device.
#pragma once

#include <cstdint>
#include <functional>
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

// Where the list's readers and writers report what they could not read.
using ListLog = std::function<void(const std::string& text)>;

// The advisory lock that every program of the suite takes on "devices.cfg"
// (an flock on "devices.cfg.lock" beside it): shared to read the list,
// exclusive to read, change and replace it. Waits at most `limitMs`.
class CListFileLock {
public:
    CListFileLock(const std::string& listPath, bool exclusive, int limitMs = 3000);
    ~CListFileLock();
    CListFileLock(const CListFileLock&) = delete;
    CListFileLock& operator=(const CListFileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How a value of the list was found.
enum class ListValue { Missing, Read, Unreadable };

class CDevicesConfig {
public:
    // The list's largest sane size; a larger file is not read.
    static constexpr std::int64_t kMaxBytes = 16 << 20;

    // Loads the file and selects the first Device whose serial and type equal
    // the given ones. False when the file does not load or nothing matches.
    // A file that exists but does not parse is kept aside (renamed with the
    // suffix ".unreadable-<time>") and reported through `log`.
    bool FindDevice(const std::string& path, std::int32_t type, std::int32_t serial,
                    const ListLog& log = {});

    // The same values telling apart a missing element from one whose text
    // does not convert; `value` is set only when it was read.
    ListValue ReadUint32(const char* element, std::uint32_t* value) const;
    ListValue ReadUint16(const char* element, std::uint16_t* value) const;
    ListValue ReadDouble(const char* element, double* value) const;

    double Version() const { return version_; }

    // Values of the selected Device's child elements; 0 (an empty text) when
    // there is none or its text does not convert completely.
    std::uint32_t GetUint32(const char* element) const;
    std::uint16_t GetUint16(const char* element) const;
    double GetDouble(const char* element) const;
    std::string GetText(const char* element) const;

    // The selected Device's channels in document order; returns how many.
    // A calibration value that does not read keeps the channel's default and
    // is reported through the log given to FindDevice.
    int ReadChannels(std::vector<ChannelRecord>& channels) const;

    // Updates or creates the device's entry from its block and the channel
    // parameter records from `firstChannel` on, and writes the file in place
    // of the old one in one step (temporary file and rename), all under the
    // list's exclusive lock. A file that does not parse is kept aside first
    // and reported; one that is not a regular file, or whose lock is not to
    // be had, is left alone. False when nothing was written.
    bool Save(const std::string& path, const knet::AdcInfo& info, double extFreqDac,
              std::int32_t masterSync, std::int32_t type, std::int32_t serial, int firstChannel,
              const SrvChanParam* params, int paramCount, const ListLog& log = {});

private:
    pugi::xml_document doc_;
    pugi::xml_node device_;
    double version_ = 0;
    ListLog log_;
    std::string where_;  // the device, for log lines
};

// Loads the list into `doc`. A file that is there but too large or does not
// parse is, when the caller holds the exclusive lock (`exclusive`), renamed
// aside and reported through `log`; one that is not a regular file is
// reported and left alone.
enum class ListLoad { Loaded, Missing, Unreadable, KeptAside, NotAFile };
ListLoad LoadDeviceList(const std::string& path, pugi::xml_document& doc, bool exclusive,
                        const ListLog& log);

// A Device attribute or id as an integer: leading blanks, an optional '-', a
// "0x" prefix for hexadecimal, else decimal; nothing may follow.
bool ParseListInteger(const char* text, std::int64_t* value);

// "%.*g" of precision 17; "nan", "inf" with '-' when negative.
std::string FormatListDouble(double value);

}  // namespace velkor::dataserver
