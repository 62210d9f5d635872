/*
 * Implements the KivIpp C interface with no shared state. Each data function checks its pointers,
 * then its length (and, for down-sampling, factor and phase), and returns the first failing status
 * before writing any output. Most then pass the loop to a static kernel that KIVIPP_CLONES may
 * build twice, once for AVX2 and once as the default. Reductions use a fixed number of partial
 * sums: four doubles for the mean and deviation, and sixteen floats for the dot product and the
 * extremes. Because of this, the summation order depends only on len.
 */
#include "kivipp/kivipp.h"

#include <math.h>
#include <string.h>

/* The loops that carry the data server's sample streams get a second body for
 * processors with AVX2, picked once at load time. Both bodies do the same
 * arithmetic in the same order (the library is built without contraction of a
 * multiply and an add), so results never depend on the processor. Under
 * ThreadSanitizer, which cannot run a resolver that early in a program's
 * start, there is one body. */
#if defined(__SANITIZE_THREAD__)
#define KIVIPP_NO_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
/* Both thread-sanitizer checks set the same flag. The target_clones test below is then skipped,
   and KIVIPP_CLONES falls back to an empty definition. */
#define KIVIPP_NO_CLONES 1
#endif
#endif
#if defined(__x86_64__) && defined(__has_attribute) && !defined(KIVIPP_NO_CLONES)
#if __has_attribute(target_clones)
/* On x86-64 the compiler emits an AVX2 body, a default body and a resolver that chooses between
   them once, so the kernels need no runtime flag. */
#define KIVIPP_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef KIVIPP_CLONES
#define KIVIPP_CLONES
#endif

/* Lanes of the single-precision sums: enough independent chains for two AVX
 * registers, always the same number so the summation order is fixed. */
#define KIVIPP_LANES 16

/* Sums in double with four partial sums: the order is fixed, so a result never
 * depends on the caller's hint or on alignment, and long float series keep
 * their precision. */
static double Sum(const Ipp32f* p, int len) {
    /* Element i goes to partial sum i mod 4 while whole groups of four remain. For len 6, s0 gets
       p[0], s1 p[1], s2 p[2] and s3 p[3], and the loop below adds p[4] and p[5] to s0. Changing
       this split would change the rounding. */
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    for (; i + 4 <= len; i += 4) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
    }
    for (; i < len; ++i)
        s0 += p[i];
    return (s0 + s1) + (s2 + s3);
}

/* Uses the same four-way split as Sum. Each float is widened to double before the mean is
   subtracted, so the difference is exact at double precision. */
static double SquaredDeviations(const Ipp32f* p, int len, double mean) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    for (; i + 4 <= len; i += 4) {
        const double d0 = p[i] - mean, d1 = p[i + 1] - mean;
        const double d2 = p[i + 2] - mean, d3 = p[i + 3] - mean;
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; i < len; ++i) {
        const double d = p[i] - mean;
        s0 += d * d;
    }
    return (s0 + s1) + (s2 + s3);
}

/* The clone resolver has already picked the kernels at load time, so there is nothing to set up.
   Every call returns ippStsNoErr. */
IppStatus ippInit(void) {
    return ippStsNoErr;
}

/* Each case returns a string literal. Unknown codes are labelled as an error or a warning by their
   sign, following the header's convention. */
const char* ippGetStatusString(IppStatus status) {
    switch (status) {
        case ippStsNoErr:
            return "ippStsNoErr: No errors";
        case ippStsSizeErr:
            return "ippStsSizeErr: Incorrect value for data size";
        case ippStsNullPtrErr:
            return "ippStsNullPtrErr: Null pointer error";
        case ippStsSampleFactorErr:
            return "ippStsSampleFactorErr: Sampling factor is less than or equal to zero";
        case ippStsSamplePhaseErr:
            return "ippStsSamplePhaseErr: Phase value is out of range: 0 <= phase < factor";
        default:
            return status < 0 ? "Unknown error" : "Unknown warning";
    }
}

/* memmove is used because the header allows overlapping ranges. len is checked before the cast to
   size_t, so a negative value never becomes a huge byte count. */
