// One device as the library drives it. A backend implements the primitives;
// everything the library offers beyond them (frequencies, inputs, gains,
// digital bits) is done on the device's information block in kadc.cpp.
#pragma once

#include <knet/AdcInfo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/kadc/kadc.h"

namespace velkor::kadc {

using knet::AdcInfo;

// What the library needs to know of a device beyond its block.
struct Profile {
    std::vector<double> AdcRates;
    std::vector<double> DacRates;
    std::vector<double> Gains;
    std::vector<double> PreGains;
    int DigitalLines = 0;
    bool Icp = false;
};

struct EthernetSettings {
    std::uint8_t Ip[4];
    std::uint16_t Port;
    std::uint8_t Mask[4];
    std::uint8_t Gateway[4];
    std::uint8_t Mac[6];
    std::uint8_t FullDuplex;
    std::uint8_t Speed100;
    std::uint16_t Timeout;
    std::int32_t Extra;
};

struct PtpSettings {
    std::uint8_t Master;
    std::uint8_t Slave;
    std::uint8_t Domain;
    std::uint8_t Priority1;
    std::uint8_t Priority2;
};

class Device {
public:
    virtual ~Device() = default;

    virtual std::int32_t Open() = 0;
    // After a failed Open: why, in one line naming what stood in the way;
    // empty when the device itself did not answer.
    virtual std::string OpenError() const { return {}; }
    virtual std::int32_t Close() = 0;
    virtual std::int32_t Ready() = 0;
    virtual const Profile& DeviceProfile() const = 0;

    virtual std::int32_t Version(char* dsp, char* drv) = 0;
    virtual std::int32_t GetData(AdcInfo& info) = 0;
    virtual std::int32_t GetInfo(AdcInfo& info) = 0;
    virtual std::int32_t PutInfo(const AdcInfo& info) = 0;
    virtual std::int32_t Buffer(bool dac, void** ring, std::int32_t* size) = 0;
    virtual std::int32_t RemBuffer(bool dac) = 0;
    virtual std::int32_t Start(bool dac) = 0;
    virtual std::int32_t Stop(bool dac) = 0;

    virtual std::int32_t Serial(std::int32_t* serial) = 0;
    virtual std::int32_t Name(char* name, std::int32_t size) = 0;
    virtual std::int32_t DigitalMode(std::int32_t* mode) = 0;
    virtual std::int32_t SetStartTime(std::uint32_t low, std::uint32_t high) = 0;
    virtual std::int32_t SetMasterSync(std::int16_t role) = 0;
    virtual std::int32_t GetMasterSync(std::int32_t* role) = 0;
    virtual std::int32_t ExtFreqDac(double* frequency) = 0;
    virtual std::int32_t GetOutputDac(int channel, std::int32_t* on) = 0;
    virtual std::int32_t SetOutputDac(int channel, bool on) = 0;

    virtual std::int32_t LockCommands() = 0;
    virtual std::int32_t UnlockCommands() = 0;
    virtual std::int32_t SendCommand(void* block, std::uint32_t* size) = 0;
    virtual std::int32_t ReceiveCommand(void* block, std::uint32_t* size) = 0;

    virtual std::int32_t DigitalInput(std::uint32_t* mask) = 0;
    virtual std::int32_t SetDigitalOutput(std::uint32_t mask) = 0;
    virtual std::int32_t SetDigitalOutputEnable(std::uint32_t mask) = 0;

    virtual std::int32_t ReadEthernet(EthernetSettings&) { return KADC_E_UNSUPPORTED; }
    virtual std::int32_t SaveEthernet(const EthernetSettings&) { return KADC_E_UNSUPPORTED; }
    virtual std::int32_t ReadPtp(PtpSettings&) { return KADC_E_UNSUPPORTED; }
    virtual std::int32_t SavePtp(const PtpSettings&) { return KADC_E_UNSUPPORTED; }
};

}  // namespace velkor::kadc
