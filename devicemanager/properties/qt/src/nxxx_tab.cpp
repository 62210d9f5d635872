/*
 * Shows one configuration page of a bus sensor as a two-column list: the first column holds each
 * parameter's label, and over the second sits an editor widget placed into that cell.
 * CNxxxTab::Fill adds a row per parameter through CParamsList::AddRow, then Refresh copies each
 * parameter's text into its editor. User edits go through OnEdit, which writes the editor's text
 * back into the parameter and relabels its row. on_modified carries the "any parameter modified"
 * flag up to the tab's ReportModified. Rows, params_ and editors_ share one index, and each
 * editor's lambda keeps the row it was given.
 */
#include "velkor/devicemanager/properties/nxxx_tab.h"

#include <algorithm>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {

namespace vp = velkor::properties;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

void bold(QLabel* label) {
    QFont f = label->font();
    f.setWeight(QFont::Bold);
    label->setFont(f);
}

// An edit's text replaced only when it differs: the cursor stays put while
// the value shown is the one typed.
void show_text(QLineEdit* edit, const QString& text) {
    if (edit->text() != text)
        edit->setText(text);
}

}  // namespace

// ---- CParamsList ----

CParamsList::CParamsList(QWidget* parent) : CEditorsList(parent) {
    velkor::qt::set_control_id(this, 104);
    setHeaderHidden(true);
    // Rows are never selected or focused: the editors take the input.
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    AddColumn(QStringLiteral(" "), Qt::AlignLeft);
    AddColumn(QString(45, QLatin1Char(' ')), Qt::AlignLeft);
    SetRowHeight(Dpi().ScaleY(24));
    set_auto_fit(true);
    // The editors follow their cells when the columns are fitted.
    connect(header(), &QHeaderView::sectionResized, this, [this] { SchedulePlace(); });
}

// A null parameter adds nothing, so the list rows, params_ and editors_ stay aligned. An editor is
// enabled only when the page is editable and the parameter is writable.
void CParamsList::AddRow(std::shared_ptr<vp::config_param> param, bool editable) {
    if (!param)
        return;
    std::string text;
    std::vector<std::string> items;
    param->text(text, items);
    const int row = InsertRow(-1, -1, {q(param->name + ":"), QString()});
    const bool enabled = editable && param->writable;
    QWidget* editor = nullptr;
    switch (vp::editor_for(param->type)) {
        case vp::editor_kind::list: {
            auto* combo = new QComboBox(viewport());
            for (const auto& entry : items)
                combo->addItem(q(entry));
            combo->setEnabled(enabled);
            // The row is captured at insertion, and this list never removes rows, so it stays the
            // index into params_ and editors_.
            connect(combo, &QComboBox::activated, this, [this, row] { OnEdit(row); });
            editor = combo;
            break;
        }
        case vp::editor_kind::ip_address: {
            auto* edit = new QLineEdit(viewport());
            edit->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral(R"(^(\d{1,3})(\.\d{0,3}){0,3}$)")), edit));
            edit->setEnabled(enabled);
            connect(edit, &QLineEdit::textEdited, this, [this, row] { OnEdit(row); });
            editor = edit;
            break;
        }
        case vp::editor_kind::edit: {
            auto* edit = new QLineEdit(viewport());
            // A read-only edit is drawn without a frame, and PlaceEditor gives it a cell inset of
            // 6 instead of 2.
            edit->setReadOnly(!enabled);
            edit->setFrame(enabled);
            connect(edit, &QLineEdit::textEdited, this, [this, row] { OnEdit(row); });
            editor = edit;
            break;
        }
    }
    // Control ids count from 1 in insertion order, so the first editor gets 1.
    velkor::qt::set_control_id(editor, static_cast<int>(editors_.size()) + 1);
    editor->setFont(font());
    params_.push_back(std::move(param));
    editors_.push_back(editor);
    SchedulePlace();
}

void CParamsList::PlaceEditor(int row, QWidget* editor) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (item == nullptr || editor == nullptr)
        return;
    auto* edit = qobject_cast<QLineEdit*>(editor);
    const bool read_only = edit && edit->isReadOnly();
    PlaceInCell(editor, visualRect(indexFromItem(item, 1)), read_only ? 6 : 2);
}

