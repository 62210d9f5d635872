/*
 * Decodes an RS-485 TCP answer through the shared DecodeFrame, with exceptionAnswers and countGate
 * on and crc, wideCount and acceptAddressOne off.
 */
#include "buscore/records/PackageManagerRS485TCP.h"

int CPackageManagerRS485TCP::Decode(ExchangePackage& answer) {
    static constexpr Dialect kDialect{.crc = false,
                                      .wideCount = false,
                                      .acceptAddressOne = false,
                                      .exceptionAnswers = true,
                                      .countGate = true};
    return DecodeFrame(answer, kDialect);
}
