// Arbitrary answer words handed to the structure diagnostics: every walk stays
// inside the words and ends, and the history keeps its shape.
#include <cstddef>
#include <cstdint>

#include "buscore/diagnostics/DataQualityDiagnostic.h"
#include "buscore/diagnostics/LineSynchronizationDiagnostic.h"
#include "buscore/diagnostics/NetSynchronizationDiagnostic.h"
#include "buscore/diagnostics/StructureInfo.h"
#include "velkor/platform/clock.h"

namespace {

using namespace modbus::diagnostic;

// Builds one info of the given type from the address and raw words and adds it, always passing
// true.
template <class Info>
void Feed(CDiagnostic& d, std::uint8_t address, const std::vector<std::uint16_t>& words) {
    Info info;
    info.address = address;
    info.words = words;
    d.Add(info, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // Static, so one virtual clock is installed once and keeps advancing across inputs.
    static velkor::platform::VirtualClock clock;
    static velkor::platform::ScopedClock scoped(clock);
    const std::uint8_t address = data[0];
    // The first byte is the address and the rest form little-endian words; an odd trailing byte is
    // dropped, so a size of 6 gives 2 words from bytes 1 to 4.
    std::vector<std::uint16_t> words((size - 1) / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));

    CLineSynchronizationDiagnostic line(4);
    CNetSynchronizationDiagnostic net(4);
    CDataQualityDiagnostic quality(4);
    for (int step = 0; step < 6; ++step) {
        Feed<CLineSynchronizationInfo>(line, address, words);
        Feed<CNetSynchronizationInfo>(net, address, words);
        Feed<CDataQualityInfo>(quality, address, words);
        // Just over a second per step, so each of the 6 feeds can fall in a new second of the
        // history.
        clock.Advance(std::chrono::milliseconds(1001));
    }
    std::vector<float> series;
    std::vector<double> times;
    for (CDiagnostic* d : {static_cast<CDiagnostic*>(&line), static_cast<CDiagnostic*>(&net),
                           static_cast<CDiagnostic*>(&quality)}) {
        d->CopyHistoryTimes(times);
        for (std::uint8_t kind = 13; kind <= 34; ++kind) {
            // A series that exists must hold one value per time stamp; otherwise the run traps.
            if (d->CopyHistoryValues(address, kind, series) && series.size() != times.size())
                __builtin_trap();
        }
    }
    return 0;
}
