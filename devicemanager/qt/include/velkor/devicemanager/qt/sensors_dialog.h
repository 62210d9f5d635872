// The sensor database editor window: a list of every record of "sensors.cfg"
// with in-place editing of a cell on double click, Add, Delete, OK (saves)
// and Cancel (discards). The rules live in velkor::sensors::editor.
#pragma once

#include <QFontMetrics>
#include <QPointer>
#include <QTableWidget>
#include <functional>
#include <string>

#include <memory>
#include <string>

#include "velkor/devicemanager/qt/anchored_dialog.h"
#include "velkor/devicemanager/sensors_editor.h"

class QLabel;
class QPushButton;

namespace velkor::views {
class column_fitter;
}

// The list (control 104): rows and texts come from the editor; one cell at a
// time is edited in place, ended when its editor loses the focus or takes
// Enter. The columns share the list's width in proportion to the room their
// captions and cells need; a long caption wraps onto more header lines, and
// the header is as high as its captions need, bold ones included.
class CListSensors : public QTableWidget {
public:
    CListSensors(velkor::sensors::editor& model, QWidget* parent);
    ~CListSensors() override;

    void AddColumns();
    // Shows the editor's records again (row count and every text), then fits
    // the columns to the list's width.
    void SetData();
    void BeginEdit(int row, int column);
    void EndEdit();
    // Told the line of an ended edit: the refusal, or empty when taken.
    std::function<void(const std::string&)> onEdited;
    // The widget over the cell being edited; null when no edit runs.
    QWidget* CellEditor() const { return cellEditor_; }

    // Every remembered column width times the list's width over their sum.
    void ProportionalColumns();
    // The width the columns need side by side (their remembered widths), and
    // the list's width that shows them all without scrolling.
    int ColumnsWidth() const;
    int WidthForColumns() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void RefreshRow(int row);
    // The captions as they are drawn at their widest: bold, as a selected
    // row shows them.
    QFontMetrics CaptionMetrics() const;
    // The caption's wider line when it is broken onto two lines at the blank
    // that makes it narrowest (the whole caption when that is narrower).
    QString WiderLine(const QString& caption) const;
    // Every caption whole, on as many lines as its column's width needs.
    void FitHeaderHeight();

    velkor::sensors::editor& model_;
    DpiCache dpi_;
    std::unique_ptr<velkor::views::column_fitter> fitter_;
    QPointer<QWidget> cellEditor_;
    bool ending_ = false;
    bool autoFit_ = true;         // off while the user drags a column divider
    bool addingColumns_ = false;  // the fitter measures captions, not cells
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
    // What the list does not show of the file (records it cannot take, a
    // file that could not be read), said as the dialog opens; hidden when
    // the list shows the whole file.
    QLabel* NoteLabel() const { return note_; }
    velkor::sensors::editor& Model() { return model_; }
    // Where else an OK that saved nothing is said (the program's log),
    // with the text the window shows; the dialog stays open either way.
    void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

protected:
    bool OnInitDialog() override;
    void keyPressEvent(QKeyEvent* event) override;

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
    QLabel* note_ = nullptr;
    bool refused_ = false;  // the last cell edit was refused, not yet past an OK
    std::function<void(const std::string&)> log_;
};
