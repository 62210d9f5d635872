// The data server's start-up work on the shared block that needs no device
// acquisition: defaults, correction files and the device list applied to the
// opened modules.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "velkor/controls/SrvInfo.h"
#include "velkor/dataserver/DevicesConfig.h"

namespace velkor::dataserver {

// Clears the header words and gives the 400 channel parameter records and
// the correction tables their defaults; file channels are closed.
void ResetSrvInfo(SrvInfo& info);

// Reads "ADC.dat" and then "prus.dat" of `folder` (ending in '/') through
// Arcfile into the correction tables. Values that do not parse, or are not
// finite, leave the table entry as it was; a line with a value that does not
// fit a finite float is refused whole and reported through `log`; a missing
// file leaves the defaults, and so does anything else in its place (a FIFO,
// a folder), which is reported through `log` naming the file and what it is.
void ReadCorrectionFiles(SrvInfo& info, const std::string& folder, const ListLog& log = {});

// Applies the device list to every ADC module of the block: the module's
// entry (by type and serial number) goes into its information block, which is
// written to the device only when it changed and the type is not 12. Returns
// the number of modules written, and their indices in `changed` when given.
// A value that is there but cannot be read leaves the device's setting as it
// is and is reported through `log`. A block the device refuses is reported
// naming the device and what it refused, and marked in the module's record
// (ListRefused) until the device takes its entry.
int ApplyDeviceList(SrvInfo& info, const std::string& path, const ListLog& log = {},
                    std::vector<int>* changed = nullptr);

// What the data server notes of "devices.cfg" at start-up.
struct ListFileState {
    bool Exists = false;
    std::time_t Modified = 0;
    std::int64_t Length = 0;
};
// Looks the file up; a missing file or one shorter than 100 bytes is looked
// up once more (it may be in the middle of being written).
ListFileState LookUpDeviceList(const std::string& path);

}  // namespace velkor::dataserver
