// Test support: a data-server control answering from a small model of channels
// and devices, logging every call with its arguments. Safe to call from several
// threads (the crawler's and the test's).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controls/IDataServerControl.h"

namespace velkor::testing {

// A channel in the model, found by its position in `channels`. A getter answers these defaults for
// any field a test does not set.
struct ScriptedChannel {
    int state = 0;     // DISPID 95
    int device = 0;    // DISPID 43
    int index = 0;     // DISPID 26
    int type = 14;     // DISPID 24
    int dsp = 0;       // DISPID 25
    std::string name;  // DISPID 9
    std::string unit = "В";
    std::string device_name = "DEV";  // DISPID 83
    float sense = 1.0f, reference = 1.0f, shift = 0.0f, amplify = 1.0f, range = 10.0f;
    int preamp = 0;
    float level = 0.0f;  // DISPID 14
};

// Each override appends a short call string to one log under one mutex, then answers from the
// public fields. A test sets those fields, runs the code it checks, then reads Calls or Count to
// see which requests came and with what arguments. Fields a test assigns directly are read by the
// overrides under the lock; the Set methods take the same lock.
class ScriptedServer : public controls::IDataServerControl {
public:
    // A channel's number is its index here. A number outside the vector gets each getter's own
    // answer for a missing channel.
    std::vector<ScriptedChannel> channels;
    // Channel count by device number. A device not listed has 0 channels.
    std::map<int, int> device_channels;  // DISPID 35
    // Each device's serial: its module record's, whole (bits 16..31 of the
    // channel identity's word, DISPID 63).
    std::map<int, int> device_serial;
    // The server's numbers of the devices now, by (type, serial); empty: the
    // numbers never move.
    std::map<std::pair<int, int>, int> numbers_now;
    // The one status GetChannelStatus gives every channel number, including numbers outside
    // `channels`.
    int status = 0;                                       // DISPID 27
    // A list that is empty or absent makes GetDeviceFrequencyOption answer 1000 plus the option
    // index instead.
    std::map<int, std::vector<float>> frequency_options;  // DISPID 88 by first argument
    std::map<int, float> frequency;                       // DISPID 86
    int port_width = 0;
    int inputs = 0, outputs = 0, enables = 0;
    // Read only when ChannelDifferential's third argument is -1. A pair not set answers 0.
    std::map<std::pair<int, int>, int> differential;  // DISPID 90 answer to -1
    std::map<std::pair<int, int>, int> sync_state;    // DISPID 93 state read per (n, item)
    int mode_answer = 0;
    int enable_answer = 0;  // DISPID 89: 0 when the device took the change
    int playback = 0;       // 1: a playback is shown in place of the devices
    // The device requests (rates 86 and 87, port 44, 45, 47, 48, 91) get no
    // answer in time: the real control's result code -2.
    bool silent = false;
    float kept_rate =
        0.f;               // DISPID 87: a rate the device keeps instead (0: it takes the one asked)
    int port_refusal = 0;  // DISPIDs 44 and 48: the device's refusal (0: it takes the mask)
    int type_beyond = -4;  // DISPID 24 for a channel that does not exist
    // The float getters for a channel that does not exist (the real control
    // answers its result code -4).
    float absent_value = 0.f;
    // Called with the call as logged before a rate request (86, 87) is
    // answered, outside the lock: a test may hold the caller there. The
    // caller keeps its own reference, whatever happens to this control.
    std::shared_ptr<std::function<void(const std::string&)>> rate_hook;

