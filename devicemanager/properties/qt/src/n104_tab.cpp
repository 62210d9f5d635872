#include "velkor/devicemanager/properties/n104_tab.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

#include "velkor/devicemanager/n104/device_n104.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_ids.h"

namespace n104 = velkor::properties::n104;
namespace sid = velkor::strings::id;

namespace {

// The edit takes only digits as typed (editing keys and shortcuts pass); a
// pasted text goes in as it is and the page reads it as a number.
class DigitsOnly : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const QString text = key->text();
            const bool shortcut = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier);
            if (!shortcut && !text.isEmpty() && text.at(0).isPrint() && !text.at(0).isDigit())
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Template positions in dialog units of the page's font.
void at(QWidget* w, int x, int y, int cx, int cy) {
    w->setGeometry(velkor::qt::dialog_units(w->font()).rect(x, y, cx, cy));
}

}  // namespace

// ---- CSpinButtons ----

CSpinButtons::CSpinButtons(QWidget* parent)
    : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
    }
    connect(up_, &QToolButton::clicked, this, [this] {
        if (delta_pos)
            delta_pos(-1);
    });
    connect(down_, &QToolButton::clicked, this, [this] {
        if (delta_pos)
            delta_pos(1);
    });
}

void CSpinButtons::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int half = height() / 2;
    up_->setGeometry(0, 0, width(), half);
    down_->setGeometry(0, half, width(), height() - half);
}

// ---- CN104Tab ----

CN104Tab::CN104Tab() : CTab(kDialogId, velkor::properties::page_kind::n104) {
    registration_ = new QGroupBox(this);
    velkor::qt::set_control_id(registration_, 9001);
    at(registration_, 5, 5, 290, 50);
    cyclic_ = new QCheckBox(this);
    velkor::qt::set_control_id(cyclic_, kCyclicId);
    at(cyclic_, 15, 18, 270, 10);
    sizeLabel_ = new QLabel(this);
    velkor::qt::set_control_id(sizeLabel_, 9003);
    at(sizeLabel_, 15, 35, 90, 8);
    size_ = new QLineEdit(this);
    velkor::qt::set_control_id(size_, kSizeId);
    at(size_, 110, 33, 150, 14);
    size_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    size_->installEventFilter(new DigitsOnly(size_));
    // The buttons sit on the edit's right end, as an automatic buddy does.
    spin_ = new CSpinButtons(this);
    velkor::qt::set_control_id(spin_, kSpinId);
    at(spin_, 249, 33, 11, 14);
    size_->setTextMargins(0, 0, spin_->width(), 0);
    unit_ = new QLabel(this);
    velkor::qt::set_control_id(unit_, 9006);
    at(unit_, 265, 35, 25, 8);
    autostartGroup_ = new QGroupBox(this);
    velkor::qt::set_control_id(autostartGroup_, 9007);
    at(autostartGroup_, 5, 57, 290, 30);
    autostart_ = new QCheckBox(this);
    velkor::qt::set_control_id(autostart_, kAutostartId);
    at(autostart_, 15, 70, 270, 10);
    // Said when the recorder's settings could not be read.
    readFailedLabel_ = new QLabel(this);
    velkor::qt::set_control_id(readFailedLabel_, kReadFailedId);
    at(readFailedLabel_, 5, 92, 290, 20);
    readFailedLabel_->setWordWrap(true);
    readFailedLabel_->hide();
    // The template's size: the layout takes it as the reference, so that the
    // tab's page area stretches the groups and the size field to its width.
    resize(velkor::qt::dialog_units(font()).size(300, 200));
    // The group frames lie under the controls they gather.
    registration_->lower();
    autostartGroup_->lower();

    connect(size_, &QLineEdit::textChanged, this, [this] { OnSizeChange(); });
    spin_->delta_pos = [this](int delta) {
        OnDeltaPos(delta);
        ReportModified(true);
    };
    ShowSize(0);
}

