#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "buscore/diagnostics/DataExchangeDiagnostic.h"
#include "buscore/diagnostics/Diagnostician.h"

// Keeps the line busy with command requests (function 3, four registers) and
// data requests (function 4 over the channel registers) at every selected
// address, so that the diagnostic counts the outcome of every exchange.
//
// On a line with a device at address 1 (a converter), every change of an
// address's selection is also told to the line: a selected address is asked a
// command request, a deselected one gets the closing command (function 71).
class CDataExchangeDiagnostician : public CDiagnostician {
public:
    CDataExchangeDiagnostician(
        const std::vector<CModbusDevice*>& devices,
        std::unique_ptr<modbus::diagnostic::CDataExchangeDiagnostic> diagnostic);
    ~CDataExchangeDiagnostician() override = default;

    void SetAddressSelected(std::uint8_t address, bool selected) override;
    bool HasDevicesToDiagnose() const override { return true; }

    // Selection changes not yet told to the line (tests).
    std::size_t PendingSelections();

protected:
    void EnterEmptyAddress(std::uint8_t address) override;
    void BeginAddress() override;
    void HandleAnswer(const ExchangePackage& answer) override;

private:
    struct Selection {
        std::uint8_t address;
        bool selected;
    };

    void PrepareDataRequest();
    std::uint16_t DataCount(const CModbusSlave* device) const;

    std::int32_t step_ = 0;  // 0 command request, 1 data request
    std::uint16_t lastRegister_ = 0;
    CModbusSlave* address1Device_ = nullptr;
    bool building_ = false;  // the constructor enters the table
    std::mutex pendingMutex_;
    std::deque<Selection> pending_;
};
