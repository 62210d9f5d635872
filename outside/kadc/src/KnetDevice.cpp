/*
 * Loads a network-module driver library at run time and serves one configured module through it.
 * KnetDriver::Load finds the library in an absolute folder, opens it and binds each entry point
 * under its name with the family appended; the driver closes the library when it is destroyed.
 * KnetDevice holds a shared driver and the module's settings. It forwards most calls as an AdcInfo
 * block that carries the module index and reply timeout, usually filled by GetData first so the
 * driver sees the current state. Ethernet and PTP settings go through Exchange, a command-block
 * round trip under the command lock, while the sync role, DAC output switches and external DAC
 * rate live only in this object, guarded by its mutex.
 */
#include "KnetDevice.h"

#include <dlfcn.h>

#include <cstring>

#include "velkor/platform/library.h"

namespace velkor::kadc {

namespace {

// Copies at most max bytes of text, stopping at its first NUL, cut to size - 1, then zero-fills
// the rest, so out is always terminated. For example, size 8 and "SIM16" give 5 bytes and 3 zeros;
// size 0 writes nothing.
void CopyText(char* out, std::size_t size, const char* text, std::size_t max) {
    if (size == 0)
        return;
    std::size_t n = strnlen(text, max);
    n = std::min(n, size - 1);
    std::memcpy(out, text, n);
    std::memset(out + n, 0, size - n);
}

// Looks up the export name_family, e.g. "KnetOpen" with family "E622" gives "KnetOpen_E622". Only
// the first missing export writes error, because later misses see it non-empty.
template <class F>
bool Bind(void* handle, const std::string& path, const std::string& name, const std::string& family,
          F& out, std::string* error) {
    const std::string symbol = name + "_" + family;
    out = reinterpret_cast<F>(dlsym(handle, symbol.c_str()));
    if (out == nullptr && error != nullptr && error->empty())
        *error =
            path + ": missing export " + symbol + " (not a library of the family " + family + ")";
    return out != nullptr;
}

// Settings commands of the modules. Request and reply are 512-byte blocks:
// uint16 code at 0, uint16 status at 2 (0 in a good reply, else the module
// refused), uint32 length at 4, data from 8.
//   Ethernet (read 0x150, write 0x151): address[4] at 8, mask[4] at 12,
//     gateway[4] at 16, uint16 port at 20, MAC[6] at 22, full duplex at 28,
//     100 Mbit/s at 29, uint16 timeout in seconds at 30, int32 extra at 32.
//   PTP (read 0x152, write 0x153): master at 8, slave at 9, domain at 10,
//     priority 1 at 11, priority 2 at 12.
constexpr std::uint16_t kReadEthernet = 0x150;
constexpr std::uint16_t kSaveEthernet = 0x151;
constexpr std::uint16_t kReadPtp = 0x152;
constexpr std::uint16_t kSavePtp = 0x153;
// 28 data bytes: offsets 8 through 35, ending with the int32 extra.
constexpr std::uint32_t kEthernetLength = 28;
// Five bytes, offsets 8 through 12.
constexpr std::uint32_t kPtpLength = 5;

// Little-endian, low byte first: 0x1388 at offset 20 gives byte 20 = 0x88 and byte 21 = 0x13.
void Put16(std::uint8_t* b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* b, std::size_t at, std::uint32_t v) {
    Put16(b, at, static_cast<std::uint16_t>(v));
    Put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
std::uint16_t Get16(const std::uint8_t* b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// Joins two little-endian halves, low half first, matching Put32.
std::uint32_t Get32(const std::uint8_t* b, std::size_t at) {
    return Get16(b, at) | static_cast<std::uint32_t>(Get16(b, at + 2)) << 16;
}

// Zeroing the whole block leaves the status and every unused data byte at 0 before the code and
// data length are set.
void Request(std::uint8_t* b, std::uint16_t code, std::uint32_t length) {
    std::memset(b, 0, KADC_COMMAND_SIZE);
    Put16(b, 0, code);
    Put32(b, 4, length);
}

}  // namespace

// Every function pointer bound from this handle dies with it, so devices hold the driver through a
// shared_ptr.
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
            *error = "driver library \"" + library + "\" in folder \"" + folder +
                     "\": a plain file name in an absolute folder is needed";
        return nullptr;
    }
    // Adds a slash only when the folder lacks one: "/opt/velkor/lib" and "libKnetE622.so" give
    // "/opt/velkor/lib/libKnetE622.so".
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + library;
    // One line that names the library and why: missing, not a regular file,
    // or what the loader says of it.
    void* handle = platform::OpenLibrary(path, RTLD_NOW | RTLD_LOCAL, error);
    if (handle == nullptr)
        return nullptr;
    // The handle is stored before binding, so an early return on a failed bind destroys d and its
    // destructor closes the library.
    auto d = std::make_unique<KnetDriver>();
    d->Handle = handle;
    // The &= form runs every Bind even after a failure; only the first missing name reaches error.
    bool ok = true;
    ok &= Bind(handle, path, "KnetGetReady", family, d->GetReady, error);
    ok &= Bind(handle, path, "KnetOpen", family, d->Open, error);
    ok &= Bind(handle, path, "KnetClose", family, d->Close, error);
    ok &= Bind(handle, path, "KnetGetData", family, d->GetData, error);
    ok &= Bind(handle, path, "KnetPutData", family, d->PutData, error);
    ok &= Bind(handle, path, "KnetGetInfo", family, d->GetInfo, error);
    ok &= Bind(handle, path, "KnetPutInfo", family, d->PutInfo, error);
    ok &= Bind(handle, path, "KnetLockCommands", family, d->LockCommands, error);
    ok &= Bind(handle, path, "KnetUnLockCommands", family, d->UnLockCommands, error);
    ok &= Bind(handle, path, "KnetSendCommand", family, d->SendCommand, error);
    ok &= Bind(handle, path, "KnetReceiveCommand", family, d->ReceiveCommand, error);
    ok &= Bind(handle, path, "KnetBuffer", family, d->Buffer, error);
    ok &= Bind(handle, path, "KnetRemBuffer", family, d->RemBuffer, error);
    ok &= Bind(handle, path, "KnetStart", family, d->Start, error);
    ok &= Bind(handle, path, "KnetStop", family, d->Stop, error);
    ok &= Bind(handle, path, "KnetGetDigInput", family, d->GetDigInput, error);
    ok &= Bind(handle, path, "KnetSetDigOutput", family, d->SetDigOutput, error);
    ok &= Bind(handle, path, "KnetSetDigOutEnable", family, d->SetDigOutEnable, error);
    if (!ok)
        return nullptr;
    return d;
}

// The rate and gain lists come from the type section; DigitalLines is fixed at 16.
KnetDevice::KnetDevice(std::shared_ptr<KnetDriver> driver, const TypeConfig& type,
                       NetModuleConfig module)
    : driver_(std::move(driver)), module_(std::move(module)) {
    profile_.AdcRates = type.Frequencies;
    profile_.DacRates = type.DacFrequencies;
    profile_.Gains = type.Gains;
    profile_.DigitalLines = 16;
}

std::int32_t KnetDevice::Open() {
    // An incomplete module entry (no address, no port, or Index left at -1) is reported as no
    // device without calling the driver.
    if (module_.Address.empty() || module_.Port <= 0 || module_.Index < 0)
        return KADC_E_NO_DEVICE;
    const std::int32_t rc =
        driver_->Open(module_.Index, module_.ConnectTimeout, module_.ReplyTimeout,
                      module_.Address.c_str(), static_cast<std::uint16_t>(module_.Port));
    // Not a module that did not answer: its cable is not the one to check.
    openError_ = rc == KADC_E_SERVED_ELSEWHERE
                     ? "another program serves the network modules of its family and has not "
                       "opened this one, and only that program can open it (the driver's line "
                       "on the error output names it)"
                     : std::string();
    return rc;
}

std::int32_t KnetDevice::Close() {
    return driver_->Close(module_.Index, module_.ReplyTimeout);
}

// Each driver entry point takes the module index and reply timeout from the configuration, plus
// the info block it reads or fills.
std::int32_t KnetDevice::Call(KnetDriver::InfoCall call, AdcInfo& info) {
    return call(module_.Index, module_.ReplyTimeout, &info);
}

// The DSP text joins the module name and the number in Param4, e.g. name "E622" and Param4 3 give
// "E622 firmware 3", cut to KADC_VERSION_SIZE - 1 characters.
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
    // The driver takes a non-const pointer, so it gets a copy and the caller's block stays
    // unchanged.
    AdcInfo copy = info;
    return Call(driver_->PutInfo, copy);
}

