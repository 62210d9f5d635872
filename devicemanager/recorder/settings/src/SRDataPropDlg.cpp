/*
 * Asks for four data options (copy mode, split mode, replacing old data, continuous recording) and
 * leaves the choices in its m_ fields for the caller to read after exec. The constructor places
 * the widgets at template positions and wires each control to write its field as soon as it is
 * used. OnInitDialog localizes the texts and checks the controls that match the starting values.
 * exec returns the id of the pressed button, so the caller compares it with kSave.
 */
#include "velkor/devicemanager/recorder/SRDataPropDlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>

#include "velkor/devicemanager/qt/text_room.h"

namespace {

// Template positions in dialog units of the window's font.
void at(const velkor::qt::dialog_units& units, QWidget* w, int id, int x, int y, int cx, int cy) {
    // Layout().Add later finds controls by this id, so each control gets its id before it is
    // anchored.
    velkor::qt::set_control_id(w, id);
    w->setGeometry(units.rect(x, y, cx, cy));
}

}  // namespace

CSRDataPropDlg::CSRDataPropDlg(int copyMode, int splitMode, int replace, int continuous,
                               QWidget* parent)
    : CAnchoredDialog(kDialogId, parent),
      m_copyMode(copyMode),
      m_splitMode(splitMode),
      m_replace(replace),
      m_continuous(continuous) {
    // Dialog units come from the dialog's own font, so every rect below scales with that font; it
    // must exist before the first at() call.
    const velkor::qt::dialog_units dpi(font());
    copyGroup_ = new QGroupBox(this);
    at(dpi, copyGroup_, 18003, 7, 7, 150, 62);
    // The radios live in their group boxes: each group is exclusive on its own
    // and may start with none checked.
    copyOff_ = new QRadioButton(copyGroup_);
    at(dpi, copyOff_, 18004, 8, 13, 135, 10);
    copyUsb_ = new QRadioButton(copyGroup_);
    at(dpi, copyUsb_, 18005, 8, 28, 135, 10);
    copyEthernet_ = new QRadioButton(copyGroup_);
    at(dpi, copyEthernet_, 18006, 8, 43, 135, 10);
    splitGroup_ = new QGroupBox(this);
    at(dpi, splitGroup_, 18009, 162, 7, 147, 62);
    splitDays_ = new QRadioButton(splitGroup_);
    at(dpi, splitDays_, 18010, 8, 13, 132, 10);
    splitHours_ = new QRadioButton(splitGroup_);
    at(dpi, splitHours_, 18011, 8, 28, 132, 10);
    splitNone_ = new QRadioButton(splitGroup_);
    at(dpi, splitNone_, 18012, 8, 43, 132, 10);
    replace_ = new QCheckBox(this);
    at(dpi, replace_, 18007, 14, 76, 200, 10);
    continuous_ = new QCheckBox(this);
    at(dpi, continuous_, 18008, 14, 91, 200, 10);
    save_ = new QPushButton(this);
    at(dpi, save_, kSave, 185, 111, 60, 16);
    save_->setDefault(true);
    cancel_ = new QPushButton(this);
    at(dpi, cancel_, kCancel, 249, 111, 60, 16);
    // The window size is given in the same dialog units as the controls.
    resize(dpi.size(316, 134));
    // Only top-level controls are anchored; the radios are children of their group boxes and move
    // with them.
    for (int id : {18003, 18009, 18007, 18008, kSave, kCancel})
        Layout().Add(id, AnchorAuto);

    // Radios record a mode only on a user click, so a mode never clicked keeps the constructor's
    // value, even one outside 0..2.
    connect(copyOff_, &QRadioButton::clicked, this, [this] { m_copyMode = 0; });
    connect(copyUsb_, &QRadioButton::clicked, this, [this] { m_copyMode = 1; });
    connect(copyEthernet_, &QRadioButton::clicked, this, [this] { m_copyMode = 2; });
    // Split codes do not follow the layout order: days is 1, hours 2 and none 0, matching the
    // split[] table in OnInitDialog.
    connect(splitDays_, &QRadioButton::clicked, this, [this] { m_splitMode = 1; });
    connect(splitHours_, &QRadioButton::clicked, this, [this] { m_splitMode = 2; });
    connect(splitNone_, &QRadioButton::clicked, this, [this] { m_splitMode = 0; });
    // toggled also fires when OnInitDialog calls setChecked, so a starting value of 5 becomes 1
    // once its box is checked.
    connect(replace_, &QCheckBox::toggled, this, [this](bool on) { m_replace = on ? 1 : 0; });
    connect(continuous_, &QCheckBox::toggled, this, [this](bool on) { m_continuous = on ? 1 : 0; });
    connect(save_, &QPushButton::clicked, this, [this] { done(kSave); });
    connect(cancel_, &QPushButton::clicked, this, [this] { done(kCancel); });
}

void CSRDataPropDlg::reject() {
    done(2);  // Escape and the close box end with the cancel code
}

bool CSRDataPropDlg::OnInitDialog() {
    velkor::qt::localize(*this, TemplateId(), *this);
    CAnchoredDialog::OnInitDialog();
    // A value without a button leaves its group with none checked.
    QRadioButton* copy[] = {copyOff_, copyUsb_, copyEthernet_};
    // Example: m_copyMode 2 checks copyEthernet_; -1 or 3 checks nothing and stays in the field
    // unchanged.
    if (m_copyMode >= 0 && m_copyMode <= 2)
        copy[m_copyMode]->setChecked(true);
    QRadioButton* split[] = {splitNone_, splitDays_, splitHours_};
    if (m_splitMode >= 0 && m_splitMode <= 2)
        split[m_splitMode]->setChecked(true);
    replace_->setChecked(m_replace != 0);
    continuous_->setChecked(m_continuous != 0);
    return true;
}
