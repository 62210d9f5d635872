// The time-marker codec over whatever a module delivers and whatever clients
// leave in the module record: the device record is decoded or refused, the
// published frame reads back, and the server's detection and publishing stay
// inside the module's ring and the level-0 rings.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzServer.h"
#include "velkor/dataserver/TimeMarkers.h"

namespace {

using namespace velkor::dataserver;

constexpr int kRingWords = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The pure codec first.
    const auto count = static_cast<std::int32_t>(size / 4);
    std::vector<std::uint32_t> samples(size / 4 + 1);
    std::memcpy(samples.data(), data, size / 4 * 4);
    std::int32_t flag = -1;
    FindMarkerFlag(samples.data(), count, &flag);
    DeviceMarker marker;
    if (DecodeTimeMarker(samples.data(), count, &marker) >= 0)
        PublishedStatus(marker);
    std::vector<float> floats(samples.size());
    std::memcpy(floats.data(), samples.data(), floats.size() * 4);
    PublishedMarker published;
    FindPublishedMarker(floats.data(), count, &published);
    if (size >= 5) {
        std::uint32_t time = 0;
        std::memcpy(&time, data, 4);
        std::vector<float> frame(kFrameBits, 1.0f);
        if (EmbedTimeMarker(frame.data(), kFrameBits, time, data[4], 0) != 0 ||
            !FindPublishedMarker(frame.data(), kFrameBits, &published) || published.Time != time ||
            published.Status != data[4] || published.Start != 0)
            __builtin_trap();
    }

    // The server's side, with a module record a client may have spoiled.
    static FuzzServer* server = new FuzzServer;
    static std::vector<std::int16_t> ring(kRingWords);
    SrvInfo& info = *server->info;
    ServerContext& ctx = server->ctx;
    ctx.Adc[0] = {ring.data(), kRingWords};
    info.Module[0] = server->pristine.Module[0];
    std::memcpy(info.Chan, server->pristine.Chan, sizeof(SrvChannel) * 4);
    std::memcpy(info.PhysChan, server->pristine.PhysChan, sizeof(SrvPhysChan) * 4);
    SrvModule& mod = info.Module[0];
    mod.typeADC = 14;
    mod.Info.BitsADC = 32;
    mod.Info.SizeBufferADC = kRingWords;
    info.QuantityModule = 1;
    info.QuantityChannel = 4;
    std::uint8_t channels = 0;
    std::int32_t frames = 0;
    Overlay(channels, data, size);
    Overlay(frames, data, size);
    Overlay(mod.Info.Pointer, data, size);
    Overlay(mod.Info.FreqADC, data, size);
    Overlay(mod.MarkerScan, data, size);
    Overlay(mod.MarkerPending, data, size);
    Overlay(mod.MarkerTime, data, size);
    Overlay(mod.MarkerBit, data, size);
    Overlay(mod.MarkerStart, data, size);
    Overlay(info.StartTimeFirst.Seconds, data, size);
    mod.Info.QuantityChannelADCWork = channels % 5;
    for (int s = 0; s < 4; ++s) {
        info.Chan[s].ModuleIndex = 0;
        info.Chan[s].Kind = 0;
        Overlay(info.PhysChan[s].PointFile[0], data, size);
        Overlay(info.PhysChan[s].Total, data, size);
    }
    const std::size_t words = std::min<std::size_t>(size / 2, kRingWords);
    std::memcpy(ring.data(), data, words * 2);
    HandleModuleMarkers(ctx, 0, 0, 4, frames % 4096);
    return 0;
}
