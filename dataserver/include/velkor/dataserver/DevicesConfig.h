// The device list "devices.cfg" as the data server uses it: the suite's one
// codec of the list (shared/DevicesConfig.h), its log lines signed
// "KivServer", and the writing of a module's entry from its block and the
// channel parameter records of the shared block.
#pragma once

#include <cstdint>
#include <string>

#include "shared/DevicesConfig.h"
#include "velkor/controls/SrvInfo.h"

namespace velkor::dataserver {

using devlist::ChannelRecord;
using devlist::CListFileLock;
using devlist::FormatListDouble;
using devlist::ListLoad;
using devlist::ListLog;
using devlist::ListValue;
using devlist::ParseListInteger;

class CDevicesConfig : public devlist::CDevicesConfig {
public:
    CDevicesConfig() : devlist::CDevicesConfig("KivServer") {}

    // Updates or creates the device's entry from its block and the channel
    // parameter records from `firstChannel` on, and writes the file in place
    // of the old one in one step (temporary file and rename), all under the
    // list's exclusive lock. A file that does not parse (another program may
    // be writing it), one that is not a regular file, or one whose lock is
    // not to be had, is left alone and reported. False when nothing was
    // written. `stamp`, when given, gets the list's stamp as the save left it
    // (devlist::UpdateDeviceList).
    bool Save(const std::string& path, const knet::AdcInfo& info, double extFreqDac,
              std::int32_t masterSync, std::int32_t type, std::int32_t serial, int firstChannel,
              const SrvChanParam* params, int paramCount, const ListLog& log = {},
              platform::FileStamp* stamp = nullptr);
};

}  // namespace velkor::dataserver
