/*
 * The Qt implementation of the anchored dialog support. Control ids live in a dynamic property,
 * and localize walks every descendant, replacing texts with string-table entries.
 * AnchorWidgetWindow presents the dialog's direct child widgets to CAnchorLayout through 1-based
 * handles that stay fixed once handed out, and moves them with repaints held off. CAnchoredDialog
 * initialises its layout once, on first show or through an explicit InitDialog, and relays it on
 * every resize. FitToTexts grows the controls and the minimum size, then rebases the layout.
 */
#include "velkor/devicemanager/qt/anchored_dialog.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QResizeEvent>
#include <QScreen>
#include <QVariant>

#include <cmath>

#include "velkor/devicemanager/qt/text_room.h"

namespace velkor::qt {

namespace {
constexpr const char* kControlId = "velkorControlId";
}

void set_control_id(QWidget* widget, int id) {
    if (widget != nullptr)
        widget->setProperty(kControlId, id);
}

int control_id(const QWidget* widget) {
    if (widget == nullptr)
        return -1;
    bool ok = false;
    // A widget without the property gives an invalid QVariant, so toInt fails and -1 is returned.
    const int id = widget->property(kControlId).toInt(&ok);
    return ok ? id : -1;
}

DpiValues screen_dpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the default DpiValues come back; otherwise the logical DPI is
    // rounded, so 95.6 gives 96.
    if (screen == nullptr)
        return {};
    return {static_cast<int>(std::lround(screen->logicalDotsPerInchX())),
            static_cast<int>(std::lround(screen->logicalDotsPerInchY()))};
}

void use_screen_dpi() {
    // The source is a function, so the DPI is read from the screen when the cache asks for it, not
    // fixed here.
    DpiCache::SetDefaultSource([] { return screen_dpi(); });
}

void localize(QWidget& window, int window_id, CLocalized& texts) {
    if (texts.LoadString(window_id))
        window.setWindowTitle(QString::fromStdString(texts.Buffer()));
    // findChildren searches recursively, so nested widgets are localized too; only buttons, labels
    // and group boxes take a text.
    for (QWidget* child : window.findChildren<QWidget*>()) {
        int id = control_id(child);
        // OK and Cancel (ids 1 and 2) take their own strings.
        if (id == 1)
            id = velkor::strings::id::ok;
        else if (id == 2)
            id = velkor::strings::id::cancel;
        // A widget without an id, or with an id the table lacks, keeps its text.
        if (id < 0 || !texts.LoadString(id))
            continue;
        const QString text = QString::fromStdString(texts.Buffer());
        if (auto* button = qobject_cast<QAbstractButton*>(child))
            button->setText(text);
        else if (auto* label = qobject_cast<QLabel*>(child))
            label->setText(text);
        else if (auto* group = qobject_cast<QGroupBox*>(child))
            group->setTitle(text);
    }
}

}  // namespace velkor::qt

