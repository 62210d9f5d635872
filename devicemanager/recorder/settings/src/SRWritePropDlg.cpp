/*
 * Shows the recorder's write settings and passes them to a write_prop_model, which holds every
 * rule about them. OnInitDialog gathers a setup for the model: the data server's channels for this
 * device type and DSP, the digital port width, a DAC reader and a clock. It then builds the model,
 * runs its init and pushes the resulting state into the widgets. Every user action runs Pull
 * (widgets into the model's state), then the model handler, then Push (state and visibility back
 * into the widgets). Save asks the model to save and turns its outcome into the result that
 * DoModal returns.
 */
#include "velkor/devicemanager/recorder/SRWritePropDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTimeEdit>

#include <algorithm>
#include <ctime>

#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/recorder/SRDataPropDlg.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/kadc/kadc.h"

namespace rec = velkor::recorder;
namespace sid = velkor::strings::id;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The recorder's digital port width, through KADC; 0 when it cannot be read.
int ReadDigitalBits(int type, int number) {
    // The port is opened only to ask for its digital line count; after a successful open it is
    // closed on every path.
    if (KOpen(type, number) != KADC_OK)
        return 0;
    std::int32_t lines = 0;
    // A failed query counts as 0 lines, the same as a port that cannot be opened.
    if (KGetQuantityChannelDigPort(type, number, &lines) != KADC_OK)
        lines = 0;
    KClose(type, number);
    // The width is kept within 0..32, the bits that the model's 32-bit output mask can test.
    return std::clamp<int>(lines, 0, 32);
}

void FillList(QComboBox* box, const rec::list_control& list) {
    // Clearing drops the old items first; a selection of -1 leaves the box with no current item.
    box->clear();
    for (const auto& item : list.items)
        box->addItem(q(item));
    box->setCurrentIndex(list.selection);
}

}  // namespace

// Only widgets and connections are made here; texts and values arrive in OnInitDialog, where the
// model is built.
CSRWritePropDlg::CSRWritePropDlg(int deviceType, int dspNumber, std::string settingsFile,
                                 std::string generatorFile, int freeKb, QWidget* parent)
    : CAnchoredDialog(kDialogId, parent),
      deviceType_(deviceType),
      dspNumber_(dspNumber),
      settingsFile_(std::move(settingsFile)),
      generatorFile_(std::move(generatorFile)),
      freeKb_(freeKb) {
    Build();
    Connect();
}

CSRWritePropDlg::~CSRWritePropDlg() = default;

std::string CSRWritePropDlg::T(int id) {
    // A missing string gives an empty text; otherwise Buffer() holds the text that LoadString just
    // loaded.
    return LoadString(id) ? Buffer() : std::string();
}

