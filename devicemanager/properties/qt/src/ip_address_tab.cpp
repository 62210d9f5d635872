/*
 * Edits a device's Ethernet settings. The constructor lays out labels, six edits and two radio
 * pairs in dialog units. Fill reads every setting with one read_ethernet call and formats it into
 * the controls. Apply parses the address, mask, gateway and timeout and gathers every failure in
 * one apply_result. Only when nothing failed does it write all settings with one save_ethernet
 * call. Port and MAC are shown but never written.
 */
#include "velkor/devicemanager/properties/ip_address_tab.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "velkor/devicemanager/properties/device_pages.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_ids.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

namespace sid = velkor::strings::id;

template <class W>
W* make(QWidget* parent, int id, int x, int y, int cx, int cy) {
    auto* w = new W(parent);
    velkor::qt::set_control_id(w, id);
    w->setGeometry(velkor::qt::dialog_units(parent->font()).rect(x, y, cx, cy));
    return w;
}

// A label's text as the name of its setting: without the closing colon.
::std::string setting_name(CLocalized& texts, int id) {
    ::std::string name = texts.Text(id);
    // This trims only at the end, so "Mask: " gives "Mask". A text made only of colons and spaces
    // becomes empty.
    while (!name.empty() && (name.back() == ':' || name.back() == ' '))
        name.pop_back();
    return name;
}

::std::string with_arg(CLocalized& texts, int id, const ::std::string& arg) {
    ::std::string text = texts.Text(id);
    // Only the first "%s" is replaced. A text without one comes back unchanged.
    const auto at = text.find("%s");
    if (at != ::std::string::npos)
        text.replace(at, 2, arg);
    return text;
}

}  // namespace

CIpAddressTab::CIpAddressTab() : CTab(kDialogId, velkor::properties::page_kind::ip_address) {
    int y = 10;
    // The labels step down 20 units each, from 10 to 110. The edits use their own uneven rows, so
    // the two need not line up.
    for (int id : {5001, 5003, 5005, 5007, 5009, 5011}) {
        make<QLabel>(this, id, 10, y, 70, 8);
        y += 20;
    }
    address_ = make<QLineEdit>(this, 5002, 95, 10, 100, 14);
    mask_ = make<QLineEdit>(this, 5004, 95, 28, 100, 14);
    gateway_ = make<QLineEdit>(this, 5006, 95, 48, 100, 14);
    port_ = make<QLineEdit>(this, 5008, 95, 70, 100, 14);
    mac_ = make<QLineEdit>(this, 5010, 95, 90, 100, 14);
    timeout_ = make<QLineEdit>(this, 5012, 95, 108, 100, 14);
    port_->setReadOnly(true);
    mac_->setReadOnly(true);
    // Digits only; nine of them stay far inside a 64-bit count of seconds.
    timeout_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), this));
    // Only digits and dots, at most 15 characters, which is the length of 255.255.255.255. Octet
    // ranges are not checked here but by parse_address in Apply.
    const QRegularExpression address(QStringLiteral("[0-9.]{0,15}"));
    for (QLineEdit* e : {address_, mask_, gateway_})
        e->setValidator(new QRegularExpressionValidator(address, this));
    make<QGroupBox>(this, 5013, 5, 130, 140, 50);
    duplex_[0] = make<QRadioButton>(this, 5014, 15, 146, 80, 8);
    duplex_[1] = make<QRadioButton>(this, 5015, 15, 160, 80, 8);
    make<QGroupBox>(this, 5016, 150, 130, 145, 50);
    speed_[0] = make<QRadioButton>(this, 5017, 160, 146, 62, 10);
    speed_[1] = make<QRadioButton>(this, 5018, 160, 160, 58, 10);
    // Two radio groups on one page.
    auto* duplex = new QButtonGroup(this);
    auto* speed = new QButtonGroup(this);
    // Each pair gets ids 0 and 1 in its own group, so choosing a duplex button never clears a
    // speed button.
    for (int i = 0; i < 2; ++i) {
        duplex->addButton(duplex_[i], i);
        speed->addButton(speed_[i], i);
    }
    // These defaults stand until Fill reads real values, and they stay if the read fails.
    duplex_[0]->setChecked(true);
    speed_[0]->setChecked(true);
}

