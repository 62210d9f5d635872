/*
 * Shows a recorder's sensor profiles in a table and lets the user choose, activate, fill and save
 * them, while profile_list does all reading, writing and bookkeeping. The constructor only builds
 * and places the controls. OnInitDialog then shows placeholder rows, reads the profiles, loads the
 * sensor database, reads the settings block and paints colours and status, in that order. The
 * context menu and OnCommand pass a choice to the model and repaint. OnSave writes everything back
 * and closes only when the recorder took it all, and every exchange runs on this thread inside a
 * WaitCursor scope.
 */
#include "velkor/devicemanager/recorder/profile/CSRChoiseProfDlg.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>

#include <algorithm>

#include <cstdio>
#include <utility>

#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_ids.h"

namespace rec = velkor::recorder;
namespace sid = velkor::strings::id;

namespace {

// Model texts are UTF-8, which is what fromStdString expects.
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Template positions in dialog units of the window's font.
void at(QWidget* w, int x, int y, int cx, int cy) {
    w->setGeometry(velkor::qt::dialog_units(w->font()).rect(x, y, cx, cy));
}

// Pushes the wait cursor for its lifetime and pops it on destruction; copying is deleted so each
// instance pops exactly the cursor it pushed.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// With five profiles per group, each group takes six list rows: its header row, then its profiles.
constexpr int kRowsPerGroup = rec::kProfilesPerGroup + 1;  // the group's header row first

// Unscaled widths, one per model column in the model's column order; AddColumns scales them and
// may widen them to fit a caption.
constexpr int kColumnWidths[rec::kProfileColumns] = {35, 70, 70, 70, 130, 80, 50, 100, 129};
constexpr int kColumnTexts[rec::kProfileColumns] = {
    sid::prof_col_number,   sid::prof_col_sensitivity,  sid::prof_col_unit,
    sid::prof_col_gain,     sid::prof_col_preamplifier, sid::prof_col_db,
    sid::prof_col_response, sid::prof_col_offset,       sid::prof_col_name};
constexpr int kGroupTexts[rec::kProfileGroups] = {sid::prof_group_noise, sid::prof_group_vibration,
                                                  sid::prof_group_recorder};

QColor QColourOf(rec::row_colour c) {
    const rec::rgb v = rec::ColourOf(c);
    return QColor(v.red, v.green, v.blue);
}

}  // namespace

// The model gets the localized sensor word because it builds every row's placeholder name from it.
CSRChoiseProfDlg::CSRChoiseProfDlg(int device_type, int dsp, rec::IRecorderExchanges& exchanges,
                                   std::function<std::string()> config_folder, QWidget* parent)
    : CAnchoredDialog(kDialogId, parent),
      deviceType_(device_type),
      dsp_(dsp),
      exchanges_(exchanges),
      configFolder_(std::move(config_folder)),
      model_(Text(sid::prof_sensor)) {
    label_ = new QLabel("{LIST}", this);
    velkor::qt::set_control_id(label_, kLabelId);
    at(label_, 7, 5, 486, 9);
    list_ = new QTableWidget(this);
    velkor::qt::set_control_id(list_, kListId);
    at(list_, 7, 16, 486, 236);
    status_ = new QLabel(this);
    velkor::qt::set_control_id(status_, kStatusId);
    at(status_, 7, 255, 375, 22);
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_->hide();
    save_ = new QPushButton("{SAVE}", this);
    velkor::qt::set_control_id(save_, kSaveId);
    at(save_, 389, 259, 50, 14);
    cancel_ = new QPushButton("{CANCEL}", this);
    velkor::qt::set_control_id(cancel_, kCancelId);
    at(cancel_, 443, 259, 50, 14);
    // The dialog is 500 by 280 dialog units, the area the positions above are laid out in.
    resize(velkor::qt::dialog_units(font()).size(500, 280));

    // Only the list grows in both directions; the status line stays at the bottom and stretches
    // across, and the buttons keep to the bottom right.
    Layout().Add(kLabelId, AnchorLeftRightTop);
    Layout().Add(kListId, AnchorTop | AnchorBottom | AnchorLeft | AnchorRight);
    Layout().Add(kStatusId, AnchorBottom | AnchorLeft | AnchorRight);
    Layout().Add(kSaveId, AnchorBottom | AnchorRight);
    Layout().Add(kCancelId, AnchorBottom | AnchorRight);

    // Whole rows are selected and several may be, though the menu opens only over one; cells are
    // never edited in place.
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->verticalHeader()->hide();
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The request gives a viewport position, while the menu is opened at a screen position.
    connect(list_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { OnContextMenu(list_->viewport()->mapToGlobal(pos)); });

    save_->setDefault(true);
    save_->setAutoDefault(true);
    cancel_->setAutoDefault(false);
    connect(save_, &QPushButton::clicked, this, [this] { OnSave(); });
    // Cancel ends with 0, the same code as Save; only Escape and the close box go through reject.
    connect(cancel_, &QPushButton::clicked, this, [this] { done(0); });
}

