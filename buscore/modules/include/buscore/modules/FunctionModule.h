#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/ExchangeInfo.h"
#include "buscore/records/ExchangePackage.h"
#include "buscore/records/ModbusBase.h"
#include "buscore/records/NonCopyable.h"

// One device operation written as a state machine that a bus master drives
// request by request: FillRequest gives the next request, OnResponse takes its
// answer (kind 0 when the exchange gave no valid answer). A negative result of
// FillRequest ends the process.
class CFunctionModule : public CModbusBase, public CNonCopyable {
public:
    CFunctionModule() = default;
    ~CFunctionModule() override = default;

    virtual int Start() = 0;
    // Copies kind, answer time-out and keep-kind flag into the package and
    // clears the ready flag.
    virtual int FillRequest(ExchangePackage& package);
    // Sets the ready flag; every override ends by calling it.
    virtual void OnResponse(const ExchangePackage& answer);
    // Every byte that the exchange of the last request received, handed over
    // just before OnResponse by a master whose codec collects a raw stream (the
    // hidden protocol): the answer's data area holds only its first part.
    virtual void OnReceivedBytes(const std::uint8_t* /*bytes*/, std::size_t /*n*/) {}
    // How the exchange of the last request went (result, bytes received),
    // handed over just before OnResponse, for modules that report it.
    virtual void OnExchangeInfo(const modbus::diagnostic::CExchangeInfo& /*info*/) {}
    virtual int GetDeviceProgress(const DeviceIdentity& identity);
    // The user interrupted the process: the module logs what it leaves
    // undone (called on the worker before its log is taken over).
    virtual void EndInterrupted() {}
    // Percent 0..100.
    virtual int GetProgress() = 0;

    std::uint8_t GetKind() const { return kind_; }
    const std::string& GetEndText() const { return endText_; }
    // The master asks for a new request only while this is set.
    bool IsReady() const { return ready_ != 0; }

    // Ends the module's waits at once: its process is being stopped. Modules
    // with waits of their own (a user prompt) end them too, calling this first.
    virtual void Cancel();
    bool IsCancelled() const { return cancelled_.load(); }

protected:
    // Sleeps `ms` on the clock unless the module is cancelled meanwhile.
    void SleepUnlessCancelled(double ms);

    std::uint16_t requestDataLength_ = 0;
    std::uint8_t requestData_[ExchangePackage::kDataSize] = {};
    std::uint8_t kind_ = 0;
    std::string endText_;
    std::uint32_t answerTimeout_ = 0;
    std::uint8_t keepKind_ = 0;
    std::uint8_t ready_ = 1;

private:
    std::atomic<bool> cancelled_{false};
    std::mutex cancelMutex_;
    std::condition_variable cancelCv_;
};
