// What the diagnostics windows' controllers ask of the window that shows them.
// The Qt windows implement it; tests implement it to drive the controllers.
// Items are the dialog's control ids.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "buscore/records/DeviceIdentity.h"

class CLattixctrl1;
class CHorizontalLevel;

namespace diagnostics_ui {

// Control ids.
inline constexpr int kIdGraph = 1029;
inline constexpr int kIdAddressGroup = 1028;
inline constexpr int kIdList = 2001;
inline constexpr int kIdLevel = 2002;
inline constexpr int kIdRateCaption = 2003;
inline constexpr int kIdMin = 2004;
inline constexpr int kIdMax = 2005;
inline constexpr int kIdDataShareCaption = 2006;
inline constexpr int kIdDataShareBar = 2007;
inline constexpr int kIdLoadCaption = 2008;
inline constexpr int kIdLoadBar = 2009;
inline constexpr int kIdRate = 2010;
inline constexpr int kIdRateUnit = 2011;
inline constexpr int kIdDataFlowCaption = 2012;
inline constexpr int kIdDataFlowBar = 2013;
inline constexpr int kIdCommandShareCaption = 2014;
inline constexpr int kIdCommandShareBar = 2015;
inline constexpr int kIdAllAddresses = 2016;
inline constexpr int kIdFirstAddress = 2100;  // bus address a is box 2099 + a

// Menu commands.
inline constexpr int kCmdExit = 57665;
inline constexpr int kCmdRestart = 40000;
inline constexpr int kCmdReadHolding = 40001;
inline constexpr int kCmdReadInput = 40002;

// Sent to the main window when a diagnostics window is closed (WM_USER + 10).
inline constexpr std::uint32_t kDiagnosticClosedMessage = 0x040A;

}  // namespace diagnostics_ui

class IDiagnosticView {
public:
    virtual ~IDiagnosticView() = default;

    // ---- the window ----
    virtual void SetWindowTitle(const std::string& title) = 0;
    // A static's or edit's text.
    virtual void SetItemText(int item, const std::string& text) = 0;
    virtual void EnableItem(int item, bool enabled) = 0;
    // A repeating timer that calls the controller's OnTimer(id).
    virtual void SetTimer(int id, int milliseconds) = 0;
    virtual void KillTimer(int id) = 0;
    // Asks the window to close, as a close request from its caption would.
    virtual void PostClose() = 0;
    // Hides the window (a closed diagnostics window is kept).
    virtual void HideWindow() = 0;
    // Tells the main window that this window was closed; `master` is the
    // line's master, or no identity for the network window.
    virtual void PostClosedToParent(std::uint32_t message, const DeviceIdentity& master) = 0;

    // ---- menu: the request kinds popup ("Команды") ----
    // Replaces its items: (command, text) in order.
    virtual void SetRequestKindItems(const std::vector<std::pair<int, std::string>>& items) = 0;
    virtual void CheckMenuItem(int command, bool checked) = 0;

    // ---- the value table (2001) ----
    virtual void InsertListColumn(int column, const std::string& heading, int width) = 0;
    virtual void SetListColumnHeading(int column, const std::string& heading) = 0;
    virtual void DeleteAllListItems() = 0;
    virtual void InsertListItem(int row, const std::string& text) = 0;
    virtual int GetListItemCount() = 0;
    virtual std::string GetListItemText(int row, int column) = 0;
    virtual void SetListItemText(int row, int column, const std::string& text) = 0;
    // Repaints one cell, so that its colour is asked for again.
    virtual void InvalidateListCell(int row, int column) = 0;

    // ---- the outside controls ----
    virtual CLattixctrl1& Graph() = 0;
    virtual CHorizontalLevel& Level() = 0;

    // ---- the line window's bars and address boxes ----
    // Progress bars with a text over them; positions are clamped to the range.
    // An empty range (upper <= lower) shows the text over an empty bar.
    virtual void SetBarRange(int item, int lower, int upper) = 0;
    virtual void SetBar(int item, const std::string& text, int position) = 0;
    // Check states: 0 unchecked, 1 checked, 2 indeterminate.
    virtual void SetCheck(int item, int state) = 0;
    virtual int GetCheck(int item) = 0;
};
