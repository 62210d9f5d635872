// The "Sampling frequency" page of a standard device: its ADC and DAC rates,
// changed live through the data server. Cancel puts back the device's
// settings as they were when the page was filled (what changed since).
//
// It names velkor::std: include it after the suite's other headers, as
// std/device.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velkor/devicemanager/properties/tab.h"

class QComboBox;

namespace velkor {
namespace std {
class device;
}
template <class T>
class memento;
}  // namespace velkor

class CFrequencyTab : public CTab {
public:
    static constexpr int kDialogId = 3000;
    static constexpr int kAdcCombo = 3003;
    static constexpr int kDacCombo = 3006;

    CFrequencyTab();
    ~CFrequencyTab() override;

    void Fill(velkor::std::device& device);
    void Fill(const velkor::object::ptr& object) override;
    // A rate the user chose that the device did not take, named (the page
    // said it at once too); nothing when the last choice of each was taken.
    velkor::properties::apply_result Apply() override;
    ::std::function<velkor::properties::revert_result()> Revert() override;

    QComboBox* AdcCombo() const { return adc_; }
    QComboBox* DacCombo() const { return dac_; }

protected:
    bool OnInitDialog() override;

private:
    using ListFn = float (velkor::std::device::*)(::std::vector<float>&);
    // The rate the device runs at now, as the list shows it.
    float FillCombo(ListFn list, QComboBox* combo);
    void OnRateChanged(QComboBox* combo);

    QComboBox* adc_ = nullptr;
    QComboBox* dac_ = nullptr;
    velkor::std::device* device_ = nullptr;
    ::std::shared_ptr<velkor::memento<velkor::std::device>> memento_;
    bool filling_ = false;
    // Why the last choice of the ADC [0] and DAC [1] rate was not taken
    // (empty: it was), and the line the page showed for it.
    ::std::string refused_[2];
    ::std::string said_[2];
};
