/*
 * Runs the shared decoder fuzz harness against CPackageManagerEthernet_CAN.
 */
#include "DecoderFuzz.h"
#include "buscore/records/PackageManagerEthernet_CAN.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::Run<CPackageManagerEthernet_CAN>(data, size);
}
