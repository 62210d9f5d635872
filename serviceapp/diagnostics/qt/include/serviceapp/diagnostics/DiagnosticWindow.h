// The Qt diagnostics windows: the line window (bars and address boxes beside
// the common table, graph and slider) and the network window. The window
// renders its controller (CLineDiagnosticDlg or CNetDiagnosticDlg) and passes
// the user's actions to it. Closing hides the window; a close by the user
// (caption, Escape, menu "Выход") also tells the main window through
// closedByUser.
#pragma once

#include <QWidget>
#include <map>
#include <memory>

#include "serviceapp/diagnostics/DiagnosticDlg.h"
#include "serviceapp/diagnostics/DiagnosticView.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QTableWidget;
class CHistoryGraph;
class CLevelSlider;

class CDiagnosticWindow final : public QWidget, public IDiagnosticView {
    Q_OBJECT
public:
    // The window of one line, and the network window. `work` is kept, not owned.
    static std::unique_ptr<CDiagnosticWindow> CreateLine(IDiagnosticFacade* work,
                                                         const DeviceIdentity& master,
                                                         QWidget* parent = nullptr);
    static std::unique_ptr<CDiagnosticWindow> CreateNet(IDiagnosticFacade* work,
                                                        QWidget* parent = nullptr);
    ~CDiagnosticWindow() override;

    CDiagnosticDlg& Controller() { return *controller_; }
    // false when the window had no masters to show.
    bool Started() const { return started_; }
    // Hides the window without telling anyone (the main window closes it).
    void HideSilently();

    QTableWidget* Table() const { return table_; }
    CHistoryGraph* HistoryGraph() const { return graph_; }
    QCheckBox* AddressBox(int address) const;
    QCheckBox* AllAddressesBox() const;
    QProgressBar* ProgressBar(int item) const;
    QMenu* CommandsMenu() const { return commands_; }

    // IDiagnosticView
    void SetWindowTitle(const std::string& title) override;
    void SetItemText(int item, const std::string& text) override;
    void EnableItem(int item, bool enabled) override;
    void SetTimer(int id, int milliseconds) override;
    void KillTimer(int id) override;
    void PostClose() override;
    void HideWindow() override;
    void PostClosedToParent(std::uint32_t message, const DeviceIdentity& master) override;
    void SetRequestKindItems(const std::vector<std::pair<int, std::string>>& items) override;
    void CheckMenuItem(int command, bool checked) override;
    void InsertListColumn(int column, const std::string& heading, int width) override;
    void SetListColumnHeading(int column, const std::string& heading) override;
    void DeleteAllListItems() override;
    void InsertListItem(int row, const std::string& text) override;
    int GetListItemCount() override;
    std::string GetListItemText(int row, int column) override;
    void SetListItemText(int row, int column, const std::string& text) override;
    void InvalidateListCell(int row, int column) override;
    CLattixctrl1& Graph() override;
    CHorizontalLevel& Level() override;
    void SetBarRange(int item, int lower, int upper) override;
    void SetBar(int item, const std::string& text, int position) override;
    void SetCheck(int item, int state) override;
    int GetCheck(int item) override;

signals:
    // message 0x040A with the line's master (no identity: the network window).
    void closedByUser(quint32 message, qint32 masterType, quint64 masterSerial);

protected:
    void closeEvent(QCloseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    explicit CDiagnosticWindow(bool lineWindow, QWidget* parent);
    void Start(std::unique_ptr<CDiagnosticDlg> controller);
    void Paint(int row, int column);

    std::unique_ptr<CDiagnosticDlg> controller_;
    bool started_ = false;
    bool silent_ = false;
    std::map<int, QWidget*> items_;
    std::map<int, int> timers_;  // Qt timer id -> controller's id
    QMenu* commands_ = nullptr;
    std::map<int, class QAction*> actions_;
    QTableWidget* table_ = nullptr;
    CHistoryGraph* graph_ = nullptr;
    CLevelSlider* level_ = nullptr;
};
