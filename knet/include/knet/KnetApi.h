// The exported functions of the module driver libraries, as a program binds
// them by name with dlsym: KnetOpen_E611 / KnetOpen_E622 and so on. Every
// function returns a status (0 success; see the README) or, for GetReady and
// GetReadyExt, the device state.
#pragma once

#include <cstdint>

#include "knet/AdcInfo.h"

namespace knet::api {

using GetReadyFn = std::int32_t (*)(std::uint32_t index);
using GetReadyExtFn = std::int32_t (*)(std::uint32_t index, char* ipText, std::uint16_t* port);
using OpenFn = std::int32_t (*)(std::uint32_t index, std::uint32_t connectMs, std::uint32_t replyMs,
                                const char* ipText, std::uint16_t port);
using CloseFn = std::int32_t (*)(std::uint32_t index, std::uint32_t replyMs);
using InfoFn = std::int32_t (*)(std::uint32_t index, std::uint32_t timeoutMs, AdcInfo* info);
using IndexFn = std::int32_t (*)(std::uint32_t index);
using StopDspFn = std::int32_t (*)(std::uint32_t, std::uint32_t);

}  // namespace knet::api