void CSRWritePropDlg::Build() {
    // Template positions in dialog units of the window's font.
    const velkor::qt::dialog_units units(font());
    // Returns the widget with its own type, so each member can be assigned and configured in the
    // same statement.
    auto at = [&](auto* w, int id, int x, int y, int cx, int cy) {
        velkor::qt::set_control_id(w, id);
        w->setGeometry(units.rect(x, y, cx, cy));
        return w;
    };
    // Group frames first, so that they lie under the controls they gather.
    generatorGroup_ = at(new QGroupBox(this), kGeneratorGroup, 168, 130, 157, 68);
    monitoringGroup_ = at(new QGroupBox(this), kMonitoringGroup, 168, 202, 157, 112);

    infoLabel_ = at(new QLabel(this), kInfoLabel, 7, 5, 153, 8);
    info_ = at(new QListWidget(this), kInfo, 7, 15, 153, 150);
    // The list only informs, so no item can be selected.
    info_->setSelectionMode(QAbstractItemView::NoSelection);
    info_->setWordWrap(true);
    durationLabel_ = at(new QLabel(this), kDurationLabel, 7, 170, 153, 8);
    duration_ = at(new QLineEdit(this), kDuration, 7, 180, 70, 12);
    durationUnit_ = at(new QComboBox(this), kDurationUnit, 80, 180, 45, 12);
    delayLabel_ = at(new QLabel(this), kDelayLabel, 7, 198, 112, 8);
    delay_ = at(new QLineEdit(this), kDelay, 120, 196, 40, 12);
    dataButton_ = at(new QPushButton(this), kDataButton, 7, 214, 153, 14);
    multiple_ = at(new QCheckBox(this), kMultiple, 7, 234, 153, 10);
    gps_ = at(new QCheckBox(this), kGps, 7, 248, 153, 10);
    parametersLabel_ = at(new QLabel(this), kParametersLabel, 7, 264, 153, 8);
    primary_ = at(new QCheckBox(this), kPrimary, 7, 276, 72, 10);
    secondary_ = at(new QCheckBox(this), kSecondary, 82, 276, 78, 10);

    byEvent_ = at(new QCheckBox(this), kByEvent, 168, 5, 157, 10);
    digital_ = at(new QRadioButton(this), kDigital, 178, 18, 147, 10);
    analog_ = at(new QRadioButton(this), kAnalog, 178, 30, 147, 10);
    timer_ = at(new QRadioButton(this), kTimer, 178, 42, 147, 10);
    // The model keeps the radios exclusive and may leave all three unchecked.
    for (QRadioButton* r : {digital_, analog_, timer_})
        r->setAutoExclusive(false);
    inputLabel_ = at(new QLabel(this), kInputLabel, 178, 57, 70, 8);
    input_ = at(new QComboBox(this), kInput, 250, 55, 75, 12);
    edgeLabel_ = at(new QLabel(this), kEdgeLabel, 178, 73, 70, 8);
    edge_ = at(new QComboBox(this), kEdge, 250, 71, 75, 12);
    thresholdLabel_ = at(new QLabel(this), kThresholdLabel, 178, 89, 70, 8);
    threshold_ = at(new QLineEdit(this), kThreshold, 250, 87, 48, 12);
    thresholdUnit_ = at(new QLabel(this), kThresholdUnit, 300, 89, 25, 8);
    startTimeLabel_ = at(new QLabel(this), kStartTimeLabel, 178, 104, 147, 8);
    date_ = at(new QDateEdit(this), kDate, 178, 114, 66, 12);
    date_->setCalendarPopup(true);
    date_->setDisplayFormat("dd.MM.yyyy");
    time_ = at(new QTimeEdit(this), kTime, 246, 114, 50, 12);
    time_->setDisplayFormat("HH:mm:ss");
    addTime_ = at(new QPushButton(this), kAddTime, 298, 114, 13, 12);
    addTime_->setIcon(style()->standardIcon(QStyle::SP_FileDialogNewFolder));
    clearTimes_ = at(new QPushButton(this), kClearTimes, 312, 114, 13, 12);
    clearTimes_->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));

    generator_ = at(new QCheckBox(this), kGenerator, 175, 141, 145, 10);
    frequencyLabel_ = at(new QLabel(this), kFrequencyLabel, 175, 156, 64, 8);
    frequency_ = at(new QLineEdit(this), kFrequency, 240, 154, 78, 12);
    levelLabel_ = at(new QLabel(this), kLevelLabel, 175, 170, 64, 8);
    level_ = at(new QLineEdit(this), kLevel, 240, 168, 78, 12);
    offsetLabel_ = at(new QLabel(this), kOffsetLabel, 175, 184, 64, 8);
    offset_ = at(new QLineEdit(this), kOffset, 240, 182, 78, 12);

    monitoring_ = at(new QCheckBox(this), kMonitoring, 175, 213, 145, 10);
    monChannelLabel_ = at(new QLabel(this), kMonChannelLabel, 175, 228, 64, 8);
    monChannel_ = at(new QComboBox(this), kMonChannel, 240, 226, 78, 12);
    monDirectionLabel_ = at(new QLabel(this), kMonDirectionLabel, 175, 243, 64, 8);
    monDirection_ = at(new QComboBox(this), kMonDirection, 240, 241, 78, 12);
    monThresholdLabel_ = at(new QLabel(this), kMonThresholdLabel, 175, 258, 64, 8);
    monThreshold_ = at(new QLineEdit(this), kMonThreshold, 240, 256, 56, 12);
    monUnit_ = at(new QLabel(this), kMonUnit, 298, 258, 22, 8);
    monBitLabel_ = at(new QLabel(this), kMonBitLabel, 175, 273, 64, 8);
    monBit_ = at(new QComboBox(this), kMonBit, 240, 271, 78, 12);
    monLevelLabel_ = at(new QLabel(this), kMonLevelLabel, 175, 288, 64, 8);
    monLevel_ = at(new QComboBox(this), kMonLevel, 240, 286, 78, 12);

    save_ = at(new QPushButton(this), kSave, 200, 322, 60, 16);
    save_->setDefault(true);
    cancel_ = at(new QPushButton(this), kCancel, 265, 322, 60, 16);
    // The window size uses the same dialog units as the controls.
    resize(units.size(332, 345));
    // The information list takes what the window grows by; the rest keep
    // their places against the edges they are near.
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const int id = velkor::qt::control_id(w);
        // Only children with a control id are anchored; children without one are left out.
        if (id >= 0)
            Layout().Add(
                id, id == kInfo ? AnchorTop | AnchorBottom | AnchorLeft | AnchorRight : AnchorAuto);
    }
}