namespace {

AnchorRect FromQRect(const QRect& r) {
    // AnchorRect holds edges, not sizes: a widget at 10,20 that is 30 wide and 40 high becomes
    // left 10, top 20, right 40, bottom 60.
    return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

}  // namespace

AnchorRect AnchorWidgetWindow::WindowRect() {
    return FromQRect(window_.geometry());
}

AnchorRect AnchorWidgetWindow::ClientRect() {
    return {0, 0, window_.width(), window_.height()};
}

AnchorHandle AnchorWidgetWindow::HandleOf(QWidget* child) {
    // Handles start at 1, so 0 can mean "no child", as FindChild returns it. A widget keeps its
    // first handle, and entries are never removed, so the list grows by one for each new child
    // seen.
    for (std::size_t i = 0; i < handles_.size(); ++i)
        if (handles_[i] == child)
            return static_cast<AnchorHandle>(i + 1);
    handles_.emplace_back(child);
    return static_cast<AnchorHandle>(handles_.size());
}

QWidget* AnchorWidgetWindow::Widget(AnchorHandle child) const {
    // A handle out of range, or one whose widget was deleted (the QPointer is then cleared), gives
    // null, so ChildRect fails and MoveChild does nothing.
    if (child < 1 || static_cast<std::size_t>(child) > handles_.size())
        return nullptr;
    return handles_[static_cast<std::size_t>(child - 1)].data();
}

AnchorHandle AnchorWidgetWindow::FindChild(int id) {
    for (const Child& child : Children())
        if (child.id == id)
            return child.handle;
    return 0;
}

std::vector<IAnchorWindow::Child> AnchorWidgetWindow::Children() {
    std::vector<Child> out;
    for (QObject* object : window_.children()) {
        auto* widget = qobject_cast<QWidget*>(object);
        // Only direct children placed in the client area; own windows are not.
        if (widget == nullptr || widget->isWindow())
            continue;
        out.push_back({velkor::qt::control_id(widget), HandleOf(widget)});
    }
    return out;
}

bool AnchorWidgetWindow::ChildRect(AnchorHandle child, AnchorRect& rect) {
    QWidget* widget = Widget(child);
    if (widget == nullptr)
        return false;
    rect = FromQRect(widget->geometry());
    return true;
}

void AnchorWidgetWindow::BeginMoves() {
    // The window's own setting only: while a parent lays out too, updates are
    // off through the parent, and keeping that would leave this window
    // frozen after the parent turned them on again.
    updatesWere_ = !window_.testAttribute(Qt::WA_ForceUpdatesDisabled);
    window_.setUpdatesEnabled(false);
}

void AnchorWidgetWindow::MoveChild(AnchorHandle child, const AnchorRect& rect) {
    if (QWidget* widget = Widget(child))
        widget->setGeometry(rect.left, rect.top, std::max(0, rect.Width()),
                            std::max(0, rect.Height()));
}

void AnchorWidgetWindow::EndMoves() {
    window_.setUpdatesEnabled(updatesWere_);
}

CAnchoredDialog::CAnchoredDialog(int template_id, QWidget* parent)
    : QDialog(parent), templateId_(template_id), window_(*this) {}

void CAnchoredDialog::InitDialog() {
    if (initialised_)
        return;
    // The flag is set before OnInitDialog runs, so a call made from inside it does not start
    // initialisation again.
    initialised_ = true;
    OnInitDialog();
}

bool CAnchoredDialog::OnInitDialog() {
    InitAnchors(0);
    return true;
}

void CAnchoredDialog::InitAnchors(unsigned /*options*/) {
    layout_.Init(&window_);
    const AnchorRect now = window_.WindowRect();
    Relayout(&now);
}

void CAnchoredDialog::Relayout(const AnchorRect* window_rect) {
    layout_.Relayout(window_rect);
}

void CAnchoredDialog::FitToTexts(bool hidden_too) {
    if (layout() != nullptr)
        return;
    const velkor::qt::dialog_units units(font());
    const QRect covered = velkor::qt::fit_texts(*this, hidden_too);
    if (!covered.isEmpty()) {
        // The minimum size leaves five dialog units of margin past the right and bottom of the
        // fitted controls, and never falls below a minimum already set.
        const QSize needed(covered.right() + 1 + units.x(5), covered.bottom() + 1 + units.y(5));
        setMinimumSize(needed.expandedTo(minimumSize()));
    }
    // Rebase runs even when nothing was fitted, so the layout takes the controls' current places
    // as its reference.
    layout_.Rebase();
}

void CAnchoredDialog::showEvent(QShowEvent* event) {
    // Initialisation runs before QDialog's own show handling, and after the first show it does
    // nothing.
    InitDialog();
    QDialog::showEvent(event);
}

void CAnchoredDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The children are relaid after the base handler, and update schedules a repaint of the
    // dialog.
    Relayout(nullptr);
    update();
}
