// First: the page's header declares velkor::std, in which these headers'
// "std" would be looked up.
// clang-format off
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/properties/frequency_tab.h"
// clang-format on

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

#include "velkor/devicemanager/properties/device_pages.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/kadc/kadc.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/properties/device_revert.h"
#include "velkor/devicemanager/std/device.h"

namespace {

// Template positions in dialog units of the page's font.
template <class W>
W* make(QWidget* parent, int id, int x, int y, int cx, int cy) {
    auto* w = new W(parent);
    velkor::qt::set_control_id(w, id);
    w->setGeometry(velkor::qt::dialog_units(parent->font()).rect(x, y, cx, cy));
    return w;
}

}  // namespace

CFrequencyTab::CFrequencyTab() : CTab(kDialogId, velkor::properties::page_kind::frequency) {
    // The template's size: the anchors keep the controls' margins from it.
    resize(velkor::qt::dialog_units(font()).size(300, 200));
    make<QGroupBox>(this, 3001, 5, 5, 290, 50);
    make<QLabel>(this, 3002, 11, 20, 278, 8);
    adc_ = make<QComboBox>(this, kAdcCombo, 11, 35, 150, 14);
    make<QGroupBox>(this, 3004, 5, 60, 290, 50);
    make<QLabel>(this, 3005, 11, 75, 278, 8);
    dac_ = make<QComboBox>(this, kDacCombo, 11, 90, 150, 14);
    for (QComboBox* combo : {adc_, dac_})
        connect(combo, &QComboBox::currentIndexChanged, this, [this, combo] {
            if (!filling_)
                OnRateChanged(combo);
        });
}

CFrequencyTab::~CFrequencyTab() = default;

bool CFrequencyTab::OnInitDialog() {
    Layout().SetTakeAllChildren(true, 208);
    return CTab::OnInitDialog();
}

void CFrequencyTab::Fill(const velkor::object::ptr& object) {
    if (auto* device = velkor::std::device_of(object.get()))
        Fill(*device);
}

void CFrequencyTab::Fill(velkor::std::device& device) {
    device_ = &device;
    memento_ = ::std::make_shared<velkor::memento<velkor::std::device>>(&device);
    FillCombo(&velkor::std::device::adc_frequency_list, adc_);
    FillCombo(&velkor::std::device::dac_frequency_list, dac_);
    FitToTexts();
}

float CFrequencyTab::FillCombo(ListFn list, QComboBox* combo) {
    filling_ = true;
    combo->clear();
    ::std::vector<float> rates;
    const float current = (device_->*list)(rates);
    if (!rates.empty()) {
        combo->setEnabled(true);
        for (float hz : rates)
            combo->addItem(QString::fromStdString(velkor::properties::rate_text(hz)));
        combo->setCurrentIndex(velkor::properties::rate_selection(rates, current));
    } else {
        combo->setEnabled(false);
        combo->addItem(QStringLiteral("0"));
        combo->setCurrentIndex(0);
    }
    filling_ = false;
    return current;
}

void CFrequencyTab::OnRateChanged(QComboBox* combo) {
    if (device_ == nullptr || combo->currentIndex() < 0)
        return;
    namespace sid = velkor::strings::id;
    const float hz = combo->currentText().toFloat();
    const bool dac = combo == dac_;
    const float set = dac ? device_->set_dac_frequency(&hz) : device_->set_adc_frequency(&hz);
    // A rate refused comes back as 0, without the driver's code: the status
    // of that request says who refused it (read before the lists are asked
    // for again).
    const int why =
        set == 0.0f && device_->server != nullptr ? device_->server->LastRequestStatus() : 0;
    // The rate the device runs at now: a refused one shows as before.
    const float now = dac ? FillCombo(&velkor::std::device::dac_frequency_list, dac_)
                          : FillCombo(&velkor::std::device::adc_frequency_list, adc_);
    const int slot = dac ? 1 : 0;
    if (!said_[slot].empty())
        WithdrawFailure(said_[slot]);
    said_[slot].clear();
    refused_[slot].clear();
    if (set == hz)
        return;
    // Not taken: the page says so at once, and OK names it, rather than
    // showing the kept rate as if it had been the user's choice.
    // The device's own refusal shows the rate it kept; anyone else's (another
    // program holding its commands, a module not ready) is named instead.
    const ::std::string rate = velkor::properties::rate_text(hz);
    const bool device_kept =
        set > 0.0f ||
        (set == 0.0f && now > 0.0f && (why == 0 || why == KADC_E_DEVICE || why == KADC_E_RANGE));
    if (device_kept)
        refused_[slot] = velkor::strings::format(
            sid::rate_not_taken, {rate, velkor::properties::rate_text(set > 0.0f ? set : now)});
    else
        refused_[slot] = velkor::properties::refusal_text(set < 0.0f ? static_cast<int>(set) : why);
    said_[slot] = velkor::strings::format(
        sid::rate_not_changed,
        {velkor::strings::format(dac ? sid::setting_dac_rate : sid::setting_adc_rate),
         refused_[slot]});
    NoteRefusedInput();
    ShowFailure(said_[slot]);
}

velkor::properties::apply_result CFrequencyTab::Apply() {
    namespace sid = velkor::strings::id;
    velkor::properties::apply_result result;
    for (int slot = 0; slot < 2; ++slot)
        if (!refused_[slot].empty())
            result.fail(
                velkor::strings::format(slot == 0 ? sid::setting_adc_rate : sid::setting_dac_rate),
                refused_[slot]);
    return result;
}

::std::function<velkor::properties::revert_result()> CFrequencyTab::Revert() {
    if (device_ == nullptr || !memento_)
        return {};
    return velkor::properties::revert_step(memento_);
}
