#include "ConvertKernels.h"

#include <bit>
#include <cstring>
#include <utility>

// A second body for processors with AVX2, chosen when the program loads.
// ThreadSanitizer cannot run a resolver that early in the program's start:
// one body there.
#if defined(__SANITIZE_THREAD__)
#define VELKOR_NO_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKOR_NO_CLONES 1
#endif
#endif
#if defined(__x86_64__) && defined(__has_attribute) && !defined(VELKOR_NO_CLONES)
#if __has_attribute(target_clones)
#define VELKOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VELKOR_CLONES
#define VELKOR_CLONES
#endif

namespace velkor::dataserver {

namespace {

// Frames handled at a time: the raw samples of every channel of a block sit
// in the first-level cache while they are converted.
constexpr int kBlockFrames = 128;

template <class Sample>
inline Sample Load(const std::int16_t* p) {
    if constexpr (sizeof(Sample) == 2) {
        return *p;
    } else {
        Sample v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

// One channel's run of raw samples into floats; the samples are `Sample`
// values laid out as 16-bit words.
template <class Sample, class Word>
[[gnu::always_inline]] inline void Channel(const Word* __restrict raw, std::int32_t count,
                                           float scale, float offset, float* __restrict out,
                                           Sample& hi, Sample& lo) {
    constexpr int kStep = sizeof(Sample) / sizeof(Word);
    Sample h = hi;
    Sample l = lo;
    for (std::int32_t i = 0; i < count; ++i) {
        Sample v;
        std::memcpy(&v, raw + i * kStep, sizeof v);
        h = v > h ? v : h;
        l = v < l ? v : l;
        float x = static_cast<float>(v);
        x = x * scale;
        x = x - offset;
        if constexpr (sizeof(Sample) == 4)
            x = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & ~1u);
        out[i] = x;
    }
    hi = h;
    lo = l;
}

// N channels known at compile time: the frames of a block are first sorted
// into one run per channel, then each run is converted in one vector loop.
template <int N, class Sample>
[[gnu::always_inline]] inline void Frames(const std::int16_t* __restrict src, std::int32_t frames,
                                          const float* __restrict scale,
                                          const float* __restrict offset, float* const* out,
                                          Sample* hi, Sample* lo) {
    constexpr int kWords = sizeof(Sample) / 2;
    if constexpr (N == 1) {
        Channel<Sample>(src, frames, scale[0], offset[0], out[0], hi[0], lo[0]);
        return;
    }
    Sample raw[N][kBlockFrames];
    for (std::int32_t f = 0; f < frames; f += kBlockFrames) {
        const int count = frames - f < kBlockFrames ? static_cast<int>(frames - f) : kBlockFrames;
        const std::int16_t* block = src + static_cast<std::int64_t>(f) * N * kWords;
        if (count == kBlockFrames) {
            for (int i = 0; i < kBlockFrames; ++i)
                for (int c = 0; c < N; ++c)
                    raw[c][i] = Load<Sample>(block + (i * N + c) * kWords);
        } else {
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < N; ++c)
                    raw[c][i] = Load<Sample>(block + (i * N + c) * kWords);
        }
        for (int c = 0; c < N; ++c)
            Channel<Sample, Sample>(raw[c], count, scale[c], offset[c], out[c] + f, hi[c], lo[c]);
    }
}

template <class Sample, std::size_t... I>
[[gnu::always_inline]] inline void Dispatch(int channels, const std::int16_t* src,
                                            std::int32_t frames, const float* scale,
                                            const float* offset, float* const* out, Sample* hi,
                                            Sample* lo, std::index_sequence<I...>) {
    (void)((channels == static_cast<int>(I) + 1 &&
            (Frames<static_cast<int>(I) + 1, Sample>(src, frames, scale, offset, out, hi, lo),
             true)) ||
           ...);
}

template <class Sample>
[[gnu::always_inline]] inline void Convert(const std::int16_t* src, std::int32_t frames,
                                           int channels, const float* scale, const float* offset,
                                           float* const* out, std::int32_t* hi, std::int32_t* lo) {
    Sample h[kMaxFrameChannels];
    Sample l[kMaxFrameChannels];
    for (int c = 0; c < channels; ++c) {
        h[c] = static_cast<Sample>(hi[c]);
        l[c] = static_cast<Sample>(lo[c]);
    }
    Dispatch<Sample>(channels, src, frames, scale, offset, out, h, l,
                     std::make_index_sequence<kMaxFrameChannels>{});
    for (int c = 0; c < channels; ++c) {
        hi[c] = h[c];
        lo[c] = l[c];
    }
}

}  // namespace

VELKOR_CLONES void ConvertFrames16(const std::int16_t* src, std::int32_t frames, int channels,
                                   const float* scale, const float* offset, float* const* out,
                                   std::int32_t* hi, std::int32_t* lo) {
    Convert<std::int16_t>(src, frames, channels, scale, offset, out, hi, lo);
}

VELKOR_CLONES void ConvertFrames32(const std::int16_t* src, std::int32_t frames, int channels,
                                   const float* scale, const float* offset, float* const* out,
                                   std::int32_t* hi, std::int32_t* lo) {
    Convert<std::int32_t>(src, frames, channels, scale, offset, out, hi, lo);
}

}  // namespace velkor::dataserver
