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

namespace {

// The text with room to wrap its long words (a path of hundreds of
// characters, a name too long for a file) inside the screen: an invisible
// break after each slash and within any run of characters that has none.
QString Wrappable(const QString& text) {
    constexpr int kLongestRun = 40;
    const QChar zeroWidthSpace(0x200B);
    QString wrappable;
    wrappable.reserve(text.size() + text.size() / 8);
    int run = 0;
    for (const QChar c : text) {
        wrappable += c;
        if (c.isSpace()) {
            run = 0;
        } else if (c == QLatin1Char('/') || ++run >= kLongestRun) {
            if (!c.isHighSurrogate()) {
                wrappable += zeroWidthSpace;
                run = 0;
            }
        }
    }
    return wrappable;
}

}  // namespace

void CDialogKivWidget::ShowMessage(const std::string& caption, const std::string& text) {
    QMessageBox::information(this, QString::fromStdString(caption),
                             Wrappable(QString::fromStdString(text)));
}

bool CDialogKivWidget::AskYesNo(const std::string& caption, const std::string& text) {
    return QMessageBox::question(
               this, QString::fromStdString(caption), Wrappable(QString::fromStdString(text)),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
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
