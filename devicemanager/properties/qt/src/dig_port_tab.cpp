// First: the page's header declares velkor::std, in which these headers'
// "std" would be looked up.
// clang-format off
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/properties/dig_port_tab.h"
// clang-format on

#include <QCheckBox>
#include <QFontMetrics>
#include <QTimer>

#include <algorithm>

#include "velkor/devicemanager/properties/device_pages.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/dpi_cache.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/properties/device_revert.h"
#include "velkor/devicemanager/std/device.h"

using velkor::properties::group_check;

// ---- CCheckGroupBox ----

CCheckGroupBox::CCheckGroupBox(QWidget* parent) : QGroupBox(parent) {}

void CCheckGroupBox::SubclassCaption() {
    const QString caption = title();
    if (check_ == nullptr) {
        check_ = new QCheckBox(this);
        velkor::qt::set_control_id(check_, 1);
        check_->setTristate(true);
        // The page decides what the caption shows.
        connect(check_, &QCheckBox::clicked, this, [this] {
            if (onCaptionClicked)
                onCaptionClicked();
        });
    }
    setTitle(QString());
    check_->setText(caption);
    check_->setFont(font());
    DpiCache dpi;
    const QFontMetrics metrics(font());
    const int left = dpi.ScaleX(9);
    const int right = metrics.horizontalAdvance(caption) + dpi.ScaleX(25);
    // This style's indicator is wider than the classic one: never clip the text.
    const int width = std::max(right - left, check_->sizeHint().width());
    check_->setGeometry(left, 0, width,
                        std::max(metrics.height() + 2, check_->sizeHint().height()));
    check_->setAutoFillBackground(true);
    check_->show();
}

// ---- CDigPortTab ----

namespace {

CCheckGroupBox* group(QWidget* parent, int id, int y) {
    auto* g = new CCheckGroupBox(parent);
    velkor::qt::set_control_id(g, id);
    g->setGeometry(velkor::qt::dialog_units(parent->font()).rect(5, y, 290, 60));
    return g;
}

Qt::CheckState check_state(group_check s) {
    switch (s) {
        case group_check::all:
            return Qt::Checked;
        case group_check::some:
            return Qt::PartiallyChecked;
        case group_check::none:
            break;
    }
    return Qt::Unchecked;
}

}  // namespace

CDigPortTab::CDigPortTab() : CTab(kDialogId, velkor::properties::page_kind::dig_port) {
    // The template's size: the anchors keep the groups' margins from it.
    resize(velkor::qt::dialog_units(font()).size(300, 200));
    groups_[kInputs] = group(this, 4001, 5);
    groups_[kOutputs] = group(this, 4002, 71);
    groups_[kEnables] = group(this, 4003, 137);
    groups_[kOutputs]->onCaptionClicked = [this] { OnGroupClicked(kOutputs); };
    groups_[kEnables]->onCaptionClicked = [this] { OnGroupClicked(kEnables); };
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { Poll(); });
}

CDigPortTab::~CDigPortTab() = default;

bool CDigPortTab::OnInitDialog() {
    Layout().SetTakeAllChildren(true, 208);
    CTab::OnInitDialog();
    for (CCheckGroupBox* g : groups_)
        g->SubclassCaption();
    // The input group's caption box is display only.
    groups_[kInputs]->CaptionBox()->setEnabled(false);
    for (int g = kOutputs; g <= kEnables; ++g)
        groups_[g]->CaptionBox()->setEnabled(true);
    for (int g = kInputs; g <= kEnables; ++g)
        UpdateGroupCheck(static_cast<Group>(g));
    // The line boxes keep their numbers (their ids are not string ids).
    for (const auto& boxes : boxes_)
        for (std::size_t i = 0; i < boxes.size(); ++i)
            boxes[i]->setText(QString::number(static_cast<int>(i) + 1));
    return true;
}

void CDigPortTab::Fill(const velkor::object::ptr& object) {
    if (auto* device = velkor::std::device_of(object.get()))
        Fill(*device);
}

void CDigPortTab::Fill(velkor::std::device& device) {
    device_ = &device;
    memento_ = ::std::make_shared<velkor::memento<velkor::std::device>>(&device);
    const int n = velkor::properties::shown_port_lines(device.digital_port_width());
    nextId_ = 1;
    CreateLineBoxes(kInputs, n, true, 40, 60);
    CreateLineBoxes(kOutputs, n, false, 145, 165);
    CreateLineBoxes(kEnables, n, false, 255, 275);
    Poll();
    FitToTexts();
}

void CDigPortTab::CreateLineBoxes(Group g, int n, bool disabled, int top, int bottom) {
    // The rows are placed in pixels of the template's font (6 x 13 at 96 DPI)
    // among groups placed in dialog units: in this page's font they are as
    // many of its dialog units, so the rows keep their place in the groups.
    const velkor::qt::dialog_units units(font());
    auto x = [&units](int pixels) { return pixels * units.base_x() / 6; };
    auto y = [&units](int pixels) { return pixels * units.base_y() / 13; };
    // A box too narrow for the longest number widens every column by as much,
    // so that the columns stay even.
    QCheckBox longest(QString::number(std::max(n, 1)));
    longest.setFont(font());
    const auto first = velkor::properties::line_box_rect(0, top, bottom);
    const int extra = std::max(0, longest.sizeHint().width() - (x(first.right) - x(first.left)));
    for (int i = 0; i < n; ++i) {
        const auto r = velkor::properties::line_box_rect(i, top, bottom);
        auto* box = new QCheckBox(QString::number(i + 1), this);
        const int id = nextId_++;
        velkor::qt::set_control_id(box, id);
        const int left = x(r.left) + (i % 10) * extra;
        box->setGeometry(left, y(r.top), x(r.right) - x(r.left) + extra, y(r.bottom) - y(r.top));
        box->setEnabled(!disabled);
        box->setFont(font());
        box->show();
        connect(box, &QCheckBox::clicked, this,
                [this, id, box] { OnLineClicked(id, !box->isChecked()); });
        boxes_[g].push_back(box);
    }
}

