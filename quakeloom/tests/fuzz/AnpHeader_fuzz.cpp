// Header texts of recorded signals: parsing, key lookup and writing back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controls/AnpRecorderControl.h"
#include "seismic/AnpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    AnpHeader header;
    // The parsed header is written back as a field block, turned into the recorder's header text,
    // and that text is parsed again.
    header.ParseText(text);
    (void)header.Frequency();
    const auto block = header.ToFieldBlock();
    AnpHeader again;
    again.ParseText(velkor::controls::AnpRecorderControl::HeaderText(block));
    // Each known key is also looked up directly in the raw input.
    for (const char* key : velkor::controls::kAnpKeys)
        (void)GetAnpValue(text, key);
    return 0;
}
