// Test support: a data-server control that answers from settable values and
// records the names of the calls it gets.
#pragma once

#include <string>
#include <vector>

#include "controls/IDataServerControl.h"

class FakeDataServerControl : public velkor::controls::IDataServerControl {
public:
    std::int32_t connectResult = 0;
    std::int32_t channelCount = 2;
    std::int32_t instanceNumber = 0;
    float frequency = 1000.f;
    std::int32_t answer = 7;  // every other numeric call
    std::vector<std::string> calls;
    velkor::controls::IDataServerEvents* sink = nullptr;

    void SetEventSink(velkor::controls::IDataServerEvents* s) override { sink = s; }
    std::int32_t GetInfoPointer(SrvInfo** /*myInfo*/) override {
        calls.push_back("GetInfoPointer");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t Connect() override {
        calls.push_back("Connect");
        return connectResult;
    }
    std::int32_t Disconnect() override {
        calls.push_back("Disconnect");
        return static_cast<std::int32_t>(answer);
    }
    float GetFrequency(std::int32_t /*channel*/) override {
        calls.push_back("GetFrequency");
        return frequency;
    }
    std::int32_t GetChannelCount() override {
        calls.push_back("GetChannelCount");
        return channelCount;
    }
    std::string GetChannelName(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelName");
        return "text of " + std::string(__func__);
    }
    std::string GetChannelUnits(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelUnits");
        return "text of " + std::string(__func__);
    }
    float GetChannelRange(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelRange");
        return static_cast<float>(answer);
    }
    float GetChannelReference(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelReference");
        return static_cast<float>(answer);
    }
    float GetChannelLevel(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelLevel");
        return static_cast<float>(answer);
    }
    std::int32_t HasPreamplifier(std::int32_t /*channel*/) override {
        calls.push_back("HasPreamplifier");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelDeviceType(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelDeviceType");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelDspNumber(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelDspNumber");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelNumberOnDevice(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelNumberOnDevice");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelStatus(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelStatus");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ConnectWithId(std::int32_t /*id*/) override {
        calls.push_back("ConnectWithId");
        return connectResult;
    }
    std::int32_t DisconnectWithId(std::int32_t /*id*/) override {
        calls.push_back("DisconnectWithId");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t Notify(std::int32_t /*kind*/, std::int32_t /*value*/) override {
        calls.push_back("Notify");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDeviceChannelCount(std::int32_t /*device*/) override {
        calls.push_back("GetDeviceChannelCount");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t DisconnectNumbered() override {
        calls.push_back("DisconnectNumbered");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ConnectNumbered(std::int32_t /*number*/) override {
        calls.push_back("ConnectNumbered");
        return connectResult;
    }
    float GetChannelShift(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelShift");
        return static_cast<float>(answer);
    }
    std::int32_t GetChannelDevice(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelDevice");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t SetDigitalOutputEnable(std::int32_t /*device*/, std::int32_t /*mask*/) override {
        calls.push_back("SetDigitalOutputEnable");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalOutputEnable(std::int32_t /*device*/) override {
        calls.push_back("GetDigitalOutputEnable");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalInputs(std::int32_t /*device*/) override {
        calls.push_back("GetDigitalInputs");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalOutputs(std::int32_t /*device*/) override {
        calls.push_back("GetDigitalOutputs");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t SetDigitalOutputs(std::int32_t /*device*/, std::int32_t /*mask*/) override {
        calls.push_back("SetDigitalOutputs");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetInstanceNumber() override {
        calls.push_back("GetInstanceNumber");
        return instanceNumber;
    }
    std::int32_t GetDeviceWord(std::int32_t /*device*/, std::int32_t* /*out*/) override {
        calls.push_back("GetDeviceWord");
        return static_cast<std::int32_t>(answer);
    }
    float GetChannelSense(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelSense");
        return static_cast<float>(answer);
    }
    std::int32_t PutGpsData(const std::string& /*text*/, std::int32_t /*count*/) override {
        calls.push_back("PutGpsData");
        return static_cast<std::int32_t>(answer);
    }
    double GetServerTime() override {
        calls.push_back("GetServerTime");
        return static_cast<double>(answer);
    }
    std::string GetChannelDeviceName(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelDeviceName");
        return "text of " + std::string(__func__);
    }
    float GetDeviceFrequency(std::int32_t /*n*/) override {
        calls.push_back("GetDeviceFrequency");
        return static_cast<float>(answer);
    }
    float SetDeviceFrequency(std::int32_t /*n*/, float /*rate*/) override {
        calls.push_back("SetDeviceFrequency");
        return static_cast<float>(answer);
    }
    float GetDeviceFrequencyOption(std::int32_t /*n*/, std::int32_t /*index*/) override {
        calls.push_back("GetDeviceFrequencyOption");
        return static_cast<float>(answer);
    }
    std::int32_t SetChannelEnabled(std::int32_t /*device*/, std::int32_t /*channel*/,
                                   std::int32_t /*enabled*/) override {
        calls.push_back("SetChannelEnabled");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ChannelDifferential(std::int32_t /*device*/, std::int32_t /*channel*/,
                                     std::int32_t /*value*/) override {
        calls.push_back("ChannelDifferential");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetDigitalPortWidth(std::int32_t /*device*/) override {
        calls.push_back("GetDigitalPortWidth");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t SyncSetting(std::int32_t /*n*/, std::int32_t /*item*/, std::int32_t* /*state*/,
                             float* /*frequency*/) override {
        calls.push_back("SyncSetting");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelState(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelState");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t ResumeServer() override {
        calls.push_back("ResumeServer");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t PauseServer() override {
        calls.push_back("PauseServer");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t SetChannelMode(std::int32_t /*device*/, std::int32_t /*channel*/,
                                std::int32_t /*value*/) override {
        calls.push_back("SetChannelMode");
        return static_cast<std::int32_t>(answer);
    }
    std::int32_t GetChannelMode(std::int32_t /*device*/, std::int32_t /*channel*/) override {
        calls.push_back("GetChannelMode");
        return static_cast<std::int32_t>(answer);
    }
    float GetChannelAmplify(std::int32_t /*channel*/) override {
        calls.push_back("GetChannelAmplify");
        return static_cast<float>(answer);
    }
};
