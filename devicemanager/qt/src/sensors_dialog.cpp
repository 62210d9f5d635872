#include "velkor/devicemanager/qt/sensors_dialog.h"

#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QVBoxLayout>

#include <algorithm>

#include "velkor/devicemanager/views/rows.h"

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

bool IsEnter(const QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

CListSensors::CListSensors(velkor::sensors::editor& model, QWidget* parent)
    : QTableWidget(parent), model_(model) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);  // edits run through BeginEdit
    // Tab goes on to the dialog's buttons (the arrows move between cells),
    // so OK and Cancel are reached from the keyboard.
    setTabKeyNavigation(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(dpi_.ScaleY(20));
    // Long captions take a second line rather than a wider column.
    horizontalHeader()->setDefaultAlignment(Qt::Alignment(Qt::AlignCenter | Qt::TextWordWrap));
    horizontalHeader()->viewport()->installEventFilter(this);
    // A narrower column (fitted, or dragged by the user) may need more
    // caption lines.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { FitHeaderHeight(); });
    fitter_ = std::make_unique<velkor::views::column_fitter>(
        [this](std::string_view text) {
            const QString shown =
                QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
            return addingColumns_ ? CaptionMetrics().horizontalAdvance(shown)
                                  : fontMetrics().horizontalAdvance(shown);
        },
        dpi_);
    connect(this, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int column) { BeginEdit(row, column); });
}

CListSensors::~CListSensors() = default;

QFontMetrics CListSensors::CaptionMetrics() const {
    // A selected row turns every caption bold (its column holds a selected
    // cell): the captions get the room they need then.
    QFont bold = horizontalHeader()->font();
    bold.setBold(true);
    return QFontMetrics(bold);
}

QString CListSensors::WiderLine(const QString& caption) const {
    const QFontMetrics metrics = CaptionMetrics();
    QString wider = caption;
    int best = metrics.horizontalAdvance(caption);
    for (qsizetype at = caption.indexOf(' '); at >= 0; at = caption.indexOf(' ', at + 1)) {
        const QString first = caption.left(at), second = caption.mid(at + 1);
        const int a = metrics.horizontalAdvance(first), b = metrics.horizontalAdvance(second);
        if (std::max(a, b) < best) {
            best = std::max(a, b);
            wider = a >= b ? first : second;
        }
    }
    return wider;
}

void CListSensors::AddColumns() {
    setColumnCount(velkor::sensors::column_count);
    QStringList captions;
    addingColumns_ = true;
    for (int c = 0; c < velkor::sensors::column_count; ++c) {
        captions << q(velkor::sensors::editor::ColumnCaption(c));
        fitter_->AddColumn(WiderLine(captions.back()).toStdString());
    }
    addingColumns_ = false;
    setHorizontalHeaderLabels(captions);
    horizontalHeader()->setStretchLastSection(false);
    ProportionalColumns();
}

void CListSensors::FitHeaderHeight() {
    QHeaderView& header = *horizontalHeader();
    if (header.model() == nullptr)
        return;
    const QFontMetrics metrics = CaptionMetrics();
    // What the style puts around a caption's lines.
    QStyleOptionHeader option;
    option.initFrom(&header);
    option.fontMetrics = metrics;
    option.text = QStringLiteral("X");
    const int around = header.style()
                           ->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), &header)
                           .height() -
                       metrics.size(0, option.text).height();
    const int margin = header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
    int lines = metrics.height();
    for (int c = 0; c < header.count(); ++c) {
        const QString caption =
            header.model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const int room = std::max(1, header.sectionSize(c) - 2 * margin);
        lines = std::max(lines, metrics
                                    .boundingRect(QRect(0, 0, room, 100000),
                                                  int(Qt::AlignCenter | Qt::TextWordWrap), caption)
                                    .height());
    }
    // The view takes the larger of minimum and hint.
    const int height = lines + std::max(around, 2 * margin);
    if (header.minimumHeight() != height)
        header.setMinimumHeight(height);
}

void CListSensors::SetData() {
    EndEdit();
    setRowCount(model_.RowCount());
    for (int r = 0; r < model_.RowCount(); ++r)
        RefreshRow(r);
    // Cell texts widen their columns.
    for (int r = 0; r < model_.RowCount(); ++r)
        for (int c = 0; c < velkor::sensors::column_count; ++c)
            fitter_->FitColumn(c, model_.CellText(r, c));
    ProportionalColumns();
}

int CListSensors::ColumnsWidth() const {
    int sum = 0;
    for (int c = 0; c < fitter_->columns(); ++c)
        sum += fitter_->width(c);
    return sum;
}

