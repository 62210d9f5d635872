#include "serviceapp/widgets/GraphDecimation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace serviceapp {
namespace {

constexpr int kLanes = 8;

// Comparisons with NaN are false, so gaps drop out of min and max. Eight
// independent lanes let the compiler keep them in vector registers.
std::pair<float, float> MinMax(const float* p, const float* end) {
    float lo[kLanes], hi[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        lo[k] = std::numeric_limits<float>::infinity();
        hi[k] = -std::numeric_limits<float>::infinity();
    }
    for (; end - p >= kLanes; p += kLanes)
        for (int k = 0; k < kLanes; ++k) {
            lo[k] = p[k] < lo[k] ? p[k] : lo[k];
            hi[k] = p[k] > hi[k] ? p[k] : hi[k];
        }
    for (int k = 0; p < end; ++p, ++k) {
        lo[k] = *p < lo[k] ? *p : lo[k];
        hi[k] = *p > hi[k] ? *p : hi[k];
    }
    for (int k = 1; k < kLanes; ++k) {
        lo[0] = lo[k] < lo[0] ? lo[k] : lo[0];
        hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
    }
    return {lo[0], hi[0]};
}

}  // namespace

std::vector<GraphColumn> DecimateSeries(std::span<const float> samples, std::int32_t columns) {
    std::vector<GraphColumn> out;
    const std::uint64_t n = samples.size();
    if (n == 0 || columns <= 0)
        return out;
    const std::uint64_t w = static_cast<std::uint64_t>(columns);
    out.reserve(static_cast<std::size_t>(n < w ? n : w));
    for (std::uint64_t c = 0; c < w; ++c) {
        // Samples whose i * w / n is c: from ceil(c * n / w) up to ceil((c + 1) * n / w).
        const std::uint64_t begin = (c * n + w - 1) / w;
        const std::uint64_t end = ((c + 1) * n + w - 1) / w;
        if (begin >= end)
            continue;
        auto [lo, hi] = MinMax(samples.data() + begin, samples.data() + end);
        if (lo <= hi && (std::isinf(lo) || std::isinf(hi))) {
            // Rare: an infinite sample is a gap too; look again without it.
            lo = std::numeric_limits<float>::infinity();
            hi = -lo;
            for (std::uint64_t i = begin; i < end; ++i)
                if (std::isfinite(samples[i])) {
                    lo = std::min(lo, samples[i]);
                    hi = std::max(hi, samples[i]);
                }
        }
        out.push_back(
            GraphColumn{static_cast<std::int32_t>(c), samples[begin], samples[end - 1], lo, hi});
    }
    return out;
}

}  // namespace serviceapp