void CParamsList::PlaceEditors() {
    for (int row = 0; row < static_cast<int>(editors_.size()); ++row)
        PlaceEditor(row, editors_[row]);
}

QWidget* CParamsList::Editor(int row) const {
    return row >= 0 && row < static_cast<int>(editors_.size()) ? editors_[row].data() : nullptr;
}

const vp::config_param* CParamsList::Param(int row) const {
    return row >= 0 && row < static_cast<int>(params_.size()) ? params_[row].get() : nullptr;
}

bool CParamsList::AnyModified() const {
    for (const auto& p : params_)
        if (p->modified)
            return true;
    return false;
}

// The label text comes from row_label, which reflects the parameter's state. Returns whether that
// parameter is now modified.
bool CParamsList::UpdateLabel(int row, bool notify) {
    const vp::config_param* param = Param(row);
    if (param == nullptr)
        return false;
    if (QTreeWidgetItem* item = topLevelItem(row))
        item->setText(0, q(vp::row_label(*param)));
    // notify is set only for user edits; Refresh relabels silently and reports once at its end.
    if (notify && on_modified)
        on_modified(AnyModified());
    return param->modified;
}

void CParamsList::OnEdit(int row) {
    vp::config_param* param =
        row >= 0 && row < static_cast<int>(params_.size()) ? params_[row].get() : nullptr;
    QWidget* editor = Editor(row);
    // A parameter that is not writable ignores edit signals even if its editor fires them.
    if (param == nullptr || editor == nullptr || !param->writable)
        return;
    std::string text;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        std::vector<std::string> items;
        for (int i = 0; i < combo->count(); ++i)
            items.push_back(combo->itemText(i).toStdString());
        // The whole item list is passed so list_choice_text can map the current index to the
        // value's text; an empty answer leaves the parameter unchanged.
        const auto chosen = vp::list_choice_text(param->type, combo->currentIndex(), items);
        if (!chosen)
            return;
        text = *chosen;
    } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        // An address still being typed is refused until it is whole: what the
        // field shows is what Save judges.
        text = edit->text().toStdString();
    }
    param->set_text(text);
    UpdateLabel(row, true);
}

void CParamsList::Refresh() {
    for (int row = 0; row < static_cast<int>(params_.size()); ++row) {
        // The labels are updated without notifying, so a full refresh raises on_modified only
        // once, after the loop.
        UpdateLabel(row, false);
        const vp::config_param& param = *params_[row];
        std::string text;
        std::vector<std::string> items;
        param.text(text, items);
        QWidget* editor = Editor(row);
        if (auto* combo = qobject_cast<QComboBox*>(editor)) {
            // A value off the list (the sensor's own) shows as no item, never
            // as the first one.
            combo->setCurrentIndex(vp::list_index_of(items, text));
        } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
            // show_text leaves an edit that already shows this text alone, so the cursor does not
            // jump.
            show_text(edit, q(text));
        }
    }
    if (on_modified)
        on_modified(AnyModified());
}

// ---- CNxxxTab ----

CNxxxTab::CNxxxTab() : CTab(kDialogId, vp::page_kind::nxxx) {
    description_ = new QLabel(this);
    velkor::qt::set_control_id(description_, 8001);
    description_->setWordWrap(true);
    list_ = new CParamsList(this);
    // The list's modified flag becomes this tab's modified report to the dialog.
    list_->on_modified = [this](bool any) { ReportModified(any); };
    auto* column = new QVBoxLayout(this);
    column->addWidget(description_);
    // Stretch factor 1 gives the list all the height the description does not use.
    column->addWidget(list_, 1);
}

bool CNxxxTab::OnInitDialog() {
    CTab::OnInitDialog();
    bold(description_);
    return true;
}

void CNxxxTab::Fill(std::shared_ptr<vp::config_page> page, bool editable) {
    page_ = std::move(page);
    // Without a page the description and the list stay as they were.
    if (!page_)
        return;
    description_->setText(q(page_->description));
    for (const auto& param : page_->params)
        list_->AddRow(param, editable);
    list_->Refresh();
}

// Every parameter of the page goes back to its previous value, and Refresh then shows those values
// and reports the modified state again.
void CNxxxTab::Leave() {
    if (page_)
        vp::revert_all(*page_);
    list_->Refresh();
}
