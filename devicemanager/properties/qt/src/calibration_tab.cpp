/*
 * Shows a calibration page's points in a table of editable cells and draws them as a curve in a
 * grid control below the table. CTable makes one row per parameter of type 18, with a measured and
 * a reference line editor laid over each row's two value cells. An edit rewrites that parameter's
 * text and then calls on_points_changed and on_modified, which the tab wires to DrawCurve and
 * ReportModified. Fill adds the rows and draws once; Leave reverts every parameter, and Refresh
 * brings the editors, the curve and the modified mark back in line.
 */
#include "velkor/devicemanager/properties/calibration_tab.h"

#include <algorithm>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QVBoxLayout>

#include "velkor/devicemanager/ui/string_ids.h"

namespace {

namespace vp = velkor::properties;
namespace sid = velkor::strings::id;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The grid control's look: colours as 0x00BBGGRR.
constexpr std::int32_t kAxisColor = 12749312;  // red 0, green 138, blue 194
constexpr std::int32_t kPlotColor = 16774615;  // red 215, green 245, blue 255
constexpr std::int32_t kMarkerColor = 14335;   // red 255, green 55, blue 0
constexpr std::int32_t kMarkerSize = 15;
constexpr std::int32_t kLineWidth = 2;

// Packs the colour as 0x00BBGGRR, with red in the low byte: red 255, green 55, blue 0 gives 255 +
// 55 × 256 = 14335, which is kMarkerColor.
std::int32_t colorref(const QColor& c) {
    return c.red() | (c.green() << 8) | (c.blue() << 16);
}

}  // namespace

// ---- CTable ----

CTable::CTable(QWidget* parent) : CEditorsList(parent) {
    velkor::qt::set_control_id(this, 104);
    setHeaderHidden(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::StyledPanel);
    // Grid lines between the cells.
    setStyleSheet(
        QStringLiteral("QTreeView::item { border-right: 1px solid palette(mid); "
                       "border-bottom: 1px solid palette(mid); }"));
    CLocalized texts;
    for (const int id :
         {sid::calibration_point, sid::calibration_measured, sid::calibration_reference})
        AddColumn(q(texts.Text(id)), Qt::AlignHCenter);
    // Column dividers are not dragged: the columns share the width.
    header()->setSectionResizeMode(QHeaderView::Fixed);
    header()->setSectionsMovable(false);
    SetRowHeight(Dpi().ScaleY(20));
    set_auto_fit(true);
    // The editors follow their cells when the columns are fitted.
    connect(header(), &QHeaderView::sectionResized, this, [this] { SchedulePlace(); });
}

void CTable::AddRow(std::shared_ptr<vp::config_param> param, bool editable) {
    // Null pointers and parameters of any other type get no row, so row r of the table always
    // belongs to params_[r].
    if (!param || param->type != 18)
        return;
    // The value cells hold empty text; what shows there are the editors laid over them.
    const int row = InsertRow(-1, -1, {q(param->name), QString(), QString()});
    // A cell can be edited only when the page allows editing and the parameter is writable;
    // otherwise its editor is read-only.
    const bool enabled = editable && param->writable;
    const vp::point_texts shown = vp::point_of(*param);
    for (int column = 1; column <= 2; ++column) {
        auto* edit = new QLineEdit(viewport());
        edit->setAlignment(Qt::AlignHCenter);
        edit->setReadOnly(!enabled);
        edit->setText(q(column == 1 ? shown.measured : shown.reference));
        // Editors are numbered from 1 in creation order, so row r gets 2r + 1 for measured and 2r
        // + 2 for reference.
        velkor::qt::set_control_id(edit, static_cast<int>(editors_.size()) + 1);
        connect(edit, &QLineEdit::textEdited, this, [this, row] { OnEdit(row); });
        editors_.push_back(edit);
    }
    // The parameter is stored after its two editors, so Editor's index 2 × row + column − 1 stays
    // valid for every row.
    params_.push_back(std::move(param));
    SchedulePlace();
}

void CTable::PlaceEditors() {
    for (int row = 0; row < static_cast<int>(params_.size()); ++row) {
        QTreeWidgetItem* item = topLevelItem(row);
        if (item == nullptr)
            continue;
        for (int column = 1; column <= 2; ++column) {
            QLineEdit* edit = Editor(row, column);
            if (edit == nullptr)
                continue;
            // Each editor is laid over the visual rectangle of its own cell; rows without an item
            // are skipped.
            PlaceInCell(edit, visualRect(indexFromItem(item, column)), 2);
        }
    }
}

QLineEdit* CTable::Editor(int row, int column) const {
    // Row 1, column 2 gives i = 2 + 2 − 1 = 3, the fourth editor. Negative rows and columns
    // outside 1 to 2 return null.
    const int i = 2 * row + column - 1;
    if (row < 0 || column < 1 || column > 2 || i >= static_cast<int>(editors_.size()))
        return nullptr;
    return editors_[i].data();
}

const vp::config_param* CTable::Param(int row) const {
    return row >= 0 && row < static_cast<int>(params_.size()) ? params_[row].get() : nullptr;
}

