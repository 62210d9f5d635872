#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace modbus::diagnostic {

// A time series that keeps its newest `capacity` samples. Storage grows with
// the samples up to the capacity and never beyond it; once full, each new
// sample overwrites the oldest in place.
template <class T>
class CHistoryRing {
public:
    explicit CHistoryRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    void Push(T sample) {
        if (data_.size() < capacity_) {
            if (data_.size() == data_.capacity())
                data_.reserve(std::min(capacity_, std::max<std::size_t>(64, 2 * data_.size())));
            data_.push_back(sample);
            return;
        }
        data_[oldest_] = sample;
        if (++oldest_ == capacity_)
            oldest_ = 0;
    }

    std::size_t Size() const { return data_.size(); }
    std::size_t Capacity() const { return capacity_; }

    void Clear() {
        data_.clear();
        oldest_ = 0;
    }

    // Appends the samples to `out`, oldest first.
    void AppendTo(std::vector<T>& out) const {
        const auto split = data_.begin() + static_cast<std::ptrdiff_t>(oldest_);
        out.insert(out.end(), split, data_.end());
        out.insert(out.end(), data_.begin(), split);
    }

private:
    std::size_t capacity_;
    std::vector<T> data_;
    std::size_t oldest_ = 0;  // index of the oldest sample once full
};

}  // namespace modbus::diagnostic
