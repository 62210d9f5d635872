// What a converter may send back: any bytes, in any segments, through the
// Modbus TCP frame cutter and the raw echo filter.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "buscore/masters/EthernetFramer.h"

namespace {

// Serves the fuzz input as the converter's answer, one segment at a time, and swallows whatever is
// sent to it.
class FuzzLink : public IEthernetLink {
public:
    FuzzLink(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int Send(const std::uint8_t*, int) override { return kEthLibOk; }
    // For example, with 100 bytes left and 45 as the next byte, 45 % 40 + 1 gives a segment of 6.
    // Segments run from 1 to 40 bytes and are capped at what is left. Once the input is used up,
    // the link reports 0 bytes waiting.
    int Waiting(bool, int& n) override {
        // The first byte of what is left picks the segment's size.
        n = at_ < size_ ? static_cast<int>(std::min<std::size_t>(data_[at_] % 40 + 1, size_ - at_))
                        : 0;
        return kEthLibOk;
    }
    int Receive(bool, std::uint8_t* out, int& n) override {
        // A negative request counts as 0, and no request reads past the input. `at_` moves by the
        // bytes actually copied, and `n` reports that count back to the caller.
        const std::size_t k = std::min(static_cast<std::size_t>(std::max(n, 0)), size_ - at_);
        std::copy_n(data_ + at_, k, out);
        at_ += k;
        n = static_cast<int>(k);
        return kEthLibOk;
    }
    bool Done() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

// Pulls segments until the input is used up and drains every whole frame after each pull. The run
// aborts if a pull fails, if the framer buffers more than its capacity, or if a frame claims more
// bytes than the payload holds. The whole input then goes through the echo filter at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t request[8] = {5, 3, 0, 0, 0, 2, 0xC5, 0x8F};
    FuzzLink link(data, size);
    CEthernetFramer framer;
    framer.SendModbusTcp(link, request, sizeof request);
    CEchoFilter echo;
    echo.Expect(request, sizeof request);
    std::vector<std::uint8_t> passed;
    std::uint8_t payload[64];
    while (!link.Done()) {
        if (framer.PullModbusTcp(link) < 0)
            std::abort();
        if (framer.Buffered() > CEthernetFramer::kBufferSize)
            std::abort();
        std::size_t n = 0;
        int r;
        while ((r = framer.NextModbusTcpFrame(payload, sizeof payload, n)) !=
                   CEthernetFramer::kIncomplete &&
               r != CEthernetFramer::kBadFrame) {
            if (n > sizeof payload)
                std::abort();
        }
    }
    echo.Feed(data, size, passed);
    // Every input byte must be accounted for exactly once: either passed on, held back, or taken
    // up by the one expected echo of the request.
    if (passed.size() + echo.Held() + (echo.EchoSeen() ? sizeof request : 0) != size)
        std::abort();
    return 0;
}
