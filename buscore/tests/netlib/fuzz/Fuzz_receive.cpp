// The received-bytes queue of a link under any sequence of arrivals, takes and
// whole-unit drops, checked against a plain model.
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "buscore/netlib/ReceiveQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    netlib::ReceiveQueue q(static_cast<std::size_t>(data[0]) * 4 + 1);
    std::deque<std::uint8_t> model;
    std::size_t i = 1;
    while (i < size) {
        const std::uint8_t op = data[i++];
        const std::size_t n = op >> 2;
        switch (op & 3) {
            case 0: {  // an arrival of up to n bytes
                const std::size_t len = std::min(n, size - i);
                const std::size_t taken = q.Append(data + i, len);
                if (taken != std::min(len, q.Capacity() - model.size()))
                    std::abort();
                model.insert(model.end(), data + i, data + i + taken);
                i += len;
                break;
            }
            case 1: {  // the user takes up to n bytes
                std::uint8_t out[64];
                const std::size_t got = q.Take(out, n);
                if (got != std::min(n, model.size()))
                    std::abort();
                for (std::size_t k = 0; k < got; ++k) {
                    if (out[k] != model.front())
                        std::abort();
                    model.pop_front();
                }
                break;
            }
            case 2:  // the stream channel drops whole records
                q.DropWholeUnits(12);
                model.erase(model.begin(),
                            model.begin() + static_cast<long>(model.size() / 12 * 12));
                break;
            default:
                q.Clear();
                model.clear();
                break;
        }
        if (q.Size() != model.size() || q.Size() > q.Capacity())
            std::abort();
    }
    return 0;
}
