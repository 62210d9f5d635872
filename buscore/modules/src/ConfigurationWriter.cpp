/*
 * Writes edited configuration structures to devices on the line with function 16, one device at a
 * time as the walk goes up the addresses. BeginDevice pairs the device's read image with its new
 * image structure by structure and collects every changed structure, keyed by its word offset in
 * the device. Each change then goes out in three requests: open (control word 2 set to 1), write
 * (the values) and commit (value 3 plus a check word over the serial and the structure).
 * OnResponse and AfterCommit step through this per change, and a move of the bus address always
 * comes after every other structure, with its commit sent to the new address. EndDevice logs the
 * outcome and fixes the device's final percentage, which GetDeviceProgress reports from then on.
 */
#include "buscore/modules/ConfigurationWriter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "buscore/devices/ModbusDevice.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/modules/RegisterWords.h"
#include "buscore/records/Crc.h"

namespace {

constexpr std::uint8_t kWriteFunction = 16;
// Word offsets inside a structure: word 2 is the control word that takes the open and commit
// values, word 3 takes the check word at commit, and the values start at word 4.
constexpr std::uint16_t kControlWord = 2;
constexpr std::uint16_t kOpenValue = 1;
constexpr std::uint16_t kCommitValue = 3;
constexpr std::uint16_t kFirstValueWord = 4;
constexpr std::uint16_t kAddressWord = 14;  // of the identification structure

// Structures that are never compared or written.
bool NeverWritten(std::uint16_t type) {
    // ComputeChanges checks this only after counting the structure's position, so a skipped
    // structure still uses up its place among the structures of its type.
    switch (type) {
        case StructureTypes::Empty:
        case StructureTypes::CanInterface:
        case StructureTypes::Identification:
        case 533:
        case 578:
        case 852:
        case 881:
            return true;
        default:
            return false;
    }
}

// One structure of an image's chain: its type, its first word and its length as
// ReadStructureHeader gives it, which ListStructures uses to step to the next one.
struct Listed {
    std::uint16_t type;
    std::uint16_t offset;
    std::uint16_t length;
};

// The chain from word 0 up to its end or a zero-length header.
std::vector<Listed> ListStructures(const ConfigurationImage& image) {
    std::vector<Listed> list;
    std::uint16_t index = 0;
    for (;;) {
        const StructureHeader h = ReadStructureHeader(image, index);
        // A zero length must stop the walk, or the same index would be read for ever.
        if (h.type == 0xFFFF || h.length == 0)
            break;
        list.push_back({h.type, index, h.length});
        // Summed in unsigned so that a chain running past word 65535 ends instead of wrapping back
        // to a low index; e.g. index 65530 with length 10 gives 65540 and the list ends there.
        const unsigned next = static_cast<unsigned>(index) + h.length;
        if (next > 0xFFFF)
            break;
        index = static_cast<std::uint16_t>(next);
    }
    return list;
}

// True when the whole structure lies inside the image; e.g. offset 100 and length 20 need at least
// 120 words.
bool Whole(const ConfigurationImage& image, const Listed& s) {
    return static_cast<std::size_t>(s.offset) + s.length <= image.size();
}

std::uint16_t TypeOf(const std::vector<std::uint16_t>& structure) {
    return ReadStructureHeader(structure, 0).type;
}

// Words of a change that its write request carries: from the values on, or
// from the bus address for the identification structure.
std::uint16_t FirstWrittenWord(const std::vector<std::uint16_t>& structure) {
    return TypeOf(structure) == StructureTypes::Identification ? kAddressWord : kFirstValueWord;
}

void AppendLe(std::vector<std::uint8_t>& out, std::uint16_t word) {
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
}

}  // namespace

// Bytes fed to CRC-16/Modbus from 0xFFFF: the serial's 8 bytes low first, words 0 and 1 of the
// structure, the commit value in place of word 2, then words 4 onward, each word low byte first;
// word 3 is left out, since the check word itself goes there. A 6-word structure gives 8 + 6 + 4 =
// 18 bytes.
std::uint16_t CConfigurationWriter::CheckWord(std::uint64_t serial,
                                              const std::vector<std::uint16_t>& structure) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
    for (std::size_t w = 0; w <= kControlWord; ++w)
        AppendLe(bytes,
                 w == kControlWord ? kCommitValue : (w < structure.size() ? structure[w] : 0));
    for (std::size_t w = kFirstValueWord; w < structure.size(); ++w)
        AppendLe(bytes, structure[w]);
    return Crc16Modbus(0xFFFF, bytes.data(), bytes.size());
}

