// One harness for every frame decoder: a request is derived from the first
// bytes, the rest is fed in fuzzer-chosen chunks, and after every chunk the
// resumable decode must equal a fresh decode of the same bytes.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buscore/records/ExchangePackage.h"
#include "buscore/records/PackageManager.h"

namespace fuzz {

inline void Check(bool ok) {
    if (!ok)
        std::abort();
}

inline ExchangePackage Marked() {
    ExchangePackage a;
    std::memset(static_cast<void*>(&a), 0xA5, sizeof a);
    return a;
}

template <class Codec>
int Run(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider in(bytes, size);
    ExchangePackage request;
    request.kind = 9;
    request.address = in.ConsumeIntegral<std::uint8_t>();
    // Mostly the functions the bus core sends, sometimes anything.
    const std::uint8_t functions[] = {3, 4, 16, 6, 66, 69};
    const std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
    request.function = pick < 240 ? functions[pick % sizeof functions] : pick;
    request.reg = in.ConsumeIntegral<std::uint16_t>();
    request.count = in.ConsumeIntegral<std::uint16_t>();
    request.dataLength = in.ConsumeIntegralInRange<std::uint16_t>(0, 2100);
    const std::size_t encodeSize = in.ConsumeIntegralInRange<std::size_t>(0, 2100);

    Codec codec;
    codec.SetRequest(request);
    std::vector<std::uint8_t> frame(encodeSize);
    std::size_t length = 0;
    const int encoded = codec.Encode(frame.data(), frame.size(), length);
    Check(length <= encodeSize);
    Check(encoded == -1 || (encoded == static_cast<int>(length) && length < encodeSize));

    // The rest: chunk lengths and payload interleaved as the fuzzer likes.
    std::vector<std::uint8_t> all;
    ExchangePackage chunked = Marked();
    while (in.remaining_bytes() > 0) {
        const std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(1, 300);
        const auto part = in.ConsumeBytes<std::uint8_t>(chunk);
        codec.AppendReceived(part.data(), part.size());
        all.insert(all.end(), part.begin(), part.end());
        const int result = codec.Decode(chunked);
        Check(result <= 0 && result >= -7);
        Check(chunked.dataLength <= ExchangePackage::kDataSize);

        Codec fresh;
        fresh.SetRequest(request);
        fresh.AppendReceived(all.data(), all.size());
        ExchangePackage whole = Marked();
        Check(fresh.Decode(whole) == result);
        Check(std::memcmp(&whole, &chunked, sizeof whole) == 0);
    }
    Check(codec.ReceivedCount() == all.size());
    const int echo = codec.IsEcho();
    Check(echo >= -1 && echo <= 1);
    return 0;
}

}  // namespace fuzz
