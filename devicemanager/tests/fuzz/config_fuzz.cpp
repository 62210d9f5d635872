// The parser of the two areas of "MyDataN000" on arbitrary bytes: the first
// eight bytes are the two counts as the server wrote them, the rest is split
// between the descriptor and the value area. Every text is built and every
// writable value written back, so reads and writes past the areas show.
#include <cstdint>
#include <cstring>
#include <memory>

#include "velkor/devicemanager/nxxx/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor::nxxx;
    if (size < 8)
        return 0;
    auto block = std::make_unique<shared_block>();
    std::memset(block.get(), 0, sizeof *block);
    std::memcpy(&block->header.descriptor_bytes, data, 4);
    std::memcpy(&block->header.value_bytes, data + 4, 4);
    data += 8;
    size -= 8;
    const std::size_t half = size / 2;
    std::memcpy(block->descriptors, data, std::min(half, area_bytes));
    std::memcpy(block->values, data + half, std::min(size - half, area_bytes));
    const device_config cfg(block.get());
    for (const auto& page : cfg.pages) {
        for (const auto& p : page->params) {
            std::string text;
            std::vector<std::string> items;
            p->text(text, items);
            p->set_text(p->built_text);
        }
    }
    return 0;
}
