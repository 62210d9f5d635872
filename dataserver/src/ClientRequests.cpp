#include "velkor/dataserver/ClientRequests.h"

#include <bit>
#include <chrono>
#include <memory>
#include <utility>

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

void Answer(SrvClient& c, std::int32_t status, std::int32_t result) {
    SrvStore(c.ReqResult, result, std::memory_order_relaxed);
    SrvStore(c.ReqStatus, status, std::memory_order_relaxed);
    SrvStore(c.ReqPending, 0);
}

// The request posted in `c` is still the one taken as `w`, by the same client.
bool StillPosted(const SrvClient& c, const RequestUnderWay& w) {
    return SrvLoad(c.ReqPending) != 0 && SrvLoad(c.ReqValid) != 0 &&
           SrvLoad(c.ReqCode, std::memory_order_relaxed) == w.Code &&
           SrvLoad(c.ReqType, std::memory_order_relaxed) == w.Type &&
           SrvLoad(c.ReqDSP, std::memory_order_relaxed) == w.Number &&
           SrvLoad(c.ReqArg, std::memory_order_relaxed) == w.Arg &&
           SrvLoad(c.ReqArg2, std::memory_order_relaxed) == w.Arg2 &&
           SrvLoad(c.Window, std::memory_order_relaxed) == w.Window &&
           SrvLoad(c.StartLo, std::memory_order_relaxed) == w.StartLo &&
           SrvLoad(c.StartHi, std::memory_order_relaxed) == w.StartHi;
}

// Starts the module's call of `w` unless the module is busy with another.
bool StartCall(ServerContext& ctx, RequestUnderWay& w) {
    auto call = std::make_shared<ModuleCallResult>();
    const Request r{w.Code, w.Type, w.Number, w.Arg, w.Arg2};
    const std::int32_t before = w.Result;
    if (!ctx.ModuleCalls.Start({w.Type, w.Number}, [call, r, before] {
            call->Value = before;
            call->Status = Execute(r, &call->Value);
            call->Done.store(true, std::memory_order_release);
        }))
        return false;
    w.Call = std::move(call);
    AwaitMoment(w.Call->Done);
    return true;
}

// Moves the request under way in `c` on: answered once its call has ended,
// or once it has waited kRequestAnswerTime. False while it goes on.
bool FollowRequest(ServerContext& ctx, SrvClient& c, RequestUnderWay& w) {
    // Withdrawn by its client, or its record taken by another: its call, if
    // it runs, ends on its own and gives nobody anything.
    if (!StillPosted(c, w)) {
        w = RequestUnderWay{};
        return true;
    }
    if (!w.Call && !StartCall(ctx, w) &&
        ctx.ModuleCalls.Overdue({w.Type, w.Number}, kRequestAnswerTime)) {
        // Its module has not answered a call for that long: not asked again.
        Answer(c, KADC_E_TIMEOUT, w.Result);
        w = RequestUnderWay{};
        return true;
    }
    if (w.Call && w.Call->Done.load(std::memory_order_acquire)) {
        Answer(c, w.Call->Status, w.Call->Value);
        w = RequestUnderWay{};
        return true;
    }
    if (std::chrono::steady_clock::now() - w.Since >= kRequestAnswerTime) {
        // The module did not answer in time (another program may hold its
        // commands): said as the module's, before the client gives up on the
        // server. A setting may still reach it; its change counter then shows.
        // Its call, started a moment after the request was taken, counts as
        // overdue from now on, so the next request is answered so at once.
        if (w.Call)
            ctx.ModuleCalls.MarkOverdue({w.Type, w.Number});
        Answer(c, KADC_E_TIMEOUT, w.Result);
        w = RequestUnderWay{};
        return true;
    }
    return false;
}

}  // namespace

bool RequestReachesModule(std::int32_t code, std::int32_t arg2) {
    switch (code) {
        case kReqSetDigOutEnable:
        case kReqGetDigInput:
        case kReqSetDigOutput:
        case kReqSetDigOutputBit:
        case kReqClearDigOutputBit:
        case kReqSetFreqAdc:
        case kReqSetFreqDac:
            return true;
        case kReqInputRange:
        case kReqInputDifferential:
            return arg2 >= 0;
        default:
            return false;
    }
}

void ServeClientRequest(ServerContext& ctx, int client) {
    if (ctx.Info == nullptr || client < 1 || client >= kSrvClients)
        return;
    SrvClient& c = ctx.Info->Client[client];
    RequestUnderWay& under = ctx.Requests[static_cast<std::size_t>(client)];
    if (under.Active && !FollowRequest(ctx, c, under))
        return;
    // The client fills the fields and sets ReqValid and then ReqPending with
    // release: acquiring both makes the fields read below the ones it posted.
    if (SrvLoad(c.ReqPending) == 0 || SrvLoad(c.ReqValid) == 0)
        return;
    const Request r{SrvLoad(c.ReqCode, std::memory_order_relaxed),
                    SrvLoad(c.ReqType, std::memory_order_relaxed),
                    SrvLoad(c.ReqDSP, std::memory_order_relaxed),
                    SrvLoad(c.ReqArg, std::memory_order_relaxed),
                    SrvLoad(c.ReqArg2, std::memory_order_relaxed)};
    if (r.Code < 0 || r.Code >= kRequestCodes) {
        SrvStore(c.ReqPending, 0);
        return;
    }
    std::int32_t result = SrvLoad(c.ReqResult, std::memory_order_relaxed);
    if (r.Type < 0 || r.Type >= kRequestTypes || r.Number < 0 || r.Number >= kRequestNumbers) {
        Answer(c, KADC_E_NO_DEVICE, result);
        return;
    }
    if (!RequestReachesModule(r.Code, r.Arg2)) {
        const std::int32_t status = Execute(r, &result);
        Answer(c, status, result);
        return;
    }
    // It may wait on the module: it runs aside, and the reader goes on.
    under.Active = true;
    under.Code = r.Code;
    under.Type = r.Type;
    under.Number = r.Number;
    under.Arg = r.Arg;
    under.Arg2 = r.Arg2;
    under.Result = result;
    under.Window = SrvLoad(c.Window, std::memory_order_relaxed);
    under.StartLo = SrvLoad(c.StartLo, std::memory_order_relaxed);
    under.StartHi = SrvLoad(c.StartHi, std::memory_order_relaxed);
    under.Since = std::chrono::steady_clock::now();
    FollowRequest(ctx, c, under);
}

}  // namespace velkor::dataserver
