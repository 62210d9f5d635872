// Test support: a data-server control that answers from settable values and
// records the names of the calls it gets.
#pragma once

#include <string>
#include <vector>

#include "controls/IDataServerControl.h"

// Answers every IDataServerControl call with one of its public fields and records the call's name.
// A test sets the fields before handing the fake over, then reads calls, or the vector callLog
// points to, to check which calls were made and in what order.
class FakeDataServerControl : public velkor::controls::IDataServerControl {
public:
    // Returned by all three connect calls, Connect, ConnectWithId and ConnectNumbered, whatever
    // their arguments.
    std::int32_t connectResult = 0;
    // Returned only by GetChannelCount; no per-channel call checks channel numbers against it.
    std::int32_t channelCount = 2;
    std::int32_t instanceNumber = 0;
    // Returned by GetFrequency for every channel; GetDeviceFrequency returns answer instead.
    float frequency = 1000.f;
    // Converted to float or double where the method returns one, so the default 7 makes
    // GetChannelRange return 7.0f and GetServerTime 7.0.
    std::int32_t answer = 7;  // every other numeric call
    // One entry per recorded call, in call order, with repeats kept.
    std::vector<std::string> calls;
    // While this is null, only calls receives the names. The vector it points to must stay alive
    // for every call made while it is set.
    std::vector<std::string>* callLog = nullptr;  // also kept here, beyond the control's life
    // Only stored; no method of the fake calls into it, so a test can read back what was
    // registered.
    velkor::controls::IDataServerEvents* sink = nullptr;

    // Writes to calls first and then to callLog, so both hold the same sequence from the moment
    // callLog is set.
    void Record(const std::string& call) {
        calls.push_back(call);
        if (callLog)
            callLog->push_back(call);
    }

