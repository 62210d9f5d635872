// The OPC tag window in Qt: the tree of the bridge's tags and the list of the
// clicked item's tags, rendered for the COpcDlg controller.
#pragma once

#include <QDialog>
#include <QTimer>
#include <map>
#include <memory>

#include "serviceapp/controls/AutoScaleWidgetWindow.h"
#include "serviceapp/controls/AutoScaleXY.h"
#include "serviceapp/opc/OpcDlg.h"

class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

class COpcDlgWindow : public QDialog, private IOpcDlgView {
    Q_OBJECT
public:
    static constexpr int kListId = 1030;
    static constexpr int kTreeId = 1031;

    COpcDlgWindow(COpcWork* bridge, QWidget* parent = nullptr);
    ~COpcDlgWindow() override;

    COpcDlg& Controller() { return dlg_; }
    QTreeWidget* Tree() const { return tree_; }
    QTableWidget* List() const { return list_; }
    QTreeWidgetItem* TreeItem(int id) const;

signals:
    // Message 0x040B: the main window ends OPC server mode and deletes the window.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetTitle(const std::string& text) override;
    void SetColumns(const std::vector<std::string>& headings, int width) override;
    void ClearTree() override;
    void AddTreeItem(int item, int parent, const std::string& text) override;
    void ExpandTreeItem(int item) override;
    void ClearRows() override;
    void InsertRow(int row, const std::string& firstColumn) override;
    void SetCell(int row, int column, const std::string& text) override;
    void StartTimer(int id, int ms) override;
    void StopTimer(int id) override;
    void PostClosedToParent() override;

    QTreeWidget* tree_;
    QTableWidget* list_;
    QTimer refresh_;
    std::map<int, QTreeWidgetItem*> items_;
    std::unique_ptr<CAutoScaleWidgetWindow> scaleWindow_;
    std::unique_ptr<CAutoScaleXY> layout_;
    COpcDlg dlg_;
};
