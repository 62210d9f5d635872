/*
 * Builds a channel's property page: labels, editable combo boxes for sensor name and unit, check
 * boxes, four value editors, a level scale and a gain up-down, placed at template positions in
 * dialog units of the page's font. Every user action goes to page_, which holds the channel's
 * state and rules, and ShowValues then copies page_ back onto the controls. While it does so
 * showing_ is set, so the text handlers ignore what it writes. A timer refreshes the level, the
 * range and the sensor list. Apply turns page_'s refusals into named failures, Revert and Esc
 * restore the channel, and Copy and Paste move a channel record through the clipboard.
 */
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_ids.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/properties/channel_tab.h"
#include "velkor/devicemanager/qt/channel_clipboard.h"
#include "velkor/devicemanager/std/device.h"

namespace sid = velkor::strings::id;
using velkor::properties::value_field;

namespace {

// The string `id` with its "%s" filled by `arg`.
::std::string with_arg(CLocalized& texts, int id, const ::std::string& arg) {
    ::std::string text = texts.Text(id);
    // Only the first "%s" is filled; a string without one comes back unchanged.
    if (const auto at = text.find("%s"); at != ::std::string::npos)
        text.replace(at, 2, arg);
    return text;
}

::std::string too_long(CLocalized& texts) {
    // The argument is the record's text limit velkor::std::channel::record_text, written as a
    // number.
    return with_arg(texts, sid::text_too_long, ::std::to_string(velkor::std::channel::record_text));
}

QString q(const ::std::string& s) {
    return QString::fromStdString(s);
}

// A horizontal up-down control: it only reports the direction of a step.
class GainSpin : public QAbstractSpinBox {
public:
    explicit GainSpin(QWidget* parent) : QAbstractSpinBox(parent) {
        setButtonSymbols(QAbstractSpinBox::PlusMinus);
        setReadOnly(true);
        setFocusPolicy(Qt::NoFocus);
    }
    // A press of up calls stepBy(1), so step receives −1.
    void stepBy(int steps) override {
        // An up press gives a negative delta, as the common control does.
        if (step)
            step(-steps);
    }
    ::std::function<void(int)> step;

protected:
    // Both directions stay enabled whatever the read-only state, so the buttons always reach
    // stepBy.
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
};

// Control ids: a label has the id of its string.
enum : int {
    kNameLabel = 7001,
    kNameBox = 7002,
    kUnitLabel = 7003,
    kUnitBox = 7004,
    kStateLabel = 7005,
    kStateCheck = 7006,
    kDiffCheck = 7007,
    kSenseLabel = 7008,
    kSenseEdit = 7009,
    kReferenceLabel = 7010,
    kReferenceEdit = 7011,
    kShiftLabel = 7012,
    kShiftEdit = 7013,
    kAmplifyLabel = 7014,
    kAmplifyEdit = 7015,
    kLevelLabel = 7016,
    kSeparator = 7017,
    kLevelScale = 7018,
    kGainSpin = 7019,
    kRangeLabel = 7021,
    kIcpCheck = 7022,
};

}  // namespace