std::map<std::uint16_t, std::vector<std::uint16_t>> CConfigurationWriter::ComputeChanges(
    const ConfigurationImage& configuration, const ConfigurationImage& newConfiguration) {
    std::map<std::uint16_t, std::vector<std::uint16_t>> changes;
    // New structures grouped by type in chain order, so the k-th old structure of a type pairs
    // with the k-th new one; a structure with no partner on the other side is never compared.
    std::map<std::uint16_t, std::vector<Listed>> newByType;
    for (const Listed& s : ListStructures(newConfiguration))
        newByType[s.type].push_back(s);
    std::map<std::uint16_t, std::size_t> position;
    for (const Listed& old : ListStructures(configuration)) {
        // Matched by position among the structures of the type.
        const std::size_t k = position[old.type]++;
        const auto candidates = newByType.find(old.type);
        if (candidates == newByType.end() || k >= candidates->second.size())
            continue;
        const Listed now = candidates->second[k];
        if (NeverWritten(old.type))
            continue;
        // Same length in bytes; both wholly in their images (a cut structure
        // is never compared, let alone written).
        if ((configuration[old.offset] & 0x0FFF) != (newConfiguration[now.offset] & 0x0FFF) ||
            !Whole(configuration, old) || !Whole(newConfiguration, now))
            continue;
        const auto oldFirst = configuration.begin() + old.offset;
        const auto newFirst = newConfiguration.begin() + now.offset;
        // The change holds the whole new structure, header included, although the write request
        // sends only from word 4 (word 14 for identification).
        std::vector<std::uint16_t> words(newFirst, newFirst + now.length);
        // A channel's value is the device's own live reading: never a change,
        // and written back as the device holds it.
        if (old.type == StructureTypes::Channel && old.length >= 6 && now.length >= 6) {
            // Overwriting words 4 and 5 with the old values keeps a channel from counting as
            // changed for its reading alone.
            for (std::uint16_t w : {4, 5})
                words[w] = oldFirst[w];
        }
        // Only words from 4 on are compared, so a structure of four words or fewer never becomes a
        // change, nor does one differing only in its first words. The key is the old image's
        // offset, the registers the device holds now, and map order writes them going up.
        if (old.length > kFirstValueWord &&
            !std::equal(oldFirst + kFirstValueWord, oldFirst + old.length,
                        words.begin() + kFirstValueWord))
            changes.emplace(old.offset, std::move(words));
    }
    return changes;
}

std::map<std::uint16_t, std::vector<std::uint16_t>> CConfigurationWriter::ComputeAddressChange(
    const ConfigurationImage& configuration, const ConfigurationImage& newConfiguration) {
    const std::uint32_t oldAddress = GetBusAddress(configuration) & 0xFF;
    const std::uint32_t newAddress = GetBusAddress(newConfiguration) & 0xFF;
    // Only addresses 1 to 63 count; a move to or from anything else, or no move, gives no change.
    const auto onBus = [](std::uint32_t a) { return a >= 1 && a <= 63; };
    if (!onBus(oldAddress) || !onBus(newAddress) || oldAddress == newAddress)
        return {};
    std::uint16_t oldCursor = 0;
    std::uint16_t newCursor = 0;
    const StructureLocation old =
        FindStructure(configuration, StructureTypes::Identification, oldCursor);
    const StructureLocation now =
        FindStructure(newConfiguration, StructureTypes::Identification, newCursor);
    // Both hold the address words (the getters above found them).
    if (!old.Found() || !now.Found() || AvailableWords(configuration, old) != old.length)
        return {};
    // Built from the old structure with only words 14 and 15 taken from the new one, so the write
    // changes nothing else in it.
    std::vector<std::uint16_t> words(configuration.begin() + old.offset,
                                     configuration.begin() + old.offset + old.length);
    words[kAddressWord] = newConfiguration[now.offset + kAddressWord];
    words[kAddressWord + 1] = newConfiguration[now.offset + kAddressWord + 1];
    return {{old.offset, std::move(words)}};
}

std::vector<CConfigurationWriter::DeviceImages> CConfigurationWriter::TakeImages(
    const std::vector<CModbusDevice*>& devices) {
    std::vector<DeviceImages> images;
    for (const CModbusDevice* device : devices) {
        // Null entries are skipped.
        if (device != nullptr)
            images.push_back({device, device->GetIdentity().serial, device->Configuration(),
                              device->NewConfiguration()});
    }
    return images;
}

