#include "velkor/dataserver/ClientRequests.h"

#include <bit>

#include "velkor/kadc/kadc.h"

namespace velkor::dataserver {

namespace {

// One posted request, read from the record once.
struct Request {
    std::int32_t Code;
    std::int32_t Type;
    std::int32_t Number;
    std::int32_t Arg;
    std::int32_t Arg2;
};

std::int32_t FloatBits(double value) {
    return std::bit_cast<std::int32_t>(static_cast<float>(value));
}

// Calls the library for `r`; the answer goes to `result`, which keeps its
// value where the call gives none.
std::int32_t Execute(const Request& r, std::int32_t* result) {
    const std::int32_t t = r.Type;
    const std::int32_t n = r.Number;
    double f = 0;
    std::int32_t status = 0;
    switch (r.Code) {
        case kReqSetDigOutEnable:
            return KSetDigOutEnable(t, n, r.Arg);
        case kReqGetDigOutEnable:
            return KGetDigOutEnable(t, n, result);
        case kReqGetDigInput:
            return KGetDigInput(t, n, result);
        case kReqGetDigOutput:
            return KGetDigOutput(t, n, result);
        case kReqSetDigOutput:
            return KSetDigOutput(t, n, r.Arg);
        case kReqGetDigPortLines:
            return KGetQuantityChannelDigPort(t, n, result);
        case kReqSetDigOutputBit:
            return KSetBitDigOutput(t, n, r.Arg);
        case kReqClearDigOutputBit:
            return KClrBitDigOutput(t, n, r.Arg);
        case kReqGetFreqAdc:
            status = KGetFreqADC(t, n, &f);
            break;
        case kReqGetFreqDac:
            status = KGetFreqDAC(t, n, &f);
            break;
        case kReqSetFreqAdc:
            status = KSetFreqADC(t, n, std::bit_cast<float>(r.Arg), &f);
            break;
        case kReqSetFreqDac:
            status = KSetFreqDAC(t, n, std::bit_cast<float>(r.Arg), &f);
            break;
        case kReqListFreqAdc:
            status = KGetListFreqADC(t, n, r.Arg, &f);
            break;
        case kReqListFreqDac:
            status = KGetListFreqDAC(t, n, r.Arg, &f);
            break;
        case kReqInputRange:
            if (r.Arg2 >= 0)
                KSetInputADC(t, n, r.Arg, r.Arg2);
            return KGetInputADC(t, n, r.Arg, result);
        case kReqInputDifferential:
            if (r.Arg2 >= 0)
                KSetInputDiffADC(t, n, r.Arg, r.Arg2);
            return KGetInputDiffADC(t, n, r.Arg, result);
        default:
            return 0;
    }
    *result = FloatBits(f);
    return status;
}

}  // namespace

void ServeClientRequest(ServerContext& ctx, int client) {
    if (ctx.Info == nullptr || client < 1 || client >= kSrvClients)
        return;
    SrvClient& c = ctx.Info->Client[client];
    // The client fills the fields and sets ReqValid and then ReqPending with
    // release: acquiring both makes the fields read below the ones it posted.
    if (SrvLoad(c.ReqPending) == 0 || SrvLoad(c.ReqValid) == 0)
        return;
    const Request r{SrvLoad(c.ReqCode, std::memory_order_relaxed),
                    SrvLoad(c.ReqType, std::memory_order_relaxed),
                    SrvLoad(c.ReqDSP, std::memory_order_relaxed),
                    SrvLoad(c.ReqArg, std::memory_order_relaxed),
                    SrvLoad(c.ReqArg2, std::memory_order_relaxed)};
    if (r.Code >= 0 && r.Code < kRequestCodes) {
        std::int32_t result = SrvLoad(c.ReqResult, std::memory_order_relaxed);
        std::int32_t status = KADC_E_NO_DEVICE;
        if (r.Type >= 0 && r.Type < kRequestTypes && r.Number >= 0 && r.Number < kRequestNumbers)
            status = Execute(r, &result);
        SrvStore(c.ReqResult, result, std::memory_order_relaxed);
        SrvStore(c.ReqStatus, status, std::memory_order_relaxed);
    }
    SrvStore(c.ReqPending, 0);
}

}  // namespace velkor::dataserver