QCheckBox* CDigPortTab::LineBox(Group g, int line) const {
    const auto& boxes = boxes_[g];
    return line >= 0 && line < static_cast<int>(boxes.size()) ? boxes[line] : nullptr;
}

void CDigPortTab::ReadLines(ListFn list, Group g) {
    ::std::vector<bool> bits;
    int count = (device_->*list)(bits);
    if (count < 0)
        count = 0;
    auto& boxes = boxes_[g];
    for (int i = 0; i < static_cast<int>(boxes.size()) && i < count; ++i)
        boxes[i]->setChecked(i < static_cast<int>(bits.size()) && bits[i]);
    UpdateGroupCheck(g);
}

void CDigPortTab::UpdateGroupCheck(Group g) {
    int ticked = 0;
    for (QCheckBox* box : boxes_[g])
        ticked += box->isChecked() ? 1 : 0;
    if (QCheckBox* caption = groups_[g]->CaptionBox())
        caption->setCheckState(check_state(velkor::properties::group_state(ticked, Lines())));
}

void CDigPortTab::Poll() {
    if (device_ == nullptr)
        return;
    // A device the data server no longer has has no port to show: its last
    // levels are no levels of now, and its lines take no click.
    if (device_->server != nullptr && device_->number_now() == velkor::std::device::gone) {
        for (auto& boxes : boxes_)
            for (QCheckBox* box : boxes) {
                box->setChecked(false);
                box->setEnabled(false);
            }
        for (int g = kInputs; g <= kEnables; ++g) {
            UpdateGroupCheck(static_cast<Group>(g));
            if (QCheckBox* caption = groups_[g]->CaptionBox())
                caption->setEnabled(false);
        }
        return;
    }
    ReadLines(&velkor::std::device::digital_inputs, kInputs);
    ReadLines(&velkor::std::device::digital_outputs, kOutputs);
    ReadLines(&velkor::std::device::digital_output_enables, kEnables);
}

bool CDigPortTab::OnLineClicked(int id, bool was) {
    if (device_ == nullptr)
        return false;
    const auto box = velkor::properties::line_box_of(id, Lines());
    if (box.group != velkor::properties::line_box::output &&
        box.group != velkor::properties::line_box::enable)
        return false;
    const int k = box.line;
    const bool out = boxes_[kOutputs][k]->isChecked();
    const bool en = boxes_[kEnables][k]->isChecked();
    const int refused_out = device_->set_digital_output(&k, out);
    const int refused_en = device_->set_digital_output_enable(&k, en);
    if (refused_out != 0 || refused_en != 0) {
        // The port as the device keeps it: a refused change does not show,
        // also where the port can no longer be read (its module gone), and
        // the user learns why.
        const Group clicked =
            box.group == velkor::properties::line_box::output ? kOutputs : kEnables;
        boxes_[clicked][k]->setChecked(was);
        Poll();
        const int code = refused_out != 0 ? refused_out : refused_en;
        // The clicked box's write did not take: the click changed nothing,
        // and the tab is not marked for it.
        const bool refused = clicked == kOutputs ? refused_out != 0 : refused_en != 0;
        if (refused)
            NoteRefusedInput();
        ShowFailure(velkor::strings::format(
            velkor::strings::id::digital_line_not_switched,
            {::std::to_string(k + 1), velkor::properties::refusal_text(code)}));
        return !refused;
    }
    boxes_[kInputs][k]->setChecked(velkor::properties::input_level(out, en));
    boxes_[kOutputs][k]->setChecked(out);
    boxes_[kEnables][k]->setChecked(en);
    for (int g = kInputs; g <= kEnables; ++g)
        UpdateGroupCheck(static_cast<Group>(g));
    return true;
}

void CDigPortTab::OnGroupClicked(Group g) {
    if (device_ == nullptr || g == kInputs)
        return;
    // The state before the click decides: the box does not toggle by itself.
    int ticked = 0;
    for (QCheckBox* box : boxes_[g])
        ticked += box->isChecked() ? 1 : 0;
    const bool value =
        velkor::properties::group_click_value(velkor::properties::group_state(ticked, Lines()));
    ::std::vector<bool> was;
    for (QCheckBox* box : boxes_[g]) {
        was.push_back(box->isChecked());
        box->setChecked(value);
    }
    const int first = g == kOutputs ? Lines() + 1 : 2 * Lines() + 1;
    bool taken = false;
    for (int i = 0; i < Lines(); ++i)
        taken = OnLineClicked(first + i, was[static_cast<::std::size_t>(i)]) || taken;
    // The caption's click marks the tab only when a line took the change.
    NoteRefusedInput(!taken);
    UpdateGroupCheck(g);
}

void CDigPortTab::Activate() {
    timer_->start(500);
}

void CDigPortTab::Deactivate() {
    timer_->stop();
}

bool CDigPortTab::Polling() const {
    return timer_->isActive();
}

::std::function<velkor::properties::revert_result()> CDigPortTab::Revert() {
    // No poll meets the worker at the data server meanwhile.
    timer_->stop();
    if (device_ == nullptr || !memento_)
        return {};
    return velkor::properties::revert_step(memento_);
}