void CSRWritePropDlg::Connect() {
    // Each model action runs through Act (Pull, action, Push) and is skipped while pushing_ is
    // set, so writes from Push never reach the model as user actions.
    auto act = [this](auto* w, auto signal, void (rec::write_prop_model::*action)()) {
        connect(w, signal, this, [this, action] {
            if (!pushing_)
                Act(action);
        });
    };
    act(byEvent_, &QCheckBox::clicked, &rec::write_prop_model::on_start_by_event);
    act(digital_, &QRadioButton::clicked, &rec::write_prop_model::on_digital);
    act(analog_, &QRadioButton::clicked, &rec::write_prop_model::on_analog);
    act(timer_, &QRadioButton::clicked, &rec::write_prop_model::on_timer);
    act(primary_, &QCheckBox::clicked, &rec::write_prop_model::on_primary);
    act(secondary_, &QCheckBox::clicked, &rec::write_prop_model::on_secondary);
    act(generator_, &QCheckBox::clicked, &rec::write_prop_model::on_generator);
    act(monitoring_, &QCheckBox::clicked, &rec::write_prop_model::on_monitoring);
    act(addTime_, &QPushButton::clicked, &rec::write_prop_model::on_add_start_time);
    act(clearTimes_, &QPushButton::clicked, &rec::write_prop_model::on_clear_start_times);
    // The data button, Save and Cancel have their own handlers, because they do more than call one
    // model action.
    connect(dataButton_, &QPushButton::clicked, this, [this] { OnDataSettings(); });
    connect(save_, &QPushButton::clicked, this, [this] { OnSave(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
}

bool CSRWritePropDlg::OnInitDialog() {
    // Every text comes from the string table; an id without a string leaves its control empty.
    setWindowTitle(q(T(sid::rec_set_title)));
    const std::pair<QWidget*, int> texts[] = {
        {infoLabel_, sid::rec_set_info},
        {durationLabel_, sid::rec_set_duration},
        {delayLabel_, sid::rec_set_delay},
        {byEvent_, sid::rec_set_by_event},
        {digital_, sid::rec_set_digital},
        {analog_, sid::rec_set_analog},
        {timer_, sid::rec_set_timer},
        {inputLabel_, sid::rec_set_bit},
        {edgeLabel_, sid::rec_set_edge},
        {thresholdLabel_, sid::rec_set_threshold},
        {thresholdUnit_, sid::rec_set_unit},
        {startTimeLabel_, sid::rec_set_start_time},
        {parametersLabel_, sid::rec_set_parameters},
        {primary_, sid::rec_set_primary},
        {secondary_, sid::rec_set_secondary},
        {multiple_, sid::rec_set_multiple},
        {gps_, sid::rec_set_gps},
        {generatorGroup_, sid::rec_set_generation},
        {generator_, sid::rec_set_generator},
        {frequencyLabel_, sid::rec_set_gen_frequency},
        {levelLabel_, sid::rec_set_gen_level},
        {offsetLabel_, sid::rec_set_gen_offset},
        {monitoringGroup_, sid::rec_set_excess},
        {monitoring_, sid::rec_set_trace},
        {monChannelLabel_, sid::rec_set_channel},
        {monDirectionLabel_, sid::rec_set_above_below},
        {monThresholdLabel_, sid::rec_set_threshold},
        {monUnit_, sid::rec_set_unit},
        {monBitLabel_, sid::rec_set_bit},
        {monLevelLabel_, sid::rec_set_active_level},
        {dataButton_, sid::rec_set_data_button},
        {save_, sid::rec_set_save},
        {cancel_, sid::rec_set_cancel},
    };
    // QAbstractButton covers push, check and radio buttons; labels get their text and group boxes
    // get a title.
    for (const auto& [w, id] : texts) {
        const QString t = q(T(id));
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->setText(t);
        else if (auto* l = qobject_cast<QLabel*>(w))
            l->setText(t);
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            g->setTitle(t);
    }
    // The unit order seconds, minutes, hours gives indices 0, 1 and 2, which are the duration_unit
    // values the model uses.
    durationUnit_->addItems(
        {q(T(sid::rec_set_sec)), q(T(sid::rec_set_min)), q(T(sid::rec_set_hour))});
    CAnchoredDialog::OnInitDialog();

    // The recorder's channels: the data server's of this device type and DSP.
    rec::write_prop_setup setup;
    setup.device_type = deviceType_;
    setup.dsp_number = dspNumber_;
    setup.settings_file = settingsFile_;
    setup.generator_file = generatorFile_;
    setup.free_kb = freeKb_;
    // The exchanges object goes to the model unchanged; for device type 12 the model reads and
    // writes its settings block through it.
    setup.exchanges = exchanges_;
    // The locale's decimal separator lets the model read numbers typed with it, such as "1,5".
    setup.decimal_point = QLocale().decimalPoint().toStdString();
    // Without the data server, the setup has no channels and its output mask keeps its default.
    if (server_.Create(kServerId)) {
        server_.Connect();
        // The channel count is kept within 0..4096 before the loop, so a negative count runs no
        // iterations.
        const int count = std::clamp(server_.GetChannelCount(), 0, 4096);
        int first = -1;
        // Only channels of this device type and DSP number become the model's channels, in server
        // order; their positions in setup.channels are the indices that the model stores.
        for (int i = 0; i < count; ++i) {
            if (server_.GetChannelDeviceType(i) != deviceType_ ||
                server_.GetChannelDspNumber(i) != dspNumber_)
                continue;
            if (first < 0)
                first = i;
            // The block is any process's to write: the number is shown plus one.
            setup.channels.push_back({server_.GetChannelName(i), server_.GetChannelUnits(i),
                                      server_.GetChannelRange(i), server_.GetFrequency(i),
                                      std::clamp(server_.GetChannelNumberOnDevice(i), -1, 4095)});
        }
        // The output-enable mask is read for the device of the first matching channel.
        if (first >= 0)
            setup.output_mask = server_.GetDigitalOutputEnable(server_.GetChannelDevice(first));
    }
    // When digitalBits_, readDac_, messages_ or runData_ are set, they replace the hardware query,
    // DAC read, message box or data dialog.
    setup.digital_bits = digitalBits_ ? digitalBits_() : ReadDigitalBits(deviceType_, dspNumber_);
    const int type = deviceType_, number = dspNumber_;
    // The default reader captures copies of the type and number, so it does not refer back to the
    // dialog.
    setup.read_dac = readDac_ ? readDac_ : [type, number](rec::dac_params& p) {
        return rec::read_dac_params(type, number, p);
    };
    // The model gets the present time as whole seconds since the epoch.
    setup.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    // The dialog serves as the model's view; the dialog owns model_, so the model's reference to
    // it stays valid while the model exists.
    rec::write_prop_view& view = *this;
    model_ = std::make_unique<rec::write_prop_model>(std::move(setup), view);
    // init may already warn, for example when the settings cannot be read; the dialog is not shown
    // yet, so warn gives the box no parent.
    model_->init();
    Push();
    // Fitting runs last, after the texts and the visibility are set.
    FitToTexts();
    return true;
}

void CSRWritePropDlg::warn(const std::string& text, const std::string& caption) {
    if (messages_) {
        messages_(text, caption);
        return;
    }
    // The box is parented to the dialog only once the dialog is shown; during OnInitDialog it has
    // no parent.
    QMessageBox::warning(isVisible() ? this : nullptr, q(caption), q(text),
                         QMessageBox::Ok | QMessageBox::Cancel);
}

void CSRWritePropDlg::Pull() {
    // Pull copies every widget's value into the model's state, including values of hidden widgets.
    auto& s = model_->state;
    s.duration_text = duration_->text().toStdString();
    s.duration_unit = durationUnit_->currentIndex();
    s.delay_text = delay_->text().toStdString();
    s.start_by_event = byEvent_->isChecked();
    s.digital = digital_->isChecked();
    s.analog = analog_->isChecked();
    s.timer = timer_->isChecked();
    s.input.selection = input_->currentIndex();
    s.edge.selection = edge_->currentIndex();
    s.threshold_text = threshold_->text().toStdString();
    // The date and time pickers are read as local time and turned into seconds since the epoch.
    s.start_time = QDateTime(date_->date(), time_->time()).toSecsSinceEpoch();
    s.primary = primary_->isChecked();
    s.secondary = secondary_->isChecked();
    s.multiple = multiple_->isChecked();
    s.gps = gps_->isChecked();
    s.generator = generator_->isChecked();
    s.generator_frequency = frequency_->text().toStdString();
    s.generator_level = level_->text().toStdString();
    s.generator_offset = offset_->text().toStdString();
    s.monitoring = monitoring_->isChecked();
    s.monitor_channel.selection = monChannel_->currentIndex();
    s.monitor_direction.selection = monDirection_->currentIndex();
    s.monitor_threshold_text = monThreshold_->text().toStdString();
    s.monitor_bit.selection = monBit_->currentIndex();
    s.monitor_level.selection = monLevel_->currentIndex();
}

void CSRWritePropDlg::Push() {
    // While pushing_ is set, signals caused by the writes below do not run model actions.
    pushing_ = true;
    const auto& s = model_->state;
    duration_->setText(q(s.duration_text));
    durationUnit_->setCurrentIndex(s.duration_unit);
    // The model disables the duration when continuous recording fixes it to the estimated maximum.
    duration_->setEnabled(s.duration_enabled);
    durationUnit_->setEnabled(s.duration_enabled);
    delay_->setText(q(s.delay_text));
    byEvent_->setChecked(s.start_by_event);
    digital_->setChecked(s.digital);
    analog_->setChecked(s.analog);
    timer_->setChecked(s.timer);
    // The same row lists bits for a digital start and channels for an analog start, so its label
    // follows the model.
    inputLabel_->setText(q(T(s.input_is_channel ? sid::rec_set_channel : sid::rec_set_bit)));
    FillList(input_, s.input);
    FillList(edge_, s.edge);
    threshold_->setText(q(s.threshold_text));
    // An empty unit keeps the label's current text, which is the generic unit string set in
    // OnInitDialog.
    if (!s.threshold_unit.empty())
        thresholdUnit_->setText(q(s.threshold_unit));
    // Seconds since the epoch are split back into local date and time, the inverse of Pull.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(s.start_time);
    date_->setDate(when.date());
    time_->setTime(when.time());
    primary_->setChecked(s.primary);
    secondary_->setChecked(s.secondary);
    multiple_->setChecked(s.multiple);
    gps_->setChecked(s.gps);
    generator_->setChecked(s.generator);
    frequency_->setText(q(s.generator_frequency));
    level_->setText(q(s.generator_level));
    offset_->setText(q(s.generator_offset));
    monitoring_->setChecked(s.monitoring);
    FillList(monChannel_, s.monitor_channel);
    FillList(monDirection_, s.monitor_direction);
    monThreshold_->setText(q(s.monitor_threshold_text));
    if (!s.monitor_unit.empty())
        monUnit_->setText(q(s.monitor_unit));
    FillList(monBit_, s.monitor_bit);
    FillList(monLevel_, s.monitor_level);
    info_->clear();
    // The list's texts carry line feeds that space the lines out; one item
    // shows its text without them.
    for (const auto& line : s.info)
        info_->addItem(q(line).trimmed());
    // Save stays disabled when the model could not read the settings.
    save_->setEnabled(s.can_save);

    using namespace velkor::recorder;
    // Each group of widgets shows or hides together, as the model's visible() decides for the
    // given part bits.
    const auto show = [this](std::initializer_list<QWidget*> ws, unsigned p) {
        const bool on = model_->visible(p);
        for (QWidget* w : ws)
            w->setVisible(on);
    };
    show({delayLabel_, delay_}, group::delay_row);
    // Part 0 always passes visible(), so the start-by-event box is always shown.
    show({byEvent_}, 0);
    show({digital_}, group::digital_radio);
    show({analog_}, part::analog_radio);
    show({timer_}, group::timer_radio);
    show({inputLabel_, input_}, part::input_row);
    show({edgeLabel_, edge_}, part::edge_row);
    show({thresholdLabel_, threshold_, thresholdUnit_}, part::threshold_row);
    show({startTimeLabel_, date_, time_, addTime_, clearTimes_}, group::start_time_row);
    show({parametersLabel_, primary_, secondary_}, group::recorded_parameters);
    show({gps_}, group::gps_box);
    show({generatorGroup_, generator_}, group::generator);
    show({frequencyLabel_, frequency_, levelLabel_, level_, offsetLabel_, offset_},
         part::generator_values);
    show({monitoringGroup_, monitoring_}, group::monitoring);
    show({monChannelLabel_, monChannel_, monDirectionLabel_, monDirection_, monThresholdLabel_,
          monThreshold_, monUnit_, monBitLabel_, monBit_, monLevelLabel_, monLevel_},
         part::monitoring_rows);
    show({dataButton_}, group::data_button);
    pushing_ = false;
}

void CSRWritePropDlg::Act(void (rec::write_prop_model::*action)()) {
    Pull();
    ((*model_).*action)();
    Push();
}

void CSRWritePropDlg::OnDataSettings() {
    Pull();
    // The data values come from the stored data flags; values the user has typed elsewhere are not
    // involved.
    auto values = model_->data_values();
    bool saved = false;
    if (runData_) {
        saved = runData_(values);
    } else {
        // When runData_ is not set, the data dialog is shown as a modal child and starts from the
        // stored modes.
        CSRDataPropDlg dlg(values.copy, values.split, values.replace, values.continuous);
        saved = dlg.exec() == CSRDataPropDlg::kSave;
        // The fields are copied back even after Cancel; only a save passes them on to the model.
        values = {dlg.m_copyMode, dlg.m_splitMode, dlg.m_replace, dlg.m_continuous};
    }
    if (saved)
        model_->set_data_values(values);
}

void CSRWritePropDlg::OnSave() {
    Pull();
    // The model checks and writes everything; the dialog only maps the outcome.
    switch (model_->save()) {
        case rec::save_outcome::saved:
            result_ = rec::write_prop_result::saved;
            done(QDialog::Accepted);
            break;
        // done is used here instead of reject, so save_failed is not overwritten by cancelled.
        case rec::save_outcome::failed:
            result_ = rec::write_prop_result::save_failed;
            done(QDialog::Rejected);
            break;
        case rec::save_outcome::refused:
            // Refused leaves the dialog open; the model has already warned, and Push shows its
            // state again.
            Push();
            break;
    }
}

void CSRWritePropDlg::reject() {
    // Escape, the close box and Cancel all pass through here.
    result_ = rec::write_prop_result::cancelled;
    QDialog::reject();
}

rec::write_prop_result CSRWritePropDlg::DoModal() {
    // The result is reset before each run, so a dialog closed in any way other than Save reports
    // cancelled.
    result_ = rec::write_prop_result::cancelled;
    exec();
    return result_;
}
