// The "Options" page of an N104 recorder (kind-6 objects): cyclic recording,
// the size at which a recording file is split and automatic start, kept in the
// recorder's settings file on its memory card. Filled once; nothing is written
// before OK. Settings that could not be read are never written: OK refuses a
// change, since the file would get values nobody saw. Cancel after an OK the
// card refused writes back what was read, so the recorder is not left holding
// settings that were reported as not saved.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "velkor/devicemanager/properties/n104_model.h"
#include "velkor/devicemanager/properties/tab.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace velkor::nxxx {
class device_n104;
}

// The up-down buttons of the size field (control 7019). They never write the
// field: each press reports its step (-1 for the up arrow, +1 for the down
// arrow) to the page.
class CSpinButtons : public QWidget {
public:
    explicit CSpinButtons(QWidget* parent);
    QToolButton* Up() const { return up_; }
    QToolButton* Down() const { return down_; }
    std::function<void(int)> delta_pos;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QToolButton* up_;
    QToolButton* down_;
};

class CN104Tab : public CTab {
public:
    static constexpr int kDialogId = 9000;
    static constexpr int kCyclicId = 9002;
    static constexpr int kSizeId = 9004;
    static constexpr int kAutostartId = 9008;
    static constexpr int kSpinId = 7019;
    static constexpr int kReadFailedId = 9009;

    CN104Tab();

    void Fill(const velkor::object::ptr& object) override;
    velkor::properties::apply_result Apply() override;
    std::function<velkor::properties::revert_result()> Revert() override;

    // How long OK waits for the card to take the settings.
    void SetWriteLimit(std::chrono::milliseconds limit) { writeLimit_ = limit; }

    // The controls' values, as OK takes them.
    velkor::properties::n104::settings Values();
    bool ReadFailed() const { return readFailed_; }

    QCheckBox* CyclicBox() const { return cyclic_; }
    QLineEdit* SizeEdit() const { return size_; }
    CSpinButtons* Spin() const { return spin_; }
    QCheckBox* AutostartBox() const { return autostart_; }
    QLabel* ReadFailedLabel() const { return readFailedLabel_; }

protected:
    bool OnInitDialog() override;
    void InitAnchors(unsigned options) override;

private:
    void FitTexts();
    std::string NoSplitText();
    int FieldSize();
    void ShowSize(int size);
    void OnSizeChange();     // EN_CHANGE of 9004
    void OnDeltaPos(int d);  // UDN_DELTAPOS of 7019

    QGroupBox* registration_ = nullptr;
    QCheckBox* cyclic_ = nullptr;
    QLabel* sizeLabel_ = nullptr;
    QLineEdit* size_ = nullptr;
    CSpinButtons* spin_ = nullptr;
    QLabel* unit_ = nullptr;
    QGroupBox* autostartGroup_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QLabel* readFailedLabel_ = nullptr;

    std::shared_ptr<velkor::nxxx::device_n104> recorder_;
    bool readFailed_ = false;
    velkor::properties::n104::settings read_;  // what Fill read
    bool applied_ = false;                     // OK wrote and the dialog stayed open
    bool showing_ = false;
    std::chrono::milliseconds writeLimit_{std::chrono::seconds(20)};
};
