#include "serviceapp/opc/OpcDefaultTags.h"

#include <cinttypes>
#include <cstdio>
#include <map>

namespace {

constexpr std::uint32_t kDefaultLifeTime = 30;
constexpr std::int32_t kFloatType = 6;

std::string WithSerial(const std::string& name, std::uint64_t serial) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "_%" PRIx64, serial);
    return name + hex;
}

}  // namespace

void BuildDefaultTagList(CModbusWork& facade, std::vector<OpcTagInfo>& tags) {
    tags.clear();
    std::vector<DeviceIdentity> masters;
    std::uint32_t count = 0;
    if (facade.GetMasters(masters, count) != 0 || masters.empty())
        return;
    std::map<DeviceIdentity, std::vector<DeviceIdentity>> lines;
    for (const DeviceIdentity& master : masters) {
        std::vector<DeviceIdentity> slaves;
        if (facade.GetSlaves(master, slaves) != 0)
            slaves.clear();
        lines[master] = std::move(slaves);
    }
    for (const auto& [master, slaves] : lines) {
        std::string masterName;
        if (facade.GetDeviceName(master, masterName) != 0)
            continue;
        const std::string m = WithSerial(masterName, master.serial);
        OpcTagInfo node;
        node.fullName = node.name = m;
        node.master = master;
        tags.push_back(node);
        for (const DeviceIdentity& slave : slaves) {
            std::string slaveName;
            if (facade.GetDeviceName(slave, slaveName) != 0)
                continue;
            const std::string s = WithSerial(slaveName, slave.serial);
            OpcTagInfo device;
            device.fullName = m + "." + s;
            device.name = s;
            device.fullParentName = device.parentName = m;
            tags.push_back(device);
            std::vector<std::uint16_t> registers;
            std::vector<std::string> names;
            std::vector<std::uint8_t> addresses;
            if (facade.GetDeviceChannelRegisters(slave, registers) != 0 ||
                facade.GetDeviceChannelNames(slave, names) != 0 ||
                facade.GetDeviceBusAddresses(slave, addresses) != 0 || addresses.empty())
                continue;
            for (std::size_t i = 0; i < registers.size(); ++i) {
                OpcTagInfo tag;
                tag.name = i < names.size() ? names[i] : std::string();
                tag.fullParentName = device.fullName;
                tag.fullName = device.fullName + "." + tag.name;
                tag.parentName = s;
                tag.isTag = true;
                tag.reg = registers[i];
                tag.size = 2;
                tag.type = kFloatType;
                tag.address = i < addresses.size() ? addresses[i] : addresses.back();
                tag.lifeTime = kDefaultLifeTime;
                tag.master = master;
                tags.push_back(tag);
            }
        }
    }
}
