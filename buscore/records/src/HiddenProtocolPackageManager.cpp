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
    // The answer holds the first part of the stream; the master hands the
    // whole of it to the module beside the answer.
    const auto copied = std::min(received_.size(), ExchangePackage::kDataSize);
    PublishData(answer, 0, copied, static_cast<std::uint16_t>(copied));
    return DecodeResult::NeedMore;
}
