/* KivIpp: the suite's signal-processing kit. A plain C interface: every
 * function returns an IppStatus (0 on success, negative on an error that left
 * the outputs untouched, positive on a warning). Functions are added as the
 * suite's programs need them. */
#ifndef KIVIPP_KIVIPP_H
#define KIVIPP_KIVIPP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef float Ipp32f;
typedef double Ipp64f;
typedef int IppStatus;

enum {
    ippStsNoErr = 0,
    ippStsSizeErr = -6,
    ippStsNullPtrErr = -8,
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

#ifdef __cplusplus
}
#endif

#endif
