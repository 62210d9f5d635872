// Device settings that client programs ask for through their client record:
// the digital port, the sampling frequencies and the input ranges of a module
// the data server holds. The reader thread serves them on every pass.
#pragma once

#include <chrono>
#include <cstdint>

#include "velkor/dataserver/ServerContext.h"

namespace velkor::dataserver {

// Request codes.
enum RequestCode : std::int32_t {
    kReqSetDigOutEnable = 0,
    kReqGetDigOutEnable = 1,
    kReqGetDigInput = 2,
    kReqGetDigOutput = 3,
    kReqSetDigOutput = 4,
    kReqGetDigPortLines = 5,
    kReqSetDigOutputBit = 6,
    kReqClearDigOutputBit = 7,
    kReqGetFreqAdc = 8,
    kReqGetFreqDac = 9,
    kReqSetFreqAdc = 10,
    kReqSetFreqDac = 11,
    kReqListFreqAdc = 12,
    kReqListFreqDac = 13,
    kReqInputRange = 14,
    kReqInputDifferential = 15,
};
inline constexpr std::int32_t kRequestCodes = 16;

// Device types and numbers a request may name.
inline constexpr std::int32_t kRequestTypes = 50;
inline constexpr std::int32_t kRequestNumbers = 137;

// A request that reaches the module (a setting, the digital inputs) and is
// not answered within this time is answered KADC_E_TIMEOUT: well before the
// client's own limit (3 s of the steady clock), so that the client is told
// that the module did not answer, not that the server did not.
inline constexpr std::chrono::milliseconds kRequestAnswerTime{1500};

// Serves the request posted in client record `client` (1..199), if one is
// posted and valid. A code outside 0..15 is cleared without an answer; a
// device type or number outside the ranges above is answered with
// KADC_E_NO_DEVICE without calling the library. A request that only reads
// what the library keeps of the module is answered at once; one that reaches
// the module runs as the module's call (ServerContext::ModuleCalls), is
// waited for a moment, and otherwise answered on a later call, when it has
// ended (or with KADC_E_TIMEOUT once kRequestAnswerTime has passed; what the
// module answers after that is not the client's any more). A module whose
// call has run that long already gets no more calls meanwhile: its requests
// are answered KADC_E_TIMEOUT at once.
void ServeClientRequest(ServerContext& ctx, int client);

// Whether request `code` reaches the module; `arg2` is the request's second
// argument (codes 14 and 15 set only with one of 0 or more).
bool RequestReachesModule(std::int32_t code, std::int32_t arg2);

}  // namespace velkor::dataserver