// GetData fills the block first; typeADC then picks the ring (1 for DAC, 0 for ADC). The address
// comes from the 64-bit field and the size is narrowed to int32.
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

// Same pattern as Buffer: the current block with typeADC marking which ring to release.
std::int32_t KnetDevice::RemBuffer(bool dac) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.typeADC = dac ? 1 : 0;
    return Call(driver_->RemBuffer, info);
}

// Start and Stop both send the current block with typeADC choosing the ADC or the DAC side.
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
    // A serial of 0 or more in the configuration wins without asking the module; the default -1
    // reads IdentExt.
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

// Reports 0 for every module without asking the driver.
std::int32_t KnetDevice::DigitalMode(std::int32_t* mode) {
    *mode = 0;
    return KADC_OK;
}

// The 64-bit start time is split into low and high 32-bit halves and written into the module's
// current block through PutInfo.
std::int32_t KnetDevice::SetStartTime(std::uint32_t low, std::uint32_t high) {
    AdcInfo info{};
    std::int32_t rc = GetData(info);
    if (rc != KADC_OK)
        return rc;
    info.StartValue[0] = low;
    info.StartValue[1] = high;
    return Call(driver_->PutInfo, info);
}

// Kept in this object only; no driver call is made, and GetMasterSync reads the same field back.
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

