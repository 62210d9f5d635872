/*
 * Builds a device property page for synchronisation. The constructor places each control at fixed
 * dialog-unit positions and records it by id. Fill loads the device's digital-port roles, GPS
 * availability and PTP settings, then hides the sections the device lacks and shifts the rest up.
 * Activate starts a one-second timer, and each Tick polls the device for its time, lock state, PPS
 * counter and satellite count. Apply checks the three PTP numbers before writing the roles and PTP
 * settings back, and collects any refusals in its result. Tick and Apply do nothing until Fill has
 * set the device.
 */
#include "velkor/devicemanager/properties/sync_tab.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpressionValidator>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_ids.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

namespace sid = velkor::strings::id;

::std::string setting_name(CLocalized& texts, int id) {
    ::std::string name = texts.Text(id);
    // Trims trailing colons, spaces and asterisks so a label's text can name its setting in a
    // failure message; for example "Domain: *" becomes "Domain".
    while (!name.empty() && (name.back() == ':' || name.back() == ' ' || name.back() == '*'))
        name.pop_back();
    return name;
}

// The 16 x 16 PPS lamp: green for a pulse, grey without.
QPixmap lamp(int icon) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::darkGray);
    // Any icon value other than kPpsOn draws the grey lamp.
    p.setBrush(icon == CSyncTab::kPpsOn ? QColor(40, 200, 60) : QColor(170, 170, 170));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    return pixmap;
}

const int kPtpControls[] = {6007, 6008, 6012, 6013, 6014, 6015, 6016, 6009, 6010, 6011};

}  // namespace

// Holds the PTP settings last read from or written to the device, so Apply sends back the fields
// this page does not edit unchanged.
struct CSyncTab::ptp_values {
    velkor::std::device::ptp_settings read;
};

CSyncTab::CSyncTab() : CTab(kDialogId, velkor::properties::page_kind::sync) {
    const velkor::qt::dialog_units units(font());
    // Sets the widget's id and its geometry in dialog units of the page font, records it in
    // controls_ so Control and Arrange can find it by id, and returns it with the type it was
    // created as.
    auto make = [this, &units]<class W>(W* w, int id, int x, int y, int cx, int cy) {
        velkor::qt::set_control_id(w, id);
        w->setGeometry(units.rect(x, y, cx, cy));
        controls_[id] = w;
        return w;
    };
    // Group boxes first: the controls inside draw over them.
    make(new QGroupBox(this), 6001, 5, 29, 290, 30);
    make(new QGroupBox(this), 6017, 5, 61, 290, 30);
    make(new QGroupBox(this), 6007, 5, 92, 290, 110);
    make(new QLabel(this), 6004, 10, 10, 90, 8);
    time_ = make(new QLineEdit(this), 6005, 100, 10, 100, 12);
    synchronised_ = make(new QCheckBox(this), 6006, 200, 10, 85, 10);
    portMaster_ = make(new QCheckBox(this), 6002, 15, 42, 130, 10);
    portSlave_ = make(new QCheckBox(this), 6003, 154, 42, 130, 10);
    make(new QLabel(this), 6018, 15, 74, 85, 8);
    satellites_ = make(new QLineEdit(this), 6019, 100, 74, 45, 14);
    make(new QLabel(this), 6020, 155, 74, 85, 8);
    pps_ = make(new QLabel(this), 6021, 258, 74, 20, 20);
    ptpMaster_ = make(new QCheckBox(this), 6008, 15, 105, 130, 10);
    ptpSlave_ = make(new QCheckBox(this), 6009, 155, 105, 130, 10);
    make(new QLabel(this), 6012, 15, 123, 130, 8);
    priority1_ = make(new QLineEdit(this), 6013, 15, 135, 130, 14);
    make(new QLabel(this), 6014, 15, 153, 130, 8);
    priority2_ = make(new QLineEdit(this), 6015, 15, 165, 130, 14);
    make(new QLabel(this), 6010, 155, 123, 130, 8);
    domain_ = make(new QLineEdit(this), 6011, 155, 135, 130, 14);
    make(new QLabel(this), 6016, 15, 186, 170, 8);
    time_->setReadOnly(true);
    satellites_->setReadOnly(true);
    // The lock state is only shown, filled in by Tick, and the user cannot toggle it.
    synchronised_->setEnabled(false);
    SetPpsIcon(kPpsOff);

    // The validator allows up to three digits, so up to 999 can be typed; Apply's byte_value check
    // decides whether the value is accepted.
    const QRegularExpression digits(QStringLiteral("[0-9]{0,3}"));
    for (QLineEdit* e : {domain_, priority1_, priority2_}) {
        e->setText(QStringLiteral("0"));
        e->setValidator(new QRegularExpressionValidator(digits, this));
        // An emptied number edit shows 0 at once, so the values stay numbers.
        connect(e, &QLineEdit::textChanged, this, [e](const QString& text) {
            if (text.isEmpty())
                e->setText(QString::fromStdString(velkor::properties::number_edit_text("")));
        });
    }
    // The digital-port roles exclude each other; PTP master and slave do not.
    connect(portMaster_, &QCheckBox::clicked, this, [this] {
        // clicked is emitted only by user action, not by setChecked, so Fill can set both roles
        // from the device without this handler clearing one.
        if (portMaster_->isChecked())
            portSlave_->setChecked(false);
    });
    connect(portSlave_, &QCheckBox::clicked, this, [this] {
        if (portSlave_->isChecked())
            portMaster_->setChecked(false);
    });
    connect(ptpMaster_, &QCheckBox::clicked, this, [this] {
        // The priorities are editable only while PTP master is checked; Fill sets the same state
        // from the read settings.
        priority1_->setEnabled(ptpMaster_->isChecked());
        priority2_->setEnabled(ptpMaster_->isChecked());
    });
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
}

