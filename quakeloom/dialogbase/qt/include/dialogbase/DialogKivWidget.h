// The Qt dialog that shows a controller on the dialog base: timers, queued
// calls from other threads, message boxes, closing, help (F1) and the
// visibility rules of the program's mode. Enter and Escape do not close it.
// A resizable dialog keeps at least 320 x 256 pixels.
#pragma once

#include <QDialog>

#include <map>

#include "dialogbase/DialogView.h"

class CDialog_Kiv;
class QTimer;

class CDialogKivWidget : public QDialog, public virtual IDialogView {
public:
    static constexpr int kMinimumWidth = 320;
    static constexpr int kMinimumHeight = 256;

    explicit CDialogKivWidget(QWidget* parent = nullptr);
    ~CDialogKivWidget() override;

    void PostToDialog(std::function<void()> task) override;
    void SetTimer(int id, int milliseconds) override;
    void KillTimer(int id) override;
    void EndDialog() override;
    void ShowMessage(const std::string& caption, const std::string& text) override;
    // No is the default: the window stays unless the user says otherwise.
    bool AskYesNo(const std::string& caption, const std::string& text) override;

    // Shows the dialog (as far as the program's mode lets it) and runs until it
    // is done, also when it stays hidden; returns the result.
    int Exec();
    // Whether Exec's own loop is the one running (not before it, not after).
    bool Running() const { return running_; }

    void setVisible(bool visible) override;
    void done(int result) override;
    void accept() override {}
    void reject() override {}

protected:
    // The derived window's controller; set before the dialog is shown.
    void SetController(CDialog_Kiv* controller) { controller_ = controller; }
    // Runs the controller's shutdown once, before the widgets go.
    void Shutdown();

    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CDialog_Kiv* controller_ = nullptr;
    std::map<int, QTimer*> timers_;
    bool shutDown_ = false;
    bool running_ = false;
};
