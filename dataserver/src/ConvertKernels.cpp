#include "ConvertKernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "velkor/dataserver/ChannelRings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from a vector they leave unset on
// purpose, and it then warns of it wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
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

#if defined(__x86_64__)
// Frames of a multiple of 8 channels with AVX2, in one pass and without a
// copy in between: a row of 8 channels of one frame is widened, converted,
// scaled and offset as it is loaded (each channel's factors sit in its lane),
// then 8 rows are transposed and stored as 8 frames of each channel. Every
// lane takes the scalar steps in the same order, so the floats are the same
// to the bit. Within a block of frames the groups of 8 channels take turns:
// only 8 rings are written at a time, in runs of a whole block, while the
// block's raw samples stay in the first-level cache.
template <bool Wide>
[[gnu::target("avx2")]] void FusedGroups(const std::int16_t* __restrict src, std::int32_t frames,
                                         int channels, const float* scale, const float* offset,
                                         float* const* out, std::int32_t* hi, std::int32_t* lo) {
    constexpr int kWords = Wide ? 2 : 1;
    constexpr int kFusedBlock = Wide ? 256 : 512;
    const int groups = channels / 8;
    const std::int64_t stride = std::int64_t{channels} * kWords;
    const std::int32_t whole = frames / 8 * 8;
    __m256i high[kMaxFrameChannels / 8];
    __m256i low[kMaxFrameChannels / 8];
    for (int g = 0; g < groups; ++g) {
        high[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + 8 * g));
        low[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + 8 * g));
    }
    const __m256 keep = _mm256_castsi256_ps(_mm256_set1_epi32(Wide ? ~1 : ~0));
    for (std::int32_t b = 0; b < whole; b += kFusedBlock) {
        const std::int32_t end = std::min(whole, b + kFusedBlock);
        for (int g = 0; g < groups; ++g) {
            const __m256 sc = _mm256_loadu_ps(scale + 8 * g);
            const __m256 off = _mm256_loadu_ps(offset + 8 * g);
            __m256i h = high[g];
            __m256i l = low[g];
            float* o[8];
            for (int k = 0; k < 8; ++k)
                o[k] = out[8 * g + k];
            for (std::int32_t i = b; i < end; i += 8) {
                const std::int16_t* at = src + i * stride + 8 * g * kWords;
                __m256 f[8];
                for (int k = 0; k < 8; ++k) {
                    __m256i row;
                    if constexpr (Wide)
                        row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k * stride));
                    else
                        row = _mm256_cvtepi16_epi32(
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k * stride)));
                    h = _mm256_max_epi32(h, row);
                    l = _mm256_min_epi32(l, row);
                    __m256 x = _mm256_cvtepi32_ps(row);
                    x = _mm256_mul_ps(x, sc);
                    x = _mm256_sub_ps(x, off);
                    if constexpr (Wide)
                        x = _mm256_and_ps(x, keep);
                    f[k] = x;
                }
                const __m256 t0 = _mm256_unpacklo_ps(f[0], f[1]),
                             t1 = _mm256_unpackhi_ps(f[0], f[1]);
                const __m256 t2 = _mm256_unpacklo_ps(f[2], f[3]),
                             t3 = _mm256_unpackhi_ps(f[2], f[3]);
                const __m256 t4 = _mm256_unpacklo_ps(f[4], f[5]),
                             t5 = _mm256_unpackhi_ps(f[4], f[5]);
                const __m256 t6 = _mm256_unpacklo_ps(f[6], f[7]),
                             t7 = _mm256_unpackhi_ps(f[6], f[7]);
                const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44),
                             u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
                const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44),
                             u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
                const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44),
                             u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
                const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44),
                             u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
                _mm256_storeu_ps(o[0] + i, _mm256_permute2f128_ps(u0, u4, 0x20));
                _mm256_storeu_ps(o[1] + i, _mm256_permute2f128_ps(u1, u5, 0x20));
                _mm256_storeu_ps(o[2] + i, _mm256_permute2f128_ps(u2, u6, 0x20));
                _mm256_storeu_ps(o[3] + i, _mm256_permute2f128_ps(u3, u7, 0x20));
                _mm256_storeu_ps(o[4] + i, _mm256_permute2f128_ps(u0, u4, 0x31));
                _mm256_storeu_ps(o[5] + i, _mm256_permute2f128_ps(u1, u5, 0x31));
                _mm256_storeu_ps(o[6] + i, _mm256_permute2f128_ps(u2, u6, 0x31));
                _mm256_storeu_ps(o[7] + i, _mm256_permute2f128_ps(u3, u7, 0x31));
            }
            high[g] = h;
            low[g] = l;
        }
    }
    for (int g = 0; g < groups; ++g) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + 8 * g), high[g]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + 8 * g), low[g]);
    }
    // The last frames, fewer than 8, one by one.
    for (std::int32_t i = whole; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            std::int32_t v;
            if constexpr (Wide)
                std::memcpy(&v, src + (i * stride + 2 * c), sizeof v);
            else
                v = src[i * stride + c];
            hi[c] = v > hi[c] ? v : hi[c];
            lo[c] = v < lo[c] ? v : lo[c];
            float x = static_cast<float>(v);
            x = x * scale[c];
            x = x - offset[c];
            if constexpr (Wide)
                x = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & ~1u);
            out[c][i] = x;
        }
}