CSyncTab::~CSyncTab() = default;

bool CSyncTab::OnInitDialog() {
    CTab::OnInitDialog();
    AddTooltip(6002, sid::tip_allow_master);
    AddTooltip(6008, sid::tip_allow_master);
    AddTooltip(6003, sid::tip_allow_slave);
    AddTooltip(6009, sid::tip_allow_slave);
    AddTooltip(6011, sid::tip_ptp_domain);
    AddTooltip(6013, sid::tip_absolute_priority);
    AddTooltip(6015, sid::tip_relative_priority);
    // The table keeps the line break as "\n".
    pps_->setToolTip(QString::fromStdString(Text(sid::tip_pps))
                         .replace(QStringLiteral("\\n"), QStringLiteral("\n")));
    SetPpsIcon(ppsIcon_);
    return true;
}

// Returns nullptr for an id the constructor did not create; Arrange skips such ids.
QWidget* CSyncTab::Control(int id) const {
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

void CSyncTab::Fill(const velkor::object::ptr& object) {
    if (auto* device = velkor::std::device_of(object.get()))
        Fill(*device);
}

void CSyncTab::Fill(velkor::std::device& device) {
    device_ = &device;
    // Clears the section flags so a previously filled device's sections do not carry over.
    sections_ = {};
    if (device.is_sync_type()) {
        bool master = false, slave = false;
        // sync_roles fills master and slave through its reference parameters.
        device.sync_roles(master, slave);
        portMaster_->setChecked(master);
        portSlave_->setChecked(slave);
        sections_.digital_port = true;
    }
    hasGps_ = device.has_sync_info();
    sections_.gps = hasGps_;
    // Only a successful read creates ptp_, and Activate and Apply test ptp_ to decide whether PTP
    // polling and writing happen.
    if (auto read = device.read_ptp_settings()) {
        ptp_ = ::std::make_unique<ptp_values>(ptp_values{*read});
        ptpMaster_->setChecked(read->master);
        ptpSlave_->setChecked(read->slave);
        domain_->setText(QString::number(read->domain));
        priority1_->setText(QString::number(read->priority1));
        priority2_->setText(QString::number(read->priority2));
        priority1_->setEnabled(read->master);
        priority2_->setEnabled(read->master);
        sections_.ptp = true;
    }
    Arrange();
}

int CSyncTab::SectionMove(int pixels, const QFont& font) {
    // The moves fit the template in the 13-pixel font it was made for; in
    // this page's font they are as many of its dialog units.
    const velkor::qt::dialog_units units(font);
    // Scales by this font's vertical base unit against 13. For example, with base_y 16, a move of
    // 13 becomes round(13 × 16 / 13) = 16 pixels, and a move of 10 becomes round(12.3) = 12.
    return static_cast<int>(std::lround(pixels * units.base_y() / 13.0));
}

void CSyncTab::Arrange() {
    // For each control id, sync_arrangement says from the present sections whether to hide the
    // control and how far to move it up.
    for (const auto& [id, move] : velkor::properties::sync_arrangement(sections_)) {
        QWidget* w = Control(id);
        if (w == nullptr)
            continue;
        if (move.hidden)
            w->hide();
        if (move.up != 0)
            w->move(w->x(), w->y() - SectionMove(move.up, font()));
    }
    // The sections left out stay hidden, and others took their places.
    FitToTexts(false);
}

void CSyncTab::Activate() {
    // Polls only when there is something to show: GPS info or PTP settings read by Fill.
    if (hasGps_ || ptp_)
        timer_->start(1000);
}

void CSyncTab::Deactivate() {
    timer_->stop();
}

bool CSyncTab::Polling() const {
    return timer_->isActive();
}

void CSyncTab::SetPpsIcon(int icon) {
    ppsIcon_ = icon;
    pps_->setPixmap(lamp(icon));
}

void CSyncTab::Tick() {
    if (device_ == nullptr)
        return;
    ::std::uint64_t time = 0;
    bool synchronised = false;
    ::std::uint8_t pps = 0, satellites = 0;
    // read_sync_info returns its values through the references; a false result leaves every
    // control as it was.
    if (!device_->read_sync_info(time, synchronised, pps, satellites))
        return;  // no answer this second: the last state stays
    time_->setText(QString::fromStdString(velkor::properties::device_time_text(time)));
    synchronised_->setChecked(synchronised);
    satellites_->setText(QString::number(satellites));
    // The lamp lights when the PPS counter changed since the previous tick, meaning a pulse
    // arrived. For example, 4 then 5 lights it, while 5 then 5 turns it grey.
    SetPpsIcon(pps != lastPps_ ? kPpsOn : kPpsOff);
    lastPps_ = pps;
}

::std::string CSyncTab::RefusalText(int code) const {
    // The roles and PTP settings are written through KADC in this program.
    return velkor::properties::refusal_text(code, velkor::std::is_network_module(device_->dsp));
}

velkor::properties::apply_result CSyncTab::Apply() {
    velkor::properties::apply_result result;
    if (device_ == nullptr)
        return result;
    // Check every value first: nothing is written while one is refused.
    ::std::optional<::std::uint8_t> bytes[3];
    if (ptp_) {
        const QLineEdit* edits[3] = {domain_, priority1_, priority2_};
        const int labels[3] = {6010, 6012, 6014};
        for (int i = 0; i < 3; ++i) {
            bytes[i] = velkor::properties::byte_value(edits[i]->text().toStdString());
            if (!bytes[i])
                result.fail(setting_name(*this, labels[i]), Text(sid::not_a_byte));
        }
        if (!result.ok())
            return result;
    }
    if (device_->is_sync_type()) {
        const bool master = portMaster_->isChecked();
        const bool slave = portSlave_->isChecked();
        // A nonzero code is a refusal and is turned into text by RefusalText. A refused role write
        // does not stop the PTP write below.
        if (const int code = device_->write_sync(&master, &slave); code != 0)
            result.fail(Text(sid::sync_roles), RefusalText(code));
    }
    // PTP settings go back only when they came from the device: a failed
    // read leaves nothing to write.
    if (ptp_) {
        // Starting from the stored settings keeps every field this page does not edit as the
        // device last had it.
        auto settings = ptp_->read;
        settings.master = ptpMaster_->isChecked();
        settings.slave = ptpSlave_->isChecked();
        // Dereferencing is valid here because any empty value made Apply return before anything
        // was written.
        settings.domain = *bytes[0];
        settings.priority1 = *bytes[1];
        settings.priority2 = *bytes[2];
        if (const int code = device_->save_ptp(settings); code != 0)
            result.fail(Text(sid::ptp), RefusalText(code));
        else
            ptp_->read = settings;
    }
    return result;
}