// Profile row 7 with five per group: group 1, so 1 * 6 + 1 + 2 = list row 9; the +1 steps over the
// group's header row.
int CSRChoiseProfDlg::ListRow(int profile_row) {
    const int group = profile_row / rec::kProfilesPerGroup;
    return group * kRowsPerGroup + 1 + profile_row % rec::kProfilesPerGroup;
}

// List row 9 gives index 3 and 1 * 5 + 3 - 1 = profile row 7; list row 6 has index 0, a header,
// and gives -1, as does any row outside the table.
int CSRChoiseProfDlg::ProfileRow(int list_row) {
    const int index = list_row % kRowsPerGroup;
    if (list_row < 0 || list_row >= rec::kProfileGroups * kRowsPerGroup || index == 0)
        return -1;
    return list_row / kRowsPerGroup * rec::kProfilesPerGroup + index - 1;
}

// Walking list rows rather than selected items keeps the result in row order and drops header
// rows.
std::vector<int> CSRChoiseProfDlg::SelectedRows() const {
    std::vector<int> rows;
    for (int r = 0; r < list_->rowCount(); ++r) {
        const int row = ProfileRow(r);
        if (row >= 0 && list_->selectionModel()->isRowSelected(r, QModelIndex()))
            rows.push_back(row);
    }
    return rows;
}

bool CSRChoiseProfDlg::OnInitDialog() {
    velkor::qt::localize(*this, TemplateId(), *this);
    AddColumns();
    // Placeholders are shown before the slow read so every cell item exists for ShowColours and
    // the list is filled even when nothing reads.
    for (int row = 0; row < rec::kProfileRows; ++row)
        ShowRow(row);
    CAnchoredDialog::OnInitDialog();
    FitToTexts();

    {
        WaitCursor wait;
        model_.ReadProfiles(exchanges_);
    }
    // Rows that read now show their profile; the others keep their placeholders.
    for (int row = 0; row < rec::kProfileRows; ++row)
        ShowRow(row);

    const std::string folder = ConfigFolder();
    // With no folder the database stays empty and the menu offers no sensors.
    if (!folder.empty())
        model_.LoadSensors(folder + velkor::sensors::file_name);
    {
        WaitCursor wait;
        model_.ReadSettings(exchanges_);
    }
    // An unread block is all zeros, which marks the first row of every group as chosen and the
    // first group as active.
    ShowColours();
    ShowStatus();
    return true;
}

