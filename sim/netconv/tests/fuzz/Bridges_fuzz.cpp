// What a TCP peer may send to a simulated converter: any bytes, in any chunks,
// through both line bridges.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/netconv/LineBridge.h"
#include "sim/nxxx/LineDescription.h"

namespace {

// Builds the line once and keeps it for every run: one device at address 5 (type 11, serial
// 0x1a2b, 64 registers). If the description is refused, the process aborts, because no run could
// mean anything without the line.
velkor::sim::SimLine& Line() {
    static velkor::sim::SimLine* line = [] {
        auto* l = new velkor::sim::SimLine();
        velkor::sim::LineDescription d;
        velkor::sim::DeviceDescription device;
        std::string error;
        if (velkor::sim::ParseDeviceOption("5:11:0x1a2b:64", device, error) != 0)
            std::abort();
        d.devices.push_back(device);
        if (velkor::sim::BuildLine(d, *l, error) != 0)
            std::abort();
        return l;
    }();
    return *line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Fresh bridges on each run over the one shared line, so no framing state carries over from an
    // earlier input.
    velkor::sim::ModbusTcpBridge tcp(Line(), false);
    velkor::sim::RawRtuBridge raw(Line(), true, false);
    velkor::sim::ModbusTcpBridge::Options canOptions;
    canOptions.pace = false;
    canOptions.maxLength = 7 + 2048;
    canOptions.wideCounts = true;
    canOptions.silenceExceptionMs = 0;
    std::size_t streamed = 0;
    // Adds up the bytes of each streamed batch. The check after the loop requires the total to be
    // a whole number of 12-byte records.
    canOptions.stream = [&](const velkor::sim::Bytes& records) { streamed += records.size(); };
    auto control = std::make_shared<velkor::sim::SegmentFaultControl>();
    // The segment faults depend on the input's length. For example, size 7 gives {true, 1, 1} and
    // size 6 gives {false, 1, 0}.
    control->Set({size % 2 == 1, 1, static_cast<int>(size % 3)});
    velkor::sim::SegmentingBridge can(
        std::make_unique<velkor::sim::ModbusTcpBridge>(Line(), canOptions), control);
    std::size_t i = 0;
    while (i < size) {
        // The first byte of each chunk sets the chunk's length to 1..32, cut to what is left. For
        // example, 0x45 is 69, 69 % 32 is 5, so the chunk is 6 bytes.
        const std::size_t chunk = std::min<std::size_t>(data[i] % 32 + 1, size - i);
        // Any Modbus TCP answer shorter than 8 bytes counts as a failure.
        for (const auto& o : tcp.Receive(data + i, chunk))
            if (o.bytes.size() < 8)
                std::abort();
        raw.Receive(data + i, chunk);
        can.Receive(data + i, chunk);
        // A set high bit stands for a silence on the line: a raw frame that is waiting for its gap
        // is ended here.
        if ((data[i] & 0x80) != 0 && raw.PendingGapMs() >= 0)
            raw.Flush();
        i += chunk;
    }
    // Ends any request still held, so its answer is produced before the streamed count is checked.
    raw.Flush();
    if (streamed % 12 != 0)
        std::abort();
    // Empties the shared line's request log so it does not grow from run to run.
    Line().TakeRequestLog();  // keep the line's log from growing across runs
    return 0;
}
