#include "KnetDevice.h"

#include <dlfcn.h>

#include <cstring>

namespace velkor::kadc {

namespace {

void CopyText(char* out, std::size_t size, const char* text, std::size_t max) {
    if (size == 0)
        return;
    std::size_t n = strnlen(text, max);
    n = std::min(n, size - 1);
    std::memcpy(out, text, n);
    std::memset(out + n, 0, size - n);
}

template <class F>
bool Bind(void* handle, const std::string& name, const std::string& family, F& out,
          std::string* error) {
    const std::string symbol = name + "_" + family;
    out = reinterpret_cast<F>(dlsym(handle, symbol.c_str()));
    if (out == nullptr && error != nullptr && error->empty())
        *error = "missing export " + symbol;
    return out != nullptr;
}

}  // namespace

KnetDriver::~KnetDriver() {
    if (Handle != nullptr)
        dlclose(Handle);
}

std::unique_ptr<KnetDriver> KnetDriver::Load(const std::string& folder, const std::string& library,
                                             const std::string& family, std::string* error) {
    // A plain file name only: a path in the configuration must not steer the
    // load elsewhere, and an empty folder must not mean the current directory.
    if (library.empty() || library.find('/') != std::string::npos || folder.empty() ||
        folder[0] != '/' || family.empty()) {
        if (error != nullptr)
            *error = "bad driver library name or folder";
        return nullptr;
    }
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + library;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error != nullptr) {
            const char* why = dlerror();
            *error = why != nullptr ? why : "dlopen failed";
        }
        return nullptr;
    }
    auto d = std::make_unique<KnetDriver>();
    d->Handle = handle;
    bool ok = true;
    ok &= Bind(handle, "KnetGetReady", family, d->GetReady, error);
    ok &= Bind(handle, "KnetOpen", family, d->Open, error);
    ok &= Bind(handle, "KnetClose", family, d->Close, error);
    ok &= Bind(handle, "KnetGetData", family, d->GetData, error);
    ok &= Bind(handle, "KnetPutData", family, d->PutData, error);
    ok &= Bind(handle, "KnetGetInfo", family, d->GetInfo, error);
    ok &= Bind(handle, "KnetPutInfo", family, d->PutInfo, error);
    ok &= Bind(handle, "KnetLockCommands", family, d->LockCommands, error);
    ok &= Bind(handle, "KnetUnLockCommands", family, d->UnLockCommands, error);
    ok &= Bind(handle, "KnetSendCommand", family, d->SendCommand, error);
    ok &= Bind(handle, "KnetReceiveCommand", family, d->ReceiveCommand, error);
    ok &= Bind(handle, "KnetBuffer", family, d->Buffer, error);
    ok &= Bind(handle, "KnetRemBuffer", family, d->RemBuffer, error);
    ok &= Bind(handle, "KnetStart", family, d->Start, error);
    ok &= Bind(handle, "KnetStop", family, d->Stop, error);
    ok &= Bind(handle, "KnetGetDigInput", family, d->GetDigInput, error);
    ok &= Bind(handle, "KnetSetDigOutput", family, d->SetDigOutput, error);
    ok &= Bind(handle, "KnetSetDigOutEnable", family, d->SetDigOutEnable, error);
    if (!ok)
        return nullptr;
    return d;
}

KnetDevice::KnetDevice(std::shared_ptr<KnetDriver> driver, const TypeConfig& type,
                       NetModuleConfig module)
    : driver_(std::move(driver)), module_(std::move(module)) {
    profile_.AdcRates = type.Frequencies;
    profile_.DacRates = type.DacFrequencies;
    profile_.Gains = type.Gains;
    profile_.DigitalLines = 16;
}

std::int32_t KnetDevice::Open() {
    if (module_.Address.empty() || module_.Port <= 0 || module_.Index < 0)
        return KADC_E_NO_DEVICE;
    return driver_->Open(module_.Index, module_.ConnectTimeout, module_.ReplyTimeout,
                         module_.Address.c_str(), static_cast<std::uint16_t>(module_.Port));
}

std::int32_t KnetDevice::Close() {
    return driver_->Close(module_.Index, module_.ReplyTimeout);
}

std::int32_t KnetDevice::Call(KnetDriver::InfoCall call, AdcInfo& info) {
    return call(module_.Index, module_.ReplyTimeout, &info);
}

std::int32_t KnetDevice::Version(char* dsp, char* drv) {
    AdcInfo info{};
    const std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    const std::string firmware = std::string(info.Name, strnlen(info.Name, sizeof info.Name)) +
                                 " firmware " + std::to_string(info.Param4);
    CopyText(dsp, KADC_VERSION_SIZE, firmware.c_str(), firmware.size());
    CopyText(drv, KADC_VERSION_SIZE, info.VersionDriver, sizeof info.VersionDriver);
    return KADC_OK;
}

