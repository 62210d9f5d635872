/*
 * Sets or clears the mark on a list of devices by sending function 32 to each entered address,
 * with the wanted state carried in the register field. The constructor enters the devices and
 * starts the run. For each address, BeginDevice builds the request, OnResponse records whether it
 * answered, and EndDevice logs the outcome. ApplyResult then changes only the devices whose
 * address answered.
 */
#include "buscore/modules/DeviceMarker.h"

#include "buscore/devices/ModbusDevice.h"
#include "buscore/modules/ModuleKinds.h"

namespace {
constexpr std::uint8_t kMarkFunction = 32;
}

CDeviceMarker::CDeviceMarker(const std::vector<CModbusDevice*>& devices, bool on)
    : CDeviceListModule(ModuleKind::DeviceMarker,
                        "окончание процесса выделения/сброса выделения устройств"),
      state_(on ? 1 : 0) {
    EnterDevices(devices);
    Start();
}

void CDeviceMarker::BeginDevice() {
    function_ = kMarkFunction;
    // The register field carries 1 to mark and 0 to clear.
    register_ = state_;
    count_ = 0;
    requestDataLength_ = 0;
    LogDevice(currentAddress_.load(), state_ ? "выделение" : "сброс выделения");
}

void CDeviceMarker::OnResponse(const ExchangePackage& answer) {
    // The address asked, whatever address byte the answer carries.
    if (answer.kind == ModuleKind::DeviceMarker && answer.function == kMarkFunction)
        answered_.insert(currentAddress_.load());
    // The address is advanced before the base call sets ready_, so the next request goes to the
    // next address.
    NextAddress();
    CFunctionModule::OnResponse(answer);
}

void CDeviceMarker::EndDevice() {
    const std::uint8_t address = currentAddress_.load();
    if (answered_.count(address) == 0) {
        LogDevice(address, "нет ответа, выделение не изменено");
    } else {
        LogDevice(address, state_ ? "выделено" : "выделение прекращено");
    }
}

void CDeviceMarker::ApplyResult(CModbusDevice& device) {
    const auto address = AddressOf(device);
    // A device that has no entered address, or whose address stayed silent, keeps its previous
    // mark.
    if (address && answered_.count(*address) != 0)
        device.SetMarked(state_);
}
