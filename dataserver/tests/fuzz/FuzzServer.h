// A data server for the fuzz targets: a block of its own with the rings laid
// out in 400 MB of lazily zeroed private memory, the block as laid out to go
// back to before each input, and the input laid over the block's records.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "velkor/dataserver/ChannelRings.h"
#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

struct FuzzServer {
    FuzzServer() {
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

// The next bytes of the input over `record`, as far as they go.
template <class T>
void Overlay(T& record, const std::uint8_t*& data, std::size_t& size) {
    const std::size_t n = std::min(size, sizeof record);
    std::memcpy(&record, data, n);
    data += n;
    size -= n;
}

}  // namespace velkor::dataserver
