#pragma once

#include <cstdint>
#include <string>

#include "buscore/records/Stopwatch.h"

namespace modbus::diagnostic {

// Base of every record handed to a diagnostic object.
class CDiagnosticInfo {
public:
    virtual ~CDiagnosticInfo() = default;
};

// Timing and counts of one bus exchange, kept by the master's worker thread.
class CExchangeInfo : public CDiagnosticInfo {
public:
    // Opens the record for a new exchange and clears everything of the last one.
    void Begin(std::uint8_t address, std::uint8_t function, std::uint32_t frameLength);
    // Notes a chunk of n received bytes; the first chunk after Begin sets the
    // first-byte time.
    void FirstByte(std::uint32_t n);
    void End(std::int32_t decoderResult, std::int32_t exchangeResult,
             std::uint16_t answerDataLength);

    std::uint8_t Address() const { return address_; }
    std::uint8_t Function() const { return function_; }
    std::uint16_t AnswerDataLength() const { return answerDataLength_; }
    std::int32_t DecoderResult() const { return decoderResult_; }
    std::int32_t ExchangeResult() const { return exchangeResult_; }
    double DurationMs() const { return durationMs_; }
    double FirstByteMs() const { return firstByteMs_; }
    std::uint32_t BytesSent() const { return bytesSent_; }
    std::uint32_t BytesReceived() const { return bytesReceived_; }
    bool FirstByteSeen() const { return firstByteFlag_ != 0; }

private:
    std::uint8_t address_ = 0;
    std::uint8_t function_ = 0;
    std::uint16_t answerDataLength_ = 0;
    std::int32_t decoderResult_ = 0;
    std::int32_t exchangeResult_ = 0;
    double durationMs_ = 0.0;
    double firstByteMs_ = 0.0;
    std::uint32_t bytesSent_ = 0;
    std::uint32_t bytesReceived_ = 0;
    CStopwatch stopwatch_;
    std::uint8_t firstByteFlag_ = 0;
};

// Why an exchange gave no usable answer, in the words of the log: "нет ответа",
// "обмен прерван", "неполный или неверный ответ (получено байт: 7, ...)".
std::string DescribeExchangeFailure(std::int32_t exchangeResult, std::int32_t decoderResult,
                                    std::uint32_t bytesReceived);

}  // namespace modbus::diagnostic
