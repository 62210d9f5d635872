#include "velkor/devicemanager/properties/tab.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QScreen>
#include <QTabBar>

#include <utility>

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

CTab::CTab(int template_id, velkor::properties::page_kind kind)
    : CAnchoredDialog(template_id, nullptr), kind_(kind) {
    // A page is a child of the tab control, not a window of its own.
    setWindowFlags(Qt::Widget);
    // Pages draw on the window colour, as the tab body does.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, p.color(QPalette::Base));
    setPalette(p);
}

bool CTab::OnInitDialog() {
    CAnchoredDialog::OnInitDialog();
    velkor::qt::localize(*this, TemplateId(), *this);
    InitTooltips();
    fitPending_ = true;
    return true;
}

void CTab::FitToTexts(bool hidden_too) {
    fitPending_ = false;
    CAnchoredDialog::FitToTexts(hidden_too);
}

void CTab::showEvent(QShowEvent* event) {
    CAnchoredDialog::showEvent(event);
    if (fitPending_)
        FitToTexts();
}

void CTab::InitTooltips() {
    nextToolId_ = 1;
}

void CTab::AddTooltip(int control_id, int string_id) {
    if (!LoadString(string_id))
        return;
    for (QWidget* child : findChildren<QWidget*>()) {
        if (velkor::qt::control_id(child) == control_id) {
            child->setToolTip(q(Buffer()));
            ++nextToolId_;
            return;
        }
    }
}

void CTab::ReportModified(bool modified) {
    // The page's place now: tabs inserted before it since have moved it on.
    if (tabs_)
        tabs_->OnPageModified(tabs_->indexOf(this), modified);
}

void CTab::NoteRefusedInput(bool refused) {
    refusedInput_ = refused;
    // The watch below runs in the same signal, right after the page's
    // handler; an input it does not watch leaves nothing for the next one.
    if (refused)
        QMetaObject::invokeMethod(
            this, [this] { refusedInput_ = false; }, Qt::QueuedConnection);
}

void CTab::WatchUserChanges() {
    // Signals that only the user's input raises: filling the controls, or
    // the page changing them itself, marks nothing.
    // The page's handlers run first (they were connected when it was made):
    // an input one of them refused changed nothing.
    const auto changed = [this] {
        if (std::exchange(refusedInput_, false))
            return;
        ReportModified(true);
    };
    for (QComboBox* combo : findChildren<QComboBox*>())
        connect(combo, &QComboBox::activated, this, changed);
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        connect(edit, &QLineEdit::textEdited, this, changed);
    for (QAbstractButton* button : findChildren<QAbstractButton*>())
        if (button->isCheckable())
            connect(button, &QAbstractButton::clicked, this, changed);
    for (QGroupBox* group : findChildren<QGroupBox*>())
        if (group->isCheckable())
            connect(group, &QGroupBox::clicked, this, changed);
}

void CTab::ReportBusy(bool busy) {
    if (tabs_)
        tabs_->OnPageBusy(busy);
}

void CTab::RequestSave() {
    if (save_)
        save_();
}

void CTab::ShowFailure(const std::string& text) {
    if (showFailure_)
        showFailure_(text);
}

void CTab::WithdrawFailure(const std::string& text) {
    if (withdrawFailure_)
        withdrawFailure_(text);
}

