/*
 * Counts, per address, the requests of functions 3 and 4 and how each ended, and turns the
 * function-4 answer bytes of each address into a per-second data flow once an interval ends. The
 * base's Add has already updated the line figures before it calls AddOwn, and the HistoryStep at
 * the end samples the values just written and restarts the interval.
 */
#include "buscore/diagnostics/DataExchangeDiagnostic.h"

#include <cmath>

#include "buscore/diagnostics/DiagnosticKinds.h"
#include "buscore/records/ResultCodes.h"

namespace modbus::diagnostic {

namespace {

// The kind an exchange's outcome counts in, or -1 for none.
int OutcomeKind(std::int32_t result, std::int32_t decoder) {
    // Answered and NoAnswer count only with a complete decode; an invalid answer counts by the
    // decoder's reason, and any other pair counts nowhere.
    switch (result) {
        case ExchangeResult::Answered:
            return decoder == DecodeResult::Complete ? Kinds::Answers : -1;
        case ExchangeResult::NoAnswer:
            return decoder == DecodeResult::Complete ? Kinds::NoAnswer : -1;
        case ExchangeResult::InvalidAnswer:
            switch (decoder) {
                case DecodeResult::NeedMore:
                    return Kinds::IncompleteAnswer;
                case DecodeResult::WrongAddress:
                    return Kinds::WrongAddress;
                case DecodeResult::WrongFunction:
                    return Kinds::WrongFunction;
                case DecodeResult::CrcDiffers:
                    return Kinds::BadCrc;
                default:
                    return -1;
            }
        case ExchangeResult::PortFailure:
            return Kinds::MasterError;
        default:
            return -1;
    }
}

}  // namespace

CDataExchangeDiagnostic::CDataExchangeDiagnostic(std::size_t historyCap)
    : CDiagnostic({0, 1, 2, 3, 4, 5, 6, 7, 8}, historyCap) {}

void CDataExchangeDiagnostic::AddOwn(const CDiagnosticInfo& info, bool count) {
    const auto* exchange = dynamic_cast<const CExchangeInfo*>(&info);
    if (exchange == nullptr || (exchange->Function() != 3 && exchange->Function() != 4))
        return;
    const std::uint8_t address = exchange->Address();
    const bool goodData = exchange->Function() == 4 &&
                          exchange->ExchangeResult() == ExchangeResult::Answered &&
                          exchange->DecoderResult() == DecodeResult::Complete;
    if (goodData)
        function4Bytes_[address] += exchange->AnswerDataLength();

    if (IntervalEnded()) {
        for (auto& [a, values] : values_) {
            const auto bytes = function4Bytes_.find(a);
            const double total = bytes == function4Bytes_.end() ? 0.0 : bytes->second;
            // Rounded up: 2000 bytes over 2 s give ceil(2000 / 2 * 0.25) = 250. An address with no
            // good function-4 data in the interval gets 0.
            values[Kinds::DataFlow] = std::ceil(total / Elapsed() * 0.25);
        }
        function4Bytes_.clear();
    }

    Values& values = values_[address];
    if (count) {
        values[Kinds::Requests] += 1;
        // Every outcome kind exists from the first counted request on, so a reader gets 0 for it
        // rather than no kind.
        for (std::uint8_t k = Kinds::Answers; k <= Kinds::MasterError; ++k)
            values.try_emplace(k, 0.0);
        if (const int k = OutcomeKind(exchange->ExchangeResult(), exchange->DecoderResult());
            k >= 0)
            values[static_cast<std::uint8_t>(k)] += 1;
    }
    HistoryStep();
}

}  // namespace modbus::diagnostic