bool CTable::AnyModified() const {
    for (const auto& p : params_)
        if (p->modified)
            return true;
    return false;
}

// Both editors are read together because a single calibration text holds both the measured and the
// reference value.
void CTable::OnEdit(int row) {
    if (row < 0 || row >= static_cast<int>(params_.size()))
        return;
    vp::config_param& param = *params_[row];
    QLineEdit* measured = Editor(row, 1);
    QLineEdit* reference = Editor(row, 2);
    if (!param.writable || measured == nullptr || reference == nullptr)
        return;
    // Texts that do not read as numbers (a decimal comma among them) change
    // nothing; the parameter keeps them as refused, and Save names them.
    param.set_text(
        vp::calibration_text(measured->text().toStdString(), reference->text().toStdString()));
    // The curve is redrawn before the tab's mark is updated; the mark is set when any row is
    // modified, not just this one.
    if (on_points_changed)
        on_points_changed();
    if (on_modified)
        on_modified(AnyModified());
}

// Only editors whose text differs are rewritten. setText does not raise textEdited, so this never
// loops back into OnEdit.
void CTable::Refresh() {
    for (int row = 0; row < static_cast<int>(params_.size()); ++row) {
        const vp::point_texts t = vp::point_of(*params_[row]);
        for (auto [column, text] : {std::pair{1, &t.measured}, std::pair{2, &t.reference}}) {
            QLineEdit* edit = Editor(row, column);
            if (edit && edit->text() != q(*text))
                edit->setText(q(*text));
        }
    }
    if (on_points_changed)
        on_points_changed();
    if (on_modified)
        on_modified(AnyModified());
}

// ---- CGridHolder ----

CGridHolder::CGridHolder(QWidget* parent) : QWidget(parent) {
    velkor::qt::set_control_id(this, 15001);
}

void CGridHolder::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (QWidget* control = grid_.Window()) {
        DpiCache dpi;
        const int dx = dpi.ScaleX(5);
        const int dy = dpi.ScaleY(18);
        // The grid control is moved 5 units left and 18 up and grown by the same amounts. Its
        // right and bottom edges meet the holder's, and the strips at the top and left fall
        // outside it.
        control->setGeometry(-dx, -dy, width() + dx, height() + dy);
    }
}

// ---- CCalibrationTab ----

CCalibrationTab::CCalibrationTab() : CTab(kDialogId, vp::page_kind::calibration) {
    description_ = new QLabel(this);
    velkor::qt::set_control_id(description_, 8001);
    description_->setWordWrap(true);
    table_ = new CTable(this);
    table_->on_modified = [this](bool any) { ReportModified(any); };
    table_->on_points_changed = [this] { DrawCurve(); };
    holder_ = new CGridHolder(this);
    DpiCache dpi;
    holder_->setMinimumHeight(dpi.ScaleY(105));
    auto* column = new QVBoxLayout(this);
    column->addWidget(description_);
    // The table and the grid share the remaining height 3 to 2, and the grid never gets less than
    // 105 scaled units.
    column->addWidget(table_, 3);
    column->addWidget(holder_, 2);

    CGrid& grid = holder_->Grid();
    // The 100 by 100 rectangle is only a starting size; the holder's resizeEvent sets the real
    // geometry.
    grid.Create("", true, QRect(0, 0, 100, 100), holder_, 1000);
    // The background follows the palette's Base colour, converted to the grid's byte order by
    // colorref.
    grid.SetProperty(1, colorref(palette().color(QPalette::Base)));
    grid.SetProperty(3, kAxisColor);
    grid.SetProperty(5, kAxisColor);
    grid.SetProperty(4, kPlotColor);
    grid.SetProperty(2, kMarkerColor);
    grid.SetProperty(21, kMarkerSize);
    grid.SetProperty(9, kLineWidth);
    grid.InvokeMethod(31, std::string());
    grid.InvokeMethod(32, std::string());
}

bool CCalibrationTab::OnInitDialog() {
    CTab::OnInitDialog();
    QFont f = description_->font();
    f.setWeight(QFont::Bold);
    description_->setFont(f);
    return true;
}

// With a null page nothing is shown, and DrawCurve returns at once.
void CCalibrationTab::Fill(std::shared_ptr<vp::config_page> page, bool editable) {
    page_ = std::move(page);
    if (!page_)
        return;
    description_->setText(q(page_->description));
    for (const auto& param : page_->params)
        table_->AddRow(param, editable);
    DrawCurve();
}

void CCalibrationTab::Leave() {
    if (page_)
        vp::revert_all(*page_);
    table_->Refresh();
}

void CCalibrationTab::DrawCurve() {
    if (!page_)
        return;
    const vp::calibration_curve curve = vp::curve_of(*page_);
    CGrid& grid = holder_->Grid();
    // The point count is set before the measured and reference arrays, and the vertical range
    // comes from the same curve.
    grid.SetProperty(7, static_cast<std::int32_t>(curve.measured.size()));
    grid.InvokeMethod(25, curve.measured);
    grid.InvokeMethod(23, curve.reference);
    grid.SetProperty(15, curve.y_minimum);
    grid.SetProperty(16, curve.y_span);
}
