// What the main window's controller asks of the window that shows it. The Qt
// window implements it; tests implement it to drive the controller directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "buscore/records/DeviceIdentity.h"
#include "buscore/records/LineDevice.h"

class COpcWork;
class IScaleWindow;

// A row of the device tree; 0 is no row.
using TreeRow = std::uintptr_t;

// A modeless window the main window owns (a diagnostics window, the tag window).
class IChildWindow {
public:
    // Destroys the window.
    virtual ~IChildWindow() = default;
    virtual void Show() = 0;
    // Asks the window to close, as a posted close request does; the owner then
    // deletes it.
    virtual void Close() = 0;
};

class IServiceWorkView {
public:
    virtual ~IServiceWorkView() = default;

    // ---- the dialog ----
    virtual void SetWindowTitle(const std::string& title) = 0;
    // A control's text (static, group box, button, edit).
    virtual void SetItemText(int item, const std::string& text) = 0;
    virtual void EnableItem(int item, bool enabled) = 0;
    // A repeating timer that calls the controller's OnTimer(id).
    virtual void SetTimer(int id, int milliseconds) = 0;
    virtual void KillTimer(int id) = 0;
    // Closes the window; the controller's OnDestroy follows.
    virtual void EndDialog() = 0;
    // The client area and its controls, each under its control id.
    virtual IScaleWindow& LayoutWindow() = 0;

    // ---- modal boxes ----
    // A question with Yes and No; true for Yes, none when it was taken back
    // (WithdrawQuestion) before the user answered.
    virtual std::optional<bool> AskYesNo(const std::string& caption, const std::string& text) = 0;
    // Takes back the question AskYesNo shows now (nothing when none shows): it
    // no longer speaks of what runs.
    virtual void WithdrawQuestion() = 0;
    // A message with an OK button.
    virtual void ShowMessage(const std::string& caption, const std::string& text) = 0;
    // A folder picker opened on `current`; the chosen folder, or none.
    virtual std::optional<std::string> ChooseFolder(const std::string& title,
                                                    const std::string& current) = 0;
    // An open-file dialog for an existing file; `filters` as "Name (*.ext)",
    // the first one selected. The chosen file, or none.
    virtual std::optional<std::string> ChooseOpenFile(const std::string& defaultExtension,
                                                      const std::vector<std::string>& filters) = 0;
    // Opens a folder in the user's file manager.
    virtual void OpenFolder(const std::string& folder) = 0;

    // ---- the device tree (control 1000) ----
    // format: 0 left, 1 right, 2 centred; width in pixels at the dialog's font.
    virtual void InsertTreeColumn(int index, const std::string& heading, int format, int width) = 0;
    // A new row under `parent` (0: at the root), after its last row; the cells
    // are the tab-separated fields of `cells`. Unchecked.
    virtual TreeRow InsertTreeRow(TreeRow parent, const std::string& cells) = 0;
    virtual void DeleteAllTreeRows() = 0;
    // Depth-first pre-order over the whole tree; 0 gives the first row.
    virtual TreeRow NextTreeRow(TreeRow row) = 0;
    virtual std::string GetTreeCell(TreeRow row, int column) = 0;
    virtual void SetTreeCell(TreeRow row, int column, const std::string& text) = 0;
    // The row's key, kept with the row: its line and device.
    virtual void SetTreeRowKey(TreeRow row, const LineDevice& key) = 0;
    virtual LineDevice GetTreeRowKey(TreeRow row) = 0;
    virtual bool IsTreeRowChecked(TreeRow row) = 0;
    virtual void SetTreeRowChecked(TreeRow row, bool checked) = 0;
    virtual void ExpandTreeRow(TreeRow row) = 0;
    virtual TreeRow SelectedTreeRow() = 0;
    // A popup menu of (command id, text) at the place of the last right click
    // on the tree; the chosen id, or 0.
    virtual int TrackPopupMenu(const std::vector<std::pair<int, std::string>>& items) = 0;

    // ---- the error list (control 1006) ----
    virtual void InsertErrorColumn(int index, const std::string& heading, int width) = 0;
    virtual void DeleteAllErrorRows() = 0;
    virtual void AppendErrorRow(const std::vector<std::string>& cells) = 0;

    // ---- the log (control 1008) ----
    virtual void InsertLogLine(std::size_t index, const std::string& line) = 0;
    virtual void RemoveFirstLogLines(std::size_t count) = 0;
    // Selects the line and scrolls it into view.
    virtual void SelectLogLine(std::size_t index) = 0;

    // ---- the progress bar (control 1004) ----
    virtual void SetProgressRange(int lower, int upper) = 0;
    virtual void SetProgressPos(int pos) = 0;
    virtual void SetProgressText(const std::string& text) = 0;

    // ---- the status bar (id 1014) ----
    virtual void CreateStatusBar() = 0;
    virtual void SetStatusText(const std::string& text) = 0;

    // ---- the menu ----
    virtual void CheckMenuItem(int id, bool checked) = 0;
    // Checks `id` as the one choice among first..last.
    virtual void CheckMenuRadioItem(int first, int last, int id) = 0;
    // Top-level popups by position: 0 file, 1 settings, 2 actions, 3 windows.
    virtual void EnableMenuPopup(int position, bool enabled) = 0;
    // Replaces the items of the windows popup (position 3).
    virtual void SetWindowListItems(const std::vector<std::pair<int, std::string>>& items) = 0;

    // ---- modeless windows ----
    // A diagnostics window for the running mode and a master (all zero: the
    // network window); null when such a window cannot be made.
    virtual std::unique_ptr<IChildWindow> CreateDiagnosticWindow(std::uint16_t mode,
                                                                 const DeviceIdentity& master) = 0;
    // The OPC tag window over the bridge; its close by the user comes back as
    // OnOpcDialogClosed. Null when such a window cannot be made.
    virtual std::unique_ptr<IChildWindow> CreateOpcWindow(COpcWork* bridge) = 0;
};
