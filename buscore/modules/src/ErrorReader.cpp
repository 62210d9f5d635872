/*
 * Reads each device's error log one record at a time with memory reads (function 68), starting at
 * kFirstRegion and moving forward while records are valid. The first invalid record in the first
 * region makes the read jump to kSecondRegion. An invalid record in the second region, or reaching
 * kLogEnd, ends that device. Records are collected per address in records_, and ApplyResult hands
 * them to the device sorted by entry number. readAddress_ also drives the progress figures.
 */
#include "buscore/modules/ErrorReader.h"

#include <algorithm>

#include "buscore/devices/ModbusDevice.h"
#include "buscore/modules/ModuleKinds.h"

namespace {

constexpr std::uint8_t kReadMemory = 68;
// The byte span of the whole log, used as the denominator of DeviceShare.
constexpr double kLogBytes = CErrorReader::kLogEnd - CErrorReader::kFirstRegion;

// Writes v low byte first into four bytes.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

CErrorReader::CErrorReader(const std::vector<CModbusDevice*>& devices)
    : CDeviceListModule(ModuleKind::ErrorReader, "окончание чтения лога ошибок") {
    // Creates an empty list for each accepted address, so records_.at in ApplyResult finds every
    // address that AddressOf returns.
    for (const std::uint8_t address : EnterDevices(devices))
        records_[address];
    Start();
}

void CErrorReader::RequestRecord() {
    function_ = kReadMemory;
    register_ = 0;
    count_ = 4;
    // The request data is the memory address followed by the record length, each written as four
    // bytes low byte first.
    PutLe32(requestData_, readAddress_.load());
    PutLe32(requestData_ + 4, kRecordSize);
    requestDataLength_ = 8;
}

void CErrorReader::BeginDevice() {
    readAddress_.store(kFirstRegion);
    RequestRecord();
    LogDevice(currentAddress_.load(), "чтение ошибок");
}

void CErrorReader::OnResponse(const ExchangePackage& answer) {
    // Filed under the address that was asked: the CAN decoders take an answer
    // from address 1 for any request.
    const auto list = records_.find(currentAddress_.load());
    // A wrong kind, function or length, or an address not in records_, ends reading for this
    // device. Records read so far are kept.
    if (answer.kind != ModuleKind::ErrorReader || answer.function != kReadMemory ||
        answer.dataLength != kRecordSize || list == records_.end()) {
        NextAddress();
        CFunctionModule::OnResponse(answer);
        return;
    }
    const ErrorLogRecord record = ErrorLogRecordFromRegisterBytes(answer.data);
    const std::uint32_t at = readAddress_.load();
    if (ErrorLogRecordIsValid(record)) {
        list->second.push_back(record);
        readAddress_.store(at + kRecordSize);
        // Reading stops once the next record would start at or beyond kLogEnd.
        if (at + kRecordSize >= kLogEnd) {
            NextAddress();
        } else {
            RequestRecord();
        }
    } else if (at < kSecondRegion) {
        // The first region ends at its first bad record; the second follows.
        readAddress_.store(kSecondRegion);
        RequestRecord();
    } else {
        // An invalid record in the second region ends the log for this device.
        NextAddress();
    }
    CFunctionModule::OnResponse(answer);
}

void CErrorReader::EndDevice() {
    const std::uint8_t address = currentAddress_.load();
    if (const auto list = records_.find(address); list != records_.end())
        LogDevice(address, "прочитано ошибок : " + std::to_string(list->second.size()));
}

double CErrorReader::DeviceShare() const {
    // Clamped so the share stays between 0 and 1, even after the jump to the second region.
    const std::uint32_t at = std::clamp(readAddress_.load(), kFirstRegion, kLogEnd);
    return (at - kFirstRegion) / kLogBytes;
}

int CErrorReader::GetDeviceProgress(const DeviceIdentity& identity) {
    const auto address = AddressOf(identity);
    if (!address)
        return -1;
    const std::uint8_t current = currentAddress_.load();
    // Compares address values: an address below the current one counts as finished, and one above
    // it as not started.
    if (*address < current)
        return 100;
    if (*address > current)
        return 0;
    return static_cast<int>(DeviceShare() * 100.0);
}

int CErrorReader::GetProgress() {
    const std::size_t devices = DeviceCount();
    // Adds the current device's fraction of its log to the base progress. Example: with 4 devices
    // and half a log read, 0.5 / 4 * 100 adds 12.
    const int share = devices == 0 ? 0 : static_cast<int>(DeviceShare() / devices * 100.0);
    return std::clamp(CModbusFunctionModule::GetProgress() + share, 0, 100);
}

void CErrorReader::ApplyResult(CModbusDevice& device) {
    const auto address = AddressOf(device);
    if (!address)
        return;
    // Works on a copy, so records_ keeps the order in which records were read.
    std::vector<ErrorLogRecord> records = records_.at(*address);
    // A stable sort keeps read order among records with equal entry numbers.
    std::stable_sort(records.begin(), records.end(),
                     [](const ErrorLogRecord& a, const ErrorLogRecord& b) {
                         return a.entryNumber < b.entryNumber;
                     });
    device.SetErrors(std::move(records));
}
