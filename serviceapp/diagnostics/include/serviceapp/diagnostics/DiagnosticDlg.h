// The common part of the diagnostics windows: for a set of masters whose
// diagnostics run, a table of one row per selected device and one column per
// value kind (cells coloured by whether the value is in order), a history
// graph of chosen kinds, the mean request rate, the exchange-rate slider and
// the diagnostics menu. Toolkit-free: the window is reached through
// IDiagnosticView, the bus core through IDiagnosticFacade.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "buscore/records/DeviceIdentity.h"
#include "serviceapp/diagnostics/DiagnosticFacade.h"
#include "serviceapp/diagnostics/DiagnosticView.h"

class CDiagnosticDlg {
public:
    static constexpr int kRefreshTimer = 1;
    static constexpr std::uint32_t kMaxPoints = 259'200;

    // The facade is kept, not owned; it may be null (then the window stays empty).
    CDiagnosticDlg(IDiagnosticView& view, IDiagnosticFacade* work);
    virtual ~CDiagnosticDlg() = default;
    CDiagnosticDlg(const CDiagnosticDlg&) = delete;
    CDiagnosticDlg& operator=(const CDiagnosticDlg&) = delete;

    // Window start; false (and nothing set up) without masters.
    virtual bool OnInitDialog();
    // Rebuilds the rows, then refreshes the values.
    virtual void RefreshList();
    // Reads and shows the values, the graph's series and the request rate.
    virtual void RefreshValues();
    void SetupGraphSeries();

    void OnTimer(int id);
    // Menu commands and F5 (as kCmdRestart).
    void OnCommand(int command);
    // The user closes the window (caption, Escape, menu "Выход").
    virtual void OnClose();
    void OnDestroy();
    // A click on a column heading of the table.
    void OnHeaderClick(int column);
    // The slider's event: the user moved it to `position` requests per second.
    void OnLevelChanged(double position);
    // Background colour of a cell, 0x00BBGGRR.
    std::uint32_t CellColour(int row, int column) const;

    const std::vector<DeviceIdentity>& Masters() const { return masters_; }
    // Column index -> kind.
    const std::map<std::uint16_t, std::uint8_t>& Columns() const { return columns_; }
    // Kind -> drawn in the graph.
    const std::map<std::uint8_t, bool>& GraphKinds() const { return graphKinds_; }

    static constexpr std::uint32_t kGreen = 0xC0FFC0;
    static constexpr std::uint32_t kGrey = 0xC0C0C0;
    static constexpr std::uint32_t kRed = 0xC0C0FF;

protected:
    // Subclass constructors add their masters with this.
    void AddMaster(const DeviceIdentity& master);
    // The bus addresses 1 to 63 the master's diagnostician polls.
    std::vector<int> SelectedAddresses(const DeviceIdentity& master);
    bool Single() const { return masters_.size() <= 1; }

    IDiagnosticView& view_;
    IDiagnosticFacade* work_;
    std::vector<DeviceIdentity> masters_;

private:
    void ToggleRequestKind(int kind, int command);
    std::string Heading(std::uint8_t kind) const;

    std::map<std::uint16_t, std::uint8_t> columns_;
    std::map<std::uint16_t, std::pair<DeviceIdentity, std::uint8_t>> rows_;
    std::map<std::uint8_t, bool> graphKinds_;
    std::map<DeviceIdentity, std::map<std::pair<std::uint8_t, std::uint8_t>, double>> lastValues_;
    bool started_ = false;
};
