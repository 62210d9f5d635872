// Device settings that client programs ask for through their client record:
// the digital port, the sampling frequencies and the input ranges of a module
// the data server holds. The reader thread serves them on every pass.
#pragma once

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

// Serves the request posted in client record `client` (1..199), if one is
// posted and valid. A code outside 0..15 is cleared without an answer; a
// device type or number outside the ranges above is answered with
// KADC_E_NO_DEVICE without calling the library.
void ServeClientRequest(ServerContext& ctx, int client);

}  // namespace velkor::dataserver
