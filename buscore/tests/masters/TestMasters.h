// Test-only masters and an in-process RS-485 line of fake devices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../TestLog.h"
#include "buscore/masters/CANMaster.h"
#include "buscore/masters/RS485Master.h"
#include "buscore/records/Crc.h"
#include "buscore/records/DeviceTypeNames.h"
#include "buscore/records/PackageManagerRS485RTU.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/testing/Wait.h"

namespace test {

// One request as the line parsed it from the first six bytes of a write; reg and count are read
// high byte first, so bytes 0x00 0x0A give 10.
struct SeenRequest {
    std::uint8_t address;
    std::uint8_t function;
    std::uint16_t reg;
    std::uint16_t count;
};

// Devices on an RS-485 line answering Modbus RTU requests: 69 (version), 3
// (image registers) and 71 (closing). Answers are waiting at once.
class FakeRtuLine : public IByteLink {
public:
    // A device's answers: image feeds function 3 and the ten versionWords feed function 69; the
    // words not listed in the initializer are zero.
    struct Device {
        std::vector<std::uint16_t> image;
        std::uint16_t versionWords[10] = {1, 2, 0x6F66, 0x006F};
    };

    void AddDevice(std::uint8_t address, std::vector<std::uint16_t> image) {
        std::lock_guard lock(mutex_);
        // operator[] creates the device on first use, and on a repeated address it replaces only
        // the image and keeps the version words.
        devices_[address].image = std::move(image);
    }
    // Runs on the worker inside Write, before the answer is queued.
    void OnRequest(std::function<void(const SeenRequest&)> hook) {
        std::lock_guard lock(mutex_);
        // A later call replaces the previous hook, and an empty function turns it off.
        hook_ = std::move(hook);
    }
    // Returns a copy, so a caller can walk it while the worker keeps writing.
    std::vector<SeenRequest> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t RequestCount() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    // Every write reports all n bytes as sent. A write shorter than eight bytes is neither
    // recorded nor answered, and the request's own CRC is never checked.
    int Write(const std::uint8_t* data, std::size_t n) override {
        std::function<void(const SeenRequest&)> hook;
        SeenRequest r{};
        {
            std::lock_guard lock(mutex_);
            if (n < 8)
                return static_cast<int>(n);
            r = {data[0], data[1], static_cast<std::uint16_t>(data[2] << 8 | data[3]),
                 static_cast<std::uint16_t>(data[4] << 8 | data[5])};
            requests_.push_back(r);
            hook = hook_;
        }
        // The hook runs with the mutex released, so it may call Requests, RequestCount or
        // AddDevice without deadlocking. A device it adds is seen by the lookup below.
        if (hook)
            hook(r);
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(r.address);
        // With no device at the address the request stays recorded, but nothing is queued, so a
        // reader finds no bytes.
        if (it == devices_.end())
            return static_cast<int>(n);
        std::vector<std::uint8_t> frame{r.address, r.function};
        if (r.function == 69) {
            AppendWords(frame, it->second.versionWords, 10);
        } else if (r.function == 3) {
            const auto& image = it->second.image;
            // Clamps the window to the image. With 5 words, reg 3 and count 10 give from 3 and
            // count 2, which is 4 data bytes. A reg past the end gives an empty answer with byte
            // count 0.
            const std::size_t from = std::min<std::size_t>(r.reg, image.size());
            const std::size_t count = std::min<std::size_t>(r.count, image.size() - from);
            AppendWords(frame, image.data() + from, count);
        } else {
            // Any other function, the closing 71 among them, is answered by a single zero byte
            // after the function code.
            frame.push_back(0);
        }
        const std::uint16_t crc = Crc16Modbus(0xFFFF, frame.data(), frame.size());
        // The CRC covers address through data and is appended high byte first.
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        // Answers pile up in one queue, so unread answers of earlier requests sit in front of
        // later ones.
        queue_.insert(queue_.end(), frame.begin(), frame.end());
        return static_cast<int>(n);
    }
    int Available() override {
        std::lock_guard lock(mutex_);
        return static_cast<int>(queue_.size());
    }
    // Pops up to n bytes and returns 0 on an empty queue, never blocking.
    int Read(std::uint8_t* data, std::size_t n) override {
        std::lock_guard lock(mutex_);
        const std::size_t k = std::min(n, queue_.size());
        for (std::size_t i = 0; i < k; ++i) {
            data[i] = queue_.front();
            queue_.pop_front();
        }
        return static_cast<int>(k);
    }

private:
    static void AppendWords(std::vector<std::uint8_t>& frame, const std::uint16_t* words,
                            std::size_t n) {
        // The byte count is 2·n cut to eight bits, so ten words give 20. Each word goes high byte
        // first.
        frame.push_back(static_cast<std::uint8_t>(2 * n));
        for (std::size_t i = 0; i < n; ++i) {
            frame.push_back(static_cast<std::uint8_t>(words[i] >> 8));
            frame.push_back(static_cast<std::uint8_t>(words[i] & 0xFF));
        }
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<std::uint8_t, Device> devices_;
    std::deque<std::uint8_t> queue_;
    std::vector<SeenRequest> requests_;
    std::function<void(const SeenRequest&)> hook_;
};

// Open and Close of a test line only move the activation state.
template <class Master>
class SwitchedMaster : public Master {
public:
    int Open() override {
        // No link is opened; calling Open again still returns 0.
        this->SetActivationState(ActivationState::Activated);
        return 0;
    }
    int Close() override {
        this->SetActivationState(ActivationState::Deactivated);
        // Closing also drops every slave found so far.
        this->ClearSlaves();
        return 0;
    }
};

// An RS-485 master over a byte link, named like a serial port ("COM7").
class TestRs485Master : public SwitchedMaster<CRS485Master> {
public:
    TestRs485Master(IByteLink& link, std::uint32_t port = 7, std::uint32_t baud = 115200)
        : link_(link) {
        // The serial part of the identity is the port number, and the display name follows it:
        // port 3 gives "COM3", the prefix seen in the log lines.
        identity_ = {DeviceTypes::SerialPort, port};
        modelName_ = "COM" + std::to_string(port);
        SetLineSettings(baud, 1);
        modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
    }
    // Stopping the worker here, while the derived object still exists, keeps it from calling this
    // class's Exchange on a half-destroyed object.
    ~TestRs485Master() override { StopWorker(); }

