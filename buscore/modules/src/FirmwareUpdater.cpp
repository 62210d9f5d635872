#include "buscore/modules/FirmwareUpdater.h"

#include <algorithm>
#include <cstring>

#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/modules/RegisterWords.h"

namespace {

constexpr std::uint8_t kErase = 66;
constexpr std::uint8_t kWrite = 67;
constexpr std::uint8_t kRead = 68;
constexpr std::uint32_t kEraseTimeoutMs = 20000;
constexpr std::uint32_t kReadTimeoutMs = 1000;
// A write's answer comes at once on the line, but a loaded host (its port's
// driver, or a simulator's thread) may hand it over much later than the
// line's silence: it is waited for as long as a read-back's, which costs
// nothing when it comes in time, instead of counting as no answer and
// failing the update after a few such moments in a row.
constexpr std::uint32_t kWriteTimeoutMs = 1000;

constexpr const char* kTexts[] = {
    "ПО успешно обновлено",
    "ПО не обновлялось",
    "нет доступа к директории обновлений",
    "файл обновления не найден",
    "файл обновления поврежден",
    "обновление для другой версии платы",
    "ошибка обновления при обмене данными с устройством",
    "ошибка обновления при стирании flash",
    "ошибка обновления при записи на flash",
    "ошибка обновления при сравнении данных на flash",
    "ошибка обновления при чтении с flash",
};

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An erase or write is acknowledged with one register that reads 0.
bool Acknowledged(const ExchangePackage& answer) {
    return answer.dataLength == 2 && answer.data[0] == 0 && answer.data[1] == 0;
}

std::uint8_t FirstBusAddress(const CModbusDevice& device) {
    // The master's own device object stands for the line's converter at 1.
    const auto* slave = dynamic_cast<const CModbusSlave*>(&device);
    return slave != nullptr ? slave->GetFirstAddress() : 1;
}

}  // namespace

const char* CFirmwareUpdater::ResultText(int code) {
    return code >= 0 && code < static_cast<int>(std::size(kTexts)) ? kTexts[code] : "";
}

CFirmwareUpdater::CFirmwareUpdater(const std::vector<CModbusDevice*>& devices, std::string folder)
    : folder_(std::move(folder)) {
    endText_ = "окончание обновления ПО";
    kind_ = ModuleKind::FirmwareUpdater;
    std::vector<AddressEntry> table;
    CModbusDevice* atOne = nullptr;
    for (CModbusDevice* device : devices) {
        const std::uint8_t address = FirstBusAddress(*device);
        // Address 0 would broadcast the flash commands to every device; one
        // address is written once.
        if (address == 0 || results_.count(address) != 0)
            continue;
        results_[address] = NotUpdated;
        if (address == 1)
            atOne = device;
        else
            table.emplace_back(address, true, device);
    }
    if (atOne != nullptr)
        table.emplace_back(1, true, atOne);
    SetAddressTable(std::move(table));
    FirstAddress();
    BeginDevice();
}

void CFirmwareUpdater::SetResult(std::uint8_t code) {
    results_[GetCurrentAddress()] = code;
}

void CFirmwareUpdater::PrepareErase() {
    function_ = kErase;
    register_ = 0;
    count_ = 4;
    PutU32(requestData_, kFlashBase);
    PutU32(requestData_ + 4, CFirmwareFile::kImageSize);
    requestDataLength_ = 8;
    answerTimeout_ = kEraseTimeoutMs;
}

void CFirmwareUpdater::PrepareWrite() {
    const std::uint32_t flash = flashAddress_.load();
    function_ = kWrite;
    register_ = 0;
    count_ = 4 + kBlock / 2;
    PutU32(requestData_, flash);
    PutU32(requestData_ + 4, kBlock);
    file_->CopyImage(flash - kFlashBase, kBlock, requestData_ + 8);
    requestDataLength_ = 8 + kBlock;
    answerTimeout_ = kWriteTimeoutMs;
}

void CFirmwareUpdater::PrepareReadBack() {
    function_ = kRead;
    register_ = 0;
    count_ = 4;
    PutU32(requestData_, flashAddress_.load());
    PutU32(requestData_ + 4, kBlock);
    requestDataLength_ = 8;
    answerTimeout_ = kReadTimeoutMs;
}

void CFirmwareUpdater::BeginDevice() {
    failures_ = 0;
    flashTouched_ = false;
    restarts_ = 0;
    flashAddress_.store(kFlashBase);
    PrepareErase();
    file_.reset();
    AddressEntry* entry = EntryOfCurrentAddress();
    if (entry == nullptr || entry->device == nullptr) {
        NextAddress();
        return;
    }
    const CModbusDevice& device = *entry->device;
    const std::string prefix =
        "устройство " + device.GetDisplayName() + " (" + std::to_string(entry->address) + "): ";
    AddLog(prefix + "обновление ПО");

    DeviceVersionInfo version = device.GetVersionInfo();
    // This board's files carry its name with an "i" behind it.
    if (std::string_view(version.boardName, strnlen(version.boardName, sizeof version.boardName)) ==
        "KivN109")
        version.boardName[7] = 'i';
    file_ = std::make_unique<CFirmwareFile>();
    file_->FindForDevice(folder_, version);
    if (file_->IsFound())
        return;  // the erase goes out
    // A valid file of this board noted in the record carries another major.
    if (file_->GetVersionInfo().boardName[0] != '\0')
        SetResult(OtherBoardVersion);
    else if (file_->IsFolderMissing())
        SetResult(NoFolder);
    else if (file_->IsFileMissing())
        SetResult(NoFile);
    else if (file_->IsDamaged())
        SetResult(DamagedFile);
    else
        SetResult(NoFile);  // only files of other boards, or none read whole
    NextAddress();
}