CConfigurationWriter::CConfigurationWriter(const std::vector<CModbusDevice*>& devices,
                                           std::vector<DeviceImages> images, CLineAddresses line)
    : CDeviceListModule(ModuleKind::ConfigurationWriter,
                        "окончание изменения конфигурации устройств"),
      line_(std::move(line)),
      change_(changes_.end()) {
    // Every entered address starts at -1, which GetDeviceProgress reads as not finished yet.
    for (const std::uint8_t address : EnterDevices(devices))
        finalPercent_.try_emplace(address, -1);
    for (auto& entry : images) {
        if (entry.device == nullptr)
            continue;
        // Images are filed under the device's current address; a later entry for the same address
        // replaces an earlier one, and a device without an address gets none, so BeginDevice
        // passes it over.
        if (const auto address = AddressOf(*entry.device))
            images_.insert_or_assign(*address, std::move(entry));
    }
    // Started only after both maps are filled, since the walk reads them.
    Start();
}

void CConfigurationWriter::BeginDevice() {
    function_ = kWriteFunction;
    answerTimeout_ = kAnswerTimeoutMs;
    // Every per-device field is reset here, because one module instance walks all the devices.
    changes_.clear();
    change_ = changes_.end();
    addressChange_ = false;
    committed_ = 0;
    planned_ = 0;
    outcome_ = Outcome::None;
    deviceProgress_.store(0);

    const std::uint8_t address = currentAddress_.load();
    const auto found = images_.find(address);
    if (found == images_.end() || found->second.configuration.empty() ||
        found->second.newConfiguration.empty()) {
        NextAddress();
        return;
    }
    DeviceImages& images = found->second;
    std::array<std::uint16_t, 16> oldId{};
    std::array<std::uint16_t, 16> newId{};
    const bool identified = FindIdentificationStructure(images.configuration, oldId) >= 0 &&
                            FindIdentificationStructure(images.newConfiguration, newId) >= 0;
    // Words 4 and 5 of the two identification structures must agree; otherwise the device is
    // passed over before any request goes out.
    if (!identified || oldId[4] != newId[4] || oldId[5] != newId[5]) {
        // A configuration of another device type is never written, nor one
        // that does not say which device it is.
        LogDevice(address, identified
                               ? "новая конфигурация другого типа устройства, запись пропущена"
                               : "в конфигурации нет структуры идентификации, запись пропущена");
        NextAddress();
        return;
    }
    changes_ = ComputeChanges(images.configuration, images.newConfiguration);
    // The address move is taken here only when no structure changed; otherwise AfterCommit adds it
    // after the last structure, so the device answers at its old address for every other write.
    if (changes_.empty()) {
        changes_ = ComputeAddressChange(images.configuration, images.newConfiguration);
        addressChange_ = !changes_.empty();
    }
    if (changes_.empty()) {
        LogDevice(address, "изменение конфигурации не требуется");
        // Nothing to write counts as fully done: 1 here is 100 percent.
        deviceProgress_.store(1);
        outcome_ = Outcome::Unchanged;
        NextAddress();
        return;
    }
    planned_ = changes_.size();
    outcome_ = Outcome::Writing;
    // Both checks run before any request, so a refused device keeps every value it had.
    // RefuseTakenAddress works the address move out itself, since changes_ may not hold it yet.
    if (RefuseOversized() || RefuseTakenAddress(images)) {
        NextAddress();
        return;
    }
    change_ = changes_.begin();
    Prepare(Step::Open);
    LogDevice(address, "изменение конфигурации");
}

bool CConfigurationWriter::RefuseTakenAddress(const DeviceImages& images) {
    const auto moved = ComputeAddressChange(images.configuration, images.newConfiguration);
    if (moved.empty() || images.device == nullptr)
        return false;
    // The address change goes last; checked before anything is written, so
    // that a refused device keeps every value it had.
    const std::uint8_t main = static_cast<std::uint8_t>(GetBusAddress(images.newConfiguration));
    // A further address past the bus would leave what answers there (its
    // named channels) with none.
    if (const auto past = line_.PastTheBusAt(images.device->GetIdentity(), main)) {
        const std::string bus = std::to_string(CLineAddresses::kLastBusAddress);
        LogDevice(
            currentAddress_.load(),
            "адрес " + std::to_string(main) + " не подходит: дополнительный адрес " +
                "устройства " + std::to_string(past->address) +
                (past->named ? " (по нему отвечают его именованные каналы)" : std::string()) +
                " был бы за пределами шины (1–" + bus + ")" +
                (past->lastMain >= 1 ? "; выберите адрес от 1 до " + std::to_string(past->lastMain)
                                     : std::string()));
        outcome_ = Outcome::Refused;
        return true;
    }
    const auto holder = line_.HolderAt(images.device->GetIdentity(), main);
    // No holder means no other device answers at the new address.
    if (!holder)
        return false;
    LogDevice(currentAddress_.load(),
              "адрес " + std::to_string(holder->address) + " занят: по нему отвечает " +
                  holder->name +
                  (holder->further ? " (один из его дополнительных адресов)" : std::string()));
    outcome_ = Outcome::Refused;
    return true;
}