// 16-bit frames of 32 channels with AVX-512: a frame is one register, so
// every step works on 32 or 16 samples. The extremes are taken on the 16-bit
// samples as loaded; 8 frames are transposed as 16-bit values, each 128-bit
// quarter a group of 8 channels, so that column k holds 8 frames of channels
// k, 8 + k, 16 + k and 24 + k; each half of it is then widened to two
// channels' samples, converted, scaled and offset with their own factors in
// the same steps as the scalar loop, and stored as 8 frames of each.
[[gnu::target("avx512f,avx512bw")]] void FusedRows32(const std::int16_t* __restrict src,
                                                     std::int32_t frames, const float* scale,
                                                     const float* offset, float* const* out,
                                                     std::int32_t* hi, std::int32_t* lo) {
    constexpr int kChannels = 32;
    const std::int32_t whole = frames / 8 * 8;
    // Pair j = 2k + half of column k: channels k + 16 half and k + 16 half + 8.
    alignas(64) float factor[16][16];
    alignas(64) float shift[16][16];
    float* o[16][2];
    for (int k = 0; k < 8; ++k)
        for (int half = 0; half < 2; ++half) {
            const int j = 2 * k + half;
            const int first = k + 16 * half;
            for (int n = 0; n < 2; ++n) {
                const int c = first + 8 * n;
                o[j][n] = out[c];
                for (int lane = 0; lane < 8; ++lane) {
                    factor[j][8 * n + lane] = scale[c];
                    shift[j][8 * n + lane] = offset[c];
                }
            }
        }
    // Within the 16-bit range: they start there and only 16-bit samples join.
    alignas(64) std::int16_t extreme[2][kChannels];
    for (int c = 0; c < kChannels; ++c) {
        extreme[0][c] = static_cast<std::int16_t>(std::clamp(hi[c], -32768, 32767));
        extreme[1][c] = static_cast<std::int16_t>(std::clamp(lo[c], -32768, 32767));
    }
    __m512i h = _mm512_load_si512(extreme[0]);
    __m512i l = _mm512_load_si512(extreme[1]);
    for (std::int32_t i = 0; i < whole; i += 8) {
        const std::int16_t* at = src + std::int64_t{i} * kChannels;
        __m512i r[8];
        for (int k = 0; k < 8; ++k) {
            r[k] = _mm512_loadu_si512(at + k * kChannels);
            h = _mm512_max_epi16(h, r[k]);
            l = _mm512_min_epi16(l, r[k]);
        }
        const __m512i a0 = _mm512_unpacklo_epi16(r[0], r[1]),
                      a1 = _mm512_unpackhi_epi16(r[0], r[1]);
        const __m512i a2 = _mm512_unpacklo_epi16(r[2], r[3]),
                      a3 = _mm512_unpackhi_epi16(r[2], r[3]);
        const __m512i a4 = _mm512_unpacklo_epi16(r[4], r[5]),
                      a5 = _mm512_unpackhi_epi16(r[4], r[5]);
        const __m512i a6 = _mm512_unpacklo_epi16(r[6], r[7]),
                      a7 = _mm512_unpackhi_epi16(r[6], r[7]);
        const __m512i b0 = _mm512_unpacklo_epi32(a0, a2), b1 = _mm512_unpackhi_epi32(a0, a2);
        const __m512i b2 = _mm512_unpacklo_epi32(a1, a3), b3 = _mm512_unpackhi_epi32(a1, a3);
        const __m512i b4 = _mm512_unpacklo_epi32(a4, a6), b5 = _mm512_unpackhi_epi32(a4, a6);
        const __m512i b6 = _mm512_unpacklo_epi32(a5, a7), b7 = _mm512_unpackhi_epi32(a5, a7);
        const __m512i col[8] = {
            _mm512_unpacklo_epi64(b0, b4), _mm512_unpackhi_epi64(b0, b4),
            _mm512_unpacklo_epi64(b1, b5), _mm512_unpackhi_epi64(b1, b5),
            _mm512_unpacklo_epi64(b2, b6), _mm512_unpackhi_epi64(b2, b6),
            _mm512_unpacklo_epi64(b3, b7), _mm512_unpackhi_epi64(b3, b7),
        };
        for (int k = 0; k < 8; ++k)
            for (int half = 0; half < 2; ++half) {
                const int j = 2 * k + half;
                const __m256i part = half == 0 ? _mm512_castsi512_si256(col[k])
                                               : _mm512_extracti64x4_epi64(col[k], 1);
                __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(part));
                x = _mm512_mul_ps(x, _mm512_load_ps(factor[j]));
                x = _mm512_sub_ps(x, _mm512_load_ps(shift[j]));
                _mm256_storeu_ps(o[j][0] + i, _mm512_castps512_ps256(x));
                _mm256_storeu_ps(o[j][1] + i,
                                 _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
            }
    }
    _mm512_store_si512(extreme[0], h);
    _mm512_store_si512(extreme[1], l);
    for (int c = 0; c < kChannels; ++c) {
        hi[c] = extreme[0][c];
        lo[c] = extreme[1][c];
    }
    // The last frames, fewer than 8, one by one.
    for (std::int32_t i = whole; i < frames; ++i)
        for (int c = 0; c < kChannels; ++c) {
            const std::int32_t v = src[std::int64_t{i} * kChannels + c];
            hi[c] = v > hi[c] ? v : hi[c];
            lo[c] = v < lo[c] ? v : lo[c];
            float x = static_cast<float>(v);
            x = x * scale[c];
            x = x - offset[c];
            out[c][i] = x;
        }
}

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

