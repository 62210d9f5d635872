// Wrapper of the data-server control. Numeric calls without a control return
// -101 (-101.0 for floating-point results) and call nothing.
#pragma once

#include "controls/IDataServerControl.h"
#include "shared/ControlWrapper.h"

// Binds the generic wrapper to the data-server control's class identifier and declares the calls
// made through it. Create takes only the site number, and its result tells whether a control
// exists afterwards.
class CDSRV : public CControlWrapper<velkor::controls::IDataServerControl> {
public:
    // Hides the base two-argument Create, so this wrapper can only make the data-server control. A
    // repeated Create replaces any control held before. When the registry's object is not an
    // IDataServerControl, the wrapper ends up with none.
    bool Create(int siteId) {
        return CControlWrapper::Create(velkor::controls::kDataServerControlClass, siteId);
    }
    void SetEventSink(velkor::controls::IDataServerEvents* sink);
    std::int32_t PumpEvents();
    std::int32_t GetInfoPointer(SrvInfo** myInfo);
    std::int32_t Connect();
    std::int32_t Disconnect();
    float GetFrequency(std::int32_t channel);
    std::int32_t GetChannelCount();
    std::string GetChannelName(std::int32_t channel);
    std::string GetChannelUnits(std::int32_t channel);
    float GetChannelRange(std::int32_t channel);
    float GetChannelReference(std::int32_t channel);
    float GetChannelLevel(std::int32_t channel);
    std::int32_t HasPreamplifier(std::int32_t channel);
    std::int32_t GetChannelDeviceType(std::int32_t channel);
    std::int32_t GetChannelDspNumber(std::int32_t channel);
    std::int32_t GetChannelNumberOnDevice(std::int32_t channel);
    std::int32_t GetChannelStatus(std::int32_t channel);
    std::int32_t ConnectWithId(std::int32_t id);
    std::int32_t DisconnectWithId(std::int32_t id);
    std::int32_t Notify(std::int32_t kind, std::int32_t value);
    std::int32_t GetDeviceChannelCount(std::int32_t device);
    std::int32_t DisconnectNumbered();
    std::int32_t ConnectNumbered(std::int32_t number);
    float GetChannelShift(std::int32_t channel);
    std::int32_t GetChannelDevice(std::int32_t channel);
    // velkor::server hides these digital-port calls, the three device-frequency calls and
    // ChannelDifferential with its own versions (they are not virtual). Those versions route each
    // call through its batch check, which treats a result of -2 as unanswered. A call made through
    // a CDSRV pointer or reference goes straight here and skips that check.
    std::int32_t SetDigitalOutputEnable(std::int32_t device, std::int32_t mask);
    std::int32_t GetDigitalOutputEnable(std::int32_t device);
    std::int32_t GetDigitalInputs(std::int32_t device);
    std::int32_t GetDigitalOutputs(std::int32_t device);
    std::int32_t SetDigitalOutputs(std::int32_t device, std::int32_t mask);
    std::int32_t GetInstanceNumber();
    std::int32_t GetDeviceWord(std::int32_t device, std::int32_t* out);
    float GetChannelSense(std::int32_t channel);
    std::int32_t PutGpsData(const std::string& text, std::int32_t count);
    double GetServerTime();
    std::string GetChannelDeviceName(std::int32_t channel);
    float GetDeviceFrequency(std::int32_t n);
    float SetDeviceFrequency(std::int32_t n, float rate);
    float GetDeviceFrequencyOption(std::int32_t n, std::int32_t index);
    std::int32_t SetChannelEnabled(std::int32_t device, std::int32_t channel, std::int32_t enabled);
    std::int32_t ChannelDifferential(std::int32_t device, std::int32_t channel, std::int32_t value);
    std::int32_t GetDigitalPortWidth(std::int32_t device);
    std::int32_t SyncSetting(std::int32_t n, std::int32_t item, std::int32_t* state,
                             float* frequency);
    std::int32_t GetChannelState(std::int32_t channel);
    std::int32_t ResumeServer();
    std::int32_t PauseServer();
    std::int32_t SetChannelMode(std::int32_t device, std::int32_t channel, std::int32_t value);
    std::int32_t GetChannelMode(std::int32_t device, std::int32_t channel);
    float GetChannelAmplify(std::int32_t channel);
    std::int32_t GetDeviceListRefused(std::int32_t n);
    std::int32_t GetPlayback();
    std::int32_t GetChannelDeviceSerial(std::int32_t channel, std::int32_t* serial);
    std::int32_t FindDevice(std::int32_t type, std::int32_t serial, std::int32_t hint);
    std::int32_t LastRequestStatus();
};
