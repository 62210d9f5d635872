/*
 * Builds Qt's own folder dialog, adds a status label under it that follows the current item,
 * preselects the caller's folder, and runs it modally. Only an existing folder counts as an
 * answer. A test hook lives in a function-local static; ScopedFolderDialogHook swaps its hook in
 * and restores the previous one, so nested scopes unwind in order.
 */
#include "velkor/devicemanager/controls/PickFolder.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>

namespace {

// UI thread only, as the picker itself.
FolderDialogHook& Hook() {
    static FolderDialogHook hook;
    return hook;
}

QString FolderOf(const QString& path) {
    const QFileInfo info(path);
    // Returns an empty string for anything that is not an existing directory, and every caller
    // treats that as no folder.
    return info.isDir() ? QDir::cleanPath(info.absoluteFilePath()) : QString();
}

}  // namespace

bool PickFolder(const std::string& title, std::string& folder) {
    QFileDialog dialog(nullptr, QString::fromStdString(title));
    // Qt's own dialog on every platform: the status line and the tests' hook
    // need its widgets.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);

    auto* status = new QLabel(&dialog);
    status->setObjectName(QStringLiteral("folderStatus"));
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label goes in as a new full-width last row only when the dialog's layout is a grid.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(status, grid->rowCount(), 0, 1, grid->columnCount());
    QObject::connect(&dialog, &QFileDialog::currentChanged, status, [status](const QString& path) {
        status->setText(QDir::toNativeSeparators(FolderOf(path)));
    });

    const QString start = folder.empty() ? QString() : FolderOf(QString::fromStdString(folder));
    if (start.isEmpty()) {
        dialog.setDirectory(QDir::rootPath());
    } else {
        const QFileInfo info(start);
        // Opens the parent folder and selects the name, so "/a/b" shows "/a" with "b" selected; a
        // root has no parent name, so it selects itself.
        dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.isRoot() ? start : info.fileName());
        status->setText(QDir::toNativeSeparators(start));
    }

    if (Hook()) {
        // The lambda holds its own copy, so the hook survives even if the installed one changes
        // before the timer fires.
        FolderDialogHook hook = Hook();
        // A zero-delay timer fires once exec() has started the modal loop, so the hook sees an
        // open dialog.
        QTimer::singleShot(0, &dialog, [hook, &dialog] { hook(dialog); });
    }
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QStringList chosen = dialog.selectedFiles();
    // Only a folder that exists is an answer; a typed name of nothing is not.
    const QString picked = chosen.isEmpty() ? QString() : FolderOf(chosen.front());
    if (picked.isEmpty())
        return false;
    folder = picked.toStdString();
    return true;
}

ScopedFolderDialogHook::ScopedFolderDialogHook(FolderDialogHook hook)
    : previous_(std::move(Hook())) {
    Hook() = std::move(hook);
}

ScopedFolderDialogHook::~ScopedFolderDialogHook() {
    Hook() = std::move(previous_);
}