int CListSensors::WidthForColumns() const {
    return ColumnsWidth() + 2 * frameWidth() +
           style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

void CListSensors::ProportionalColumns() {
    const std::vector<int> widths = fitter_->ProportionalColumns(viewport()->width());
    const bool updates = updatesEnabled();
    setUpdatesEnabled(false);
    for (std::size_t c = 0; c < widths.size(); ++c)
        setColumnWidth(static_cast<int>(c), widths[c]);
    setUpdatesEnabled(updates);
}

bool CListSensors::viewportEvent(QEvent* event) {
    const bool handled = QTableWidget::viewportEvent(event);
    if (event->type() == QEvent::Resize && autoFit_)
        ProportionalColumns();
    return handled;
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
        editor = new QLineEdit(q(req.text));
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
    // An editable combo box types into its own line edit, which sees Enter first.
    if (auto* combo = qobject_cast<QComboBox*>(editor); combo && combo->lineEdit())
        combo->lineEdit()->installEventFilter(this);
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
    if (auto* combo = qobject_cast<QComboBox*>(cellEditor_); combo && combo->lineEdit())
        combo->lineEdit()->removeEventFilter(this);
    cellEditor_ = nullptr;
    model_.EndEdit(text, selected);
    removeCellWidget(row, column);  // the view deletes the editor later
    RefreshRow(row);
    ending_ = false;
    if (onEdited)
        onEdited(model_.Refusal());
}

bool CListSensors::eventFilter(QObject* watched, QEvent* event) {
    if (watched == horizontalHeader()->viewport()) {
        // A divider dragged by the user holds the fitting until it is let go.
        if (event->type() == QEvent::MouseButtonPress)
            autoFit_ = false;
        else if (event->type() == QEvent::MouseButtonRelease)
            autoFit_ = true;
        return QTableWidget::eventFilter(watched, event);
    }
    const bool inEditor =
        cellEditor_ && (watched == cellEditor_ || watched->parent() == cellEditor_.data());
    if (inEditor && IsEnter(event)) {
        // Enter ends the edit and goes no further: no button of the dialog
        // takes it as well.
        EndEdit();
        setFocus();
        return true;
    }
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
    note_ = new QLabel(this);
    note_->setObjectName("note");
    note_->setWordWrap(true);
    note_->setTextFormat(Qt::PlainText);
    note_->hide();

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
    column->addWidget(note_);
    column->addWidget(error_);
    column->addLayout(buttons);

    delete_->setEnabled(false);
    // No button is the dialog's default: Enter in the list presses nothing
    // (a cell edit ends with it), Enter on a focused button presses that one.
    for (QPushButton* b : {add_, delete_, ok_, cancel_}) {
        b->setDefault(false);
        b->setAutoDefault(false);
    }
    connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(delete_, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(list_, &QTableWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
    // A value the field cannot hold is said under the list; the cell keeps
    // what it had.
    list_->onEdited = [this](const std::string& refusal) {
        error_->setText(q(refusal));
        error_->setVisible(!refusal.empty());
        refused_ = !refusal.empty();
    };
}

bool CSensorsDlg::OnInitDialog() {
    CAnchoredDialog::OnInitDialog();
    velkor::qt::localize(*this, TemplateId(), *this);
    list_->AddColumns();
    model_.SetDecimalPoint(QLocale().decimalPoint().toStdString());
    model_.Load();  // a missing or unreadable file opens an empty list
    list_->SetData();
    // Whatever of the file the list cannot show is said now, not found
    // missing later.
    const std::string note = model_.OpeningNote();
    note_->setText(q(note));
    note_->setVisible(!note.empty());
    // Wide enough to show every column whole, within the screen.
    const QMargins m = layout()->contentsMargins();
    int wanted = list_->WidthForColumns() + m.left() + m.right();
    if (const QScreen* s = screen())
        wanted = std::min(wanted, s->availableGeometry().width() * 9 / 10);
    if (wanted > width())
        resize(wanted, height());
    return true;
}

void CSensorsDlg::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled())
            button->click();
        return;
    }
    CAnchoredDialog::keyPressEvent(event);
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
    // An edit refused since (also the one OK's click ended): the dialog
    // stays for the user to see that the cell kept its value; OK again saves.
    if (refused_) {
        refused_ = false;
        return;
    }
    const auto r = model_.Ok();
    if (!r) {
        // Stay open with the edits so the user can retry or copy them; a
        // damaged database stays in place, its copy named.
        const std::string text = velkor::sensors::editor::FailureText(r);
        error_->setText(q(text));
        error_->show();
        if (log_)
            log_(text);
        return;
    }
    error_->hide();
    accept();
}

void CSensorsDlg::OnSelectionChanged() {
    delete_->setEnabled(!list_->selectionModel()->selectedRows().isEmpty());
}
