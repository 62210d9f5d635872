// The default tree of the bridge, built from the devices found on the lines:
// a node per master, a node per device under it, and a float tag per channel.
#pragma once

#include <vector>

#include "buscore/works/ModbusWork.h"
#include "serviceapp/opc/OpcTagInfo.h"

// Replaces `tags`. A master or device whose name cannot be read is left out,
// as are the channels of a device whose registers, channel names or bus
// addresses cannot be read (or that has no bus address).
void BuildDefaultTagList(CModbusWork& facade, std::vector<OpcTagInfo>& tags);
