#include "buscore/records/HiddenProtocolPackageManager.h"

#include <algorithm>

int CHiddenProtocolPackageManager::Encode(std::uint8_t* buffer, std::size_t size,
                                          std::size_t& length) {
    if (request_.dataLength > ExchangePackage::kDataSize) {
        length = 0;
        return -1;
    }
    return WriteFrame(nullptr, 0, request_.data, request_.dataLength, buffer, size, length);
}

int CHiddenProtocolPackageManager::Decode(ExchangePackage& answer) {
    // The collected bytes are cut at the data area; the assignment module only
    // looks at short frames, so nothing it needs is lost.
    const auto copied = std::min(received_.size(), ExchangePackage::kDataSize);
    PublishData(answer, 0, copied, static_cast<std::uint16_t>(copied));
    return DecodeResult::NeedMore;
}