std::string CSRChoiseProfDlg::ConfigFolder() {
    std::string folder;
    if (configFolder_) {
        folder = configFolder_();
    } else {
        // Asked once, then let go, as the other pages do.
        velkor::path paths;
        if (paths.Create(kPathSiteId))
            folder = paths.GetPath("DirConfig");
    }
    // The trailing '/' lets the database file name be appended directly; an empty result means no
    // folder was found.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

void CSRChoiseProfDlg::AddColumns() {
    DpiCache dpi;
    list_->setColumnCount(rec::kProfileColumns);
    list_->setRowCount(rec::kProfileGroups * kRowsPerGroup);
    QStringList captions;
    for (int id : kColumnTexts)
        captions << q(Text(id));
    list_->setHorizontalHeaderLabels(captions);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    // The columns' widths are a minimum: a caption wider than its column
    // widens it, and the list is as wide as its columns. Captions are
    // measured bold, as a selected row draws them.
    QFont captionFont = list_->horizontalHeader()->font();
    captionFont.setBold(true);
    const QFontMetrics metrics(captionFont);
    const int margin = 2 * list_->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr,
                                                       list_->horizontalHeader());
    int total = 0;
    for (int c = 0; c < rec::kProfileColumns; ++c) {
        // Each column gets the larger of its scaled width and its bold caption plus both header
        // margins and a small pad.
        const int width = std::max(dpi.ScaleX(kColumnWidths[c]),
                                   metrics.horizontalAdvance(captions[c]) + margin + dpi.ScaleX(4));
        list_->setColumnWidth(c, width);
        total += width;
    }
    // The minimum also leaves room for both frame edges and a vertical scroll bar, so no column is
    // cut when the bar appears.
    list_->setMinimumWidth(total + 2 * list_->frameWidth() +
                           list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_));
    list_->verticalHeader()->setDefaultSectionSize(dpi.ScaleY(20));
    for (int g = 0; g < rec::kProfileGroups; ++g) {
        // Group g's header sits at list row g * 6 and spans all columns.
        const int r = g * kRowsPerGroup;
        auto* header = new QTableWidgetItem(q(Text(kGroupTexts[g])));
        header->setFlags(Qt::ItemIsEnabled);  // a group header is never selected
        header->setTextAlignment(Qt::AlignCenter);
        QFont bold = list_->font();
        bold.setBold(true);
        header->setFont(bold);
        list_->setItem(r, 0, header);
        list_->setSpan(r, 0, 1, rec::kProfileColumns);
    }
}

// Items are created on the first call only; later calls just replace their texts.
void CSRChoiseProfDlg::ShowRow(int row) {
    const int r = ListRow(row);
    for (int c = 0; c < rec::kProfileColumns; ++c) {
        QTableWidgetItem* cell = list_->item(r, c);
        if (cell == nullptr) {
            cell = new QTableWidgetItem;
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            cell->setTextAlignment(Qt::AlignCenter);
            list_->setItem(r, c, cell);
        }
        cell->setText(q(model_.Cell(row, c)));
    }
}

// Each profile row gets one brush across all its cells; header rows keep their default background.
void CSRChoiseProfDlg::ShowColours() {
    for (int row = 0; row < rec::kProfileRows; ++row) {
        const QBrush brush(QColourOf(model_.Colour(row)));
        for (int c = 0; c < rec::kProfileColumns; ++c)
            if (QTableWidgetItem* cell = list_->item(ListRow(row), c))
                cell->setBackground(brush);
    }
}

// One line per problem still present; the lines from the last save and last choose command stay
// until the next one replaces them.
void CSRChoiseProfDlg::ShowStatus() {
    QStringList lines;
    if (model_.UnknownCount() > 0)
        lines
            << q(Text(sid::prof_rows_unread)).replace("%d", QString::number(model_.UnknownCount()));
    if (!model_.SettingsRead())
        lines << q(Text(sid::prof_settings_unread));
    if (!lastSave_.failed.empty())
        lines << q(Text(sid::prof_profiles_not_written))
                     .replace("%d", QString::number(lastSave_.failed.size()));
    if (lastSave_.settings == rec::settings_write::failed ||
        lastCommand_ == rec::command_result::settings_failed)
        lines << q(Text(sid::prof_settings_not_written));
    if (!fillRefused_.isEmpty())
        lines << fillRefused_;
    if (!model_.SensorsProblem().empty())
        lines << q(model_.SensorsProblem());
    status_->setText(lines.join('\n'));
    status_->setVisible(!lines.isEmpty());
}

