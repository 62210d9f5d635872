// The Qt window of KivNxxxServiceWork: the dialog's controls placed in dialog
// units of its font (widened where a fixed text would not fit), its menu and
// status bar, timers and message boxes for the controller, and the two queued
// messages of the child windows.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>

#include <map>
#include <memory>
#include <vector>

#include "serviceapp/controls/AutoScaleWidgetWindow.h"
#include "serviceapp/mainwindow/KivNxxxServiceWorkDlg.h"

class CColumnTreeCtrl;
class CProgressCtrlEx;
class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QMenuBar;
class QStatusBar;
class QTableWidget;
class QTimer;

class CKivNxxxServiceWorkWindow : public QDialog, public IServiceWorkView {
    Q_OBJECT
public:
    explicit CKivNxxxServiceWorkWindow(CKivNxxxServiceWorkDlg::Options options = {},
                                       QWidget* parent = nullptr);
    ~CKivNxxxServiceWorkWindow() override;

    // Runs the controller's start; false when the bus core did not start.
    bool Initialise();
    CKivNxxxServiceWorkDlg& Controller() { return *controller_; }
    // A control by its id (1000..1014), null for an unknown one.
    QWidget* Item(int id) const;
    QAction* MenuAction(int id) const;
    QMenu* MenuPopup(int position) const;
    CColumnTreeCtrl& Tree() { return *tree_; }
    // Also writes every log line to standard output.
    void SetLogEcho(bool on) { logEcho_ = on; }
    // Dialog units to pixels at the window's font.
    int DialogX(int units) const;
    int DialogY(int units) const;

    // ---- IServiceWorkView ----
    void SetWindowTitle(const std::string& title) override;
    void SetItemText(int item, const std::string& text) override;
    void EnableItem(int item, bool enabled) override;
    void SetTimer(int id, int milliseconds) override;
    void KillTimer(int id) override;
    void EndDialog() override;
    // A termination signal: the window ends without asking anyone, as after
    // a "Да" to its close question (an operation that writes devices is
    // interrupted as its abort ends it, the settings are saved).
    void EndOnSignal();
    IScaleWindow& LayoutWindow() override { return *scaleWindow_; }
    std::optional<bool> AskYesNo(const std::string& caption, const std::string& text) override;
    void WithdrawQuestion() override;
    void ShowMessage(const std::string& caption, const std::string& text) override;
    std::optional<std::string> ChooseFolder(const std::string& title,
                                            const std::string& current) override;
    std::optional<std::string> ChooseOpenFile(const std::string& defaultExtension,
                                              const std::vector<std::string>& filters) override;
    // Through the desktop's handler of file:// URLs.
    void OpenFolder(const std::string& folder) override;
    void InsertTreeColumn(int index, const std::string& heading, int format, int width) override;
    TreeRow InsertTreeRow(TreeRow parent, const std::string& cells) override;
    void DeleteAllTreeRows() override;
    TreeRow NextTreeRow(TreeRow row) override;
    std::string GetTreeCell(TreeRow row, int column) override;
    void SetTreeCell(TreeRow row, int column, const std::string& text) override;
    void SetTreeRowKey(TreeRow row, const LineDevice& key) override;
    LineDevice GetTreeRowKey(TreeRow row) override;
    bool IsTreeRowChecked(TreeRow row) override;
    void SetTreeRowChecked(TreeRow row, bool checked) override;
    void ExpandTreeRow(TreeRow row) override;
    TreeRow SelectedTreeRow() override;
    int TrackPopupMenu(const std::vector<std::pair<int, std::string>>& items) override;
    void InsertErrorColumn(int index, const std::string& heading, int width) override;
    void DeleteAllErrorRows() override;
    void AppendErrorRow(const std::vector<std::string>& cells) override;
    void InsertLogLine(std::size_t index, const std::string& line) override;
    void RemoveFirstLogLines(std::size_t count) override;
    void SelectLogLine(std::size_t index) override;
    void SetProgressRange(int lower, int upper) override;
    void SetProgressPos(int pos) override;
    void SetProgressText(const std::string& text) override;
    void CreateStatusBar() override;
    void SetStatusText(const std::string& text) override;
    void CheckMenuItem(int id, bool checked) override;
    void CheckMenuRadioItem(int first, int last, int id) override;
    void EnableMenuPopup(int position, bool enabled) override;
    void SetWindowListItems(const std::vector<std::pair<int, std::string>>& items) override;
    std::unique_ptr<IChildWindow> CreateDiagnosticWindow(std::uint16_t mode,
                                                         const DeviceIdentity& master) override;
    std::unique_ptr<IChildWindow> CreateOpcWindow(COpcWork* bridge) override;

    // QDialog: every way to end the dialog goes through the controller.
    void accept() override { TryClose(); }
    void reject() override { TryClose(); }

signals:
    // 0x040A and 0x040B, delivered queued to the controller.
    // 0x040A carries the closing window's master, type and serial.
    void diagnosticWindowClosed(qint32 masterType, quint64 masterSerial);
    void opcDialogClosed();

protected:
    // The context menu of the tree, each action's data its command id.
    std::unique_ptr<QMenu> MakePopupMenu(const std::vector<std::pair<int, std::string>>& items);
    // Where the last right click on the tree was, in global coordinates.
    QPoint LastRightClick() const { return lastRightClick_; }
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Build();
    void BuildMenu();
    void MeasureDialogUnits();
    void TryClose();
    void Shutdown();
    void OnTreeRightClicked(const QPoint& globalPos);

    std::unique_ptr<CKivNxxxServiceWorkDlg> controller_;
    QWidget* client_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    std::vector<QMenu*> popups_;
    std::map<int, QAction*> actions_;
    std::vector<QAction*> windowItems_;
    std::map<int, QWidget*> items_;
    CColumnTreeCtrl* tree_ = nullptr;
    QTableWidget* errors_ = nullptr;
    QListWidget* log_ = nullptr;
    CProgressCtrlEx* progress_ = nullptr;
    QStatusBar* status_ = nullptr;
    QLabel* statusText_ = nullptr;
    std::unique_ptr<CAutoScaleWidgetWindow> scaleWindow_;
    std::map<int, QTimer*> timers_;
    int baseX_ = 6;
    int baseY_ = 13;
    bool shutDown_ = false;
    bool logEcho_ = false;
    // The question AskYesNo shows, and whether it was taken back.
    QPointer<QMessageBox> question_;
    bool questionWithdrawn_ = false;
    QPoint lastRightClick_;
};