int CFirmwareUpdater::FillRequest(ExchangePackage& package) {
    const int r = CModbusFunctionModule::FillRequest(package);
    if (r >= 0 && package.function == kErase)
        flashTouched_ = true;
    return r;
}

void CFirmwareUpdater::EndInterrupted() {
    const std::uint8_t current = GetCurrentAddress();
    bool reached = false;
    for (const AddressEntry& entry : AddressTable()) {
        reached = reached || entry.address == current;
        if (!reached || entry.device == nullptr || !entry.selected.load())
            continue;
        const std::string device = "устройство " + entry.device->GetDisplayName() + " (" +
                                   std::to_string(entry.address) + ")";
        if (entry.address == current && flashTouched_) {
            AddLog(device +
                   ": обновление ПО прервано, программа устройства записана не полностью, "
                   "обновление ПО нужно повторить");
        } else {
            results_[entry.address] = NotUpdated;
            AddLog(device + ": обновление ПО прервано : " + ResultText(NotUpdated));
        }
    }
}

void CFirmwareUpdater::OnResponse(const ExchangePackage& answer) {
    if (answer.kind != ModuleKind::FirmwareUpdater) {
        SetResult(ExchangeFailed);
        Retry();
    } else if (answer.function == kErase) {
        if (Acknowledged(answer)) {
            failures_ = 0;
            flashAddress_.store(kFlashBase);
            PrepareWrite();
        } else {
            SetResult(EraseFailed);
            Retry();
        }
    } else if (answer.function == kWrite) {
        if (Acknowledged(answer)) {
            failures_ = 0;
            PrepareReadBack();
        } else {
            SetResult(WriteFailed);
            Retry();
        }
    } else if (answer.function == kRead && answer.dataLength == kBlock) {
        std::vector<std::uint16_t> words;
        RegisterBytesToWords(answer.data, answer.dataLength, words);
        std::uint8_t expected[kBlock];
        const std::uint32_t flash = flashAddress_.load();
        file_->CopyImage(flash - kFlashBase, kBlock, expected);
        // The device sends each flash word high byte first; in memory it is
        // low byte first, as in the file.
        bool equal = true;
        for (std::size_t i = 0; i < words.size() && equal; ++i) {
            equal = expected[2 * i] == static_cast<std::uint8_t>(words[i] & 0xFF) &&
                    expected[2 * i + 1] == static_cast<std::uint8_t>(words[i] >> 8);
        }
        if (equal) {
            failures_ = 0;
            flashAddress_.store(flash + kBlock);
            if (flash + kBlock < kFlashEnd) {
                PrepareWrite();
            } else {
                SetResult(Updated);
                NextAddress();
            }
        } else {
            SetResult(CompareFailed);
            // Start over from the erase, but not for ever.
            if (++restarts_ > kMaxRestarts) {
                NextAddress();
            } else {
                failures_ = 0;
                flashAddress_.store(kFlashBase);
                PrepareErase();
            }
        }
    } else if (answer.function == kRead) {
        SetResult(ReadFailed);
        Retry();
    } else {
        SetResult(ExchangeFailed);
        Retry();
    }
    CFunctionModule::OnResponse(answer);
}

void CFirmwareUpdater::EndDevice() {
    AddressEntry* entry = EntryOfCurrentAddress();
    if (entry == nullptr || entry->device == nullptr)
        return;
    const auto it = results_.find(entry->address);
    if (it == results_.end())
        return;
    const std::string device = "устройство " + entry->device->GetDisplayName() + " (" +
                               std::to_string(entry->address) + ")";
    AddLog(device + ": обновление ПО завершено : " + ResultText(it->second));
    // An exchange with the device that failed leaves its flash to a new try:
    // the device answers the flash commands whatever its program holds.
    if (it->second >= ExchangeFailed)
        AddLog(device + ": обновление ПО можно повторить");
}

void CFirmwareUpdater::ApplyResult(CModbusDevice& device) {
    const AddressEntry* entry = EntryOfDevice(&device);
    if (entry == nullptr)
        return;
    if (const auto it = results_.find(entry->address); it != results_.end())
        device.SetFirmwareUpdateResult(it->second);
}

std::size_t CFirmwareUpdater::CurrentIndex() const {
    const std::uint8_t current = GetCurrentAddress();
    const auto& table = AddressTable();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const AddressEntry& e) { return e.address == current; });
    return static_cast<std::size_t>(it - table.begin());
}

double CFirmwareUpdater::FlashShare() const {
    return static_cast<double>(flashAddress_.load() - kFlashBase) / CFirmwareFile::kImageSize;
}

int CFirmwareUpdater::GetProgress() {
    // By position in the table, not by address: the device at 1 goes last.
    const std::size_t entries = AddressTable().size();
    const std::size_t index = CurrentIndex();
    if (entries == 0 || index >= entries)
        return 100;
    const double done = (static_cast<double>(index) + FlashShare()) / entries * 100.0;
    return std::min(100, static_cast<int>(done));
}

int CFirmwareUpdater::GetDeviceProgress(const DeviceIdentity& identity) {
    const auto& table = AddressTable();
    const auto it = std::find_if(table.begin(), table.end(), [&](const AddressEntry& e) {
        return e.device != nullptr && e.device->GetIdentity() == identity;
    });
    if (it == table.end())
        return -1;
    const auto index = static_cast<std::size_t>(it - table.begin());
    const std::size_t current = CurrentIndex();
    if (index < current)
        return 100;
    if (index > current)
        return 0;
    return static_cast<int>(FlashShare() * 100.0);
}
