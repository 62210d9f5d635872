#include "buscore/modules/SlaveFinder.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/modules/RegisterWords.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/ResultCodes.h"

namespace {

constexpr std::uint8_t kVersionFunction = 69;
constexpr std::uint8_t kReadFunction = 3;
constexpr std::uint8_t kClosingFunction = 71;
constexpr std::uint16_t kVersionBytes = 20;

DeviceIdentity IdentityOf(const ConfigurationImage& image) {
    return DeviceIdentity{static_cast<std::int32_t>(GetDeviceTypeCode(image)),
                          GetSerialNumber(image)};
}

}  // namespace

CSlaveFinder::CSlaveFinder() {
    endText_ = "окончание поиска слейвов";
    kind_ = ModuleKind::SlaveFinder;
    BeginDevice();
}

void CSlaveFinder::BeginDevice() {
    function_ = kVersionFunction;
    register_ = 0;
    count_ = 4;
    requestDataLength_ = 0;
}

int CSlaveFinder::FillRequest(ExchangePackage& package) {
    const int r = CModbusFunctionModule::FillRequest(package);
    if (r < 0)
        LogSilentAddresses();
    return r;
}

void CSlaveFinder::OnExchangeInfo(const modbus::diagnostic::CExchangeInfo& info) {
    const std::uint8_t address = info.Address();
    const auto seen = [&](const std::vector<std::uint8_t>& list) {
        return std::find(list.begin(), list.end(), address) != list.end();
    };
    if (info.ExchangeResult() == ExchangeResult::Answered) {
        if (!seen(answered_))
            answered_.push_back(address);
        return;
    }
    // An address where no device answered is simply empty, whoever said so: the
    // silence of a serial line, an Ethernet converter's exception answer or a
    // USB-CAN converter's echo of the request. Anything else is a device that
    // could not be read, and the log says how.
    if (info.ExchangeResult() == ExchangeResult::NoAnswer && !seen(answered_)) {
        if (!seen(silent_))
            silent_.push_back(address);
        return;
    }
    // A stop that cut the exchange short says nothing about the address.
    if (info.ExchangeResult() == ExchangeResult::Stopped && !seen(answered_))
        return;
    AddLog("поиск: адрес " + std::to_string(address) + ", функция " +
           std::to_string(info.Function()) + ": " +
           modbus::diagnostic::DescribeExchangeFailure(info.ExchangeResult(), info.DecoderResult(),
                                                       info.BytesReceived()));
}

void CSlaveFinder::LogSilentAddresses() {
    if (summaryLogged_)
        return;
    summaryLogged_ = true;
    if (silent_.empty())
        return;
    std::vector<std::uint8_t> sorted = silent_;
    std::sort(sorted.begin(), sorted.end());
    std::string ranges;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1)
            ++j;
        ranges += (ranges.empty() ? "" : ", ") + std::to_string(sorted[i]);
        if (j > i)
            ranges += (j == i + 1 ? ", " : "-") + std::to_string(sorted[j]);
        i = j + 1;
    }
    AddLog("поиск: без ответа адреса " + ranges);
}

void CSlaveFinder::OnResponse(const ExchangePackage& answer) {
    if (answer.kind != ModuleKind::SlaveFinder) {
        NextAddress();
        CFunctionModule::OnResponse(answer);
        return;
    }
    std::vector<std::uint16_t> words;
    RegisterBytesToWords(answer.data, answer.dataLength, words);
    // Filed under the address that was asked: the address byte of the answer
    // is the device's to get wrong.
    const std::uint8_t asked = currentAddress_.load();

    if (answer.function == kReadFunction) {
        if (!words.empty()) {
            auto& image = images_[asked];
            image.insert(image.end(), words.begin(), words.end());
        }
        // The register space ends at 0xFFFF: a device that keeps sending full
        // blocks must not make the walk ask past it (the block's registers
        // would wrap to 0) or read forever. Every block asked fits the space.
        const bool fullBlock = words.size() == count_;
        if (fullBlock && register_ + 2u * kBlock <= 0x10000u) {
            register_ = static_cast<std::uint16_t>(register_ + kBlock);
        } else if (asked == 1) {
            NextAddress();
        } else {
            function_ = kClosingFunction;
            register_ = 0;
            count_ = 0;
            requestDataLength_ = 0;
        }
    } else if (answer.function == kVersionFunction && answer.dataLength == kVersionBytes) {
        versions_[asked] = DeviceVersionInfoFromWords(words.data());
        function_ = kReadFunction;
        register_ = 0;
        count_ = kBlock;
        answerTimeout_ = 0;
    } else {
        NextAddress();
    }
    CFunctionModule::OnResponse(answer);
}

void CSlaveFinder::EndDevice() {
    const std::uint8_t address = currentAddress_.load();
    const auto it = images_.find(address);
    if (it == images_.end())
        return;
    const DeviceIdentity id = IdentityOf(it->second);
    char serial[24];
    std::snprintf(serial, sizeof serial, "%llx", static_cast<unsigned long long>(id.serial));
    AddLog("найдено устройство с адресом " + std::to_string(address) + ": " +
           DeviceTypeNames::NameOr(id.type) + " № " + serial);
}

void CSlaveFinder::EndInterruptedWalk() {
    if (currentAddress_.load() < kDone)
        EndDevice();
    LogSilentAddresses();
}

std::uint32_t CSlaveFinder::GetFoundIdentities(std::vector<DeviceIdentity>& out) const {
    std::set<DeviceIdentity> found;
    for (const auto& [address, image] : images_) {
        const DeviceIdentity id = IdentityOf(image);
        if (id.type != 0 && id.serial != 0)
            found.insert(id);
    }
    out.assign(found.begin(), found.end());
    return static_cast<std::uint32_t>(out.size());
}

void CSlaveFinder::FillSlave(CModbusSlave& slave) {
    std::vector<ConfigurationImage> images;
    DeviceVersionInfo version{};
    for (const auto& [address, image] : images_) {
        if (IdentityOf(image) != slave.GetIdentity())
            continue;
        images.push_back(image);
        if (const auto v = versions_.find(address); v != versions_.end())
            version = v->second;
    }
    slave.ApplyIdentification(version, images);
    // Named channels behind 63 have no bus address: the device answers, they
    // cannot. Said, with where the device would have room for them.
    constexpr unsigned kLastBusAddress = 63;
    const unsigned main = slave.GetFirstAddress();
    if (const unsigned named = slave.GetNamedChannelsAddress(); named > kLastBusAddress) {
        const unsigned widest = named - main;
        AddLog("устройство " + slave.GetDisplayName() + " (" + std::to_string(main) +
               "): его именованные каналы недоступны: их адрес " + std::to_string(named) +
               " за пределами шины (1–" + std::to_string(kLastBusAddress) + ")" +
               (widest < kLastBusAddress
                    ? "; дайте устройству адрес от 1 до " + std::to_string(kLastBusAddress - widest)
                    : std::string()));
    }
}

void CSlaveFinder::ApplyResult(CModbusDevice& /*device*/) {}
