// What a dialog controller asks of the window that shows it. The Qt dialog
// implements it; tests implement it to drive the controller directly.
#pragma once

#include <functional>
#include <string>

class IDialogView {
public:
    virtual ~IDialogView() = default;
    // Runs the task later on the user-interface thread; callable from any thread.
    virtual void PostToDialog(std::function<void()> task) = 0;
    // A repeating timer that calls the controller's OnTimer(id).
    virtual void SetTimer(int id, int milliseconds) = 0;
    virtual void KillTimer(int id) = 0;
    // Closes the dialog as cancelled; the controller's OnDestroy follows.
    virtual void EndDialog() = 0;
    // A modal message box with an OK button.
    virtual void ShowMessage(const std::string& caption, const std::string& text) = 0;
    // A modal question with Yes and No buttons; true for Yes. A view that
    // cannot ask shows the text and answers Yes.
    virtual bool AskYesNo(const std::string& caption, const std::string& text) {
        ShowMessage(caption, text);
        return true;
    }
};