    std::string GetDisplayName() const override { return modelName_; }
    int Start() override {
        // The base start runs before the log line and the worker, so the line "начало работы" is
        // logged before any worker output.
        CRS485Master::Start();
        LogMaster(": начало работы");
        StartWorker();
        return 0;
    }
    int SetBaudRate(std::uint32_t baud) override {
        // Changes the rate only and keeps the current parity_.
        SetLineSettings(baud, parity_);
        return 0;
    }
    int RestoreBaudRate() override {
        // Touches no line and only counts, so tests can check that a process ended through this
        // hook.
        ++restores;
        return 0;
    }
    void AfterConfigurationWrite() override { ++afterWrites; }

    // Calls of the two hooks that end some processes.
    std::atomic<int> restores{0};
    // Atomic because the worker increments both counters while the test thread reads them.
    std::atomic<int> afterWrites{0};

    // The exchange, callable from a test thread when no worker runs.
    void ArmWithoutWorker() { SetStopWord(0); }
    int ExchangeForTest(const ExchangePackage& request, ExchangePackage& answer,
                        modbus::diagnostic::CExchangeInfo& info) {
        // Runs on the master's own RTU manager, the same one the worker would use.
        return Exchange(*modbusManager_, request, answer, info);
    }

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override {
        // All the waiting and framing rules live in ExchangeOverLink; this master only supplies
        // its link.
        return ExchangeOverLink(link_, manager, request, answer, info);
    }

private:
    IByteLink& link_;
};

// A CAN master whose exchange takes whatever the line answers at once.
class TestCanMaster : public SwitchedMaster<CCANMaster> {
public:
    TestCanMaster(FakeRtuLine& line, DeviceIdentity identity) : line_(line) {
        identity_ = identity;
        // The model name comes from the device type through NameOr.
        modelName_ = DeviceTypeNames::NameOr(identity.type);
        modbusManager_ = std::make_unique<CPackageManagerRS485RTU>();
    }
    ~TestCanMaster() override { StopWorker(); }

    int Start() override {
        // Unlike the RS-485 master, it calls no base Start and logs nothing before the worker
        // starts.
        StartWorker();
        return 0;
    }

protected:
    int Exchange(CPackageManager& manager, const ExchangePackage& request, ExchangePackage& answer,
                 modbus::diagnostic::CExchangeInfo& info) override {
        // One spare byte beyond the largest frame, so a single Read can take more than a frame.
        std::uint8_t buffer[CPackageManager::kMaxFrameSize + 1];
        std::size_t length = 0;
        manager.SetRequest(request);
        manager.Encode(buffer, sizeof buffer, length);
        info.Begin(request.address, request.function, static_cast<std::uint32_t>(length));
        answer.Clear();
        answer.reg = request.reg;
        // Clearing before the write keeps bytes of a previous exchange out of this decode.
        manager.ClearReceived();
        line_.Write(buffer, length);
        // FakeRtuLine queues its answer inside Write, so one immediate Read takes everything there
        // is. The request's answerTimeout is never waited out.
        const int n = line_.Read(buffer, sizeof buffer);
        manager.AppendReceived(buffer, static_cast<std::size_t>(n));
        const int decoded = n > 0 ? manager.Decode(answer) : 0;
        // No bytes give -1, bytes that fail to decode give -2, and a clean decode gives 0. An
        // address with no device therefore yields -1.
        const int result = decoded == 0 && n > 0 ? 0 : (n > 0 ? -2 : -1);
        // A failed exchange clears the kind unless the request asked to keep it.
        answer.kind = result == 0 || request.keepKind ? request.kind : 0;
        info.End(decoded, result, answer.dataLength);
        return result;
    }

private:
    FakeRtuLine& line_;
};

using velkor::testing::WaitUntil;

}  // namespace test
