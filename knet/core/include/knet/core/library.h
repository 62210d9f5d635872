// The one Driver of a loaded library, made on the first export call and
// stopped when the library is unloaded or the process exits.
#pragma once

#include "knet/core/driver.h"

namespace knet {

// Every export reaches the driver through this call, by way of the Drv() helper that
// KNET_COMMON_EXPORTS defines, which passes the family given to the macro. So each export call
// asks for the driver again, and the first of them makes it.
Driver& LibraryDriver(const Family& family);

}  // namespace knet

// Declares and defines the 22 exports that both libraries share.
#define KNET_EXPORT extern "C" __attribute__((visibility("default")))
// SUFFIX becomes the tail of each export name (for example KnetOpen_SUFFIX), and FAMILY is the
// profile handed to LibraryDriver on every call. Drv() and the exports are defined in place, so
// expanding the macro twice in one translation unit would define them twice. KnetStopDSP ignores
// both arguments and always returns knet::kRefused. KnetFlag has the same signature as the info
// exports and forwards to Drv().Start, so it does what KnetStart does. The fourteen
// KNET_INFO_EXPORT lines expand to the remaining exports, which makes 22 in total.
#define KNET_COMMON_EXPORTS(SUFFIX, FAMILY)                                                       \
    namespace {                                                                                   \
    knet::Driver& Drv() {                                                                         \
        return knet::LibraryDriver(FAMILY);                                                       \
    }                                                                                             \
    }                                                                                             \
    KNET_EXPORT std::int32_t KnetGetReady_##SUFFIX(std::uint32_t i) {                             \
        return Drv().GetReady(i);                                                                 \
    }                                                                                             \
    KNET_EXPORT std::int32_t KnetGetReadyExt_##SUFFIX(std::uint32_t i, char* ip,                  \
                                                      std::uint16_t* port) {                      \
        return Drv().GetReadyExt(i, ip, port);                                                    \
    }                                                                                             \
    KNET_EXPORT std::int32_t KnetOpen_##SUFFIX(std::uint32_t i, std::uint32_t c, std::uint32_t r, \
                                               const char* ip, std::uint16_t port) {              \
        return Drv().Open(i, c, r, ip, port);                                                     \
    }                                                                                             \
    KNET_EXPORT std::int32_t KnetClose_##SUFFIX(std::uint32_t i, std::uint32_t r) {               \
        return Drv().Close(i, r);                                                                 \
    }                                                                                             \
    KNET_EXPORT std::int32_t KnetLockCommands_##SUFFIX(std::uint32_t i) {                         \
        return Drv().LockCommands(i);                                                             \
    }                                                                                             \
    KNET_EXPORT std::int32_t KnetUnLockCommands_##SUFFIX(std::uint32_t i) {                       \
        return Drv().UnLockCommands(i);                                                           \
    }                                                                                             \
    KNET_EXPORT std::int32_t KnetStopDSP_##SUFFIX(std::uint32_t, std::uint32_t) {                 \
        return knet::kRefused;                                                                    \
    }                                                                                             \
    KNET_INFO_EXPORT(SUFFIX, GetData)                                                             \
    KNET_INFO_EXPORT(SUFFIX, PutData)                                                             \
    KNET_INFO_EXPORT(SUFFIX, GetInfo)                                                             \
    KNET_INFO_EXPORT(SUFFIX, PutInfo)                                                             \
    KNET_INFO_EXPORT(SUFFIX, SendCommand)                                                         \
    KNET_INFO_EXPORT(SUFFIX, ReceiveCommand)                                                      \
    KNET_INFO_EXPORT(SUFFIX, Buffer)                                                              \
    KNET_INFO_EXPORT(SUFFIX, RemBuffer)                                                           \
    KNET_INFO_EXPORT(SUFFIX, BufferSize)                                                          \
    KNET_INFO_EXPORT(SUFFIX, Start)                                                               \
    KNET_INFO_EXPORT(SUFFIX, Stop)                                                                \
    KNET_INFO_EXPORT(SUFFIX, GetDigInput)                                                         \
    KNET_INFO_EXPORT(SUFFIX, SetDigOutput)                                                        \
    KNET_INFO_EXPORT(SUFFIX, SetDigOutEnable)                                                     \
    KNET_EXPORT std::int32_t KnetFlag_##SUFFIX(std::uint32_t i, std::uint32_t t,                  \
                                               knet::AdcInfo* info) {                             \
        return Drv().Start(i, t, info);                                                           \
    }

// Defines Knet<OP>_<SUFFIX>, which takes the device index, a second word and an AdcInfo pointer,
// and returns whatever Drv().OP gives for the same three arguments. It needs a Drv() in scope, so
// it only works inside an expansion of KNET_COMMON_EXPORTS. It can be defined after that macro
// because macros expand where they are used, not where they are written.
#define KNET_INFO_EXPORT(SUFFIX, OP)                                               \
    KNET_EXPORT std::int32_t Knet##OP##_##SUFFIX(std::uint32_t i, std::uint32_t t, \
                                                 knet::AdcInfo* info) {            \
        return Drv().OP(i, t, info);                                               \
    }