bool CN104Tab::OnInitDialog() {
    // The texts first, so that the layout records the room they need.
    velkor::qt::localize(*this, TemplateId(), *this);
    FitTexts();
    CTab::OnInitDialog();
    ShowSize(FieldSize());  // the no-split text of the current language
    return true;
}

void CN104Tab::FitTexts() {
    // A label longer than its template width (Russian, or a larger font) pushes
    // the size field's left edge on; a longer unit pulls its right edge back.
    const int gap = 6;
    const int labelWidth = std::max(sizeLabel_->width(), sizeLabel_->sizeHint().width());
    sizeLabel_->resize(labelWidth, sizeLabel_->height());
    const int unitWidth = std::max(unit_->width(), unit_->sizeHint().width());
    const int groupInnerRight = registration_->geometry().right() - gap;
    const int unitLeft = std::min(unit_->x(), groupInnerRight - unitWidth);
    unit_->setGeometry(unitLeft, unit_->y(), unitWidth, unit_->height());
    const int fieldRight = unitLeft - gap;
    const int fieldLeft = std::max(size_->x(), sizeLabel_->geometry().right() + gap);
    size_->setGeometry(fieldLeft, size_->y(), std::max(fieldRight - fieldLeft, spin_->width() * 3),
                       size_->height());
    spin_->move(size_->geometry().right() + 1 - spin_->width(), spin_->y());
}

void CN104Tab::InitAnchors(unsigned options) {
    Layout().SetTakeAllChildren(true, 256);
    CTab::InitAnchors(options);
}

std::string CN104Tab::NoSplitText() {
    return Text(sid::n104_no_split);
}

int CN104Tab::FieldSize() {
    return n104::size_from_text(size_->text().toStdString(), NoSplitText());
}

void CN104Tab::ShowSize(int size) {
    const QString text = QString::fromStdString(n104::size_text(size, NoSplitText()));
    // Only a different text is written, so the change handler ends here.
    if (size_->text() == text)
        return;
    showing_ = true;
    size_->setText(text);
    showing_ = false;
}

void CN104Tab::OnSizeChange() {
    if (showing_)
        return;
    ShowSize(FieldSize());
}

void CN104Tab::OnDeltaPos(int delta) {
    ShowSize(n104::spin_size(FieldSize(), delta));
}

void CN104Tab::Fill(const velkor::object::ptr& object) {
    recorder_ = object ? object->n104_payload() : nullptr;
    n104::read_outcome outcome;
    if (recorder_)
        outcome = n104::read(*recorder_);
    readFailed_ = !outcome.read;
    read_ = outcome.values;
    applied_ = false;
    cyclic_->setChecked(outcome.values.cyclic);
    ShowSize(outcome.values.file_size);
    autostart_->setChecked(outcome.values.autostart);
    readFailedLabel_->setVisible(readFailed_);
    FitToTexts();
}

n104::settings CN104Tab::Values() {
    return {cyclic_->isChecked(), FieldSize(), autostart_->isChecked()};
}

velkor::properties::apply_result CN104Tab::Apply() {
    const std::string setting = Text(sid::n104_settings);
    if (!recorder_) {
        velkor::properties::apply_result result;
        result.fail(setting, n104::write_failure_text(velkor::nxxx::n104_failed));
        return result;
    }
    // Settings that could not be read are never written (the page would put
    // values nobody saw in the card's file): a change is refused.
    if (readFailed_)
        return n104::save(*recorder_, {read_, false}, Values(), setting, writeLimit_);
    // The card write runs on the payload's thread; OK waits for its end, so
    // a settings file the card did not take is never reported as saved.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto result = n104::save(*recorder_, {read_, true}, Values(), setting, writeLimit_);
    QApplication::restoreOverrideCursor();
    applied_ = true;
    return result;
}

std::function<velkor::properties::revert_result()> CN104Tab::Revert() {
    // Only a refused OK changed the recorder; settings that could not be read
    // were never there to restore.
    if (!applied_ || !recorder_ || readFailed_)
        return {};
    applied_ = false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    n104::write(*recorder_, read_, Text(sid::n104_settings), writeLimit_);
    QApplication::restoreOverrideCursor();
    return {};
}
