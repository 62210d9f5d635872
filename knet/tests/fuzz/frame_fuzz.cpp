// Pipe frames from an untrusted peer: the reader, the exact-length check and
// what the serving side does with the payloads of settings frames.
#include <cstdlib>
#include <cstring>

#include "knet/core/family.h"
#include "knet/core/frame.h"

namespace {

// Runs fuzz bytes through a FrameReader as a stream of pipe frames, aborting through Check when a
// ready frame's length leaves the header-to-maximum range. Well-formed client frames of the
// put-info or put-data type with an index below kDevices have their payload copied over an
// AdcInfo. That copy goes to each family's takeSettings or mergeData, then to makeConfig. After
// mergeData, the device's BufferADC64 must still be zero.
void Check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace knet;
    FrameReader reader;
    std::size_t used = 0;
    while (used < size && !reader.Broken()) {
        // Feed returns the bytes it consumed, so the loop ends once all input is used or the
        // reader reports Broken.
        used += reader.Feed(data + used, size - used);
        if (!reader.Ready())
            continue;
        const Frame& f = reader.Current();
        Check(f.Length() >= kFrameHeader && f.Length() <= kFrameMax);
        if (FrameWellFormed(f) && f.Class() == kFromClient &&
            (f.Type() == kReqPutInfo || f.Type() == kReqPutData) && f.Index() < kDevices) {
            for (const Family* fam : {&kFamilyE611, &kFamilyE622}) {
                AdcInfo device{};
                AdcInfo caller;
                // The device settings start zeroed, and the caller's come only from the payload
                // bytes.
                std::memcpy(&caller, f.Payload(), sizeof caller);
                if (f.Type() == kReqPutInfo)
                    fam->takeSettings(device, caller);
                else
                    fam->mergeData(device, caller);
                std::uint8_t block[1024];
                fam->makeConfig(device, 2, 0, block);
                Check(device.BufferADC64 == 0 || f.Type() == kReqPutInfo);
            }
        }
        // Each ready frame is passed over with Next before more bytes are fed.
        reader.Next();
    }
    return 0;
}
