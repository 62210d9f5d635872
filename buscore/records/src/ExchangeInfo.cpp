/*
 * Tracks one exchange at a time. Begin clears the previous figures and restarts the stopwatch,
 * FirstByte adds up received bytes and timestamps only the first chunk, and End stamps the total
 * duration and the results. Every time is measured from the last Begin.
 */
#include "buscore/records/ExchangeInfo.h"

#include "buscore/records/ResultCodes.h"

namespace modbus::diagnostic {

void CExchangeInfo::Begin(std::uint8_t address, std::uint8_t function, std::uint32_t frameLength) {
    address_ = address;
    function_ = function;
    bytesSent_ = frameLength;
    answerDataLength_ = 0;
    decoderResult_ = 0;
    exchangeResult_ = 0;
    durationMs_ = 0.0;
    firstByteMs_ = 0.0;
    bytesReceived_ = 0;
    firstByteFlag_ = 0;
    stopwatch_.Restart();
}

void CExchangeInfo::FirstByte(std::uint32_t n) {
    if (firstByteFlag_ == 0) {
        firstByteFlag_ = 1;
        firstByteMs_ = stopwatch_.ElapsedMs();
    }
    // Counted for every chunk, so the total runs from Begin: chunks of 3 and 4 bytes give 7.
    bytesReceived_ += n;
}

void CExchangeInfo::End(std::int32_t decoderResult, std::int32_t exchangeResult,
                        std::uint16_t answerDataLength) {
    durationMs_ = stopwatch_.ElapsedMs();
    decoderResult_ = decoderResult;
    exchangeResult_ = exchangeResult;
    answerDataLength_ = answerDataLength;
}

std::string DescribeExchangeFailure(std::int32_t exchangeResult, std::int32_t decoderResult,
                                    std::uint32_t bytesReceived) {
    switch (exchangeResult) {
        case ExchangeResult::NoAnswer:
            return "нет ответа";
        case ExchangeResult::InvalidAnswer:
            return "неполный или неверный ответ (получено байт: " + std::to_string(bytesReceived) +
                   ", результат декодера " + std::to_string(decoderResult) + ")";
        case ExchangeResult::PortFailure:
            return "сбой порта";
        // Any other code, Stopped included, gets the interrupted-exchange text.
        default:
            return "обмен прерван";
    }
}

}  // namespace modbus::diagnostic
