/* KivIpp: the suite's signal-processing kit. A plain C interface: every
 * function returns an IppStatus (0 on success, negative on an error that left
 * the outputs untouched, positive on a warning). Functions are added as the
 * suite's programs need them. */
#ifndef KIVIPP_KIVIPP_H
#define KIVIPP_KIVIPP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef short Ipp16s;
typedef int Ipp32s;
typedef float Ipp32f;
typedef double Ipp64f;
typedef int IppStatus;

enum {
    ippStsNoErr = 0,
    ippStsSizeErr = -6,
    ippStsNullPtrErr = -8,
    ippStsSampleFactorErr = -119,
    ippStsSamplePhaseErr = -120,
};

/* How a reduction may trade accuracy for speed; the kit always accumulates in
 * double precision, so every hint gives the same result. */
typedef enum {
    ippAlgHintNone = 0,
    ippAlgHintFast = 1,
    ippAlgHintAccurate = 2,
} IppHintAlgorithm;

/* Selects the code paths for this processor; harmless to call more than once. */
IppStatus ippInit(void);

/* Text of a status code (never NULL). */
const char* ippGetStatusString(IppStatus status);

/* pDst[i] = pSrc[i] for i < len; the ranges may overlap. */
IppStatus ippsCopy_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len);
IppStatus ippsCopy_16s(const Ipp16s* pSrc, Ipp16s* pDst, int len);

/* pDst[i] = val. */
IppStatus ippsSet_16s(Ipp16s val, Ipp16s* pDst, int len);

/* pDst[i] = (Ipp32f)pSrc[i], rounded to nearest for 32-bit values beyond 2^24.
 * The ranges must not overlap. */
IppStatus ippsConvert_16s32f(const Ipp16s* pSrc, Ipp32f* pDst, int len);
IppStatus ippsConvert_32s32f(const Ipp32s* pSrc, Ipp32f* pDst, int len);

/* Every factor-th sample from pSrc[*pPhase]: pDst[i] = pSrc[*pPhase + i * factor],
 * *pDstLen = (srcLen + factor - 1 - *pPhase) / factor. On return *pPhase is the
 * phase that continues the series in the next block of srcLen samples. */
IppStatus ippsSampleDown_16s(const Ipp16s* pSrc, int srcLen, Ipp16s* pDst, int* pDstLen, int factor,
                             int* pPhase);

/* *pDp = the sum of pSrc1[i] * pSrc2[i]. Products are summed in single
 * precision in a fixed order, so every processor gives the same result. */
IppStatus ippsDotProd_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, int len, Ipp32f* pDp);

/* Largest and smallest sample. */
IppStatus ippsMax_16s(const Ipp16s* pSrc, int len, Ipp16s* pMax);
IppStatus ippsMin_16s(const Ipp16s* pSrc, int len, Ipp16s* pMin);
IppStatus ippsMax_32s(const Ipp32s* pSrc, int len, Ipp32s* pMax);
IppStatus ippsMin_32s(const Ipp32s* pSrc, int len, Ipp32s* pMin);
IppStatus ippsMax_32f(const Ipp32f* pSrc, int len, Ipp32f* pMax);
IppStatus ippsMin_32f(const Ipp32f* pSrc, int len, Ipp32f* pMin);

/* *pMean = the arithmetic mean of pSrc[0 .. len-1]. */
IppStatus ippsMean_32f(const Ipp32f* pSrc, int len, Ipp32f* pMean, IppHintAlgorithm hint);

/* *pMean and *pStdDev of pSrc[0 .. len-1], accumulated in double precision.
 * The deviation is the sample standard deviation (divisor len - 1): the series
 * it is used on are samples of a process, not a whole population. A single
 * sample has deviation 0. NaN samples make both results NaN. A len below 1 is
 * ippStsSizeErr and leaves both outputs untouched. */
IppStatus ippsMeanStdDev_32f(const Ipp32f* pSrc, int len, Ipp32f* pMean, Ipp32f* pStdDev,
                             IppHintAlgorithm hint);

/* pSrcDst[i] += val. */
IppStatus ippsAddC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len);

/* pSrcDst[i] *= val. */
IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len);

/* pSrcDst[i] -= val. */
IppStatus ippsSubC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len);

#ifdef __cplusplus
}
#endif

#endif
