/*
 * Runs the shared decoder fuzz harness against CPackageManagerUSB_CAN.
 */
#include "DecoderFuzz.h"
#include "buscore/records/PackageManagerUSB_CAN.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::Run<CPackageManagerUSB_CAN>(data, size);
}
