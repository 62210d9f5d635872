// A stream of host frames as a peer might send it: decoded frame by frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dialogbase/FormatOne.h"
#include "dialogbase/HostFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    while (offset < size) {
        dialogbase::HostFrame frame;
        std::size_t used = 0;
        const auto status = dialogbase::DecodeHostFrame(data + offset, size - offset, frame, used);
        if (status != dialogbase::FrameStatus::Complete)
            break;
        if (dialogbase::EncodeHostFrame(frame).size() != used)
            std::abort();
        offset += used;
    }
    (void)dialogbase::FormatOne(std::string(reinterpret_cast<const char*>(data), size), 42.5);
    return 0;
}