// The lookup is by control id. An id that belongs to none of the six edits gives nullptr.
QLineEdit* CIpAddressTab::Edit(int id) const {
    for (QLineEdit* e : {address_, mask_, gateway_, port_, mac_, timeout_})
        if (velkor::qt::control_id(e) == id)
            return e;
    return nullptr;
}

QRadioButton* CIpAddressTab::Radio(int id) const {
    for (QRadioButton* r : {duplex_[0], duplex_[1], speed_[0], speed_[1]})
        if (velkor::qt::control_id(r) == id)
            return r;
    return nullptr;
}

void CIpAddressTab::Fill(const velkor::object::ptr& object) {
    if (auto* device = velkor::std::device_of(object.get()))
        Fill(*device);
}

void CIpAddressTab::Fill(velkor::std::device& device) {
    device_ = &device;
    ::std::uint8_t ip[4] = {}, mask[4] = {}, gateway[4] = {}, mac[6] = {};
    ::std::uint16_t port = 0, timeout = 0;
    bool full_duplex = false, speed100 = false;
    // FitToTexts runs before the early return, so the page is still sized when the read fails and
    // the edits stay empty.
    readOk_ = device.read_ethernet(ip, mask, gateway, port, mac, timeout, full_duplex, speed100);
    FitToTexts();
    if (!readOk_)
        return;  // the dialog adds the page only when the device has the settings
    using namespace velkor::properties;
    address_->setText(QString::fromStdString(address_text(ip)));
    mask_->setText(QString::fromStdString(address_text(mask)));
    gateway_->setText(QString::fromStdString(address_text(gateway)));
    port_->setText(QString::number(port));
    mac_->setText(QString::fromStdString(mac_text(mac)));
    timeout_->setText(QString::number(timeout_minutes(timeout)));
    // Index 0 means full duplex and 100 speed. Apply reads index 0 back the same way, so the two
    // mappings must change together.
    duplex_[full_duplex ? 0 : 1]->setChecked(true);
    speed_[speed100 ? 0 : 1]->setChecked(true);
}

velkor::properties::apply_result CIpAddressTab::Apply() {
    velkor::properties::apply_result result;
    if (device_ == nullptr)
        return result;
    ::std::uint8_t addresses[3][4] = {};
    const QLineEdit* edits[3] = {address_, mask_, gateway_};
    const int labels[3] = {5001, 5003, 5005};
    for (int i = 0; i < 3; ++i)
        if (!velkor::properties::parse_address(edits[i]->text().toStdString(), addresses[i]))
            result.fail(setting_name(*this, labels[i]), Text(sid::not_an_address));
    // A timeout the device's 16-bit seconds cannot hold is refused here, not
    // wrapped into a short one.
    bool number = false;
    // Empty or non-numeric text sets number to false and is refused like an overlong timeout.
    const long long minutes = timeout_->text().toLongLong(&number);
    const auto seconds =
        number ? velkor::properties::timeout_seconds(minutes) : ::std::optional<::std::uint16_t>{};
    if (!seconds)
        result.fail(setting_name(*this, 5011),
                    with_arg(*this, sid::timeout_too_long, ::std::to_string(65535 / 60)));
    if (!result.ok())
        return result;  // nothing is written while a value is refused
    // Here seconds holds a value, because an empty optional already failed the result above. Both
    // radio values are read from index 0.
    const int code = device_->save_ethernet(addresses[0], addresses[1], addresses[2], *seconds,
                                            duplex_[0]->isChecked(), speed_[0]->isChecked());
    // Written through KADC in this program.
    if (code != 0)
        result.fail(Text(sid::ethernet), velkor::properties::refusal_text(
                                             code, velkor::std::is_network_module(device_->dsp)));
    // A nonzero code from the device becomes one failure under the Ethernet heading. Its text
    // depends on whether the device's dsp is a network module.
    return result;
}
