// The device manager's main window on Qt: the menus, the toolbar, the device
// tree and the detailed list on one place, rendering CKivDeviceManagerDlg.
#pragma once

#include <QMenu>
#include <QPointer>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velkor/devicemanager/mainwindow/KivDeviceManagerDlg.h"
#include "velkor/devicemanager/qt/anchored_dialog.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenuBar;
class QTimer;
class CDevicesTree;
class CDevicesList;
class CMainToolBar;
namespace velkor {
class wizard_launcher;
}

// The window settings in an INI file: "<config>/velkor/KivDeviceManager.ini",
// read with QSettings. Something in the file's place that is not a regular
// file of a sane size (a FIFO would hold the start for good) is neither read
// nor replaced: the settings then last for this run only, and one line on
// standard error says so. The file is written whole through a temporary file
// and a rename, with this program's keys set and every other line kept; one
// that cannot be written (a full disk, a folder closed to the user) stays as
// it was, and one line on standard error says why.
class QtDeviceManagerSettings : public IDeviceManagerSettings {
public:
    QtDeviceManagerSettings();
    ~QtDeviceManagerSettings() override;
    int ReadInt(const std::string& name, int fallback) override;
    void WriteInt(const std::string& name, int value) override;

private:
    std::string path_;
    // Every setting as its text: what the file held (plain names and values
    // only), then what this run wrote.
    std::map<std::string, std::string> values_;
    // The settings this run wrote: the file is written with these set, and
    // everything else it holds (other groups, other programs' keys) kept.
    std::map<std::string, std::string> written_;
    bool writable_ = false;
    bool notWrittenSaid_ = false;
};

class KivDeviceManagerWindow : public CAnchoredDialog,
                               public CLocalized,
                               public IDeviceManagerView {
public:
    static constexpr int kTemplateId = 102;
    static constexpr int kTreeId = 103;
    static constexpr int kListId = 104;
    static constexpr int kToolbarId = 0xE800;

    // `services` default to the real crawler, data server and files.
    explicit KivDeviceManagerWindow(IDeviceManagerSettings& settings,
                                    DeviceManagerServices services = DeviceManagerServices::Real(),
                                    QWidget* parent = nullptr);
    ~KivDeviceManagerWindow() override;

    CKivDeviceManagerDlg& Controller() { return *dlg_; }
    CDevicesTree* Tree() const { return tree_; }
    CDevicesList* List() const { return list_; }
    CMainToolBar* Toolbar() const { return toolbar_; }
    QMenuBar* Menus() const { return menuBar_; }
    QAction* Command(int id) const;
    // The context menu last built (tests look at it).
    QMenu* ContextMenuShown() const { return contextMenu_.get(); }
    // Every sort the crawler asked for (the demo waits until they stop).
    int Sorts() const { return sorts_; }
    // Called after each of them, once the views are sorted.
    void SetSortedHandler(std::function<void()> handler) { sorted_ = std::move(handler); }

    // ---- IDeviceManagerView ----
    void SetWindowTitle(const std::string& text) override;
    void SetMenuPopupText(int position, const std::string& text) override;
    void SetMenuItemText(int command, const std::string& text) override;
    void CheckMenuItem(int command, bool checked) override;
    void EnableCommand(int command, bool enabled) override;
    void SetToolbarButtonPressed(int command, bool pressed) override;
    void SetToolbarItemVisible(int index, bool visible) override;
    void ShowProgress() override;
    void HideProgress() override;
    void SetTimer(int id, int milliseconds) override;
    void KillTimer(int id) override;
    void ResizeWindow(int cx, int cy) override;
    void MaximizeWindow() override;
    WindowPlacement Placement() override;
    void EndDialog() override;
    void EndModalDialog() override;
    void Post(std::function<void()> call) override;
    void AttachRegistry(const std::shared_ptr<velkor::factory>& registry) override;
    void ShowDetailedView(bool detailed) override;
    void EnableViews(bool enabled) override;
    void RepaintViews() override;
    std::string SelectedObjectId() override;
    void RefreshObject(const std::string& id) override;
    void StartTreeBlink(const std::string& id) override;
    void StopTreeBlink(int icon) override;
    int ListRowOf(const std::string& id) override;
    void StartListBlink(int row) override;
    void StopListBlink(int row, int icon) override;
    void SortViews() override;
    bool HasPropertiesDialog() override { return true; }
    bool RunPropertiesDialog(const std::string& id) override;
    void RunSensorsDialog(const std::string& path) override;
    void RunSettingsDialog() override;
    bool OpenHelp(const std::string& target) override;
    void ReportError(const std::string& text) override;
    void ShowNotice(const std::string& text) override;
    // The note shown over the views, "" when none.
    std::string Notice() const;

    void done(int result) override;

protected:
    bool OnInitDialog() override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildMenus();
    void BuildAccelerators();
    void OnContextMenu(QMenu** menu);
    void OnTreeSelection(const QString& id);
    void OnListSelection(const QString& id);
    // The note, when shown, between the toolbar and the views, which give it
    // the room it needs.
    void PlaceNotice();
    // Runs `dialog` modally; `endForClose` ends it when the program closes.
    int RunModal(QDialog& dialog, std::function<void()> endForClose);

    std::unique_ptr<CKivDeviceManagerDlg> dlg_;
    QMenuBar* menuBar_ = nullptr;
    std::vector<QMenu*> popups_;
    std::map<int, QAction*> commands_;
    QActionGroup* viewGroup_ = nullptr;
    CMainToolBar* toolbar_ = nullptr;
    CDevicesTree* tree_ = nullptr;
    CDevicesList* list_ = nullptr;
    QLabel* notice_ = nullptr;  // made when first shown; not one of the anchored controls
    std::unique_ptr<velkor::wizard_launcher> wizard_;
    std::unique_ptr<QMenu> contextMenu_;
    std::map<int, QTimer*> timers_;
    bool syncing_ = false;
    bool ended_ = false;
    // The dialog a Run*Dialog call runs now; `endForClose_` ends it for the
    // program's close.
    QPointer<QDialog> modal_;
    std::function<void()> endForClose_;
    int sorts_ = 0;
    std::function<void()> sorted_;
};