bool HaveAvx512() {
    static const bool have =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return have;
}
#endif

}  // namespace

namespace {

// The lanes ippsDotProd_32f sums in: product i goes to lane i % 16 (the last
// partial row to the first lanes), and the lanes are folded in halves.
constexpr int kDotLanes = 16;

// K dot products of `taps` samples from src, src + step, ... with `filter`,
// each summed exactly as ippsDotProd_32f sums one; the K chains of additions
// are independent, so they overlap instead of waiting on each other.
template <int K>
[[gnu::always_inline]] inline void DotGroup(const float* __restrict src, std::int32_t step,
                                            const float* __restrict filter, int taps,
                                            float* __restrict out) {
    float acc[K][kDotLanes] = {};
    int i = 0;
    for (; i + kDotLanes <= taps; i += kDotLanes)
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < kDotLanes; ++j)
                acc[k][j] += src[k * step + i + j] * filter[i + j];
    for (int k = 0; k < K; ++k)
        for (int j = 0; i + j < taps; ++j)
            acc[k][j] += src[k * step + i + j] * filter[i + j];
    for (int width = kDotLanes / 2; width > 0; width /= 2)
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < width; ++j)
                acc[k][j] += acc[k][j + width];
    for (int k = 0; k < K; ++k)
        out[k] = acc[k][0];
}

