// The starters of the device operations: error logs, marking, restart,
// descriptor reading and configuration writing.
#include <utility>

#include "buscore/masters/ModbusMaster.h"
#include "buscore/modules/ConfigurationWriter.h"
#include "buscore/modules/DescriptionReader.h"
#include "buscore/modules/DeviceMarker.h"
#include "buscore/modules/DeviceRestarter.h"
#include "buscore/modules/ErrorReader.h"
#include "buscore/records/ResultCodes.h"

namespace {

// A start over the given devices whose module `make` builds from the ones
// that are the master's.
template <class Make>
CModbusMaster::ProcessStart DeviceStart(std::string text,
                                        const std::vector<DeviceIdentity>& devices, Make make) {
    // Builds a start that resolves the given identities to the master's devices and builds the
    // module from them. create always reports Done, and StartProcess would turn a null module into
    // NoDevice.
    CModbusMaster::ProcessStart start;
    start.startText = std::move(text);
    start.usesDevices = true;
    start.devices = devices;
    // make is moved into the create lambda, so whatever it captured, such as a prompter or the
    // master, lives as long as the start.
    start.create = [make = std::move(make)](const std::vector<CModbusDevice*>& list,
                                            std::unique_ptr<CFunctionModule>& module) {
        module = make(list);
        return Result::Done;
    };
    return start;
}

}  // namespace

int CModbusMaster::StartErrorReading(const std::vector<DeviceIdentity>& devices) {
    return StartProcess(DeviceStart(": начало чтения лога ошибок", devices, [](const auto& list) {
        return std::make_unique<CErrorReader>(list);
    }));
}

int CModbusMaster::MarkDevices(const std::vector<DeviceIdentity>& devices, bool on) {
    return StartProcess(
        DeviceStart(": начало процесса выделения/сброса выделения устройств", devices,
                    [on](const auto& list) { return std::make_unique<CDeviceMarker>(list, on); }));
}

// The shared prompter is moved into the make lambda and handed to the restarter when the module is
// built.
int CModbusMaster::StartRestart(const std::vector<DeviceIdentity>& devices,
                                std::shared_ptr<IUserPrompter> prompter) {
    return StartProcess(DeviceStart(": начало рестарта устройств", devices,
                                    [prompter = std::move(prompter)](const auto& list) {
                                        return std::make_unique<CDeviceRestarter>(list, prompter);
                                    }));
}

int CModbusMaster::StartDescriptionReading(const std::vector<DeviceIdentity>& devices) {
    ProcessStart start =
        DeviceStart(": начало чтения описателей настроек", devices,
                    [](const auto& list) { return std::make_unique<CDescriptionReader>(list); });
    // An empty list ends the call with Done before anything is logged or built.
    start.emptyListResult = Result::Done;
    return StartProcess(start);
}

// make captures this and runs on the calling thread inside StartProcess, under callerMutex_ and
// before the module is parked.
int CModbusMaster::StartConfigurationWrite(const std::vector<DeviceIdentity>& devices) {
    ProcessStart start =
        DeviceStart(": начало изменения конфигурации устройств", devices, [this](const auto& list) {
            // Copies of the images, taken as every other reader of them does.
            std::vector<CConfigurationWriter::DeviceImages> images;
            {
                std::lock_guard lock(slaveMutex_);
                // TakeImages gets the list as DevicesOf resolved it, so images are taken only for
                // devices the master knows.
                images = CConfigurationWriter::TakeImages(list);
            }
            // Nobody is moved onto an address another device answers at.
            return std::make_unique<CConfigurationWriter>(list, std::move(images),
                                                          CopyLineAddresses());
        });
    start.emptyListResult = Result::Done;
    start.onEmptyList = [this] { AfterConfigurationWrite(); };
    return StartProcess(start);
}
