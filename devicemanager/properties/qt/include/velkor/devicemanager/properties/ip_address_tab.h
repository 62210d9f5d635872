// The "Ethernet" page of a standard device: its network settings as the
// driver library reports them. Address, mask, gateway, idle timeout, duplex
// and speed are written on OK; port and MAC are shown only. Nothing is
// written before OK, so Cancel has nothing to restore.
//
// It names velkor::std: include it after the suite's other headers, as
// std/device.h.
#pragma once

#include <cstdint>
#include <string>

#include "velkor/devicemanager/properties/tab.h"

class QLineEdit;
class QRadioButton;

namespace velkor::std {
class device;
}

class CIpAddressTab : public CTab {
public:
    static constexpr int kDialogId = 5000;

    CIpAddressTab();

    void Fill(velkor::std::device& device);
    void Fill(const velkor::object::ptr& object) override;
    velkor::properties::apply_result Apply() override;

    // Controls by id: 5002, 5004, 5006 addresses; 5008 port; 5010 MAC;
    // 5012 timeout in minutes.
    QLineEdit* Edit(int id) const;
    QRadioButton* Radio(int id) const;
    bool ReadOk() const { return readOk_; }

private:
    QLineEdit* address_ = nullptr;
    QLineEdit* mask_ = nullptr;
    QLineEdit* gateway_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* mac_ = nullptr;
    QLineEdit* timeout_ = nullptr;
    QRadioButton* duplex_[2] = {};
    QRadioButton* speed_[2] = {};
    velkor::std::device* device_ = nullptr;
    bool readOk_ = false;
};