CChannelTab::CChannelTab() : CTab(kDialogId, velkor::properties::page_kind::channel) {
    // Template positions in dialog units of the page's font.
    const velkor::qt::dialog_units units(font());
    auto at = [&units](int x, int y, int cx, int cy) { return units.rect(x, y, cx, cy); };
    auto label = [this](int id, QRect rect) {
        auto* l = new QLabel(this);
        velkor::qt::set_control_id(l, id);
        l->setGeometry(rect);
        return l;
    };
    label(kNameLabel, at(10, 12, 105, 8));
    label(kUnitLabel, at(10, 29, 105, 8));
    label(kStateLabel, at(10, 46, 105, 8));
    label(kSenseLabel, at(10, 63, 105, 8));
    label(kReferenceLabel, at(10, 80, 105, 8));
    label(kShiftLabel, at(10, 97, 105, 8));
    label(kAmplifyLabel, at(10, 114, 105, 8));
    label(kLevelLabel, at(10, 140, 279, 8));
    QLabel* separator = label(kSeparator, at(10, 126, 279, 8));
    // A row of underscores in the palette's Dark colour draws the dividing line.
    separator->setText(QString(71, QLatin1Char('_')));
    QPalette grey = separator->palette();
    grey.setColor(QPalette::WindowText, grey.color(QPalette::Dark));
    separator->setPalette(grey);

    auto combo = [this, &at](int id, QRect rect) {
        auto* c = new QComboBox(this);
        velkor::qt::set_control_id(c, id);
        c->setEditable(true);
        c->setInsertPolicy(QComboBox::NoInsert);
        // The template's height is not used; the box gets the height of 14 dialog units, the same
        // as the value editors.
        c->setGeometry(rect.x(), rect.y(), rect.width(), at(0, 0, 0, 14).height());
        return c;
    };
    name_ = combo(kNameBox, at(120, 10, 170, 30));
    unit_ = combo(kUnitBox, at(120, 27, 170, 30));

    auto check = [this](int id, QRect rect) {
        auto* c = new QCheckBox(this);
        velkor::qt::set_control_id(c, id);
        c->setGeometry(rect);
        return c;
    };
    state_ = check(kStateCheck, at(120, 45, 85, 10));
    differential_ = check(kDiffCheck, at(205, 45, 85, 10));
    icp_ = check(kIcpCheck, at(10, 185, 100, 10));

    // Each pair is a control id and the template y of its editor, in the order sense, reference,
    // shift, amplify. The fields arrays below keep the same order, so values_[i] always matches
    // fields[i].
    const int edits[4][2] = {
        {kSenseEdit, 61}, {kReferenceEdit, 78}, {kShiftEdit, 95}, {kAmplifyEdit, 112}};
    for (int i = 0; i < 4; ++i) {
        values_[i] = new QLineEdit(this);
        velkor::qt::set_control_id(values_[i], edits[i][0]);
        values_[i]->setGeometry(at(120, edits[i][1], 170, 14));
    }

    range_ = label(kRangeLabel, at(10, 171, 246, 8));
    range_->setAlignment(Qt::AlignCenter);
    scale_.Create("", true, at(10, 156, 246, 14), this, kLevelScale);
    auto* spin = new GainSpin(this);
    velkor::qt::set_control_id(spin, kGainSpin);
    spin->setGeometry(at(260, 155, 30, 14));
    // A gain step goes only to page_; nothing on the page is redrawn here.
    spin->step = [this](int delta) { page_.gain_step(delta); };
    gain_ = spin;

    connect(state_, &QCheckBox::clicked, this, [this](bool on) {
        page_.set_state(on);
        ShowValues();
    });
    connect(differential_, &QCheckBox::clicked, this, [this](bool on) {
        page_.set_differential(on);
        ShowValues();
    });
    connect(icp_, &QCheckBox::clicked, this, [this] {
        // The three check states map to 1 (checked), 2 (partial) and 0 (unchecked); ShowValues
        // maps them back, showing any other value as checked.
        page_.set_icp(icp_->checkState() == Qt::Checked            ? 1
                      : icp_->checkState() == Qt::PartiallyChecked ? 2
                                                                   : 0);
    });
    connect(name_, &QComboBox::editTextChanged, this, [this](const QString& text) {
        // Typed names reach page_ only from the user; texts that ShowSensors and ShowValues write
        // are ignored.
        if (!showing_)
            page_.type_name(text.toStdString());
    });
    connect(name_, &QComboBox::activated, this, [this](int position) {
        // The values are redrawn only when page_ accepts the chosen sensor.
        if (page_.choose_sensor(position))
            ShowValues();
    });
    connect(unit_, &QComboBox::editTextChanged, this, [this](const QString& text) {
        if (showing_)
            return;
        page_.type_unit(text.toStdString());
        ShowValues();
    });
    connect(unit_, &QComboBox::activated, this, [this](int position) {
        // Both the position and the item's text are passed, so page_ gets the unit exactly as the
        // list shows it.
        page_.choose_unit(position, unit_->itemText(position).toStdString());
        ShowValues();
    });
    const value_field fields[4] = {value_field::sense, value_field::reference, value_field::shift,
                                   value_field::amplify};
    for (int i = 0; i < 4; ++i) {
        QLineEdit* edit = values_[i];
        const value_field field = fields[i];
        connect(edit, &QLineEdit::textEdited, this,
                [this, field, edit] { OnValueTyped(field, edit); });
    }

    // The whole template stays visible: the dialog grows to hold it.
    setMinimumSize(at(0, 0, 300, 220).size());
    // The timer is started later, in ShowSensors, once a channel has been filled.
    timer_.setInterval(kLevelPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { OnLevelTimer(); });
}

