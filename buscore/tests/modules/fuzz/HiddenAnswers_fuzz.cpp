// Arbitrary bytes as what a line carried during the address-assignment window:
// the scan stays inside them, the module works out addresses and sends one
// frame per device found, and addresses never end up shared while free ones
// remain. The first byte chooses raw bytes, or records of {address, serial}
// framed as valid answers with the input's noise between them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "buscore/modules/HiddenProtocolInitializer.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/records/Crc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    std::vector<std::uint8_t> stream;
    if (data[0] % 2 == 0) {
        stream.assign(data + 1, data + size);
    } else {
        // Records of 10 bytes: address, 8 serial bytes, then one byte of noise count.
        for (std::size_t at = 1; at + 10 <= size; at += 10) {
            const std::size_t frame = stream.size();
            stream.push_back(0xED);
            stream.insert(stream.end(), data + at, data + at + 9);
            const std::uint16_t crc = Crc16Modbus(0xFFFF, stream.data() + frame, 10);
            stream.push_back(static_cast<std::uint8_t>(crc >> 8));
            stream.push_back(static_cast<std::uint8_t>(crc));
            stream.insert(stream.end(), data[at + 9] % 8, data[at + 9]);
        }
    }

    CHiddenProtocolInitializer::Devices devices;
    CHiddenProtocolInitializer::ScanAnswers(stream.data(), stream.size(),
                                            [&](std::uint8_t address, std::uint64_t serial) {
                                                devices[serial] = {address, address};
                                            });
    CHiddenProtocolInitializer::WorkOutAddresses(devices);
    // With room for everybody (addresses 1 and 3..63), nobody shares or is
    // left out of reach.
    if (devices.size() <= 61) {
        std::array<int, 256> holders{};
        for (const auto& [serial, a] : devices) {
            if (a.second == 0 || a.second == 2 || a.second > 63 || ++holders[a.second] > 1)
                std::abort();
        }
    }

    // The module on the same bytes: one frame per device, then the end.
    CHiddenProtocolInitializer module;
    ExchangePackage p;
    module.FillRequest(p);
    module.OnReceivedBytes(stream.data(), stream.size());
    ExchangePackage answer;
    answer.kind = ModuleKind::HiddenProtocolInitializer;
    module.OnResponse(answer);
    std::size_t frames = 0;
    while (module.FillRequest(p) == 0) {
        if (++frames > devices.size())
            std::abort();
        module.OnResponse(answer);
    }
    if (frames != devices.size())
        std::abort();
    return 0;
}
