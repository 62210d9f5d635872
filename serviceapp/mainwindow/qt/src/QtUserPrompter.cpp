#include "serviceapp/mainwindow/QtUserPrompter.h"

#include <QMessageBox>
#include <QPushButton>

CQtUserPrompter::CQtUserPrompter(QWidget& window) : window_(&window) {}

void CQtUserPrompter::Show(std::shared_ptr<CUserPrompt> prompt) {
    QWidget* window = window_;
    QMetaObject::invokeMethod(
        window, [window, prompt] { ShowBox(window, prompt); }, Qt::QueuedConnection);
}

void CQtUserPrompter::ShowBox(QWidget* window, const std::shared_ptr<CUserPrompt>& prompt) {
    if (prompt->IsCancelled() || prompt->IsAnswered())
        return;
    // Not modal: the window goes on showing the lines while the user acts.
    auto* box =
        new QMessageBox(QMessageBox::Warning, window->windowTitle(),
                        QString::fromStdString(prompt->GetText()), QMessageBox::NoButton, window);
    box->addButton(QStringLiteral("ОК"), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QMessageBox::finished, box, [prompt] { prompt->Answer(); });
    // A cancelled prompt's answer is ignored, so closing the box here is safe.
    QPointer<QMessageBox> shown(box);
    prompt->OnCancel([window, shown] {
        QMetaObject::invokeMethod(
            window,
            [shown] {
                if (shown)
                    shown->done(0);
            },
            Qt::QueuedConnection);
    });
    box->show();
}
