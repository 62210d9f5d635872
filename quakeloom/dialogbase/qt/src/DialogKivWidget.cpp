#include "dialogbase/DialogKivWidget.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include "dialogbase/Dialog_Kiv.h"

CDialogKivWidget::CDialogKivWidget(QWidget* parent) : QDialog(parent) {
    // A taskbar window of its own, with a minimise box and no help button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
}

CDialogKivWidget::~CDialogKivWidget() {
    Shutdown();
}

void CDialogKivWidget::PostToDialog(std::function<void()> task) {
    // Dropped by Qt when the dialog is gone before the call runs.
    QMetaObject::invokeMethod(
        this, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void CDialogKivWidget::SetTimer(int id, int milliseconds) {
    QTimer*& timer = timers_[id];
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] {
            if (controller_)
                controller_->OnTimer(id);
        });
    }
    timer->start(milliseconds);
}

void CDialogKivWidget::KillTimer(int id) {
    if (auto it = timers_.find(id); it != timers_.end() && it->second)
        it->second->stop();
}

void CDialogKivWidget::EndDialog() {
    done(QDialog::Rejected);
}

void CDialogKivWidget::ShowMessage(const std::string& caption, const std::string& text) {
    QMessageBox::information(this, QString::fromStdString(caption), QString::fromStdString(text));
}

bool CDialogKivWidget::AskYesNo(const std::string& caption, const std::string& text) {
    return QMessageBox::question(this, QString::fromStdString(caption),
                                 QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void CDialogKivWidget::Shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    for (auto& [id, timer] : timers_)
        timer->stop();
    if (controller_)
        controller_->OnDestroy();
}

void CDialogKivWidget::done(int result) {
    Shutdown();
    QDialog::done(result);
}

int CDialogKivWidget::Exec() {
    // QDialog::exec leaves its loop when the dialog hides, which a dialog that
    // never showed does not do: the loop here ends with the dialog itself.
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    setWindowModality(Qt::ApplicationModal);
    show();
    if (!shutDown_) {
        running_ = true;
        loop.exec(QEventLoop::DialogExec);
        running_ = false;
    }
    return result();
}

void CDialogKivWidget::setVisible(bool visible) {
    if (controller_ && !shutDown_) {
        const bool allowed = controller_->OnShowWindow(visible);
        if (visible && !allowed)
            return;
    }
    QDialog::setVisible(visible);
}

void CDialogKivWidget::closeEvent(QCloseEvent* event) {
    event->ignore();  // the controller decides, and closes through EndDialog
    if (controller_ && !shutDown_)
        controller_->OnClose();
}

void CDialogKivWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && controller_) {
        controller_->OnHelp();
        return;
    }
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}
