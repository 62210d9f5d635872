// Clients can write anything into the shared block: the ring records, the
// channel slots and the counts the reader works with. Whatever they hold, the
// per-pass ring work and a client's read stay inside the memory.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ChannelTable.h"
#include "velkor/dataserver/SampleConversion.h"
#include "velkor/dataserver/ServerContext.h"

namespace {

using namespace velkor::dataserver;

constexpr int kSlots = 16;  // records the input overwrites

struct Server {
    Server() {
        void* memory = mmap(nullptr, kSharedDataFloats * sizeof(float), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        info = std::make_unique<SrvInfo>();
        ctx.Info = info.get();
        ctx.Data = static_cast<float*>(memory);
        ctx.DataFloats = kSharedDataFloats;
        ctx.AreaClean.fill(true);
        for (SrvPhysChan& p : info->PhysChan)
            for (int& base : p.Base)
                base = -1;
        AllocateChannelRings(ctx, 0);
        pristine = *info;
    }
    std::unique_ptr<SrvInfo> info;
    ServerContext ctx;
    SrvInfo pristine;
};

template <class T>
void Overlay(T& record, const std::uint8_t*& data, std::size_t& size) {
    const std::size_t n = std::min(size, sizeof record);
    std::memcpy(&record, data, n);
    data += n;
    size -= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server* server = new Server;
    SrvInfo& info = *server->info;
    // Back to the laid-out block, then the input over what clients reach.
    info.QuantityChannel = server->pristine.QuantityChannel;
    info.FileMode = 0;
    info.QuantityModule = 0;
    info.Module[0] = server->pristine.Module[0];
    std::memcpy(info.Chan, server->pristine.Chan, sizeof(SrvChannel) * kSlots);
    std::memcpy(info.PhysChan, server->pristine.PhysChan, sizeof(SrvPhysChan) * kSlots);
    Overlay(info.QuantityChannel, data, size);
    Overlay(info.FileMode, data, size);
    Overlay(info.QuantityModule, data, size);
    Overlay(info.Module[0].Info.Channel, data, size);
    Overlay(info.Module[0].Info.FreqADC, data, size);
    for (int s = 0; s < kSlots && size > 0; ++s) {
        Overlay(info.Chan[s], data, size);
        Overlay(info.PhysChan[s], data, size);
    }

    ServerContext& ctx = server->ctx;
    AlignVirtualLevels(ctx);
    Decimate(ctx);
    AccountLevel0(ctx);
    ComputeChannelScales(ctx);
    SlotMap map;
    MapModuleSlots(ctx, &map);
    std::vector<float> out(64);
    for (int s = 0; s < kSlots; ++s)
        for (int k = 0; k < kLevels; ++k)
            ReadLatest(info, ctx.Data, ctx.DataFloats, s, k, 64, out.data());
    return 0;
}