CChannelTab::~CChannelTab() = default;

bool CChannelTab::OnInitDialog() {
    CTab::OnInitDialog();
    // The range format and the decimal point are read here, before any Fill can show values.
    page_.set_range_format(Text(sid::range_format));
    page_.set_decimal_point(QLocale().decimalPoint().toStdString());
    unit_->clear();
    // Units are listed in id order from unit_g to unit_c. A string that does not load still gets
    // an empty item, so positions keep matching ids.
    for (int id = sid::unit_g; id <= sid::unit_c; ++id)
        unit_->addItem(LoadString(id) ? q(Buffer()) : QString());
    return true;
}

void CChannelTab::Fill(const velkor::object::ptr& object) {
    velkor::std::channel* channel = velkor::std::channel_of(object.get());
    // Objects that are not channels leave the page empty; object_ is kept only for a channel,
    // which keeps it alive.
    if (channel == nullptr)
        return;
    object_ = object;
    Fill(*channel);
}

void CChannelTab::Fill(velkor::std::channel& channel) {
    InitDialog();
    ::std::string path;
    // A channel on a vibrometer gets no sensor database path, and the path stays empty.
    if (!channel.on_vibrometer()) {
        ::std::string folder;
        if (folder_) {
            folder = folder_();
        } else {
            velkor::path paths;
            if (paths.Create(kDialogId))
                folder = paths.GetPath("DirConfig");
        }
        if (!folder.empty()) {
            // A trailing '/' is added when it is missing: "cfg" and "cfg/" both give "cfg/"
            // followed by the database file name.
            if (folder.back() != '/')
                folder += '/';
            path = folder + velkor::sensors::file_name;
        }
    }
    // The earlier problem text is kept so ShowSensorsProblem can withdraw it when it changes.
    const ::std::string before = page_.sensors_problem();
    page_.fill(&channel, path);
    ShowSensors();
    ShowSensorsProblem(before);
    FitToTexts();
}

void CChannelTab::ShowSensorsProblem(const ::std::string& before) {
    // Nothing happens when the problem text is unchanged; otherwise the old line is withdrawn and
    // the new one, if any, is shown.
    if (page_.sensors_problem() == before)
        return;
    if (!before.empty())
        WithdrawFailure(before);
    if (!page_.sensors_problem().empty())
        ShowFailure(page_.sensors_problem());
}

void CChannelTab::ShowSensors() {
    // Clearing and refilling the list changes the edit text, so showing_ keeps those changes out
    // of type_name.
    showing_ = true;
    name_->clear();
    for (const auto& s : page_.sensors())
        name_->addItem(q(s->name));
    showing_ = false;
    timer_.start();
    ShowValues();
}

void CChannelTab::ShowValues() {
    if (page_.channel() == nullptr)
        return;
    showing_ = true;
    if (name_->currentText() != q(page_.name()))
        name_->setEditText(q(page_.name()));
    if (unit_->currentText() != q(page_.unit()))
        unit_->setEditText(q(page_.unit()));
    state_->setChecked(page_.state());
    // Only a differential value of 1 shows as checked.
    differential_->setChecked(page_.differential() == 1);
    icp_->setCheckState(page_.icp() == 0   ? Qt::Unchecked
                        : page_.icp() == 2 ? Qt::PartiallyChecked
                                           : Qt::Checked);
    const value_field fields[4] = {value_field::sense, value_field::reference, value_field::shift,
                                   value_field::amplify};
    for (int i = 0; i < 4; ++i)
        if (values_[i]->text() != q(page_.value_text(fields[i])))
            values_[i]->setText(q(page_.value_text(fields[i])));
    range_->setText(q(page_.range()));

    // A read-only page disables the name, the unit, the range, the editors and the scale. The
    // check boxes and the gain follow their own rules from page_.
    const bool editable = !page_.read_only();
    state_->setEnabled(page_.state_enabled());
    differential_->setVisible(page_.differential_visible());
    differential_->setEnabled(page_.differential_enabled());
    icp_->setVisible(page_.icp_visible());
    icp_->setEnabled(page_.icp_enabled());
    gain_->setEnabled(page_.gain_spin_enabled());
    for (QWidget* w : {static_cast<QWidget*>(name_), static_cast<QWidget*>(unit_),
                       static_cast<QWidget*>(range_)})
        w->setEnabled(editable);
    for (QLineEdit* e : values_)
        e->setEnabled(editable);
    if (QWidget* scale = scale_.Window())
        scale->setEnabled(editable);
    showing_ = false;
}

