// Bytes received on one channel of a link and not yet taken by the user: a
// ring of fixed capacity, allocated on first use. Appending stops at the
// capacity; the caller leaves the rest where it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace netlib {

class ReceiveQueue {
public:
    explicit ReceiveQueue(std::size_t capacity = 64 * 1024) : capacity_(capacity) {}

    std::size_t Size() const { return size_; }
    std::size_t Room() const { return capacity_ - size_; }
    std::size_t Capacity() const { return capacity_; }

    // Copies as many of the n bytes as there is room for; returns that number.
    std::size_t Append(const std::uint8_t* data, std::size_t n);
    // Moves up to n bytes out (in order); returns the number moved.
    std::size_t Take(std::uint8_t* out, std::size_t n);
    // Drops the oldest n bytes (at most Size()).
    void Drop(std::size_t n);
    // Drops every whole unit of `unit` bytes; a shorter remainder stays.
    void DropWholeUnits(std::size_t unit) { Drop(size_ / unit * unit); }
    // Empties the queue and gives its memory back.
    void Clear();

private:
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> ring_;
    std::size_t head_ = 0;  // oldest byte
    std::size_t size_ = 0;
};

}  // namespace netlib
