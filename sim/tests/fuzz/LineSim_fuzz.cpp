// Whatever a master sends, the simulated line answers within bounds; whatever a
// line description holds, it is read or refused with a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "buscore/config/ImageBuilder.h"
#include "sim/nxxx/LineDescription.h"
#include "sim/nxxx/SimLine.h"

namespace {

using namespace velkor::sim;

SimLine& Line() {
    static SimLine line;
    static const bool filled = [] {
        SimDevice d(11, 0x1a2b, {5, 6});
        ImageBuilder b;
        b.Identification(11, 0x1a2b, 0, 5).Channel("A").Channel("B");
        d.configuration = b.PadTo(300).Configuration();
        d.descriptors = b.Descriptors();
        d.inputRegisters.assign(16, 0x1234);
        line.AddDevice(std::move(d));
        // A bare image: no identification to report an address in.
        SimDevice bare(12, 7, {1});
        bare.configuration.assign(3, 0xFFFF);
        line.AddDevice(std::move(bare));
        return true;
    }();
    (void)filled;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    if (mode % 2 == 0) {
        // As a request frame; mostly with a right CRC so that handlers are reached.
        Bytes frame(data, data + size);
        if (mode % 4 == 0)
            AppendCrc(frame);
        std::size_t total = 0;
        for (const auto& chunk : Line().Transact(frame))
            total += chunk.bytes.size();
        if (total > 5 + 2 * 125)
            __builtin_trap();
        Line().TakeRequestLog();
        return 0;
    }
    LineDescription description;
    std::string error;
    const int rc = ParseLineDescription(std::string_view(reinterpret_cast<const char*>(data), size),
                                        "", description, error);
    if ((rc == 0) != error.empty())
        __builtin_trap();
    return 0;
}