bool CConfigurationWriter::RefuseOversized() {
    for (const auto& [offset, words] : changes_) {
        const std::uint16_t from = FirstWrittenWord(words);
        // E.g. a 130-word structure written from word 4 carries 126 words; more than
        // kMaxWriteWords refuses the whole device, not just that structure.
        const std::size_t count = words.size() > from ? words.size() - from : 0;
        if (count <= kMaxWriteWords)
            continue;
        // Never written in part: the device would commit a cut structure.
        LogDevice(currentAddress_.load(), "структура типа " + std::to_string(TypeOf(words)) +
                                              " (регистр " + std::to_string(offset) + ", " +
                                              std::to_string(count) +
                                              " слов) не помещается в запрос записи");
        outcome_ = Outcome::Refused;
        return true;
    }
    return false;
}

bool CConfigurationWriter::IsAddressChange() const {
    return change_ != changes_.end() && TypeOf(change_->second) == StructureTypes::Identification;
}

std::uint8_t CConfigurationWriter::NewAddress() const {
    // The new bus address is the low byte of word 14.
    return static_cast<std::uint8_t>(change_->second[kAddressWord] & 0xFF);
}

// For a change at offset 40: open writes 1 to register 42, write sends words 4 onward from
// register 44, and commit writes 3 and the check word to registers 42 and 43.
void CConfigurationWriter::Prepare(Step step) {
    step_ = step;
    const std::uint16_t offset = change_->first;
    const std::vector<std::uint16_t>& words = change_->second;
    std::vector<std::uint16_t> data;
    switch (step) {
        case Step::Open:
            register_ = static_cast<std::uint16_t>(offset + kControlWord);
            data = {kOpenValue};
            break;
        case Step::Write: {
            const std::uint16_t from = FirstWrittenWord(words);
            register_ = static_cast<std::uint16_t>(offset + from);
            data.assign(words.begin() + from, words.end());
            break;
        }
        case Step::Commit:
            register_ = static_cast<std::uint16_t>(offset + kControlWord);
            data = {kCommitValue, CheckWord(images_.at(currentAddress_.load()).serial, words)};
            break;
    }
    count_ = static_cast<std::uint16_t>(data.size());
    std::vector<std::uint8_t> bytes;
    // The request data go high byte first, as the bus carries register data.
    WordsToRegisterBytes(data.data(), data.size(), bytes);
    std::memcpy(requestData_, bytes.data(), bytes.size());
    requestDataLength_ = static_cast<std::uint16_t>(bytes.size());
}

int CConfigurationWriter::FillRequest(ExchangePackage& package) {
    const int r = CModbusFunctionModule::FillRequest(package);
    if (r < 0 || step_ != Step::Commit || !IsAddressChange())
        return r;
    // The device answers at its new address once the write has reached it.
    package.address = NewAddress();
    // Only the commit of an address change is sent to the new address after this pause; its open
    // and write still go to the old one.
    SleepUnlessCancelled(kAddressCommitPauseMs);
    return r;
}

void CConfigurationWriter::OnResponse(const ExchangePackage& answer) {
    if (answer.kind == ModuleKind::NoRequest) {
        // No request was made this round, so the same step is asked again.
        Retry();
    } else if (answer.kind != ModuleKind::ConfigurationWriter ||
               answer.function != kWriteFunction || change_ == changes_.end()) {
        // Any other answer ends this device; with a write under way outcome_ stays Writing, and
        // EndDevice reports how far it got.
        NextAddress();
    } else {
        failures_ = 0;
        switch (step_) {
            case Step::Open:
                Prepare(Step::Write);
                break;
            case Step::Write:
                Prepare(Step::Commit);
                break;
            case Step::Commit:
                ++committed_;
                AfterCommit();
                break;
        }
    }
    // The base class handles the answer after the step has been chosen.
    CFunctionModule::OnResponse(answer);
}