// Four DAC outputs are the low four bits of outputDac_; channel 2 reads bit 2, and any channel
// outside 0..3 is refused.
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
    // Sets or clears one bit only: channel 2 on with outputDac_ 0b0001 gives 0b0101.
    outputDac_ = on ? (outputDac_ | (1u << channel)) : (outputDac_ & ~(1u << channel));
    return KADC_OK;
}

// The driver gets the block address and its size through the info block's command fields.
std::int32_t KnetDevice::SendCommand(void* block, std::uint32_t* size) {
    AdcInfo info{};
    info.Command64 = reinterpret_cast<std::uint64_t>(block);
    info.SizeCommand = *size;
    return Call(driver_->SendCommand, info);
}

// size goes in as the block's capacity and comes back as the length the driver reports received.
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

// The request code is read before sending, because the reply overwrites the block. exchangeMutex_
// keeps this object's exchanges whole, LockCommands guards the driver's command channel, and the
// unlock runs on every path after a successful lock. A reply that is short or carries another code
// is unsupported; a nonzero status is the module refusing.
std::int32_t KnetDevice::Exchange(std::uint8_t* block) {
    const std::uint16_t code = Get16(block, 0);
    std::lock_guard exchange(exchangeMutex_);
    std::int32_t rc = LockCommands();
    if (rc != KADC_OK)
        return rc;
    std::uint32_t size = KADC_COMMAND_SIZE;
    rc = SendCommand(block, &size);
    if (rc == KADC_OK) {
        size = KADC_COMMAND_SIZE;
        rc = ReceiveCommand(block, &size);
    }
    UnlockCommands();
    if (rc != KADC_OK)
        return rc;
    // Firmware without the command answers with another code.
    if (size < KADC_COMMAND_SIZE || Get16(block, 0) != code)
        return KADC_E_UNSUPPORTED;
    return Get16(block, 2) == 0 ? KADC_OK : KADC_E_DEVICE;
}

// Sent with data length 0; the reply's length must cover all 28 bytes before any field is read.
std::int32_t KnetDevice::ReadEthernet(EthernetSettings& s) {
    std::uint8_t b[KADC_COMMAND_SIZE];
    Request(b, kReadEthernet, 0);
    const std::int32_t rc = Exchange(b);
    if (rc != KADC_OK)
        return rc;
    if (Get32(b, 4) < kEthernetLength)
        return KADC_E_UNSUPPORTED;  // a module without these settings
    std::memcpy(s.Ip, b + 8, 4);
    std::memcpy(s.Mask, b + 12, 4);
    std::memcpy(s.Gateway, b + 16, 4);
    s.Port = Get16(b, 20);
    std::memcpy(s.Mac, b + 22, 6);
    s.FullDuplex = b[28];
    s.Speed100 = b[29];
    s.Timeout = Get16(b, 30);
    s.Extra = static_cast<std::int32_t>(Get32(b, 32));
    return KADC_OK;
}

// Fields go in at the offsets ReadEthernet reads them from, with the data length set to 28.
std::int32_t KnetDevice::SaveEthernet(const EthernetSettings& s) {
    std::uint8_t b[KADC_COMMAND_SIZE];
    Request(b, kSaveEthernet, kEthernetLength);
    std::memcpy(b + 8, s.Ip, 4);
    std::memcpy(b + 12, s.Mask, 4);
    std::memcpy(b + 16, s.Gateway, 4);
    Put16(b, 20, s.Port);
    std::memcpy(b + 22, s.Mac, 6);
    b[28] = s.FullDuplex;
    b[29] = s.Speed100;
    Put16(b, 30, s.Timeout);
    Put32(b, 32, static_cast<std::uint32_t>(s.Extra));
    return Exchange(b);
}

// The reply's length must cover the five PTP bytes at offsets 8 to 12.
std::int32_t KnetDevice::ReadPtp(PtpSettings& s) {
    std::uint8_t b[KADC_COMMAND_SIZE];
    Request(b, kReadPtp, 0);
    const std::int32_t rc = Exchange(b);
    if (rc != KADC_OK)
        return rc;
    if (Get32(b, 4) < kPtpLength)
        return KADC_E_UNSUPPORTED;
    s.Master = b[8];
    s.Slave = b[9];
    s.Domain = b[10];
    s.Priority1 = b[11];
    s.Priority2 = b[12];
    return KADC_OK;
}

// Mirrors ReadPtp's layout with the data length set to 5.
std::int32_t KnetDevice::SavePtp(const PtpSettings& s) {
    std::uint8_t b[KADC_COMMAND_SIZE];
    Request(b, kSavePtp, kPtpLength);
    b[8] = s.Master;
    b[9] = s.Slave;
    b[10] = s.Domain;
    b[11] = s.Priority1;
    b[12] = s.Priority2;
    return Exchange(b);
}

}  // namespace velkor::kadc
