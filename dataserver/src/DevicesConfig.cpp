/*
 * Writes one device's entry, with a channel entry for each of its channels, into the device list
 * at path through UpdateDeviceList. The entry is filled from the block and the given numbers; the
 * lambda passed to the update writes the entry and then its channels, taking their parameters from
 * params starting at firstChannel.
 */
#include "velkor/dataserver/DevicesConfig.h"

#include <algorithm>

#include "velkor/platform/text.h"

namespace velkor::dataserver {

bool CDevicesConfig::Save(const std::string& path, const knet::AdcInfo& b, double extFreqDac,
                          std::int32_t masterSync, std::int32_t type, std::int32_t serial,
                          int firstChannel, const SrvChanParam* params, int paramCount,
                          const ListLog& log, platform::FileStamp* stamp) {
    devlist::DeviceEntry entry;
    entry.Name = platform::Cp1251FieldToUtf8(b.Name, sizeof b.Name);
    entry.Type = type;
    entry.Serial = serial;
    entry.Block = &b;
    entry.ExtFreqDac = extFreqDac;
    entry.MasterSync = masterSync;
    // The server keeps every code of the block.
    entry.KodAmplifyCount = 32;
    entry.PrusCount = 32;
    entry.AttenCount = 4;
    const auto change = [&](pugi::xml_node root) {
        const pugi::xml_node channels = devlist::WriteDeviceEntry(root, entry);
        // At most 32 channels, fewer if the block has fewer. For example, with firstChannel 4,
        // paramCount 10 and 8 channels, i runs 0..5 (p is 4..9), and at i = 6 p reaches 10 and the
        // loop stops: 6 channels are written.
        const int count = std::min<int>(32, b.QuantityChannelADC);
        for (int i = 0; i < count; ++i) {
            const int p = firstChannel + i;
            // Stops at the first channel that has no parameter, so a null params array writes no
            // channels at all.
            if (params == nullptr || p < 0 || p >= paramCount)
                break;
            const SrvChanParam& param = params[p];
            devlist::ChannelEntry c;
            c.Index = i;
            c.Name = platform::Utf16FieldToUtf8(param.Name, 400);
            c.Units = platform::Utf16FieldToUtf8(param.Units, 200);
            c.Enabled = true;
            c.Sense = param.Sense;
            c.Amplify = param.Amplify;
            c.Preamplifier = param.Preamplifier;
            c.Reference = param.Reference;
            c.Shift = param.Shift;
            c.Afch = platform::Cp1251FieldToUtf8(param.Text, sizeof param.Text);
            devlist::WriteChannelEntry(channels, c);
        }
    };
    // A list that does not parse is the user's, or still being written: the
    // server's entries are no reason to replace it.
    return devlist::UpdateDeviceList(path, change, log, Program(), nullptr,
                                     devlist::DamagedList::LeaveAlone, stamp);
}

}  // namespace velkor::dataserver
