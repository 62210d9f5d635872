/*
 * Fixed-capacity byte ring. Append copies as much as fits behind the queued bytes and allocates
 * the buffer on first use. Take copies from the front and then drops those bytes. Clear releases
 * the buffer.
 */
#include "buscore/netlib/ReceiveQueue.h"

#include <algorithm>
#include <cstring>

namespace netlib {

std::size_t ReceiveQueue::Append(const std::uint8_t* data, std::size_t n) {
    n = std::min(n, Room());
    if (n == 0)
        return 0;
    if (!ring_)
        ring_ = std::make_unique<std::uint8_t[]>(capacity_);
    // A write may wrap. With capacity 8, head 6, size 1 and n 3, tail is 7, so one byte lands at
    // index 7 and two at index 0.
    const std::size_t tail = (head_ + size_) % capacity_;
    const std::size_t first = std::min(n, capacity_ - tail);
    std::memcpy(ring_.get() + tail, data, first);
    std::memcpy(ring_.get(), data + first, n - first);
    size_ += n;
    return n;
}

std::size_t ReceiveQueue::Take(std::uint8_t* out, std::size_t n) {
    n = std::min(n, size_);
    if (n == 0)
        return 0;
    const std::size_t first = std::min(n, capacity_ - head_);
    std::memcpy(out, ring_.get() + head_, first);
    std::memcpy(out + first, ring_.get(), n - first);
    Drop(n);
    return n;
}

void ReceiveQueue::Drop(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    // Head returns to 0 whenever the queue empties.
    head_ = size_ == 0 ? 0 : (head_ + n) % capacity_;
}

void ReceiveQueue::Clear() {
    ring_.reset();
    head_ = 0;
    size_ = 0;
}

}  // namespace netlib
