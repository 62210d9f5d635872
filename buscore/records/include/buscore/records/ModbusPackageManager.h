#pragma once

#include <cstddef>
#include <cstdint>

#include "buscore/records/PackageManager.h"

// Modbus RTU request encoder and the resumable answer decoder shared by the
// four kinds of line; each line picks its dialect.
class CModbusPackageManager : public CPackageManager {
public:
    int Encode(std::uint8_t* buffer, std::size_t size, std::size_t& length) override;

protected:
    struct Dialect {
        bool crc;               // the answer ends with a CRC-16
        bool wideCount;         // 2-byte big-endian byte count instead of 1 byte
        bool acceptAddressOne;  // converters may answer from address 1
        bool exceptionAnswers;  // a differing function byte is an exception answer
        bool countGate;         // a byte past the byte count must be in before going on
    };

    int DecodeFrame(ExchangePackage& answer, const Dialect& dialect);
    void ResetDecodeState() override;

private:
    enum class Stage : std::uint8_t {
        Address,
        Function,
        ExceptionTail,
        EchoRegister,
        EchoCount,
        ByteCount,
        CountGate,
        Data,
        Crc,
        Finished,
    };

    int Step(const Dialect& dialect);
    void Consume(std::size_t n);

    Stage stage_ = Stage::Address;
    std::size_t pos_ = 0;             // received bytes consumed so far
    std::uint16_t running_ = 0xFFFF;  // CRC of the consumed bytes
    int finalResult_ = DecodeResult::NeedMore;
    std::size_t dataStart_ = 0;
    std::size_t copied_ = 0;
    // The answer decoded so far; a flag says whether the field was reached.
    std::uint8_t address_ = 0, function_ = 0;
    std::uint16_t reg_ = 0, count_ = 0, dataLength_ = 0, crc_ = 0;
    bool hasAddress_ = false, hasFunction_ = false, hasReg_ = false, hasCount_ = false,
         hasCrc_ = false;
};
