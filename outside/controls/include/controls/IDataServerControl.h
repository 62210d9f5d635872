// The data-server control: a client program's connection to the data server,
// and the data server's own access to its shared structure. The control owns
// SrvInfo and keeps it for its lifetime. Methods are listed with their
// dispatch ids; "long" values are 32-bit.
#pragma once

#include <cstdint>
#include <string>

#include "controls/Control.h"

struct SrvInfo;

namespace velkor::controls {

// Events 1 to 4 of the control, raised on the thread that uses the control
// (the user-interface thread); they pass on the data server's Notify pairs.
class IDataServerEvents {
public:
    virtual ~IDataServerEvents() = default;
    virtual void OnServerEvent1(std::int32_t value) = 0;
    virtual void OnServerEvent2(std::int32_t value) = 0;
    virtual void OnServerEvent3(std::int32_t value) = 0;
    virtual void OnServerEvent4(float value) = 0;
};

class IDataServerControl : public IControl {
public:
    // Null stops the events.
    virtual void SetEventSink(IDataServerEvents* sink) = 0;
    // Raises the events that have arrived since the last call, on the calling
    // thread (a program calls it from a timer of its user-interface thread).
    // Returns how many were raised.
    virtual std::int32_t PumpEvents() { return 0; }

    virtual std::int32_t GetInfoPointer(SrvInfo** myInfo) = 0;                // 1
    virtual std::int32_t Connect() = 0;                                       // 2, 0 = connected
    virtual std::int32_t Disconnect() = 0;                                    // 3
    virtual float GetFrequency(std::int32_t channel) = 0;                     // 4, Hz
    virtual std::int32_t GetChannelCount() = 0;                               // 7
    virtual std::string GetChannelName(std::int32_t channel) = 0;             // 9
    virtual std::string GetChannelUnits(std::int32_t channel) = 0;            // 10
    virtual float GetChannelRange(std::int32_t channel) = 0;                  // 11
    virtual float GetChannelReference(std::int32_t channel) = 0;              // 13
    virtual float GetChannelLevel(std::int32_t channel) = 0;                  // 14
    virtual std::int32_t HasPreamplifier(std::int32_t channel) = 0;           // 23
    virtual std::int32_t GetChannelDeviceType(std::int32_t channel) = 0;      // 24
    virtual std::int32_t GetChannelDspNumber(std::int32_t channel) = 0;       // 25
    virtual std::int32_t GetChannelNumberOnDevice(std::int32_t channel) = 0;  // 26
    virtual std::int32_t GetChannelStatus(std::int32_t channel) = 0;          // 27
    virtual std::int32_t ConnectWithId(std::int32_t id) = 0;                  // 29, 0 = connected
    virtual std::int32_t DisconnectWithId(std::int32_t id) = 0;               // 30
    virtual std::int32_t Notify(std::int32_t kind, std::int32_t value) = 0;   // 31
    virtual std::int32_t GetDeviceChannelCount(std::int32_t device) = 0;      // 35
    virtual std::int32_t DisconnectNumbered() = 0;                            // 37
    virtual std::int32_t ConnectNumbered(std::int32_t number) = 0;            // 39, 0 = connected
    virtual float GetChannelShift(std::int32_t channel) = 0;                  // 40
    virtual std::int32_t GetChannelDevice(std::int32_t channel) = 0;          // 43
    virtual std::int32_t SetDigitalOutputEnable(std::int32_t device, std::int32_t mask) = 0;  // 44
    virtual std::int32_t GetDigitalOutputEnable(std::int32_t device) = 0;                     // 45
    virtual std::int32_t GetDigitalInputs(std::int32_t device) = 0;                           // 46
    virtual std::int32_t GetDigitalOutputs(std::int32_t device) = 0;                          // 47
    virtual std::int32_t SetDigitalOutputs(std::int32_t device, std::int32_t mask) = 0;       // 48
    virtual std::int32_t GetInstanceNumber() = 0;                                             // 55
    virtual std::int32_t GetDeviceWord(std::int32_t device, std::int32_t* out) = 0;           // 63
    virtual float GetChannelSense(std::int32_t channel) = 0;                                  // 70
    virtual std::int32_t PutGpsData(const std::string& text, std::int32_t count) = 0;         // 74
    virtual double GetServerTime() = 0;                                              // 82, seconds
    virtual std::string GetChannelDeviceName(std::int32_t channel) = 0;              // 83
    virtual float GetDeviceFrequency(std::int32_t n) = 0;                            // 86
    virtual float SetDeviceFrequency(std::int32_t n, float rate) = 0;                // 87
    virtual float GetDeviceFrequencyOption(std::int32_t n, std::int32_t index) = 0;  // 88
    virtual std::int32_t SetChannelEnabled(std::int32_t device, std::int32_t channel,
                                           std::int32_t enabled) = 0;  // 89
    virtual std::int32_t ChannelDifferential(std::int32_t device, std::int32_t channel,
                                             std::int32_t value) = 0;   // 90
    virtual std::int32_t GetDigitalPortWidth(std::int32_t device) = 0;  // 91
    virtual std::int32_t SyncSetting(std::int32_t n, std::int32_t item, std::int32_t* state,
                                     float* frequency) = 0;          // 93
    virtual std::int32_t GetChannelState(std::int32_t channel) = 0;  // 95, 0 to 8
    virtual std::int32_t ResumeServer() = 0;                         // 97
    virtual std::int32_t PauseServer() = 0;                          // 98
    virtual std::int32_t SetChannelMode(std::int32_t device, std::int32_t channel,
                                        std::int32_t value) = 0;                         // 99
    virtual std::int32_t GetChannelMode(std::int32_t device, std::int32_t channel) = 0;  // 100
    virtual float GetChannelAmplify(std::int32_t channel) = 0;                           // 101
    // 1 while device n refuses the settings of its entry in the device list
    // (SrvModule::ListRefused), else 0; negative when there is no such device
    // or no server. A control that does not keep the mark says 0.
    virtual std::int32_t GetDeviceListRefused(std::int32_t /*n*/) { return 0; }
    // 1 while the server shows a playback of recorded signals in place of its
    // devices (entering, playing or leaving it): its channels are then the
    // recording's, of no device. Else 0; negative without a server. A control
    // that knows no playback says 0.
    virtual std::int32_t GetPlayback() { return 0; }
    // The serial number of the channel's device as the server keeps it in the
    // device's module record, whole (the channel identity's word holds only
    // its low 16 bits): 0 with `serial` set; -4 for a channel of no device, -1
    // without a server. A control that keeps no module records says -4.
    virtual std::int32_t GetChannelDeviceSerial(std::int32_t /*channel*/,
                                                std::int32_t* /*serial*/) {
        return -4;
    }
    // The server's number now of the device of this type and serial (a
    // number moves when a device before it goes): `hint` when that device is
    // it, else the one device that is; -4 when none is, or several are and
    // `hint` is none of them; -1 without a server. A control that keeps no
    // module records says `hint`.
    virtual std::int32_t FindDevice(std::int32_t /*type*/, std::int32_t /*serial*/,
                                    std::int32_t hint) {
        return hint;
    }
    // The status of this thread's latest request posted to the server (the
    // driver library's, or -1 without a server, -2 without an answer): why a
    // request whose result has no room for a code was refused (a rate comes
    // back as 0). 0 when it was taken; a control that posts none says 0.
    virtual std::int32_t LastRequestStatus() { return 0; }
};

}  // namespace velkor::controls
