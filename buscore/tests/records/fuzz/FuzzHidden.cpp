/*
 * Runs the shared decoder fuzz harness against CHiddenProtocolPackageManager.
 */
#include "DecoderFuzz.h"
#include "buscore/records/HiddenProtocolPackageManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::Run<CHiddenProtocolPackageManager>(data, size);
}
