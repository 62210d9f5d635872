// The "Synchronization" page of a standard device: master and slave over the
// digital port, the GPS state (refreshed every second while the page is
// visible) and the PTP settings. Sections the device lacks are hidden and the
// rest moved up. Nothing is written before OK; PTP settings are written back
// only when they were read from the device.
//
// It names velkor::std: include it after the suite's other headers, as
// std/device.h.
#pragma once

#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "velkor/devicemanager/properties/device_pages.h"
#include "velkor/devicemanager/properties/tab.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace velkor::std {
class device;
}

class CSyncTab : public CTab {
public:
    static constexpr int kDialogId = 6000;
    static constexpr int kPpsOn = 160;
    static constexpr int kPpsOff = 162;

    CSyncTab();
    ~CSyncTab() override;

    void Fill(velkor::std::device& device);
    void Fill(const velkor::object::ptr& object) override;
    void Activate() override;
    void Deactivate() override;
    velkor::properties::apply_result Apply() override;

    const velkor::properties::sync_sections& Sections() const { return sections_; }
    QWidget* Control(int id) const;
    bool Polling() const;
    // One tick of the GPS timer.
    void Tick();
    int PpsIcon() const { return ppsIcon_; }
    // A section move of `pixels` as the layout counts them (pixels of the
    // template's 13-pixel font at 96 DPI, so whole dialog units) for a page
    // whose dialog units come from `font`.
    static int SectionMove(int pixels, const QFont& font);

protected:
    bool OnInitDialog() override;

private:
    struct ptp_values;
    void Arrange();
    void SetPpsIcon(int icon);
    // Why a write did not take, naming who failed.
    std::string RefusalText(int code) const;

    std::map<int, QWidget*> controls_;
    QCheckBox* portMaster_ = nullptr;
    QCheckBox* portSlave_ = nullptr;
    QCheckBox* ptpMaster_ = nullptr;
    QCheckBox* ptpSlave_ = nullptr;
    QCheckBox* synchronised_ = nullptr;
    QLineEdit* time_ = nullptr;
    QLineEdit* satellites_ = nullptr;
    QLineEdit* domain_ = nullptr;
    QLineEdit* priority1_ = nullptr;
    QLineEdit* priority2_ = nullptr;
    QLabel* pps_ = nullptr;
    QTimer* timer_ = nullptr;
    velkor::std::device* device_ = nullptr;
    velkor::properties::sync_sections sections_;
    bool hasGps_ = false;
    std::unique_ptr<ptp_values> ptp_;  // as read from the device; none when unread
    std::uint8_t lastPps_ = 0;
    int ppsIcon_ = kPpsOff;
};
