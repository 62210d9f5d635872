// The data-handling dialog: how recorded data is copied off the recorder,
// whether old files are replaced, continuous recording, how files are split.
// The four values go in through the constructor and are read back after Save.
#pragma once

#include <QRadioButton>

#include "velkor/devicemanager/qt/anchored_dialog.h"

class QCheckBox;
class QGroupBox;
class QPushButton;

class CSRDataPropDlg : public CAnchoredDialog, public CLocalized {
public:
    static constexpr int kDialogId = 18000;
    static constexpr int kSave = 18001;    // exec() after Save (and Enter)
    static constexpr int kCancel = 18002;  // exec() after Cancel; Escape gives 2

    CSRDataPropDlg(int copyMode, int splitMode, int replace, int continuous,
                   QWidget* parent = nullptr);

    int m_copyMode;    // 0 off, 1 over USB, 2 over Ethernet
    int m_splitMode;   // 0 no split, 1 by days, 2 by hours
    int m_replace;     // 0/1
    int m_continuous;  // 0/1

    void reject() override;

protected:
    bool OnInitDialog() override;

private:
    QGroupBox* copyGroup_;
    QRadioButton *copyOff_, *copyUsb_, *copyEthernet_;
    QCheckBox *replace_, *continuous_;
    QGroupBox* splitGroup_;
    QRadioButton *splitDays_, *splitHours_, *splitNone_;
    QPushButton *save_, *cancel_;
};