#if defined(__x86_64__)
// DotGroup<K> with AVX2: the 16 lanes of a product in two registers, folded
// in the same halves.
template <int K>
[[gnu::target("avx2")]] void DotGroupAvx2(const float* __restrict src, std::int32_t step,
                                          const float* __restrict filter, int taps,
                                          float* __restrict out) {
    __m256 low[K];
    __m256 high[K];
    for (int k = 0; k < K; ++k)
        low[k] = high[k] = _mm256_setzero_ps();
    int i = 0;
    for (; i + kDotLanes <= taps; i += kDotLanes) {
        const __m256 f0 = _mm256_loadu_ps(filter + i);
        const __m256 f1 = _mm256_loadu_ps(filter + i + 8);
        for (int k = 0; k < K; ++k) {
            const float* at = src + k * step + i;
            low[k] = _mm256_add_ps(low[k], _mm256_mul_ps(_mm256_loadu_ps(at), f0));
            high[k] = _mm256_add_ps(high[k], _mm256_mul_ps(_mm256_loadu_ps(at + 8), f1));
        }
    }
    // The last partial row goes to the first lanes; the others are left as
    // they are (adding zero could turn a negative zero positive).
    const int rest = taps - i;
    if (rest > 0) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i useLow = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), lane);
        const __m256i useHigh = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest - 8), lane);
        const __m256 f0 = _mm256_maskload_ps(filter + i, useLow);
        const __m256 f1 = _mm256_maskload_ps(filter + i + 8, useHigh);
        for (int k = 0; k < K; ++k) {
            const float* at = src + k * step + i;
            const __m256 p0 = _mm256_mul_ps(_mm256_maskload_ps(at, useLow), f0);
            const __m256 p1 = _mm256_mul_ps(_mm256_maskload_ps(at + 8, useHigh), f1);
            low[k] =
                _mm256_blendv_ps(low[k], _mm256_add_ps(low[k], p0), _mm256_castsi256_ps(useLow));
            high[k] =
                _mm256_blendv_ps(high[k], _mm256_add_ps(high[k], p1), _mm256_castsi256_ps(useHigh));
        }
    }
    for (int k = 0; k < K; ++k) {
        const __m256 eight = _mm256_add_ps(low[k], high[k]);
        __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
        four = _mm_add_ps(four, _mm_movehl_ps(four, four));
        out[k] = _mm_cvtss_f32(_mm_add_ss(four, _mm_shuffle_ps(four, four, 1)));
    }
}
#endif

}  // namespace

VELKOR_CLONES void DotProducts(const float* src, std::int32_t count, std::int32_t step,
                               const float* filter, int taps, float* out) {
    std::int32_t k = 0;
#if defined(__x86_64__)
    if (HaveAvx2()) {
        for (; k + 4 <= count; k += 4)
            DotGroupAvx2<4>(src + std::int64_t{k} * step, step, filter, taps, out + k);
        const float* at = src + std::int64_t{k} * step;
        switch (count - k) {
            case 3:
                return DotGroupAvx2<3>(at, step, filter, taps, out + k);
            case 2:
                return DotGroupAvx2<2>(at, step, filter, taps, out + k);
            case 1:
                return DotGroupAvx2<1>(at, step, filter, taps, out + k);
            default:
                return;
        }
    }
#endif
    for (; k + 4 <= count; k += 4)
        DotGroup<4>(src + std::int64_t{k} * step, step, filter, taps, out + k);
    for (; k < count; ++k)
        DotGroup<1>(src + std::int64_t{k} * step, step, filter, taps, out + k);
}

VELKOR_CLONES void ConvertFrames16(const std::int16_t* src, std::int32_t frames, int channels,
                                   const float* scale, const float* offset, float* const* out,
                                   std::int32_t* hi, std::int32_t* lo) {
#if defined(__x86_64__)
    if (channels == 32 && HaveAvx512())
        return FusedRows32(src, frames, scale, offset, out, hi, lo);
    if (channels % 8 == 0 && HaveAvx2())
        return FusedGroups<false>(src, frames, channels, scale, offset, out, hi, lo);
#endif
    Convert<std::int16_t>(src, frames, channels, scale, offset, out, hi, lo);
}

VELKOR_CLONES void ConvertFrames32(const std::int16_t* src, std::int32_t frames, int channels,
                                   const float* scale, const float* offset, float* const* out,
                                   std::int32_t* hi, std::int32_t* lo) {
#if defined(__x86_64__)
    if (channels % 8 == 0 && HaveAvx2())
        return FusedGroups<true>(src, frames, channels, scale, offset, out, hi, lo);
#endif
    Convert<std::int32_t>(src, frames, channels, scale, offset, out, hi, lo);
}

}  // namespace velkor::dataserver