    // Returns a copy taken under the lock, so the test thread can read while the crawler's thread
    // goes on logging.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> l(mutex_);
        return calls_;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.clear();
    }
    // `rfind(prefix, 0) == 0` is a starts-with test. With calls "27(0)", "27(3)" and "24(1)",
    // Count("27(") is 2, while Count("2") counts all three.
    int Count(const std::string& prefix) const {
        std::lock_guard<std::mutex> l(mutex_);
        int n = 0;
        for (const auto& c : calls_)
            n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Takes the lock, so a change lands between two logged calls rather than during one.
    void SetStatus(int s) {
        std::lock_guard<std::mutex> l(mutex_);
        status = s;
    }
    // Replace the model while crawls run.
    void SetChannels(std::vector<ScriptedChannel> c) {
        std::lock_guard<std::mutex> l(mutex_);
        channels = std::move(c);
    }

    // Events are dropped: nothing here ever calls back.
    void SetEventSink(controls::IDataServerEvents*) override {}
    std::int32_t GetInfoPointer(SrvInfo**) override { return Log("1", -1); }
    std::int32_t Connect() override { return Log("Connect", 0); }
    std::int32_t Disconnect() override { return Log("Disconnect", 0); }
    float GetFrequency(std::int32_t) override { return Log("4", 0.f); }
    // Logged bare, without an argument. It answers the model's current size, so SetChannels during
    // a crawl changes later counts.
    std::int32_t GetChannelCount() override {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("7");
        return static_cast<int>(channels.size());
    }
    std::string GetChannelName(std::int32_t c) override {
        return Chan(
            "9", c, [](const ScriptedChannel& ch) { return ch.name; }, std::string());
    }
    std::string GetChannelUnits(std::int32_t c) override {
        return Chan(
            "10", c, [](const ScriptedChannel& ch) { return ch.unit; }, std::string());
    }
    float GetChannelRange(std::int32_t c) override {
        return Chan(
            "11", c, [](const ScriptedChannel& ch) { return ch.range; }, absent_value);
    }
    float GetChannelReference(std::int32_t c) override {
        return Chan(
            "13", c, [](const ScriptedChannel& ch) { return ch.reference; }, absent_value);
    }
    float GetChannelLevel(std::int32_t c) override {
        return Chan(
            "14", c, [](const ScriptedChannel& ch) { return ch.level; }, absent_value);
    }
    std::int32_t HasPreamplifier(std::int32_t c) override {
        return Chan(
            "23", c, [](const ScriptedChannel& ch) { return ch.preamp; }, 0);
    }
    std::int32_t GetChannelDeviceType(std::int32_t c) override {
        return Chan(
            "24", c, [](const ScriptedChannel& ch) { return ch.type; }, -4);
    }
    std::int32_t GetChannelDspNumber(std::int32_t c) override {
        return Chan(
            "25", c, [](const ScriptedChannel& ch) { return ch.dsp; }, -4);
    }
    std::int32_t GetChannelNumberOnDevice(std::int32_t c) override {
        return Chan(
            "26", c, [](const ScriptedChannel& ch) { return ch.index; }, -1);
    }
    std::int32_t GetChannelStatus(std::int32_t c) override {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("27(" + std::to_string(c) + ")");
        return status;
    }
    std::int32_t ConnectWithId(std::int32_t) override { return Log("29", 0); }
    std::int32_t DisconnectWithId(std::int32_t) override { return Log("30", 0); }
    std::int32_t Notify(std::int32_t, std::int32_t) override { return Log("31", 0); }
    // Logged with its argument even when the device is not listed.
    std::int32_t GetDeviceChannelCount(std::int32_t d) override {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("35(" + std::to_string(d) + ")");
        const auto it = device_channels.find(d);
        return it == device_channels.end() ? 0 : it->second;
    }
    std::int32_t DisconnectNumbered() override { return Log("37", 0); }
    std::int32_t ConnectNumbered(std::int32_t) override { return Log("39", 0); }
    float GetChannelShift(std::int32_t c) override {
        return Chan(
            "40", c, [](const ScriptedChannel& ch) { return ch.shift; }, absent_value);
    }
    std::int32_t GetChannelDevice(std::int32_t c) override {
        return Chan(
            "43", c, [](const ScriptedChannel& ch) { return ch.device; }, -1);
    }
    // The mask goes into the log. The answer is port_refusal, or -2 when `silent` is set, through
    // Request.
    std::int32_t SetDigitalOutputEnable(std::int32_t d, std::int32_t m) override {
        return Request("44(" + std::to_string(d) + "," + std::to_string(m) + ")", port_refusal);
    }
    std::int32_t GetDigitalOutputEnable(std::int32_t) override { return Request("45", enables); }
    std::int32_t GetDigitalInputs(std::int32_t) override { return Log("46", inputs); }
    std::int32_t GetDigitalOutputs(std::int32_t) override { return Request("47", outputs); }
    std::int32_t SetDigitalOutputs(std::int32_t d, std::int32_t m) override {
        return Request("48(" + std::to_string(d) + "," + std::to_string(m) + ")", port_refusal);
    }
    std::int32_t GetInstanceNumber() override { return Log("55", 0); }
    // Logged before any check. For a channel out of range or a null `out`, `*out` is left
    // untouched and 0 is still returned. The serial sits in the word's upper 16 bits: serial 5
    // gives 5 << 16 = 327680, and a device without a serial gives 0. The shift is done unsigned,
    // then cast back.
    std::int32_t GetDeviceWord(std::int32_t c, std::int32_t* out) override {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("63(" + std::to_string(c) + ")");
        if (c >= 0 && c < static_cast<int>(channels.size()) && out) {
            const auto it = device_serial.find(channels[static_cast<std::size_t>(c)].device);
            *out = it == device_serial.end()
                       ? 0
                       : static_cast<std::int32_t>(static_cast<std::uint32_t>(it->second) << 16);
        }
        return 0;
    }
    // Unlike 63, this answers -4 for a channel out of range or a null `out`, and gives the serial
    // unshifted.
    std::int32_t GetChannelDeviceSerial(std::int32_t c, std::int32_t* out) override {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("serial(" + std::to_string(c) + ")");
        if (c < 0 || c >= static_cast<int>(channels.size()) || out == nullptr)
            return -4;
        const auto it = device_serial.find(channels[static_cast<std::size_t>(c)].device);
        *out = it == device_serial.end() ? 0 : it->second;
        return 0;
    }
    // Not logged: every device request asks it first.
    std::int32_t FindDevice(std::int32_t type, std::int32_t serial, std::int32_t hint) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (numbers_now.empty())
            return hint;
        const auto it = numbers_now.find({type, serial});
        return it == numbers_now.end() ? -4 : it->second;
    }
    void SetNumbersNow(std::map<std::pair<int, int>, int> numbers) {
        std::lock_guard<std::mutex> l(mutex_);
        numbers_now = std::move(numbers);
    }
    float GetChannelSense(std::int32_t c) override {
        return Chan(
            "70", c, [](const ScriptedChannel& ch) { return ch.sense; }, absent_value);
    }
    std::int32_t PutGpsData(const std::string&, std::int32_t) override { return Log("74", 0); }
    double GetServerTime() override { return Log("82", 0.0); }
    std::string GetChannelDeviceName(std::int32_t c) override {
        return Chan(
            "83", c, [](const ScriptedChannel& ch) { return ch.device_name; }, std::string());
    }
    float GetDeviceFrequency(std::int32_t n) override {
        const std::string call = "86(" + std::to_string(n) + ")";
        // The hook runs on a local copy of the shared pointer, before the lock is taken. A hook
        // that blocks therefore leaves other calls free, and replacing rate_hook meanwhile does
        // not destroy the function that is running.
        if (const auto hook = rate_hook)
            (*hook)(call);
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(call);
        // A silent request is still logged, since the push comes first.
        if (silent)
            return -2.f;
        return frequency.count(n) ? frequency[n] : 0.f;
    }
    float SetDeviceFrequency(std::int32_t n, float rate) override {
        // The rate is logged truncated to an int: 48000.7 is logged as "87(n,48000)".
        const std::string call = "87(" + std::to_string(n) + "," + std::to_string(int(rate)) + ")";
        if (const auto hook = rate_hook)
            (*hook)(call);
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(call);
        // Answers -2 when silent. Otherwise it answers kept_rate when positive, else the rate
        // asked for.
        return silent ? -2.f : (kept_rate > 0.f ? kept_rate : rate);
    }
    float GetDeviceFrequencyOption(std::int32_t n, std::int32_t i) override {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("88");
        // operator[] adds an empty list for an unknown device, so that device stays on the
        // fallback below.
        const auto& list = frequency_options[n];
        if (list.empty())
            return 1000.f + static_cast<float>(i);  // a server that never answers 0
        // With the list {500, 1000}, index 1 answers 1000 and index 2 answers 0.
        return i < static_cast<int>(list.size()) ? list[static_cast<std::size_t>(i)] : 0.f;
    }
    std::int32_t SetChannelEnabled(std::int32_t d, std::int32_t c, std::int32_t e) override {
        return Log(
            "89(" + std::to_string(d) + "," + std::to_string(c) + "," + std::to_string(e) + ")",
            enable_answer);
    }
    std::int32_t ChannelDifferential(std::int32_t d, std::int32_t c, std::int32_t v) override {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("90(" + std::to_string(d) + "," + std::to_string(c) + "," +
                         std::to_string(v) + ")");
        // A read (-1) of an unset pair adds it to `differential` with value 0. Any other value is
        // a write and answers 0.
        return v == -1 ? differential[{d, c}] : 0;
    }
    std::int32_t GetDigitalPortWidth(std::int32_t) override { return Request("91", port_width); }
    std::int32_t SyncSetting(std::int32_t n, std::int32_t item, std::int32_t* state,
                             float* f) override {
        std::lock_guard<std::mutex> l(mutex_);
        // For an item above 0, the state and the truncated float passed in are logged. For other
        // items, "?" is logged in their place, and the pointers are not read for the log.
        calls_.push_back(
            "93(" + std::to_string(n) + "," + std::to_string(item) + "," +
            (item > 0 ? std::to_string(*state) + "," + std::to_string(int(*f)) : std::string("?")) +
            ")");
        // A negative item is a read: the stored state for (n, item) goes into `*state`, or 0 when
        // unset. Item 0 is only logged.
        if (item < 0)
            *state = sync_state[{n, item}];
        return 0;
    }
    std::int32_t GetChannelState(std::int32_t c) override {
        // A missing channel answers 1, unlike the -1 and -4 of the other integer getters.
        return Chan(
            "95", c, [](const ScriptedChannel& ch) { return ch.state; }, 1);
    }
    std::int32_t ResumeServer() override { return Log("97", 0); }
    std::int32_t PauseServer() override { return Log("98", 0); }
    std::int32_t SetChannelMode(std::int32_t d, std::int32_t c, std::int32_t v) override {
        return Log(
            "99(" + std::to_string(d) + "," + std::to_string(c) + "," + std::to_string(v) + ")", 0);
    }
    std::int32_t GetChannelMode(std::int32_t, std::int32_t) override {
        return Log("100", mode_answer);
    }
    float GetChannelAmplify(std::int32_t c) override {
        return Chan(
            "101", c, [](const ScriptedChannel& ch) { return ch.amplify; }, absent_value);
    }
    // Not logged: every crawl asks it first.
    std::int32_t GetPlayback() override {
        std::lock_guard<std::mutex> l(mutex_);
        return playback;
    }
    void SetPlayback(int on) {
        std::lock_guard<std::mutex> l(mutex_);
        playback = on;
    }

private:
    // Logs and returns `result` unchanged. Unlike Request, it ignores `silent`.
    template <class R>
    R Log(const std::string& call, R result) {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(call);
        return result;
    }
    // The device requests go through here, so `silent` turns any answer they would give into the
    // -2 of a device that did not answer in time.
    std::int32_t Request(const std::string& call, std::int32_t result) {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(call);
        return silent ? -2 : result;
    }
    template <class F, class R>
    R Chan(const char* id, std::int32_t c, F get, R missing) {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(std::string(id) + "(" + std::to_string(c) + ")");
        if (c < 0 || c >= static_cast<int>(channels.size()))
            return missing;
        return get(channels[static_cast<std::size_t>(c)]);
    }

    // Mutable so the const Calls and Count can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace velkor::testing