void CTab::keyPressEvent(QKeyEvent* event) {
    // Enter is the dialog's OK, Esc its Cancel (a page never closes itself).
    QDialog* dialog = qobject_cast<QDialog*>(window());
    if (dialog && dialog != this) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            QKeyEvent copy(event->type(), event->key(), event->modifiers());
            QCoreApplication::sendEvent(dialog, &copy);
            return;
        }
        if (event->key() == Qt::Key_Escape) {
            dialog->reject();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

CTabs::CTabs(QWidget* parent) : QTabWidget(parent) {
    velkor::qt::set_control_id(this, 1001);
    tabBar()->setElideMode(Qt::ElideNone);
    connect(this, &QTabWidget::currentChanged, this,
            [this](int index) { OnCurrentChanged(index); });
}

int CTabs::InsertPage(CTab* page, int position, bool modified) {
    page->SetHost(this);
    page->InitDialog();
    const int at = std::min(position, count());
    page->LoadString(page->TemplateId());
    std::string title = page->Buffer();
    const bool wasEmpty = count() == 0;
    selecting_ = true;  // Qt selects the first tab by itself
    const int index = insertTab(at, page, q(title));
    selecting_ = false;
    records_.insert(index, modified, title);
    setTabText(index, q(records_.shown(index)));
    if (wasEmpty)
        shown_ = -1;  // activated by the first SelectPage
    if (velkor::properties::receives_tab_index(page->Kind()))
        page->OnSetIndex(index);
    // Pages behind it moved one place on.
    for (int i = index + 1; i < count(); ++i) {
        if (CTab* p = Page(i); p && velkor::properties::receives_tab_index(p->Kind()))
            p->OnSetIndex(i);
    }
    FitTabBar();
    return index;
}

void CTabs::FitTabBar() {
    QTabBar* bar = tabBar();
    bar->setUsesScrollButtons(false);
    // Wider than the screen would hide more than it shows: then it scrolls.
    const QScreen* s = screen();
    const int room = s != nullptr ? s->availableGeometry().width() * 9 / 10 : 0;
    if (room > 0 && bar->sizeHint().width() > room)
        bar->setUsesScrollButtons(true);
    updateGeometry();
}

void CTabs::RemovePage(int index) {
    CTab* page = Page(index);
    selecting_ = true;
    removeTab(index);
    selecting_ = false;
    records_.remove(index);
    records_.select(currentIndex());
    if (shown_ == index)
        shown_ = -1;
    else if (shown_ > index)
        --shown_;
    delete page;
    FitTabBar();
}

CTab* CTabs::Page(int index) const {
    return dynamic_cast<CTab*>(widget(index));
}

bool CTabs::OnSelChanging() {
    if (!records_.allow_change())
        return false;
    if (CTab* page = Page(shown_)) {
        page->hide();
        page->Leave();
        if (records_.allow_change())
            page->Deactivate();
    }
    return records_.allow_change();
}

void CTabs::OnSelChange() {
    if (!records_.allow_change())
        return;
    const int index = currentIndex();
    records_.select(index);
    shown_ = index;
    if (CTab* page = Page(index)) {
        page->show();
        page->Activate();
        SetPageModified(index, records_.at(index).modified);
    }
}

int CTabs::SelectPage(int index) {
    const int previous = currentIndex();
    if (!OnSelChanging())
        return previous;
    selecting_ = true;
    setCurrentIndex(index);
    selecting_ = false;
    OnSelChange();
    return previous;
}

void CTabs::OnCurrentChanged(int index) {
    if (selecting_ || index < 0)
        return;
    // The user clicked a tab: Qt changed it already; a veto puts it back.
    if (index == shown_)
        return;
    if (!OnSelChanging()) {
        selecting_ = true;
        setCurrentIndex(shown_);
        selecting_ = false;
        return;
    }
    OnSelChange();
}

void CTabs::SetPageTitle(int index, const std::string& text) {
    if (!records_.set_title(index, text))
        return;
    setTabText(index, q(records_.shown(index)));
    FitTabBar();
}

void CTabs::SetPageModified(int index, bool modified) {
    Report(records_.set_modified(index, modified), index, modified);
}

void CTabs::OnPageModified(int index, bool modified) {
    Report(records_.report_changes(index, modified), index, modified);
}

void CTabs::Report(const velkor::properties::tab_records::modified_effect& effect, int index,
                   bool modified) {
    if (effect.report_to_dialog && modified_to_dialog) {
        // Posted, as the message is: the dialog sees it after the page's call.
        auto report = modified_to_dialog;
        QMetaObject::invokeMethod(
            this, [report, modified] { report(modified); }, Qt::QueuedConnection);
    }
    if (!effect.changed)
        return;
    SetPageTitle(index, records_.at(index).title);
    tabBar()->update();
}

void CTabs::OnPageBusy(bool busy) {
    records_.set_allow_change(!busy);
    tabBar()->setEnabled(!busy);
    if (busy_to_dialog) {
        auto report = busy_to_dialog;
        QMetaObject::invokeMethod(
            this, [report, busy] { report(busy); }, Qt::QueuedConnection);
    }
}
