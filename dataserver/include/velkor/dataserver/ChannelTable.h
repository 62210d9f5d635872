// The devices the data server serves and the channel table through which
// clients see them: module records found through KADC, the slots of ADC
// channels, digital-port lines, generator (DAC) channels and clients' virtual
// channels, the demo channels served when nothing else exists.
#pragma once

#include <cstdint>
#include <string>

#include "velkor/controls/SrvInfoLookups.h"
#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

// Scans every device type and number, records the ADC and DAC modules and
// checks each opened device's clock. Returns the Demo flag (1: no channel,
// the demo channels are set up).
std::int32_t OpenDevices(ServerContext& ctx);

// Closes every device this process opened, ADC, DAC or neither.
void CloseDevices(ServerContext& ctx);

// Closes one device that stopped answering; its modules lose their rings.
void CloseDevice(ServerContext& ctx, int type, int number);

// Writes the device list's settings to every ADC module.
void ApplyDeviceConfig(ServerContext& ctx);

// Rebuilds the slots 0 .. QuantityChannel-1; *keep becomes 1 when the layout
// already held every device channel.
void BuildChannelTable(ServerContext& ctx, std::int32_t* keep);

// The two demo channels.
void SetupDemoChannels(ServerContext& ctx);

// Orders the virtual channels by the programs that own them.
void SortVirtualChannels(ServerContext& ctx);

// Parameter record 400..799 kept for the channel of identity `guid` on the
// device of the whole serial `serial`, else the first free one there, else -1.
std::int32_t FindKeptParam(const ServerContext& ctx, const SrvGuid& guid, std::int64_t serial);

// Slot `slot` (whose record is `c`, the block's or a copy of it) becomes an
// absent channel's: its parameters go to the record kept for it
// (FindKeptParam), which `c` then names.
void KeepParam(ServerContext& ctx, int slot, SrvChannel& c);

// The generator bound to DAC channel `channel` of DAC module `dac` (its
// identity and its module's whole serial), else -1.
int GeneratorOfChannel(const ServerContext& ctx, int dac, int channel);

// Texts of the program's string table in the user's language: 102 the name
// of generator channels, 103 their units.
std::string ServerString(int id);

// The slot that receives work channel `work` (the work-th enabled channel) of
// ADC module `module`, -1 when none. Built from the table on every pass.
struct SlotMap {
    std::int16_t Slot[kSrvMaxModules][32];
};
void MapModuleSlots(const ServerContext& ctx, SlotMap* map);

}  // namespace velkor::dataserver
