// Error-log records as they come from devices: the reader keeps only records
// whose check holds, never more than two regions' worth, sorted in the end.
#include "ModuleFuzz.h"
#include "buscore/modules/ErrorReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto devices = fuzz::TwoDevices();
    CErrorReader reader({devices[0].get(), devices[1].get()});
    // Control bit 2: the record's check is made right, on the wire as a
    // device sends it.
    const auto shape = [](ExchangePackage& answer, std::uint8_t control) {
        if ((control & 0x04) == 0 || answer.dataLength < 64)
            return;
        answer.dataLength = 64;
        ErrorLogRecord r = ErrorLogRecordFromRegisterBytes(answer.data);
        const std::uint16_t check = ErrorLogRecordComputeCheck(r);
        answer.data[62] = static_cast<std::uint8_t>(check & 0xFF);  // low byte arrives first
        answer.data[63] = static_cast<std::uint8_t>(check >> 8);
        r = ErrorLogRecordFromRegisterBytes(answer.data);
        fuzz::Check(ErrorLogRecordIsValid(r));
    };
    // Each device: at most 2048 records and one jump, and one more request
    // that ends it.
    fuzz::Run(in, reader, 68, 2 * (2048 + 2), shape, [&] {
        for (const auto& device : devices) {
            const int p = reader.GetDeviceProgress(device->GetIdentity());
            fuzz::Check(p >= 0 && p <= 100);
        }
    });
    for (const auto& [address, records] : reader.Records()) {
        fuzz::Check(address == 3 || address == 4);
        fuzz::Check(records.size() <= 2048);
        for (const auto& r : records)
            fuzz::Check(ErrorLogRecordIsValid(r));
    }
    for (const auto& device : devices) {
        reader.ApplyResult(*device);
        std::vector<ErrorLogRecord> records;
        device->GetErrors(records);
        for (std::size_t i = 1; i < records.size(); ++i)
            fuzz::Check(records[i - 1].entryNumber <= records[i].entryNumber);
    }
    return 0;
}
