/*
 * Holds one request and the bytes received for it. It builds frames from a head and data with a
 * CRC-16 Modbus tail, and tells whether the received bytes are exactly the encoded request. It
 * also copies decoded answer data into an ExchangePackage a piece at a time. The sink fields
 * remember which answer was last filled and how far, so SetRequest and ClearReceived reset them
 * before the next PublishData.
 */
#include "buscore/records/PackageManager.h"

#include <array>
#include <cstring>

#include "buscore/records/Crc.h"

void CPackageManager::SetRequest(const ExchangePackage& request) {
    request_ = request;
    ResetDecodeState();
}

void CPackageManager::ClearReceived() {
    received_.clear();
    ResetDecodeState();
}

void CPackageManager::AppendReceived(const std::uint8_t* data, std::size_t n) {
    if (n == 0)
        return;
    received_.insert(received_.end(), data, data + n);
}

void CPackageManager::ResetDecodeState() {
    sinkTarget_ = nullptr;
    sinkLength_ = 0;
    sinkWritten_ = 0;
}

// Returns 0 only for a byte-for-byte match of equal length. A differing byte orders the two like
// memcmp, and any other case gives 1.
int CPackageManager::IsEcho() {
    // Compare against the whole encoded request: a prefix of it (or nothing at
    // all) is not the converter handing our request back.
    if (received_.empty())
        return 1;
    std::array<std::uint8_t, kMaxFrameSize + 1> scratch{};
    std::size_t length = 0;
    Encode(scratch.data(), scratch.size(), length);
    if (length != received_.size())
        return 1;
    for (std::size_t i = 0; i < length; ++i) {
        if (scratch[i] != received_[i])
            return scratch[i] < received_[i] ? -1 : 1;
    }
    return 0;
}

// The result must stay below size. With size 7, a 2-byte head and 3 data bytes fill all 7 bytes
// once the CRC is added, so the result is -1; size 8 gives 7.
int CPackageManager::WriteFrame(const std::uint8_t* head, std::size_t headLength,
                                const std::uint8_t* data, std::size_t dataLength,
                                std::uint8_t* buffer, std::size_t size, std::size_t& length) {
    length = 0;
    for (std::size_t i = 0; i < headLength; ++i) {
        if (length >= size)
            return -1;
        buffer[length++] = head[i];
    }
    if (dataLength > size - length)
        return -1;
    if (dataLength > 0)
        std::memcpy(buffer + length, data, dataLength);
    length += dataLength;
    const std::uint16_t crc = Crc16Modbus(0xFFFF, buffer, length);
    for (std::uint8_t b : {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}) {
        if (length >= size)
            return -1;
        buffer[length++] = b;
    }
    return length < size ? static_cast<int>(length) : -1;
}

void CPackageManager::PublishData(ExchangePackage& answer, std::size_t offset, std::size_t copied,
                                  std::uint16_t dataLength) {
    // Another answer object, or one changed since the last call, gets every
    // byte again; otherwise only the bytes decoded since then are written.
    if (&answer != sinkTarget_ || answer.dataLength != sinkLength_)
        sinkWritten_ = 0;
    // With 6 bytes already written and copied 10, only bytes 6 to 9 are copied.
    if (copied > sinkWritten_) {
        std::memcpy(answer.data + sinkWritten_, received_.data() + offset + sinkWritten_,
                    copied - sinkWritten_);
    }
    answer.dataLength = dataLength;
    sinkTarget_ = &answer;
    sinkLength_ = dataLength;
    sinkWritten_ = copied;
}
