// The "Measuring channel" page of a standard channel: name, unit, switches,
// calibration values, the live level and range, the sensor list of
// sensors.cfg, and the dialog's channel copy and paste. Every edit reaches the
// channel at once; Cancel (or Esc) restores the channel as the page found it.
//
// It names velkor::std: include it after the suite's other headers, as
// std/device.h.
#pragma once

#include <QTimer>

#include <functional>
#include <string>

#include "velkor/devicemanager/controls/HorScale.h"
#include "velkor/devicemanager/properties/tab.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/properties/channel_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QAbstractSpinBox;

class CChannelTab : public CTab {
public:
    static constexpr int kDialogId = 7000;
    static constexpr int kLevelTimer = 1;
    static constexpr int kLevelPeriodMs = 500;

    CChannelTab();
    ~CChannelTab() override;

    // The sensor database's folder; by default the path settings' DirConfig.
    void SetConfigFolder(std::function<std::string()> folder) { folder_ = std::move(folder); }

    void Fill(const velkor::object::ptr& object) override;
    void Fill(velkor::std::channel& channel);
    void Activate() override {}
    void Deactivate() override {}
    // Nothing is left to apply: every edit took effect at once.
    std::function<velkor::properties::revert_result()> Revert() override;
    ::std::string CopyToClipboard() override;
    velkor::properties::apply_result Apply() override;
    void PasteFromClipboard() override;
    static bool ClipboardHasChannel();

    // One tick of the level timer (also for tests).
    void OnLevelTimer();

    const velkor::properties::channel_page& Model() const { return page_; }
    CHorScale& Scale() { return scale_; }

protected:
    bool OnInitDialog() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The name list from the sensors, then every value; the level timer runs.
    void ShowSensors();
    // Says on the dialog's error line why the sensor list is empty, or takes
    // back what was said (`before`) once it reads.
    void ShowSensorsProblem(const ::std::string& before);
    void ShowValues();
    void OnValueTyped(velkor::properties::value_field field, QLineEdit* edit);

    velkor::properties::channel_page page_;
    velkor::object::ptr object_;  // keeps the channel alive
    std::function<std::string()> folder_;
    bool showing_ = false;  // the controls are being set, not edited

    QComboBox* name_ = nullptr;
    QComboBox* unit_ = nullptr;
    QCheckBox* state_ = nullptr;
    QCheckBox* differential_ = nullptr;
    QLineEdit* values_[4] = {};
    QLabel* range_ = nullptr;
    QAbstractSpinBox* gain_ = nullptr;
    QCheckBox* icp_ = nullptr;
    CHorScale scale_;
    QTimer timer_;
};
