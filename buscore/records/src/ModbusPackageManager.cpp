/*
 * Builds Modbus RTU request frames and decodes answers with a resumable state machine whose stages
 * follow the answer's fields. Each line class's Decode calls DecodeFrame with its Dialect. Step
 * resumes from the stored stage, position and running CRC, and DecodeFrame then copies every field
 * reached so far into the answer. Until ResetDecodeState clears it, a Finished state keeps
 * returning its result without reading further bytes.
 */
#include "buscore/records/ModbusPackageManager.h"

#include <algorithm>

#include "buscore/records/Crc.h"

namespace {
constexpr std::uint8_t kWriteMultiple = 16;
}

int CModbusPackageManager::Encode(std::uint8_t* buffer, std::size_t size, std::size_t& length) {
    const ExchangePackage& r = request_;
    // The byte count of function 16 is one byte: a longer payload cannot be
    // framed, and sending it would put a wrong count on the line.
    if (r.dataLength > ExchangePackage::kDataSize ||
        (r.function == kWriteMultiple && r.dataLength > 0xFF)) {
        length = 0;
        return -1;
    }
    // Register and count go high byte first; the last byte is the byte count of function 16 and is
    // dropped for other functions. For example, address 5, function 3, reg 0x0102 and count 2 give
    // 05 03 01 02 00 02, followed by the data and the CRC.
    std::uint8_t head[7] = {r.address,
                            r.function,
                            static_cast<std::uint8_t>(r.reg >> 8),
                            static_cast<std::uint8_t>(r.reg),
                            static_cast<std::uint8_t>(r.count >> 8),
                            static_cast<std::uint8_t>(r.count),
                            static_cast<std::uint8_t>(r.dataLength)};
    const std::size_t headLength = r.function == kWriteMultiple ? 7 : 6;
    return WriteFrame(head, headLength, r.data, r.dataLength, buffer, size, length);
}

void CModbusPackageManager::ResetDecodeState() {
    CPackageManager::ResetDecodeState();
    stage_ = Stage::Address;
    pos_ = 0;
    running_ = 0xFFFF;
    finalResult_ = DecodeResult::NeedMore;
    dataStart_ = 0;
    copied_ = 0;
    address_ = function_ = 0;
    reg_ = count_ = dataLength_ = crc_ = 0;
    hasAddress_ = hasFunction_ = hasReg_ = hasCount_ = hasCrc_ = false;
}

void CModbusPackageManager::Consume(std::size_t n) {
    // Folding each consumed byte into running_ lets the CRC stage compare at once, without a
    // second pass over the frame.
    running_ = Crc16Modbus(running_, received_.data() + pos_, n);
    pos_ += n;
}

int CModbusPackageManager::DecodeFrame(ExchangePackage& answer, const Dialect& dialect) {
    const int result = Step(dialect);
    // A field is written only once its stage has read it, so fields not yet reached keep whatever
    // the answer held before.
    if (hasAddress_)
        answer.address = address_;
    if (hasFunction_)
        answer.function = function_;
    if (hasReg_)
        answer.reg = reg_;
    if (hasCount_)
        answer.count = count_;
    if (hasCrc_)
        answer.crc = crc_;
    PublishData(answer, dataStart_, copied_, dataLength_);
    return result;
}

