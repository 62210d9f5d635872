// Module blocks: descriptors and replies through both family profiles, and
// ADC blocks through the stream that writes the shared ring.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "knet/core/family.h"
#include "knet/core/stream.h"

namespace {

// Feeds fuzz input to both module families and to the ADC stream, aborting through Check when a
// result leaves the bounds the test demands. The first 1024 bytes become a descriptor and the next
// 1024 a reply, both zero-padded. Each family applies, builds from and configures with them in
// turn. Input of at least 3072 bytes also supplies whole 1024-byte blocks from offset 2048, which
// TakeAdcBatch writes into a ring of 1000 to 3999 samples once per flag value.
void Check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace knet;
    std::uint8_t descriptor[1024] = {};
    std::uint8_t reply[1024] = {};
    std::memcpy(descriptor, data, std::min<std::size_t>(size, 1024));
    if (size > 1024)
        std::memcpy(reply, data + 1024, std::min<std::size_t>(size - 1024, 1024));
    for (const Family* fam : {&kFamilyE611, &kFamilyE622}) {
        AdcInfo info{};
        fam->applyReply(info, descriptor);
        const int foreign = fam->buildFromDescriptor(info, descriptor);
        // Any result from 1 to 13 or below 0 aborts; a nonzero one skips the remaining checks for
        // this family.
        Check(foreign == 0 || foreign >= 14);
        if (foreign != 0)
            continue;
        Check(info.Name[15] == '\0');
        Check(info.QuantityChannelADC >= 1 && info.QuantityChannelADC <= 32);
        fam->applyReply(info, reply);
        Check(info.SamplesPerBlockADC <= 504);
        std::uint8_t request[1024];
        fam->makeConfig(info, 1, 0xFFFF, request);
    }
    if (size >= 2048 + 1024) {
        // Example: size 5000 gives (5000 - 2048) / 1024 = 2 whole blocks, and the 904-byte tail is
        // ignored.
        const std::size_t blocks = (size - 2048) / 1024;
        std::vector<std::uint8_t> bytes(blocks * 1024);
        std::memcpy(bytes.data(), data + 2048, bytes.size());
        // Example: size 5000 gives 1000 + 5000 % 3000 = 3000 samples.
        const std::uint32_t ringSize = 1000 + (size % 3000);
        std::vector<std::int16_t> ring(ringSize);
        for (int flag : {0, 1}) {
            AdcStreamState s;
            s.expected = data[0];
            // The size argument is 2 + data[1] % 600, so it ranges from 2 to 601.
            TakeAdcBatch(s, bytes.data(), blocks, ring.data(), ringSize, 2 + data[1] % 600, flag,
                         64);
            // Both ring indexes must stay inside the ring, whatever the blocks held.
            Check(s.write < ringSize && s.pointer < ringSize);
        }
    }
    return 0;
}
