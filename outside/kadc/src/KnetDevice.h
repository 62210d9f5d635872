// Network modules through their family's driver library, loaded by name with
// dlopen from the configured driver folder (never the current directory).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Device.h"
#include "KadcConfig.h"

namespace velkor::kadc {

// The exports of one family's driver library.
struct KnetDriver {
    using Index = std::int32_t;
    using InfoCall = std::int32_t (*)(Index, std::int32_t, AdcInfo*);
    std::int32_t (*GetReady)(Index) = nullptr;
    std::int32_t (*Open)(Index, std::int32_t, std::int32_t, const char*, std::uint16_t) = nullptr;
    std::int32_t (*Close)(Index, std::int32_t) = nullptr;
    InfoCall GetData = nullptr;
    InfoCall PutData = nullptr;
    InfoCall GetInfo = nullptr;
    InfoCall PutInfo = nullptr;
    std::int32_t (*LockCommands)(Index) = nullptr;
    std::int32_t (*UnLockCommands)(Index) = nullptr;
    InfoCall SendCommand = nullptr;
    InfoCall ReceiveCommand = nullptr;
    InfoCall Buffer = nullptr;
    InfoCall RemBuffer = nullptr;
    InfoCall Start = nullptr;
    InfoCall Stop = nullptr;
    InfoCall GetDigInput = nullptr;
    InfoCall SetDigOutput = nullptr;
    InfoCall SetDigOutEnable = nullptr;
    void* Handle = nullptr;

    ~KnetDriver();

    // Loads `library` (a plain file name) from `folder` and binds the exports
    // with the family's suffix. Null with `error` set when anything is missing:
    // one line that starts with the library's path (the loader's own words,
    // "it is a FIFO, not a regular file", or the export that is missing).
    static std::unique_ptr<KnetDriver> Load(const std::string& folder, const std::string& library,
                                            const std::string& family, std::string* error);
};

class KnetDevice final : public Device {
public:
    KnetDevice(std::shared_ptr<KnetDriver> driver, const TypeConfig& type, NetModuleConfig module);

    std::int32_t Open() override;
    std::int32_t Close() override;
    std::int32_t Ready() override { return driver_->GetReady(module_.Index); }
    const Profile& DeviceProfile() const override { return profile_; }

    std::int32_t Version(char* dsp, char* drv) override;
    std::int32_t GetData(AdcInfo& info) override;
    std::int32_t GetInfo(AdcInfo& info) override;
    std::int32_t PutInfo(const AdcInfo& info) override;
    std::int32_t Buffer(bool dac, void** ring, std::int32_t* size) override;
    std::int32_t RemBuffer(bool dac) override;
    std::int32_t Start(bool dac) override;
    std::int32_t Stop(bool dac) override;

    std::int32_t Serial(std::int32_t* serial) override;
    std::int32_t Name(char* name, std::int32_t size) override;
    std::int32_t DigitalMode(std::int32_t* mode) override;
    std::int32_t SetStartTime(std::uint32_t low, std::uint32_t high) override;
    std::int32_t SetMasterSync(std::int16_t role) override;
    std::int32_t GetMasterSync(std::int32_t* role) override;
    std::int32_t ExtFreqDac(double* frequency) override;
    std::int32_t GetOutputDac(int channel, std::int32_t* on) override;
    std::int32_t SetOutputDac(int channel, bool on) override;

    std::string OpenError() const override { return openError_; }

    std::int32_t LockCommands() override { return driver_->LockCommands(module_.Index); }
    std::int32_t UnlockCommands() override { return driver_->UnLockCommands(module_.Index); }
    std::int32_t SendCommand(void* block, std::uint32_t* size) override;
    std::int32_t ReceiveCommand(void* block, std::uint32_t* size) override;

    std::int32_t DigitalInput(std::uint32_t* mask) override;
    std::int32_t SetDigitalOutput(std::uint32_t mask) override;
    std::int32_t SetDigitalOutputEnable(std::uint32_t mask) override;

    // Modules keep their network and PTP settings; they travel as command
    // blocks (see KnetDevice.cpp for the layout).
    std::int32_t ReadEthernet(EthernetSettings& settings) override;
    std::int32_t SaveEthernet(const EthernetSettings& settings) override;
    std::int32_t ReadPtp(PtpSettings& settings) override;
    std::int32_t SavePtp(const PtpSettings& settings) override;

private:
    std::int32_t Call(KnetDriver::InfoCall call, AdcInfo& info);
    // One request and its reply under the module's command lock.
    std::int32_t Exchange(std::uint8_t* block);

    std::shared_ptr<KnetDriver> driver_;
    NetModuleConfig module_;
    Profile profile_;
    std::string openError_;  // why the last open failed, when the driver says
    // What the drivers do not keep: synchronisation role, DAC external
    // frequency and DAC output switches, per process.
    std::mutex mutex_;
    std::int32_t masterSync_ = 0;
    double extFreqDac_ = 0;
    std::uint32_t outputDac_ = 0;
    // One settings exchange at a time: the module's command lock is held per
    // process, so two threads of it would take each other's replies.
    std::mutex exchangeMutex_;
};

}  // namespace velkor::kadc
