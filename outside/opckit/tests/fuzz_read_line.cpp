// Value lines as a server might send them: parsing never fails unsafely, and a
// line that parses formats back to one that parses to the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velkor/opckit/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkor::opckit;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    ReadItem item;
    if (!ParseReadLine(line, item))
        return 0;
    ReadItem again;
    if (!ParseReadLine(FormatReadLine(item.fullName, item.state), again) ||
        !(again.state.value == item.state.value) || again.state.quality != item.state.quality)
        std::abort();
    return 0;
}
