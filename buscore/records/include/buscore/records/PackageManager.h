#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buscore/records/ExchangePackage.h"
#include "buscore/records/NonCopyable.h"
#include "buscore/records/ResultCodes.h"

// Base of the frame codecs: holds the current request and the bytes received
// for it. Used by one worker thread only.
//
// Decode is called after every received chunk and answers for the whole
// received sequence, but it resumes where the previous call stopped, so each
// byte is examined once. It writes the answer incrementally, so within one
// exchange pass the same answer object every time and leave it alone between
// calls (a different object, or one whose data length was changed, is filled
// afresh).
class CPackageManager : public CNonCopyable {
public:
    // Longest frame an encoder can produce: 7 header bytes, the data, the CRC.
    static constexpr std::size_t kMaxFrameSize = 7 + ExchangePackage::kDataSize + 2;

    void SetRequest(const ExchangePackage& request);
    const ExchangePackage& Request() const { return request_; }

    // Received bytes an exchange keeps for the decoder; more are read away
    // unseen. A frame codec needs no more than its largest frame.
    virtual std::size_t ReceiveLimit() const { return kMaxFrameSize; }

    void ClearReceived();
    void AppendReceived(const std::uint8_t* data, std::size_t n);
    std::size_t ReceivedCount() const { return received_.size(); }
    const std::vector<std::uint8_t>& Received() const { return received_; }

    // Writes the request's frame into buffer and sets length. Returns the frame
    // length when it is shorter than size, else -1; a byte that does not fit
    // ends the frame at once with length = bytes written so far. A frame exactly
    // as long as the buffer is written whole, with length set, but returns -1.
    // A request that cannot be framed faithfully returns -1 with length 0.
    virtual int Encode(std::uint8_t* buffer, std::size_t size, std::size_t& length) = 0;
    // A DecodeResult code; fills the answer as far as the bytes go.
    virtual int Decode(ExchangePackage& answer) = 0;

    // 0 when the received bytes are exactly the encoded request, CRC included;
    // otherwise 1 when the lengths differ (an empty receive is never an echo),
    // else -1 or 1 as the first differing encoded byte is smaller or larger.
    int IsEcho();

protected:
    // Writes head bytes one by one, the data as one block and the CRC-16 of
    // both, under the buffer rules of Encode.
    static int WriteFrame(const std::uint8_t* head, std::size_t headLength,
                          const std::uint8_t* data, std::size_t dataLength, std::uint8_t* buffer,
                          std::size_t size, std::size_t& length);

    // Brings answer.data up to `copied` bytes taken from the received bytes at
    // `offset`, writing only what this answer does not hold yet, and sets the
    // answer's data length.
    void PublishData(ExchangePackage& answer, std::size_t offset, std::size_t copied,
                     std::uint16_t dataLength);

    // Forgets all decoding progress; the next Decode starts at the first byte.
    virtual void ResetDecodeState();

    ExchangePackage request_;
    std::vector<std::uint8_t> received_;

private:
    const ExchangePackage* sinkTarget_ = nullptr;
    std::uint16_t sinkLength_ = 0;
    std::size_t sinkWritten_ = 0;
};