std::int32_t KnetDevice::GetData(AdcInfo& info) {
    return Call(driver_->GetData, info);
}

std::int32_t KnetDevice::GetInfo(AdcInfo& info) {
    return Call(driver_->GetInfo, info);
}

std::int32_t KnetDevice::PutInfo(const AdcInfo& info) {
    AdcInfo copy = info;
    return Call(driver_->PutInfo, copy);
}

std::int32_t KnetDevice::Buffer(bool dac, void** ring, std::int32_t* size) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.typeADC = dac ? 1 : 0;
    rc = Call(driver_->Buffer, info);
    if (rc != KADC_OK)
        return rc;
    *ring = reinterpret_cast<void*>(dac ? info.BufferDAC64 : info.BufferADC64);
    *size = static_cast<std::int32_t>(dac ? info.SizeBufferDAC : info.SizeBufferADC);
    return KADC_OK;
}

std::int32_t KnetDevice::RemBuffer(bool dac) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.typeADC = dac ? 1 : 0;
    return Call(driver_->RemBuffer, info);
}

std::int32_t KnetDevice::Start(bool dac) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.typeADC = dac ? 1 : 0;
    return Call(driver_->Start, info);
}

std::int32_t KnetDevice::Stop(bool dac) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.typeADC = dac ? 1 : 0;
    return Call(driver_->Stop, info);
}

std::int32_t KnetDevice::Serial(std::int32_t* serial) {
    if (module_.Serial >= 0) {
        *serial = module_.Serial;
        return KADC_OK;
    }
    AdcInfo info{};
    const std::int32_t rc = GetData(info);
    if (rc == KADC_OK)
        *serial = static_cast<std::int32_t>(info.IdentExt);
    return rc;
}

std::int32_t KnetDevice::Name(char* name, std::int32_t size) {
    AdcInfo info{};
    const std::int32_t rc = GetData(info);
    if (rc == KADC_OK)
        CopyText(name, static_cast<std::size_t>(size), info.Name, sizeof info.Name);
    return rc;
}

std::int32_t KnetDevice::DigitalMode(std::int32_t* mode) {
    *mode = 0;
    return KADC_OK;
}

std::int32_t KnetDevice::SetStartTime(std::uint32_t low, std::uint32_t high) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.StartValue[0] = low;
    info.StartValue[1] = high;
    return Call(driver_->PutInfo, info);
}

std::int32_t KnetDevice::SetMasterSync(std::int16_t role) {
    std::lock_guard lock(mutex_);
    masterSync_ = role;
    return KADC_OK;
}

std::int32_t KnetDevice::GetMasterSync(std::int32_t* role) {
    std::lock_guard lock(mutex_);
    *role = masterSync_;
    return KADC_OK;
}

std::int32_t KnetDevice::ExtFreqDac(double* frequency) {
    std::lock_guard lock(mutex_);
    *frequency = extFreqDac_;
    return KADC_OK;
}

std::int32_t KnetDevice::GetOutputDac(int channel, std::int32_t* on) {
    if (channel < 0 || channel >= 4)
        return KADC_E_ARGUMENT;
    std::lock_guard lock(mutex_);
    *on = (outputDac_ >> channel) & 1;
    return KADC_OK;
}

std::int32_t KnetDevice::SetOutputDac(int channel, bool on) {
    if (channel < 0 || channel >= 4)
        return KADC_E_ARGUMENT;
    std::lock_guard lock(mutex_);
    outputDac_ = on ? (outputDac_ | (1u << channel)) : (outputDac_ & ~(1u << channel));
    return KADC_OK;
}

std::int32_t KnetDevice::SendCommand(void* block, std::uint32_t* size) {
    AdcInfo info{};
    info.Command64 = reinterpret_cast<std::uint64_t>(block);
    info.SizeCommand = *size;
    return Call(driver_->SendCommand, info);
}

std::int32_t KnetDevice::ReceiveCommand(void* block, std::uint32_t* size) {
    AdcInfo info{};
    info.Command64 = reinterpret_cast<std::uint64_t>(block);
    info.SizeCommand = *size;
    const std::int32_t rc = Call(driver_->ReceiveCommand, info);
    *size = info.SizeCommand;
    return rc;
}

std::int32_t KnetDevice::DigitalInput(std::uint32_t* mask) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    rc = Call(driver_->GetDigInput, info);
    if (rc == KADC_OK)
        *mask = info.DigitalInput;
    return rc;
}

std::int32_t KnetDevice::SetDigitalOutput(std::uint32_t mask) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.DigitalOutput = mask;
    return Call(driver_->SetDigOutput, info);
}

std::int32_t KnetDevice::SetDigitalOutputEnable(std::uint32_t mask) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.DigitalOutEnable = mask;
    return Call(driver_->SetDigOutEnable, info);
}

}  // namespace velkor::kadc
