#include <bit>

#include "knet/core/family.h"

namespace knet {

std::uint32_t CountBits(std::uint32_t v) {
    return static_cast<std::uint32_t>(std::popcount(v));
}

std::uint32_t AllChannels(std::uint32_t n) {
    return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
}

}  // namespace knet
