// Descriptor blocks as they come from devices: the reader ends whatever the
// blocks are (a device that always sends full blocks included), within the
// register space, and hands each device what was read at its address when it
// was read to its end.
#include "ModuleFuzz.h"
#include "buscore/modules/DescriptionReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto devices = fuzz::TwoDevices();
    CDescriptionReader reader({devices[0].get(), devices[1].get()});
    // Control bit 2: a full block of 120 registers.
    const auto shape = [](ExchangePackage& answer, std::uint8_t control) {
        if (control & 0x04)
            answer.dataLength = 240;
    };
    fuzz::Run(in, reader, 6, 2 * (0x10000 / 120 + 1), shape, [] {});
    for (const auto& [address, words] : reader.Descriptors()) {
        fuzz::Check(address == 3 || address == 4);
        // At most 546 blocks of at most 127 words.
        fuzz::Check(words.size() <= 546u * 127u);
    }
    for (const auto& device : devices) {
        reader.ApplyResult(*device);
        const auto it = reader.Descriptors().find(device->GetFirstAddress());
        const std::size_t expected =
            it == reader.Descriptors().end() || !reader.ReadWhole(it->first) ? 0
                                                                             : it->second.size();
        fuzz::Check(device->Descriptors().size() == expected);
    }
    return 0;
}
