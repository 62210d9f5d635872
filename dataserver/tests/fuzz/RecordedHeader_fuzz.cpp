// Recorded-signal headers as the playback reads them, whatever a file holds:
// every key's value stays within its line and its length, and the numbers
// taken from it are finite.
#include <cmath>
#include <cstdint>
#include <string>

#include "velkor/dataserver/RecordedFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           std::min(size, velkor::dataserver::kMaxHeaderBytes));
    const velkor::dataserver::RecordedHeader h = velkor::dataserver::ParseRecordedHeader(text);
    for (const float v : {h.Freq, h.AbsVolt, h.Gain, h.Ampl, h.Sense, h.Refer, h.MaxLevel, h.DC})
        if (!std::isfinite(v))
            __builtin_trap();
    if (h.Usable && !(h.Freq > 0))
        __builtin_trap();
    for (const char* key : {"FRQ", "GAIN", "ABSVOLT", "SENSE", "AMPL", "REFER", "MAXLEVEL", "DC",
                            "FORMAT", "CONVERT", "DATE", "START", "TypeAdc", "Serial", "ID"}) {
        const std::string value = velkor::dataserver::HeaderValue(text, key);
        if (value.size() > 99 || value.find('\n') != std::string::npos ||
            value.find('\t') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