    // Does not call Record, so registering a sink leaves calls unchanged.
    void SetEventSink(velkor::controls::IDataServerEvents* s) override { sink = s; }
    // Leaves *myInfo as it was and returns answer.
    std::int32_t GetInfoPointer(SrvInfo** /*myInfo*/) override {
        Record("GetInfoPointer");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t Connect() override {
        Record("Connect");
        return connectResult;
    }
    std::int32_t Disconnect() override {
        Record("Disconnect");
        return static_cast<std::int32_t>(answer);
    }
    float GetFrequency(std::int32_t /*channel*/) override {
        Record("GetFrequency");
        return frequency;
    }
    std::int32_t GetChannelCount() override {
        Record("GetChannelCount");
        return channelCount;
    }
    // __func__ names the enclosing function, so the result is "text of GetChannelName" for any
    // channel; the units and device-name calls work the same way.
    std::string GetChannelName(std::int32_t /*channel*/) override {
        Record("GetChannelName");
        return "text of " + std::string(__func__);
    }
    std::string GetChannelUnits(std::int32_t /*channel*/) override {
        Record("GetChannelUnits");
        return "text of " + std::string(__func__);
    }
    float GetChannelRange(std::int32_t /*channel*/) override {
        Record("GetChannelRange");
        return static_cast<float>(answer);
    }
    float GetChannelReference(std::int32_t /*channel*/) override {
        Record("GetChannelReference");
        return static_cast<float>(answer);
    }
    float GetChannelLevel(std::int32_t /*channel*/) override {
        Record("GetChannelLevel");
        return static_cast<float>(answer);
    }
    std::int32_t HasPreamplifier(std::int32_t /*channel*/) override {
        Record("HasPreamplifier");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelDeviceType(std::int32_t /*channel*/) override {
        Record("GetChannelDeviceType");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelDspNumber(std::int32_t /*channel*/) override {
        Record("GetChannelDspNumber");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelNumberOnDevice(std::int32_t /*channel*/) override {
        Record("GetChannelNumberOnDevice");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelStatus(std::int32_t /*channel*/) override {
        Record("GetChannelStatus");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ConnectWithId(std::int32_t /*id*/) override {
        Record("ConnectWithId");
        return connectResult;
    }
    std::int32_t DisconnectWithId(std::int32_t /*id*/) override {
        Record("DisconnectWithId");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t Notify(std::int32_t /*kind*/, std::int32_t /*value*/) override {
        Record("Notify");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDeviceChannelCount(std::int32_t /*device*/) override {
        Record("GetDeviceChannelCount");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t DisconnectNumbered() override {
        Record("DisconnectNumbered");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ConnectNumbered(std::int32_t /*number*/) override {
        Record("ConnectNumbered");
        return connectResult;
    }
    float GetChannelShift(std::int32_t /*channel*/) override {
        Record("GetChannelShift");
        return static_cast<float>(answer);
    }
    std::int32_t GetChannelDevice(std::int32_t /*channel*/) override {
        Record("GetChannelDevice");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t SetDigitalOutputEnable(std::int32_t /*device*/, std::int32_t /*mask*/) override {
        Record("SetDigitalOutputEnable");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalOutputEnable(std::int32_t /*device*/) override {
        Record("GetDigitalOutputEnable");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalInputs(std::int32_t /*device*/) override {
        Record("GetDigitalInputs");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalOutputs(std::int32_t /*device*/) override {
        Record("GetDigitalOutputs");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t SetDigitalOutputs(std::int32_t /*device*/, std::int32_t /*mask*/) override {
        Record("SetDigitalOutputs");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetInstanceNumber() override {
        Record("GetInstanceNumber");
        return instanceNumber;
    }
    // Writes nothing through out; the caller's value is left as it was.
    std::int32_t GetDeviceWord(std::int32_t /*device*/, std::int32_t* /*out*/) override {
        Record("GetDeviceWord");
        return static_cast<std::int32_t>(answer);
    }
    float GetChannelSense(std::int32_t /*channel*/) override {
        Record("GetChannelSense");
        return static_cast<float>(answer);
    }
    std::int32_t PutGpsData(const std::string& /*text*/, std::int32_t /*count*/) override {
        Record("PutGpsData");
        return static_cast<std::int32_t>(answer);
    }
    double GetServerTime() override {
        Record("GetServerTime");
        return static_cast<double>(answer);
    }
    std::string GetChannelDeviceName(std::int32_t /*channel*/) override {
        Record("GetChannelDeviceName");
        return "text of " + std::string(__func__);
    }
    float GetDeviceFrequency(std::int32_t /*n*/) override {
        Record("GetDeviceFrequency");
        return static_cast<float>(answer);
    }
    // Ignores the requested rate and returns answer, not the rate and not the frequency field.
    float SetDeviceFrequency(std::int32_t /*n*/, float /*rate*/) override {
        Record("SetDeviceFrequency");
        return static_cast<float>(answer);
    }
    float GetDeviceFrequencyOption(std::int32_t /*n*/, std::int32_t /*index*/) override {
        Record("GetDeviceFrequencyOption");
        return static_cast<float>(answer);
    }
    std::int32_t SetChannelEnabled(std::int32_t /*device*/, std::int32_t /*channel*/,
                                   std::int32_t /*enabled*/) override {
        Record("SetChannelEnabled");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ChannelDifferential(std::int32_t /*device*/, std::int32_t /*channel*/,
                                     std::int32_t /*value*/) override {
        Record("ChannelDifferential");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalPortWidth(std::int32_t /*device*/) override {
        Record("GetDigitalPortWidth");
        return static_cast<std::int32_t>(answer);
    }
    // state and frequency are not written; only the name is recorded and answer returned.
    std::int32_t SyncSetting(std::int32_t /*n*/, std::int32_t /*item*/, std::int32_t* /*state*/,
                             float* /*frequency*/) override {
        Record("SyncSetting");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelState(std::int32_t /*channel*/) override {
        Record("GetChannelState");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ResumeServer() override {
        Record("ResumeServer");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t PauseServer() override {
        Record("PauseServer");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t SetChannelMode(std::int32_t /*device*/, std::int32_t /*channel*/,
                                std::int32_t /*value*/) override {
        Record("SetChannelMode");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelMode(std::int32_t /*device*/, std::int32_t /*channel*/) override {
        Record("GetChannelMode");
        return static_cast<std::int32_t>(answer);
    }
    float GetChannelAmplify(std::int32_t /*channel*/) override {
        Record("GetChannelAmplify");
        return static_cast<float>(answer);
    }
};
