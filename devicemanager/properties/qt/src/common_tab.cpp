/*
 * Fills a read-only properties page showing an object's name, a type text, a version and a
 * picture. The object-taking Fill picks one of three sources: a standard device, an nxxx sensor,
 * or an object of kind n104. Each source sets the name_, type_, version_ and picture_ fields.
 * UpdateControls then copies those fields into the widgets, and only the device source shows the
 * version row.
 */
#include "velkor/devicemanager/properties/common_tab.h"

#include <QLabel>
#include <QLineEdit>
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/devicemanager/qt/device_pictures.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/devicemanager/wizard/wizard_sheet.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

QString q(const ::std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// Each control gets a control id and a template rectangle, which units converts from dialog units
// of the page's font into pixels.
CCommonTab::CCommonTab() : CTab(kDialogId, velkor::properties::page_kind::common) {
    // Template positions in dialog units of the page's font.
    const velkor::qt::dialog_units units(font());
    auto at = [&units](QWidget* w, int x, int y, int cx, int cy) {
        w->setGeometry(units.rect(x, y, cx, cy));
    };
    picture_control_ = new QLabel(this);
    velkor::qt::set_control_id(picture_control_, 2001);
    at(picture_control_, 10, 10, 44, 44);
    name_edit_ = new QLineEdit(this);
    velkor::qt::set_control_id(name_edit_, 2002);
    at(name_edit_, 65, 25, 150, 14);
    type_label_ = new QLabel(this);
    velkor::qt::set_control_id(type_label_, 2003);
    at(type_label_, 65, 65, 80, 8);
    type_edit_ = new QLineEdit(this);
    velkor::qt::set_control_id(type_edit_, 2004);
    at(type_edit_, 150, 65, 100, 14);
    version_label_ = new QLabel(this);
    velkor::qt::set_control_id(version_label_, 2005);
    at(version_label_, 65, 80, 80, 8);
    version_edit_ = new QLineEdit(this);
    velkor::qt::set_control_id(version_edit_, 2006);
    at(version_edit_, 150, 80, 138, 14);
    for (QLineEdit* e : {name_edit_, type_edit_, version_edit_})
        e->setReadOnly(true);
    // This shows whatever picture_ holds before any Fill, so the picture box is not left empty.
    picture_control_->setPixmap(velkor::qt::device_picture(picture_, *picture_control_));
}

int CCommonTab::PictureOf(int type) {
    // The same pictures by device type as the set-up wizard's.
    return DevicePictureId(type);
}

// Only this source has a version, so it is the only one that passes true and keeps the version row
// visible.
void CCommonTab::Fill(velkor::std::device& device, const ::std::string& name) {
    name_ = name;
    type_ = device.category();
    version_ = device.version();
    picture_ = PictureOf(device.type);
    UpdateControls(true);
}

void CCommonTab::Fill(const velkor::nxxx::device& sensor, const ::std::string& name) {
    name_ = name;
    version_.clear();
    // The checks run in order. A sensor with both a record index and a server device number takes
    // the first branch.
    if (sensor.record_index() != -1) {
        type_ = "Контроллер";
        picture_ = 182;
    } else if (sensor.server_device_number() != -1) {
        type_ = "Интеллектуальный датчик";
        picture_ = 183;
    } else {
        type_ = "Не определен";
        picture_ = 174;
    }
    UpdateControls(false);
}

void CCommonTab::FillRecorder(const ::std::string& name) {
    name_ = name;
    version_.clear();
    type_ = "Преобразователь USB - CAN";
    picture_ = 182;
    UpdateControls(false);
}

// A null object leaves the page as it was. So does an object matching none of the three sources,
// which keeps the earlier values.
void CCommonTab::Fill(const velkor::object::ptr& object) {
    if (!object)
        return;
    // A device's own name: the dialog's title tells apart devices of one name.
    if (auto* device = velkor::std::device_of(object.get()))
        Fill(*device, device->name.empty() ? object->name() : device->name);
    else if (auto* sensor = object->nxxx_device())
        Fill(*sensor, object->name());
    else if (object->kind() == velkor::object::kind_n104)
        FillRecorder(object->name());
}

// isHidden reflects the last setVisible call on the edit itself. This reports the last
// show_version even while the page is not on screen.
bool CCommonTab::VersionShown() const {
    return !version_edit_->isHidden();
}

void CCommonTab::UpdateControls(bool show_version) {
    name_edit_->setText(q(name_));
    // Kept in Russian as the device names it; shown in the window's language.
    type_edit_->setText(q(velkor::strings::shown_category(type_)));
    version_edit_->setText(q(version_));
    picture_control_->setPixmap(velkor::qt::device_picture(picture_, *picture_control_));
    version_label_->setVisible(show_version);
    version_edit_->setVisible(show_version);
    // This runs after the texts are set, so sizes are fitted to the new texts.
    FitToTexts();
}
