// Quakeloom's window: the dialog of the seismic-signal configurator.
#pragma once

#include <map>
#include <memory>

#include "dialogbase/DialogKivWidget.h"
#include "seismic/QuakeloomDlg.h"

class QLineEdit;

class CQuakeloomWindow : public CDialogKivWidget, public IQuakeloomView {
public:
    CQuakeloomWindow(seismic::Language language, const std::string& commandLine,
                     QWidget* parent = nullptr);
    ~CQuakeloomWindow() override;

    // Runs the controller's start (reads the files, logs the start line).
    void Initialise();

    CQuakeloomDlg& Controller() { return *controller_; }
    // The widget of a dialog item, null for an unknown one.
    QWidget* Item(int id) const;

    void SetItemText(int item, const std::string& text) override;
    std::optional<std::string> ChooseOpenFile(const std::string& filter,
                                              const std::string& defaultExtension,
                                              const std::string& initialPath) override;
    std::string BrowseFolder(const std::string& title, const std::string& start) override;
    void SetBusy(bool busy) override;

private:
    void Build();

    std::unique_ptr<CQuakeloomDlg> controller_;
    std::map<int, QWidget*> items_;
};