void CChannelTab::OnValueTyped(value_field field, QLineEdit* edit) {
    // page_ may change what was typed; the editor is rewritten only when the result differs, and
    // setText raises no textEdited.
    page_.type_value(field, edit->text().toStdString());
    const QString shown = q(page_.value_text(field));
    if (edit->text() != shown)
        edit->setText(shown);
    ShowValues();
}

void CChannelTab::OnLevelTimer() {
    if (page_.channel() == nullptr)
        return;
    scale_.SetProperty(CHorScale::kValue, page_.level());
    page_.refresh_range();
    range_->setText(q(page_.range()));
    // A database that could not be read is listed once it reads.
    const ::std::string before = page_.sensors_problem();
    // The list is rebuilt only when refresh_sensors reports a change, for example once a database
    // that could not be read becomes readable.
    if (page_.refresh_sensors()) {
        ShowSensors();
        ShowSensorsProblem(before);
    }
}

::std::function<velkor::properties::revert_result()> CChannelTab::Revert() {
    page_.revert();
    // The restore happens here, so there is no step left for the device's worker.
    return {};
}

void CChannelTab::keyPressEvent(QKeyEvent* event) {
    // Esc cancels the dialog: the channel is restored before it is forwarded.
    if (event->key() == Qt::Key_Escape)
        page_.revert();
    CTab::keyPressEvent(event);
}

::std::string CChannelTab::CopyToClipboard() {
    if (page_.channel() == nullptr)
        return {};
    velkor::std::channel::record record{};
    // The copy fails when the name does not fit in the record.
    if (!page_.copy(record)) {
        // A record that cut the name would paste another name.
        return with_arg(*this, sid::copy_refused, too_long(*this));
    }
    velkor::qt::copy_channel(*QApplication::clipboard(), record);
    return {};
}

velkor::properties::apply_result CChannelTab::Apply() {
    using velkor::properties::page_refusal;
    velkor::properties::apply_result result;
    // Each refusal is named by the caption of its field's label. Trailing colons and spaces are
    // stripped, so a caption such as "Unit: " becomes "Unit".
    for (const page_refusal& r : page_.refusals()) {
        int caption = 0;
        switch (r.what) {
            case page_refusal::field::name:
                caption = 7001;
                break;
            case page_refusal::field::unit:
                caption = 7003;
                break;
            case page_refusal::field::sense:
                caption = 7008;
                break;
            case page_refusal::field::reference:
                caption = 7010;
                break;
            case page_refusal::field::shift:
                caption = 7012;
                break;
            case page_refusal::field::amplify:
                caption = 7014;
                break;
        }
        ::std::string name = Text(caption);
        while (!name.empty() && (name.back() == ':' || name.back() == ' '))
            name.pop_back();
        ::std::string why;
        switch (r.reason) {
            case page_refusal::why::too_long:
                why = too_long(*this);
                break;
            case page_refusal::why::not_a_number:
                why = Text(sid::not_a_number);
                break;
            case page_refusal::why::zero:
                why = Text(sid::not_zero);
                break;
        }
        result.fail(::std::move(name), ::std::move(why));
    }
    return result;
}

void CChannelTab::PasteFromClipboard() {
    if (page_.channel() == nullptr)
        return;
    // A null result means the clipboard holds nothing in the channel format.
    const auto record = velkor::qt::paste_channel(*QApplication::clipboard());
    if (!record)
        return;  // nothing of the format: the page stays as it is
    // Shown again as after a fill; the snapshot stays the one from before.
    page_.paste(*record);
    ShowSensors();
    ReportModified(true);  // the user's change as much as one typed
}

bool CChannelTab::ClipboardHasChannel() {
    // The clipboard is parsed in full on each call, just as a paste would parse it.
    return velkor::qt::paste_channel(*QApplication::clipboard()) != nullptr;
}
