#include "kivipp/kivipp.h"

#include <math.h>
#include <string.h>

/* Sums in double with four partial sums: the order is fixed, so a result never
 * depends on the caller's hint or on alignment, and long float series keep
 * their precision. */
static double Sum(const Ipp32f* p, int len) {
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

IppStatus ippInit(void) {
    return ippStsNoErr;
}

const char* ippGetStatusString(IppStatus status) {
    switch (status) {
        case ippStsNoErr:
            return "ippStsNoErr: No errors";
        case ippStsSizeErr:
            return "ippStsSizeErr: Incorrect value for data size";
        case ippStsNullPtrErr:
            return "ippStsNullPtrErr: Null pointer error";
        default:
            return status < 0 ? "Unknown error" : "Unknown warning";
    }
}

IppStatus ippsCopy_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len) {
    if (!pSrc || !pDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    memmove(pDst, pSrc, (size_t)len * sizeof(Ipp32f));
    return ippStsNoErr;
}

IppStatus ippsMean_32f(const Ipp32f* pSrc, int len, Ipp32f* pMean, IppHintAlgorithm hint) {
    (void)hint;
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
    if (!pSrc || !pMean || !pStdDev)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    /* Two passes: the deviations are taken from the mean already known, so a
     * large mean does not swallow a small spread. */
    const double mean = Sum(pSrc, len) / len;
    const double squares = SquaredDeviations(pSrc, len, mean);
    *pMean = (Ipp32f)mean;
    *pStdDev = len > 1 ? (Ipp32f)sqrt(squares / (len - 1)) : (Ipp32f)(squares * 0.0);
    return ippStsNoErr;
}

IppStatus ippsAddC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len) {
    if (!pSrcDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] += val;
    return ippStsNoErr;
}

IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len) {
    if (!pSrcDst)
        return ippStsNullPtrErr;
    if (len < 1)
        return ippStsSizeErr;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] *= val;
    return ippStsNoErr;
}