void CConfigurationWriter::AfterCommit() {
    // The address move is always the last change of a device, so the device is done once it
    // commits.
    if (IsAddressChange()) {
        // Where it answers now, for the devices written after it.
        const DeviceImages& images = images_.at(currentAddress_.load());
        if (images.device != nullptr)
            line_.Move(images.device->GetIdentity(), NewAddress());
        outcome_ = Outcome::Written;
        NextAddress();
        return;
    }
    ++change_;
    // E.g. 2 of 5 committed gives 0.4.
    deviceProgress_.store(static_cast<double>(committed_) / static_cast<double>(planned_));
    if (change_ != changes_.end()) {
        Prepare(Step::Open);
        return;
    }
    // The address move comes as a change list of its own, with one more planned step: 3 structures
    // and a move end at 4 of 4.
    if (!addressChange_) {
        const DeviceImages& images = images_.at(currentAddress_.load());
        auto address = ComputeAddressChange(images.configuration, images.newConfiguration);
        if (!address.empty()) {
            changes_ = std::move(address);
            addressChange_ = true;
            ++planned_;
            // The identification structure is checked for size as well, before its open goes out.
            if (RefuseOversized()) {
                NextAddress();
                return;
            }
            change_ = changes_.begin();
            Prepare(Step::Open);
            return;
        }
    }
    outcome_ = Outcome::Written;
    NextAddress();
}

std::string CConfigurationWriter::WrittenSoFar() const {
    return "записано структур: " + std::to_string(committed_) + " из " + std::to_string(planned_);
}

void CConfigurationWriter::EndDevice() {
    const std::uint8_t address = currentAddress_.load();
    // Written, unchanged and skipped devices all end at 100.
    int percent = 100;
    switch (outcome_) {
        case Outcome::Written:
            if (const auto label = DeviceLabel(address))
                AddLog(" " + *label + ": конфигурация изменена");
            break;
        case Outcome::Writing:
            // A commit that went out without an answer may have been taken:
            // the device is never said to lack what it may hold.
            LogDevice(address,
                      "изменение конфигурации не завершено (" + WrittenSoFar() +
                          (step_ == Step::Commit
                               ? ", ещё одна могла быть записана: подтверждение не пришло"
                               : "") +
                          "): устройство не отвечает" +
                          (step_ == Step::Commit ? ", прочитайте его конфигурацию заново" : ""));
            percent = CommittedPercent();
            break;
        case Outcome::Refused:
            LogDevice(address, "изменение конфигурации не выполнено (" + WrittenSoFar() + ")");
            percent = CommittedPercent();
            break;
        default:
            break;
    }
    // Once stored, this percentage is what GetDeviceProgress gives for the device.
    if (const auto final = finalPercent_.find(address); final != finalPercent_.end())
        final->second.store(percent);
}

int CConfigurationWriter::CommittedPercent() const {
    // Rounded down: 1 of 3 committed gives 33.
    return planned_ == 0 ? 0 : static_cast<int>(committed_ * 100 / planned_);
}

void CConfigurationWriter::EndInterrupted() {
    const std::uint8_t current = currentAddress_.load();
    if (outcome_ == Outcome::Writing) {
        LogDevice(current, "изменение конфигурации прервано (" + WrittenSoFar() + ")");
        // Reset so that ApplyResult does not log the same interruption a second time.
        outcome_ = Outcome::None;
    }
    // The walk goes up the addresses: those above the current one were not reached.
    for (const auto& [address, images] : images_) {
        // Only devices that had both images would have been written.
        if (address > current && !images.configuration.empty() && !images.newConfiguration.empty())
            LogDevice(address, "изменение конфигурации не выполнено: процесс прерван раньше");
    }
}

void CConfigurationWriter::ApplyResult(CModbusDevice& device) {
    // An interruption leaves the device being written as far as it got.
    const auto address = AddressOf(device);
    if (address && *address == currentAddress_.load() && outcome_ == Outcome::Writing)
        LogDevice(*address, "изменение конфигурации прервано (" + WrittenSoFar() + ")");
}

int CConfigurationWriter::GetDeviceProgress(const DeviceIdentity& identity) {
    const auto address = AddressOf(identity);
    if (!address)
        return 100;
    // A finished device gives its final percentage; one not yet finished gives its place in the
    // walk: below the current address done, above it not started.
    if (const int left = finalPercent_.at(*address).load(); left >= 0)
        return left;
    const std::uint8_t current = currentAddress_.load();
    if (*address < current)
        return 100;
    if (*address > current)
        return 0;
    // The current device's committed fraction, e.g. 0.4 gives 40.
    return static_cast<int>(deviceProgress_.load() * 100);
}

int CConfigurationWriter::GetProgress() {
    const std::size_t entries = AddressTable().size();
    // The current device's fraction spread over all entries: with 3 entries and a device at 0.5
    // this adds 16 to the base progress, which is then held to 0 to 100.
    const int device = entries == 0 ? 0 : static_cast<int>(deviceProgress_.load() / entries * 100);
    return std::clamp(device + CModbusFunctionModule::GetProgress(), 0, 100);
}
