#include "velkor/devicemanager/qt/sensors_dialog.h"

#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

CListSensors::CListSensors(velkor::sensors::editor& model, QWidget* parent)
    : QTableWidget(parent), model_(model) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);  // edits run through BeginEdit
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(dpi_.ScaleY(20));
    connect(this, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int column) { BeginEdit(row, column); });
}

void CListSensors::AddColumns() {
    setColumnCount(velkor::sensors::column_count);
    QStringList captions;
    for (int c = 0; c < velkor::sensors::column_count; ++c)
        captions << q(velkor::sensors::editor::ColumnCaption(c));
    setHorizontalHeaderLabels(captions);
    const QFontMetrics metrics(font());
    for (int c = 0; c < velkor::sensors::column_count; ++c)
        setColumnWidth(c, metrics.horizontalAdvance(captions[c]) + dpi_.ScaleX(16));
    horizontalHeader()->setStretchLastSection(true);
}

void CListSensors::SetData() {
    EndEdit();
    setRowCount(model_.RowCount());
    for (int r = 0; r < model_.RowCount(); ++r)
        RefreshRow(r);
}

void CListSensors::RefreshRow(int row) {
    for (int c = 0; c < velkor::sensors::column_count; ++c) {
        auto* cell = item(row, c);
        if (cell == nullptr) {
            cell = new QTableWidgetItem;
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            setItem(row, c, cell);
        }
        cell->setText(q(model_.CellText(row, c)));
    }
}

void CListSensors::BeginEdit(int row, int column) {
    EndEdit();
    const auto req = model_.BeginEdit(row, column);
    if (req.kind == velkor::sensors::editor_kind::none)
        return;
    QWidget* editor = nullptr;
    if (req.kind == velkor::sensors::editor_kind::text) {
        auto* line = new QLineEdit(q(req.text));
        connect(line, &QLineEdit::returnPressed, this, [this] { EndEdit(); });
        editor = line;
    } else {
        auto* combo = new QComboBox;
        for (const auto& entry : req.items)
            combo->addItem(q(entry));
        if (req.kind == velkor::sensors::editor_kind::unit_combo) {
            combo->setEditable(true);
            combo->setCurrentIndex(-1);
            combo->setEditText(q(req.text));
        } else {
            combo->setCurrentIndex(req.selected);
        }
        editor = combo;
    }
    editor->setObjectName("cellEditor");
    velkor::qt::set_control_id(editor, 1);
    editor->setFont(font());
    editor->installEventFilter(this);
    cellEditor_ = editor;
    setCellWidget(row, column, editor);
    editor->setFocus();
}

void CListSensors::EndEdit() {
    if (ending_ || !model_.Editing() || !cellEditor_)
        return;
    ending_ = true;
    std::string text;
    int selected = -1;
    if (auto* line = qobject_cast<QLineEdit*>(cellEditor_)) {
        text = line->text().toStdString();
    } else if (auto* combo = qobject_cast<QComboBox*>(cellEditor_)) {
        text = combo->currentText().toStdString();
        selected = combo->currentIndex();
    }
    const int row = model_.EditRow();
    const int column = model_.EditColumn();
    cellEditor_->removeEventFilter(this);
    cellEditor_ = nullptr;
    model_.EndEdit(text, selected);
    removeCellWidget(row, column);  // the view deletes the editor later
    RefreshRow(row);
    ending_ = false;
}

bool CListSensors::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cellEditor_ && event->type() == QEvent::FocusOut) {
        // A combo box's own popup takes the focus while it is open.
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
            EndEdit();
    }
    return QTableWidget::eventFilter(watched, event);
}

CSensorsDlg::CSensorsDlg(const std::string& path, QWidget* parent,
                         velkor::sensors::editor::saver save_with)
    : CAnchoredDialog(10000, parent), model_(path, std::move(save_with)) {
    DpiCache dpi_;
    resize(dpi_.ScaleX(640), dpi_.ScaleY(360));
    list_ = new CListSensors(model_, this);
    velkor::qt::set_control_id(list_, 104);
    add_ = new QPushButton("{ADD}", this);
    velkor::qt::set_control_id(add_, 10001);
    delete_ = new QPushButton("{DELETE}", this);
    velkor::qt::set_control_id(delete_, 10002);
    ok_ = new QPushButton("{OK}", this);
    velkor::qt::set_control_id(ok_, 1);
    cancel_ = new QPushButton("{CANCEL}", this);
    velkor::qt::set_control_id(cancel_, 2);
    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->hide();

    // The anchor layout runs without anchored controls; Qt's layout keeps
    // the list filling the window and the buttons along the bottom.
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add_);
    buttons->addWidget(delete_);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* column = new QVBoxLayout(this);
    column->addWidget(list_, 1);
    column->addWidget(error_);
    column->addLayout(buttons);

    delete_->setEnabled(false);
    ok_->setDefault(false);
    ok_->setAutoDefault(false);
    connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(delete_, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(list_, &QTableWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
}

bool CSensorsDlg::OnInitDialog() {
    CAnchoredDialog::OnInitDialog();
    velkor::qt::localize(*this, TemplateId(), *this);
    list_->AddColumns();
    model_.Load();  // a missing or unreadable file opens an empty list
    list_->SetData();
    return true;
}

void CSensorsDlg::OnAdd() {
    list_->EndEdit();
    const int row = model_.Add();
    list_->SetData();
    list_->scrollToItem(list_->item(row, 0));
}

void CSensorsDlg::OnDelete() {
    list_->EndEdit();
    const auto rows = list_->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    model_.Delete(rows.front().row());
    list_->clearSelection();
    list_->SetData();
    list_->setFocus();
}

void CSensorsDlg::OnOK() {
    list_->EndEdit();  // the cell being typed into counts
    const auto r = model_.Ok();
    if (!r) {
        // Stay open with the edits so the user can retry or copy them.
        error_->setText(q(velkor::sensors::editor::FailureText(r)));
        error_->show();
        return;
    }
    error_->hide();
    accept();
}

void CSensorsDlg::OnSelectionChanged() {
    delete_->setEnabled(!list_->selectionModel()->selectedRows().isEmpty());
}
