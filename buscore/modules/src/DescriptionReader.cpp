#include "buscore/modules/DescriptionReader.h"

#include "buscore/devices/ModbusDevice.h"
#include "buscore/modules/ModuleKinds.h"
#include "buscore/modules/RegisterWords.h"

namespace {
constexpr std::uint8_t kDescriptorFunction = 6;
}

CDescriptionReader::CDescriptionReader(const std::vector<CModbusDevice*>& devices)
    : CDeviceListModule(ModuleKind::DescriptionReader, "окончание чтения описателей настроек") {
    EnterDevices(devices);
    Start();
}

void CDescriptionReader::BeginDevice() {
    function_ = kDescriptorFunction;
    register_ = 0;
    count_ = kBlock;
    requestDataLength_ = 0;
    LogDevice(currentAddress_.load(), "чтение описателей настроек");
}

void CDescriptionReader::OnResponse(const ExchangePackage& answer) {
    const std::uint8_t asked = currentAddress_.load();
    if (!DeviceLabel(asked)) {
        NextAddress();
        CFunctionModule::OnResponse(answer);
        return;
    }
    if (answer.kind != ModuleKind::DescriptionReader) {
        // No answer (or none that decoded): what came so far is not the
        // device's whole description.
        LogDevice(asked,
                  "описатели настроек не прочитаны до конца (нет ответа), описатели устройства "
                  "не изменены");
        NextAddress();
        CFunctionModule::OnResponse(answer);
        return;
    }
    if (answer.function != kDescriptorFunction) {
        // The device's answer to a block past its descriptors: they end here.
        whole_.insert(asked);
        NextAddress();
        CFunctionModule::OnResponse(answer);
        return;
    }
    std::vector<std::uint16_t> words;
    RegisterBytesToWords(answer.data, answer.dataLength, words);
    // Filed under the address that was asked, not the answer's address byte.
    auto& image = descriptors_[asked];
    image.insert(image.end(), words.begin(), words.end());
    if (words.size() != count_) {
        whole_.insert(asked);
        NextAddress();
    } else if (register_ + 2u * kBlock > 0x10000u) {
        // A device that keeps sending full blocks must not make the reader ask
        // past the register space (the register would wrap to 0) or for ever.
        LogDevice(asked,
                  "описатели не кончаются в пространстве регистров, чтение прекращено, "
                  "описатели устройства не изменены");
        NextAddress();
    } else {
        register_ = static_cast<std::uint16_t>(register_ + kBlock);
    }
    CFunctionModule::OnResponse(answer);
}

void CDescriptionReader::EndDevice() {
    LogDevice(currentAddress_.load(), "чтение описателей настроек завершено");
}

void CDescriptionReader::ApplyResult(CModbusDevice& device) {
    const auto address = AddressOf(device);
    if (!address)
        return;
    const auto it = descriptors_.find(*address);
    if (it != descriptors_.end() && !it->second.empty() && ReadWhole(*address))
        device.SetDescriptors(it->second);
}
