/*
 * Builds the default tag list from what the bus facade reports. Each master becomes a node, each
 * of its devices becomes a child node, and each channel register of a device becomes a
 * two-register tag under that device. LineDeviceAddresses supplies the bus addresses: it scans
 * every address of one line and keeps those answered by that line's own devices. It puts them in
 * the device's own order when that order lists the same addresses. Node names carry the serial in
 * hex, so two devices with the same name stay apart.
 */
#include "serviceapp/opc/OpcDefaultTags.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <map>

#include "velkor/opckit/AddressSpace.h"

namespace {

constexpr std::uint32_t kDefaultLifeTime = 30;
constexpr std::int32_t kFloatType = 6;

// The element of a node: the name and the serial, as one element of the tree.
std::string WithSerial(const std::string& name, std::uint64_t serial) {
    char hex[24];
    // Serial 4779 gives "_12ab": lowercase hex without leading zeros. The 24 bytes hold the
    // underscore, 16 digits and the terminator. The escape runs on the joined text, so a "." in
    // the name is escaped too.
    std::snprintf(hex, sizeof hex, "_%" PRIx64, serial);
    return velkor::opckit::EscapeNameElement(name + hex);
}

constexpr int kHighestBusAddress = 255;

}  // namespace

std::map<DeviceIdentity, std::vector<std::uint8_t>> LineDeviceAddresses(
    CModbusWork& facade, const DeviceIdentity& master) {
    std::map<DeviceIdentity, std::vector<std::uint8_t>> devices;
    std::vector<DeviceIdentity> slaves;
    // A line whose devices cannot be read yields an empty map.
    if (facade.GetSlaves(master, slaves) != 0)
        return devices;
    for (const DeviceIdentity& slave : slaves)
        devices[slave];
    // Which device answers where on this very line: a device of the same type
    // and serial on another line is another device.
    for (int address = 1; address <= kHighestBusAddress; ++address) {
        DeviceIdentity owner;
        if (facade.FindDeviceByAddress(master, address, owner) != 0)
            continue;
        if (const auto it = devices.find(owner); it != devices.end())
            it->second.push_back(static_cast<std::uint8_t>(address));
    }
    // The device's own order (main address first) where it agrees with the line.
    for (auto& [device, addresses] : devices) {
        std::vector<std::uint8_t> own;
        // Line order {3, 7} and device order {7, 3} give {7, 3}, main address first. Device order
        // {7, 4}, or a different count, keeps {3, 7}.
        if (facade.GetDeviceBusAddresses({master, device}, own) != 0 ||
            own.size() != addresses.size())
            continue;
        std::vector<std::uint8_t> sorted = own;
        std::sort(sorted.begin(), sorted.end());
        if (sorted == addresses)
            addresses = std::move(own);
    }
    // A device that answers at no address is dropped, so every entry kept has at least one
    // address.
    for (auto it = devices.begin(); it != devices.end();)
        it = it->second.empty() ? devices.erase(it) : std::next(it);
    return devices;
}

void BuildDefaultTagList(CModbusWork& facade, std::vector<OpcTagInfo>& tags) {
    tags.clear();
    std::vector<DeviceIdentity> masters;
    std::uint32_t count = 0;
    if (facade.GetMasters(masters, count) != 0 || masters.empty())
        return;
    // The map orders masters by DeviceIdentity and holds each one once, so the tree follows that
    // order, not the order from GetMasters.
    std::map<DeviceIdentity, std::vector<DeviceIdentity>> lines;
    for (const DeviceIdentity& master : masters) {
        std::vector<DeviceIdentity> slaves;
        if (facade.GetSlaves(master, slaves) != 0)
            slaves.clear();
        lines[master] = std::move(slaves);
    }
    for (const auto& [master, slaves] : lines) {
        std::string masterName;
        if (facade.GetDeviceName({master, master}, masterName) != 0)
            continue;
        const std::string m = WithSerial(masterName, master.serial);
        OpcTagInfo node;
        node.fullName = node.name = m;
        node.master = master;
        tags.push_back(node);
        const auto placed = LineDeviceAddresses(facade, master);
        for (const DeviceIdentity& slave : slaves) {
            std::string slaveName;
            // Everything of a device is asked of its own line: another line
            // may hold a device of the same type and serial, set up otherwise.
            const LineDevice onLine{master, slave};
            if (facade.GetDeviceName(onLine, slaveName) != 0)
                continue;
            const std::string s = WithSerial(slaveName, slave.serial);
            OpcTagInfo device;
            device.fullName = m + "." + s;
            device.name = s;
            device.fullParentName = device.parentName = m;
            tags.push_back(device);
            std::vector<std::uint16_t> registers;
            std::vector<std::string> names;
            // A device with unreadable registers or names, or with no address on this line, keeps
            // its node but gets no tags.
            const auto at = placed.find(slave);
            if (facade.GetDeviceChannelRegisters(onLine, registers) != 0 ||
                facade.GetDeviceChannelNames(onLine, names) != 0 || at == placed.end())
                continue;
            const std::vector<std::uint8_t>& addresses = at->second;
            for (std::size_t i = 0; i < registers.size(); ++i) {
                OpcTagInfo tag;
                tag.name =
                    velkor::opckit::EscapeNameElement(i < names.size() ? names[i] : std::string());
                tag.fullParentName = device.fullName;
                tag.fullName = device.fullName + "." + tag.name;
                tag.parentName = s;
                tag.isTag = true;
                tag.reg = registers[i];
                tag.size = 2;
                tag.type = kFloatType;
                // Channel i takes the i-th address, or the last one: addresses {7, 3} and three
                // channels give 7, 3, 3. The list is never empty here, because LineDeviceAddresses
                // drops devices that have no address.
                tag.addressIndex = static_cast<std::uint16_t>(std::min(i, addresses.size() - 1));
                tag.address = addresses[tag.addressIndex];
                tag.device = slave;
                tag.lifeTime = kDefaultLifeTime;
                tag.master = master;
                tags.push_back(tag);
            }
        }
    }
}
