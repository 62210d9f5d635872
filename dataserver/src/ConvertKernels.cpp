#include "ConvertKernels.h"

#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr int kBlockFrames = 256;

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

#if defined(__SSE2__)
// An 8 x 8 transpose of 16-bit values: rows r[0..7] become columns c[0..7].
[[gnu::always_inline]] inline void Transpose8x8(const __m128i* r, __m128i* c) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    c[0] = _mm_unpacklo_epi64(b0, b4);
    c[1] = _mm_unpackhi_epi64(b0, b4);
    c[2] = _mm_unpacklo_epi64(b1, b5);
    c[3] = _mm_unpackhi_epi64(b1, b5);
    c[4] = _mm_unpacklo_epi64(b2, b6);
    c[5] = _mm_unpackhi_epi64(b2, b6);
    c[6] = _mm_unpacklo_epi64(b3, b7);
    c[7] = _mm_unpackhi_epi64(b3, b7);
}

// Frames of N 16-bit channels (N a multiple of 8) into one run per channel:
// 8 frames by 8 channels at a time, transposed in registers.
template <int N>
[[gnu::always_inline]] inline void Transpose16(const std::int16_t* __restrict block,
                                               std::int16_t (*__restrict raw)[kBlockFrames]) {
    for (int i = 0; i < kBlockFrames; i += 8) {
        for (int g = 0; g < N; g += 8) {
            const std::int16_t* at = block + i * N + g;
            __m128i r[8], col[8];
            for (int k = 0; k < 8; ++k)
                r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k * N));
            Transpose8x8(r, col);
            for (int k = 0; k < 8; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&raw[g + k][i]), col[k]);
        }
    }
}

// The same for 32-bit samples (N a multiple of 4): 4 frames by 4 channels.
template <int N>
[[gnu::always_inline]] inline void Transpose32(const std::int16_t* __restrict block,
                                               std::int32_t (*__restrict raw)[kBlockFrames]) {
    for (int i = 0; i < kBlockFrames; i += 4) {
        for (int g = 0; g < N; g += 4) {
            const std::int16_t* at = block + (i * N + g) * 2;
            __m128i r[4];
            for (int k = 0; k < 4; ++k)
                r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k * N * 2));
            const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
            const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&raw[g][i]), _mm_unpacklo_epi64(t0, t2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&raw[g + 1][i]),
                             _mm_unpackhi_epi64(t0, t2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&raw[g + 2][i]),
                             _mm_unpacklo_epi64(t1, t3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&raw[g + 3][i]),
                             _mm_unpackhi_epi64(t1, t3));
        }
    }
}
#endif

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
#if defined(__SSE2__)
            if constexpr (sizeof(Sample) == 2 && N % 8 == 0) {
                Transpose16<N>(block, raw);
            } else if constexpr (sizeof(Sample) == 4 && N % 4 == 0) {
                Transpose32<N>(block, raw);
            } else
#endif
            {
                for (int i = 0; i < kBlockFrames; ++i)
                    for (int c = 0; c < N; ++c)
                        raw[c][i] = Load<Sample>(block + (i * N + c) * kWords);
            }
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
