// Whatever a device list holds, a writer's merge gives a list that parses
// again and holds the written device's entry with its values, and the reader
// takes only finite, usable calibration values from it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/DevicesConfig.h"

namespace {

using namespace velkor::devlist;

// One file for every input, in a folder of this run.
std::string ListFile() {
    static const std::string path = [] {
        static char folder[] = "/tmp/devlist-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            std::abort();
        std::atexit([] {
            const std::string list = std::string(folder) + "/devices.cfg";
            std::remove(list.c_str());
            std::remove((list + ".lock").c_str());
            std::remove(folder);
        });
        return std::string(folder) + "/devices.cfg";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    pugi::xml_document doc;
    const bool parses =
        static_cast<bool>(doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8));
    if (!parses)
        doc.reset();
    pugi::xml_node root = ListRoot(doc);
    if (!root)
        root = doc.append_child("Config");
    knet::AdcInfo block{};
    block.Rate = 12345;
    block.KodAmplify[0] = 7;
    DeviceEntry entry;
    entry.Name = "FUZZ";
    entry.Type = 14;
    entry.Serial = 26;
    entry.Block = &block;
    entry.ExtFreqDac = 0.1;
    const pugi::xml_node channels = WriteDeviceEntry(root, entry);
    ChannelEntry c;
    c.Index = 3;
    c.Name = "Канал";
    c.Sense = 0.5;
    WriteChannelEntry(channels, c);

    const std::string text = FormatDeviceList(doc);
    pugi::xml_document again;
    if (!again.load_string(text.c_str()))
        __builtin_trap();
    const pugi::xml_node device = FindDeviceEntry(ListRoot(again), 14, 26);
    if (!device || std::strcmp(device.child("Rate").text().get(), "12345") != 0 ||
        std::strcmp(device.child("ExtFreqDAC").text().get(), "0.1") != 0)
        __builtin_trap();
    const pugi::xml_node channel =
        device.child("Channels").find_child_by_attribute("Channel", "id", "3");
    if (!channel || std::strcmp(channel.child("Sense").text().get(), "0.5") != 0)
        __builtin_trap();

    // The reader over the input bytes as given: the calibration it takes is usable.
    // (A list that does not parse would only be kept aside.)
    if (!parses)
        return 0;
    const std::string path = ListFile();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    CDevicesConfig reader("Fuzz");
    for (const std::int32_t serial : {26, 0, 1}) {
        if (!reader.FindDevice(path, 14, serial))
            continue;
        std::vector<ChannelRecord> records;
        reader.ReadChannels(records);
        for (const ChannelRecord& r : records)
            if (!std::isfinite(r.Sense) || r.Sense == 0 || !std::isfinite(r.Amplify) ||
                r.Amplify == 0 || !std::isfinite(r.Reference) || !std::isfinite(r.Shift))
                __builtin_trap();
    }
    return 0;
}
