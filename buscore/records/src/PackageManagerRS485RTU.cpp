/*
 * Decodes an RS-485 RTU answer through the shared DecodeFrame, with crc and countGate on and
 * wideCount, acceptAddressOne and exceptionAnswers off.
 */
#include "buscore/records/PackageManagerRS485RTU.h"

int CPackageManagerRS485RTU::Decode(ExchangePackage& answer) {
    static constexpr Dialect kDialect{.crc = true,
                                      .wideCount = false,
                                      .acceptAddressOne = false,
                                      .exceptionAnswers = false,
                                      .countGate = true};
    return DecodeFrame(answer, kDialect);
}