IppStatus ippsCopy_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len) {
    if (!pSrc || !pDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    memmove(pDst, pSrc, (size_t)len * sizeof(Ipp32f));
    return ippStsNoErr;
}

IppStatus ippsCopy_16s(const Ipp16s* pSrc, Ipp16s* pDst, int len) {
    if (!pSrc || !pDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    memmove(pDst, pSrc, (size_t)len * sizeof(Ipp16s));
    return ippStsNoErr;
}

/* The single __restrict pointer lets the compiler vectorise the store loop in both clone bodies. */
KIVIPP_CLONES static void Set16(Ipp16s val, Ipp16s* __restrict dst, int len) {
    for (int i = 0; i < len; ++i)
        dst[i] = val;
}

IppStatus ippsSet_16s(Ipp16s val, Ipp16s* pDst, int len) {
    if (!pDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    Set16(val, pDst, len);
    return ippStsNoErr;
}

/* Every 16-bit value is exact in float. The __restrict qualifiers rely on the header's rule that
   source and destination must not overlap. */
KIVIPP_CLONES static void Convert16(const Ipp16s* __restrict src, Ipp32f* __restrict dst, int len) {
    for (int i = 0; i < len; ++i)
        dst[i] = (Ipp32f)src[i];
}

/* Values above 2^24 in magnitude are rounded by the conversion to float. */
KIVIPP_CLONES static void Convert32(const Ipp32s* __restrict src, Ipp32f* __restrict dst, int len) {
    for (int i = 0; i < len; ++i)
        dst[i] = (Ipp32f)src[i];
}

IppStatus ippsConvert_16s32f(const Ipp16s* pSrc, Ipp32f* pDst, int len) {
    if (!pSrc || !pDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    Convert16(pSrc, pDst, len);
    return ippStsNoErr;
}

IppStatus ippsConvert_32s32f(const Ipp32s* pSrc, Ipp32f* pDst, int len) {
    if (!pSrc || !pDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    Convert32(pSrc, pDst, len);
    return ippStsNoErr;
}

IppStatus ippsSampleDown_16s(const Ipp16s* pSrc, int srcLen, Ipp16s* pDst, int* pDstLen, int factor,
                             int* pPhase) {
    if (!pSrc || !pDst || !pDstLen || !pPhase)
        return ippStsNullPtrErr;
    if (srcLen < 1)
        return ippStsSizeErr;
    if (factor < 1)
        return ippStsSampleFactorErr;
    /* The phase is validated before anything is written, so pDst, pDstLen and pPhase stay
       untouched on every error. */
    const int phase = *pPhase;
    if (phase < 0 || phase >= factor)
        return ippStsSamplePhaseErr;
    int n = 0;
    /* With factor 1 the phase can only be 0, so the whole block is copied. memcpy requires the two
       ranges not to overlap. */
    if (factor == 1) {
        memcpy(pDst, pSrc, (size_t)srcLen * sizeof(Ipp16s));
        n = srcLen;
    } else {
        /* For srcLen 10, factor 3 and phase 1, indices 1, 4 and 7 are taken, so n is 3. The new
           phase is (1+3-1)%3 = 0, and the next block starts at overall index 10, which continues
           the series. */
        for (int i = phase; i < srcLen; i += factor)
            pDst[n++] = pSrc[i];
    }
    *pDstLen = n;
    *pPhase = (phase + factor - srcLen % factor) % factor;
    return ippStsNoErr;
}

/* Lane j collects the products at positions congruent to j mod 16, summed in single precision. For
   len 20, the full block covers 0–15 and the tail adds products 16–19 to lanes 0–3. */
KIVIPP_CLONES static Ipp32f Dot(const Ipp32f* __restrict a, const Ipp32f* __restrict b, int len) {
    Ipp32f acc[KIVIPP_LANES] = {0};
    int i = 0;
    for (; i + KIVIPP_LANES <= len; i += KIVIPP_LANES)
        for (int j = 0; j < KIVIPP_LANES; ++j)
            acc[j] += a[i + j] * b[i + j];
    /* The block loop leaves fewer than 16 elements, so j stays within acc. */
    for (int j = 0; i + j < len; ++j)
        acc[j] += a[i + j] * b[i + j];
    /* Lanes fold pairwise at widths 8, 4, 2 and 1, always in this tree, so every processor adds in
       the same order. */
    for (int width = KIVIPP_LANES / 2; width > 0; width /= 2)
        for (int j = 0; j < width; ++j)
            acc[j] += acc[j + width];
    return acc[0];
}

IppStatus ippsDotProd_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, int len, Ipp32f* pDp) {
    if (!pSrc1 || !pSrc2 || !pDp)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    *pDp = Dot(pSrc1, pSrc2, len);
    return ippStsNoErr;
}

/* Largest (sign 1) or smallest (sign -1) element, over independent lanes. */
#define KIVIPP_EXTREME(Name, Type)                                               \
    KIVIPP_CLONES static Type Name(const Type* __restrict p, int len, int max) { \
        Type lane[KIVIPP_LANES];                                                 \
        for (int j = 0; j < KIVIPP_LANES; ++j)                                   \
            lane[j] = p[0];                                                      \
        int i = 0;                                                               \
        if (max) {                                                               \
            for (; i + KIVIPP_LANES <= len; i += KIVIPP_LANES)                   \
                for (int j = 0; j < KIVIPP_LANES; ++j)                           \
                    lane[j] = p[i + j] > lane[j] ? p[i + j] : lane[j];           \
            for (; i < len; ++i)                                                 \
                lane[0] = p[i] > lane[0] ? p[i] : lane[0];                       \
            for (int j = 1; j < KIVIPP_LANES; ++j)                               \
                lane[0] = lane[j] > lane[0] ? lane[j] : lane[0];                 \
        } else {                                                                 \
            for (; i + KIVIPP_LANES <= len; i += KIVIPP_LANES)                   \
                for (int j = 0; j < KIVIPP_LANES; ++j)                           \
                    lane[j] = p[i + j] < lane[j] ? p[i + j] : lane[j];           \
            for (; i < len; ++i)                                                 \
                lane[0] = p[i] < lane[0] ? p[i] : lane[0];                       \
            for (int j = 1; j < KIVIPP_LANES; ++j)                               \
                lane[0] = lane[j] < lane[0] ? lane[j] : lane[0];                 \
        }                                                                        \
        return lane[0];                                                          \
    }
/* Each kernel seeds all 16 lanes with p[0], so it needs len of at least 1; every wrapper checks
   this before calling. max selects the greater-than or less-than loops. Elements after the last
   full block of 16 compare against lane 0 only. */
KIVIPP_EXTREME(Extreme16, Ipp16s)
KIVIPP_EXTREME(Extreme32, Ipp32s)
KIVIPP_EXTREME(Extreme32f, Ipp32f)
#undef KIVIPP_EXTREME

#define KIVIPP_EXTREME_API(Name, Type, Kernel, max)         \
    IppStatus Name(const Type* pSrc, int len, Type* pOut) { \
        if (!pSrc || !pOut)                                 \
            return ippStsNullPtrErr;                        \
        if (len < 1)                                        \
            return ippStsSizeErr;                           \
        *pOut = Kernel(pSrc, len, max);                     \
        return ippStsNoErr;                                 \
    }
KIVIPP_EXTREME_API(ippsMax_16s, Ipp16s, Extreme16, 1)
KIVIPP_EXTREME_API(ippsMin_16s, Ipp16s, Extreme16, 0)
KIVIPP_EXTREME_API(ippsMax_32s, Ipp32s, Extreme32, 1)
KIVIPP_EXTREME_API(ippsMin_32s, Ipp32s, Extreme32, 0)
KIVIPP_EXTREME_API(ippsMax_32f, Ipp32f, Extreme32f, 1)
KIVIPP_EXTREME_API(ippsMin_32f, Ipp32f, Extreme32f, 0)
#undef KIVIPP_EXTREME_API

IppStatus ippsMean_32f(const Ipp32f* pSrc, int len, Ipp32f* pMean, IppHintAlgorithm hint) {
    (void)hint;
    /* The hint is ignored because Sum always accumulates in double with a fixed order. */
    if (!pSrc || !pMean)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    *pMean = (Ipp32f)(Sum(pSrc, len) / len);
    return ippStsNoErr;
}

IppStatus ippsMeanStdDev_32f(const Ipp32f* pSrc, int len, Ipp32f* pMean, Ipp32f* pStdDev,
                             IppHintAlgorithm hint) {
    (void)hint;
    /* All checks run before either output is written, so an error leaves pMean and pStdDev as they
       were. */
    if (!pSrc || !pMean || !pStdDev)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    /* Two passes: the deviations are taken from the mean already known, so a
     * large mean does not swallow a small spread. */
    const double mean = Sum(pSrc, len) / len;
    /* For samples 1, 2, 3 and 4, the mean is 2.5 and the squares sum to 5. The divisor is 3, so
       the deviation is about 1.29. For len 1, squares*0.0 gives 0, or NaN for a NaN sample. */
    const double squares = SquaredDeviations(pSrc, len, mean);
    *pMean = (Ipp32f)mean;
    *pStdDev = len > 1 ? (Ipp32f)sqrt(squares / (len - 1)) : (Ipp32f)(squares * 0.0);
    return ippStsNoErr;
}

/* Unlike MulC and SubC, this loop stays inline with no clone or __restrict, and it has the same
   result for any len. */
IppStatus ippsAddC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len) {
    if (!pSrcDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] += val;
    return ippStsNoErr;
}

/* MulC and SubC update in place through one __restrict pointer, so only the clone dispatch changes
   the generated code. */
KIVIPP_CLONES static void MulC(Ipp32f val, Ipp32f* __restrict p, int len) {
    for (int i = 0; i < len; ++i)
        p[i] *= val;
}

KIVIPP_CLONES static void SubC(Ipp32f val, Ipp32f* __restrict p, int len) {
    for (int i = 0; i < len; ++i)
        p[i] -= val;
}

/* The wrapper checks the pointer before the length, matching the other functions, so a null
   pointer with len 0 reports ippStsNullPtrErr. */
IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len) {
    if (!pSrcDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    MulC(val, pSrcDst, len);
    return ippStsNoErr;
}

/* The same order of checks applies here. On ippStsNoErr each of the len elements has had val
   subtracted exactly once. */
IppStatus ippsSubC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len) {
    if (!pSrcDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    SubC(val, pSrcDst, len);
    return ippStsNoErr;
}
