// The "Common" page: what the object is (name, kind of device, software
// version and a picture). Read-only; nothing to apply or revert.
//
// It names velkor::std: include it after the suite's other headers, as
// std/device.h.
#pragma once

#include <string>

#include "velkor/devicemanager/properties/tab.h"

class QLabel;
class QLineEdit;

namespace velkor::nxxx {
class device;
}
namespace velkor::std {
class device;
}

class CCommonTab : public CTab {
public:
    static constexpr int kDialogId = 2000;

    CCommonTab();

    // The three forms by kind: standard device, bus sensor, N104 recorder.
    void Fill(velkor::std::device& device, const std::string& name);
    void Fill(const velkor::nxxx::device& sensor, const std::string& name);
    void FillRecorder(const std::string& name);
    void Fill(const velkor::object::ptr& object) override;

    const std::string& Name() const { return name_; }
    const std::string& TypeText() const { return type_; }
    const std::string& Version() const { return version_; }
    int Picture() const { return picture_; }
    bool VersionShown() const;

    // The picture of a standard device by its type code.
    static int PictureOf(int type);

private:
    void UpdateControls(bool show_version);

    QLabel* picture_control_ = nullptr;
    QLineEdit* name_edit_ = nullptr;
    QLineEdit* type_edit_ = nullptr;
    QLabel* type_label_ = nullptr;
    QLabel* version_label_ = nullptr;
    QLineEdit* version_edit_ = nullptr;
    std::string name_;
    std::string type_;
    std::string version_;
    int picture_ = 174;
};