// Advances over the bytes received since the last call. A stage consumes its
// bytes only once all of them are in, so a call that runs out of bytes leaves
// the state where a later call resumes it; errors and completion are final.
int CModbusPackageManager::Step(const Dialect& dialect) {
    const std::uint8_t* b = received_.data();
    const std::size_t n = received_.size();
    const auto need = [&](std::size_t k) { return n >= pos_ + k; };
    // finish stores the result, so later calls return it through the Finished stage without
    // touching more bytes.
    const auto finish = [&](int result) {
        stage_ = Stage::Finished;
        finalResult_ = result;
        return result;
    };

    for (;;) {
        switch (stage_) {
            case Stage::Address: {
                if (!need(1))
                    return DecodeResult::NeedMore;
                address_ = b[pos_];
                hasAddress_ = true;
                Consume(1);
                // With acceptAddressOne, an answer from address 1 passes whatever address was
                // requested.
                const bool ok =
                    address_ == request_.address || (dialect.acceptAddressOne && address_ == 1);
                if (!ok)
                    return finish(DecodeResult::WrongAddress);
                stage_ = Stage::Function;
                break;
            }
            case Stage::Function: {
                if (!need(1))
                    return DecodeResult::NeedMore;
                function_ = b[pos_];
                hasFunction_ = true;
                Consume(1);
                if (function_ != request_.function) {
                    // With exceptionAnswers and a request function below 0x80, any differing
                    // function byte is taken as an exception answer, and the request's function is
                    // reported in its place.
                    if (!dialect.exceptionAnswers || request_.function >= 0x80) {
                        return finish(DecodeResult::WrongFunction);
                    }
                    function_ = request_.function;
                    stage_ = Stage::ExceptionTail;
                } else {
                    // Function 16 answers echo the register and count instead of carrying a byte
                    // count.
                    stage_ = function_ == kWriteMultiple ? Stage::EchoRegister : Stage::ByteCount;
                }
                break;
            }
            case Stage::ExceptionTail:
                // The exception code byte must be in before the answer counts.
                if (!need(1))
                    return DecodeResult::NeedMore;
                return finish(DecodeResult::ExceptionAnswer);
            case Stage::EchoRegister:
                if (!need(2))
                    return DecodeResult::NeedMore;
                reg_ = static_cast<std::uint16_t>(b[pos_] << 8 | b[pos_ + 1]);
                hasReg_ = true;
                Consume(2);
                if (reg_ != request_.reg)
                    return finish(DecodeResult::RegisterEchoDiffers);
                stage_ = Stage::EchoCount;
                break;
            case Stage::EchoCount:
                if (!need(2))
                    return DecodeResult::NeedMore;
                count_ = static_cast<std::uint16_t>(b[pos_] << 8 | b[pos_ + 1]);
                hasCount_ = true;
                Consume(2);
                if (count_ != request_.count)
                    return finish(DecodeResult::CountEchoDiffers);
                if (!dialect.crc)
                    return finish(DecodeResult::Complete);
                stage_ = Stage::Crc;
                break;
            case Stage::ByteCount: {
                const std::size_t width = dialect.wideCount ? 2 : 1;
                if (!need(width))
                    return DecodeResult::NeedMore;
                // For example, the wide bytes 0x01 0x00 give 256 data bytes, while the narrow form
                // can announce at most 255.
                const std::size_t byteCount =
                    dialect.wideCount ? static_cast<std::size_t>(b[pos_] << 8 | b[pos_ + 1])
                                      : b[pos_];
                Consume(width);
                // A 2-byte count can claim more than the data area holds; such a
                // frame is refused as invalid rather than cut short.
                if (byteCount > ExchangePackage::kDataSize) {
                    return finish(DecodeResult::WrongAddress);
                }
                dataLength_ = static_cast<std::uint16_t>(byteCount);
                dataStart_ = pos_;
                // With countGate, the Data stage starts only once one byte past the count is in;
                // even a zero byte count waits for that byte.
                stage_ = dialect.countGate ? Stage::CountGate : Stage::Data;
                break;
            }
            case Stage::CountGate:
                if (!need(1))
                    return DecodeResult::NeedMore;
                stage_ = Stage::Data;
                break;
            case Stage::Data: {
                // Data may arrive over several calls, and each call takes what is present up to
                // the announced length: with 10 announced and 4 present, it takes 4 now and the
                // other 6 later.
                const std::size_t take = std::min<std::size_t>(dataLength_ - copied_, n - pos_);
                Consume(take);
                copied_ += take;
                if (copied_ < dataLength_)
                    return DecodeResult::NeedMore;
                if (!dialect.crc)
                    return finish(DecodeResult::Complete);
                stage_ = Stage::Crc;
                break;
            }
            case Stage::Crc:
                if (!need(2))
                    return DecodeResult::NeedMore;
                crc_ = static_cast<std::uint16_t>(b[pos_] << 8 | b[pos_ + 1]);
                hasCrc_ = true;
                // The CRC bytes advance pos_ without Consume, so running_ stays the CRC of
                // everything before them.
                pos_ += 2;
                // crc_ was read high byte first, which is the byte order in which Crc16Modbus
                // returns its result.
                return finish(crc_ == running_ ? DecodeResult::Complete : DecodeResult::CrcDiffers);
            case Stage::Finished:
                return finalResult_;
        }
    }
}