// Opens only over exactly one selected profile row, so header rows and multiple selections get no
// menu.
void CSRChoiseProfDlg::OnContextMenu(const QPoint& global) {
    const std::vector<int> rows = SelectedRows();
    if (!rec::profile_list::MenuAllowed(static_cast<int>(rows.size())))
        return;
    // A database that could not be read is offered once it reads.
    if (model_.RefreshSensors())
        ShowStatus();
    QMenu menu(this);
    menu.setObjectName("profileMenu");
    menu.addAction(q(Text(sid::prof_menu_choose)))->setData(rec::kCmdChooseProfile);
    menu.addAction(q(Text(sid::prof_menu_activate)))->setData(rec::kCmdChooseAndActivate);
    menu.addSeparator();
    const auto& sensors = model_.Sensors();
    // Sensor k gets command id kCmdFillFromSensor + k, and ids stop at kCmdLast, so at most 999
    // sensors are offered.
    for (std::size_t k = 0;
         k < sensors.size() && rec::kCmdFillFromSensor + static_cast<int>(k) <= rec::kCmdLast; ++k)
        menu.addAction(q(sensors[k]->name))->setData(rec::kCmdFillFromSensor + static_cast<int>(k));
    // exec gives null when the menu is dismissed, and then nothing runs.
    if (QAction* chosen = menu.exec(global))
        OnCommand(chosen->data().toInt());
}

void CSRChoiseProfDlg::OnCommand(int id) {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty())
        return;
    const int row = rows.front();
    // Filling touches only the model, so it runs without the wait cursor and leaves lastCommand_
    // as it was; each fill clears the previous refusal text.
    if (id >= rec::kCmdFillFromSensor) {
        const auto result = model_.Command(id, row, exchanges_);
        fillRefused_.clear();
        if (result == rec::command_result::filled)
            ShowRow(row);
        else if (result == rec::command_result::refused)
            fillRefused_ =
                q(Text(sid::prof_fill_refused))
                    .replace("%s", q(Text(sid::prof_col_number + model_.Refusal().column)));
    } else {
        // Choose commands may write the settings block, hence the wait cursor; their result drives
        // the settings line of the status.
        WaitCursor wait;
        lastCommand_ = model_.Command(id, row, exchanges_);
    }
    // Colours are repainted even when the write failed or was withheld, since the model's copy of
    // the block changed either way.
    ShowColours();
    ShowStatus();
}

void CSRChoiseProfDlg::ReportWriteError() {
    // The wait cursor would hide that the box wants an answer.
    QApplication::restoreOverrideCursor();
    QMessageBox box(QMessageBox::Critical, q(Text(sid::prof_write_error_caption)),
                    q(Text(sid::prof_write_error)), QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setObjectName("profileWriteError");
    box.exec();  // either answer goes on with the next profile
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void CSRChoiseProfDlg::OnSave() {
    {
        WaitCursor wait;
        // The callback runs inside Save for each refused row, so each box appears between two
        // profile writes.
        lastSave_ = model_.Save(exchanges_, [this](int) { ReportWriteError(); });
    }
    // Skipped rows are not an error for the user: they are only logged.
    if (!lastSave_.skipped.empty())
        std::fprintf(stderr,
                     "KivDeviceManager: recorder profiles: %zu never read were left as the "
                     "recorder keeps them\n",
                     lastSave_.skipped.size());
    // Closes only when no profile failed and the settings write did not fail; skipped rows and an
    // unread block do not keep it open.
    if (lastSave_.complete()) {
        done(0);
        return;
    }
    // Stay open: the user sees what the recorder did not take and may retry.
    ShowStatus();
}

// Escape and the close box end with kCancelCode, distinct from the 0 of Save and Cancel.
void CSRChoiseProfDlg::reject() {
    done(kCancelCode);
}
