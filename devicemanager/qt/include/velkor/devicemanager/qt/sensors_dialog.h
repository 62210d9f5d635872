// The sensor database editor window: a list of every record of "sensors.cfg"
// with in-place editing of a cell on double click, Add, Delete, OK (saves)
// and Cancel (discards). The rules live in velkor::sensors::editor.
#pragma once

#include <QPointer>
#include <QTableWidget>

#include <string>

#include "velkor/devicemanager/qt/anchored_dialog.h"
#include "velkor/devicemanager/sensors_editor.h"

class QLabel;
class QPushButton;

// The list (control 104): rows and texts come from the editor; one cell at a
// time is edited in place, ended when its editor loses the focus.
class CListSensors : public QTableWidget {
public:
    CListSensors(velkor::sensors::editor& model, QWidget* parent);

    void AddColumns();
    // Shows the editor's records again (row count and every text).
    void SetData();
    void BeginEdit(int row, int column);
    void EndEdit();
    // The widget over the cell being edited; null when no edit runs.
    QWidget* CellEditor() const { return cellEditor_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RefreshRow(int row);

    velkor::sensors::editor& model_;
    DpiCache dpi_;
    QPointer<QWidget> cellEditor_;
    bool ending_ = false;
};

class CSensorsDlg : public CAnchoredDialog, public CLocalized {
public:
    // `path` is the database file ("<DirConfig>/sensors.cfg").
    explicit CSensorsDlg(const std::string& path, QWidget* parent = nullptr,
                         velkor::sensors::editor::saver save_with = {});

    CListSensors* List() const { return list_; }
    QPushButton* AddButton() const { return add_; }
    QPushButton* DeleteButton() const { return delete_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    // Where a failed save is reported; hidden while nothing failed.
    QLabel* ErrorLabel() const { return error_; }
    velkor::sensors::editor& Model() { return model_; }

protected:
    bool OnInitDialog() override;

private:
    void OnAdd();
    void OnDelete();
    void OnOK();
    void OnSelectionChanged();

    velkor::sensors::editor model_;
    CListSensors* list_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* error_ = nullptr;
};
