/*
 * Decodes an Ethernet-CAN answer through the shared DecodeFrame, with crc and countGate off and
 * wideCount, acceptAddressOne and exceptionAnswers on.
 */
#include "buscore/records/PackageManagerEthernet_CAN.h"

int CPackageManagerEthernet_CAN::Decode(ExchangePackage& answer) {
    static constexpr Dialect kDialect{.crc = false,
                                      .wideCount = true,
                                      .acceptAddressOne = true,
                                      .exceptionAnswers = true,
                                      .countGate = false};
    return DecodeFrame(answer, kDialect);
}
