// The folder-browse dialog: a modal directory picker without an owner window.
#pragma once

#include <functional>
#include <string>

class QFileDialog;

// Shows the picker with `title`, folders only, with the folder that `folder`
// holds selected (when it names one), and the selected folder's path as a
// status line below the view. When the user confirms a folder that exists,
// writes its path into `folder` and returns true; otherwise `folder` stays.
bool PickFolder(const std::string& title, std::string& folder);

// Tests answer the picker: while one is installed, the hook runs once the
// picker is open (inside its modal loop) and may select, accept or reject.
using FolderDialogHook = std::function<void(QFileDialog&)>;

class ScopedFolderDialogHook {
public:
    explicit ScopedFolderDialogHook(FolderDialogHook hook);
    ~ScopedFolderDialogHook();
    ScopedFolderDialogHook(const ScopedFolderDialogHook&) = delete;
    ScopedFolderDialogHook& operator=(const ScopedFolderDialogHook&) = delete;

private:
    FolderDialogHook previous_;
};
