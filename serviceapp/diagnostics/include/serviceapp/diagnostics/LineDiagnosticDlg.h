// The diagnostics window of one bus line: the common table, graph and slider,
// plus the line's load and traffic bars and the 63 address boxes that choose
// which bus addresses the diagnostician polls.
#pragma once

#include <array>

#include "serviceapp/diagnostics/DiagnosticDlg.h"

class CLineDiagnosticDlg : public CDiagnosticDlg {
public:
    CLineDiagnosticDlg(IDiagnosticView& view, IDiagnosticFacade* work,
                       const DeviceIdentity& master);

    bool OnInitDialog() override;
    void RefreshList() override;
    void RefreshValues() override;
    void OnClose() override;

    // Clicks on the address box of control id 2100..2162 and on the
    // all-addresses box 2016 (the boxes have stepped already).
    void OnAddressClicked(int item);
    void OnAllAddressesClicked();

    const DeviceIdentity& Master() const { return master_; }
    int AddressState(int address) const {
        return addressStates_[static_cast<std::size_t>(address - 1)];
    }
    int AllAddressesState() const { return allAddresses_; }

    // Full scale of the data-flow bar: a quarter of the bytes the line carries
    // per second; 0 when the line's byte length or baud rate is not known.
    static std::uint32_t DataFlowFullScale(std::int32_t baud, std::uint32_t bitsPerByte);
    // The line load in per cent; NaN when it cannot be known.
    static double LoadPercent(double bytesPerSecond, std::int32_t baud, std::uint32_t bitsPerByte);

private:
    void ShowStates();
    void ReadStates();
    void UpdateAllAddresses(int item);
    void ApplySelection();

    DeviceIdentity master_;
    std::array<int, 63> addressStates_;
    int allAddresses_ = 1;
};

// The network synchronisation window: every master that ran the network
// synchronisation diagnostics when the window was made.
class CNetDiagnosticDlg : public CDiagnosticDlg {
public:
    CNetDiagnosticDlg(IDiagnosticView& view, IDiagnosticFacade* work);

    bool OnInitDialog() override;
    void OnClose() override;
};
