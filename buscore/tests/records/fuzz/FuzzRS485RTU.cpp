/*
 * Runs the shared decoder fuzz harness against CPackageManagerRS485RTU.
 */
#include "DecoderFuzz.h"
#include "buscore/records/PackageManagerRS485RTU.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::Run<CPackageManagerRS485RTU>(data, size);
}
