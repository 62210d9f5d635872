/*
 * Decodes a USB-CAN answer through the shared DecodeFrame, with crc, wideCount, acceptAddressOne
 * and countGate on and exceptionAnswers off.
 */
#include "buscore/records/PackageManagerUSB_CAN.h"

int CPackageManagerUSB_CAN::Decode(ExchangePackage& answer) {
    static constexpr Dialect kDialect{.crc = true,
                                      .wideCount = true,
                                      .acceptAddressOne = true,
                                      .exceptionAnswers = false,
                                      .countGate = true};
    return DecodeFrame(answer, kDialect);
}
