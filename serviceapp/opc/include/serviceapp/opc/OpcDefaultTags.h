// The default tree of the bridge, built from the devices found on the lines:
// a node per master, a node per device under it, and a float tag per channel.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "buscore/works/ModbusWork.h"
#include "serviceapp/opc/OpcTagInfo.h"

// Replaces `tags`. A master or device whose name cannot be read is left out,
// as are the channels of a device whose registers, channel names or bus
// addresses cannot be read (or that has no bus address). Each name is one
// element of the tree (velkor::opckit::EscapeNameElement): a channel named
// "Темп.вход" is the tag "…Темп\.вход". Each tag names its device.
void BuildDefaultTagList(CModbusWork& facade, std::vector<OpcTagInfo>& tags);

// The devices the last search found on one line, each with its bus addresses
// on that line, main address first; empty when the line holds none (never
// searched, or nothing found).
std::map<DeviceIdentity, std::vector<std::uint8_t>> LineDeviceAddresses(
    CModbusWork& facade, const DeviceIdentity& master);
