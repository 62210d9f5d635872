// The registration-settings dialog of a standalone recorder over the
// toolkit-free model: the recorder's channels come from the data server, its
// digital port width and DAC from KADC, the type-12 block through the
// recorder exchanges the caller gives.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/DSRV.h"
#include "velkor/devicemanager/qt/anchored_dialog.h"
#include "velkor/devicemanager/recorder/write_prop_model.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTimeEdit;

class CSRWritePropDlg : public CAnchoredDialog,
                        public CLocalized,
                        private velkor::recorder::write_prop_view {
public:
    static constexpr int kDialogId = 22000;
    static constexpr int kServerId = 1000;
    // Control ids: the dialog's own, in its string range.
    enum : int {
        kInfoLabel = 22100,
        kInfo,
        kDurationLabel,
        kDuration,
        kDurationUnit,
        kDelayLabel,
        kDelay,
        kByEvent,
        kDigital,
        kAnalog,
        kTimer,
        kInputLabel,
        kInput,
        kEdgeLabel,
        kEdge,
        kThresholdLabel,
        kThreshold,
        kThresholdUnit,
        kStartTimeLabel,
        kDate,
        kTime,
        kAddTime,
        kClearTimes,
        kParametersLabel,
        kPrimary,
        kSecondary,
        kMultiple,
        kGps,
        kGeneratorGroup,
        kGenerator,
        kFrequencyLabel,
        kFrequency,
        kLevelLabel,
        kLevel,
        kOffsetLabel,
        kOffset,
        kMonitoringGroup,
        kMonitoring,
        kMonChannelLabel,
        kMonChannel,
        kMonDirectionLabel,
        kMonDirection,
        kMonThresholdLabel,
        kMonThreshold,
        kMonUnit,
        kMonBitLabel,
        kMonBit,
        kMonLevelLabel,
        kMonLevel,
        kDataButton,
        kSave,
        kCancel,
    };

    CSRWritePropDlg(int deviceType, int dspNumber, std::string settingsFile,
                    std::string generatorFile, int freeKb, QWidget* parent = nullptr);
    ~CSRWritePropDlg() override;

    // Set before the dialog opens. Type 12 needs the exchanges.
    void SetExchanges(velkor::recorder::IRecorderExchanges* exchanges) { exchanges_ = exchanges; }
    // Messages go to `handler` instead of a message box (tests answer them).
    void SetMessageHandler(std::function<void(const std::string&, const std::string&)> handler) {
        messages_ = std::move(handler);
    }
    // Replaces the KADC readings (digital port width, DAC values).
    void SetDigitalBitsReader(std::function<int()> reader) { digitalBits_ = std::move(reader); }
    void SetDacReader(std::function<bool(velkor::recorder::dac_params&)> reader) {
        readDac_ = std::move(reader);
    }
    // The data-handling dialog, run modally; replaced by tests. Answers
    // whether it ended with Save.
    void SetDataDialogRunner(std::function<bool(velkor::recorder::data_prop_values&)> runner) {
        runData_ = std::move(runner);
    }

    // Runs the dialog; cancelled, saved, or save_failed (nothing to upload).
    velkor::recorder::write_prop_result DoModal();
    velkor::recorder::write_prop_result Result() const { return result_; }
    velkor::recorder::write_prop_model& Model() { return *model_; }

    void reject() override;

protected:
    bool OnInitDialog() override;

private:
    void warn(const std::string& text, const std::string& caption) override;
    void Build();
    void Connect();
    void Pull();
    void Push();
    void Act(void (velkor::recorder::write_prop_model::*action)());
    void OnDataSettings();
    void OnSave();
    std::string T(int id);

    int deviceType_, dspNumber_;
    std::string settingsFile_, generatorFile_;
    int freeKb_;
    velkor::recorder::IRecorderExchanges* exchanges_ = nullptr;
    std::function<void(const std::string&, const std::string&)> messages_;
    std::function<int()> digitalBits_;
    std::function<bool(velkor::recorder::dac_params&)> readDac_;
    std::function<bool(velkor::recorder::data_prop_values&)> runData_;
    CDSRV server_;
    std::unique_ptr<velkor::recorder::write_prop_model> model_;
    velkor::recorder::write_prop_result result_ = velkor::recorder::write_prop_result::cancelled;
    bool pushing_ = false;

    QLabel* infoLabel_;
    QListWidget* info_;
    QLabel *durationLabel_, *delayLabel_;
    QLineEdit *duration_, *delay_;
    QComboBox* durationUnit_;
    QCheckBox* byEvent_;
    QRadioButton *digital_, *analog_, *timer_;
    QLabel *inputLabel_, *edgeLabel_, *thresholdLabel_, *thresholdUnit_, *startTimeLabel_;
    QComboBox *input_, *edge_;
    QLineEdit* threshold_;
    QDateEdit* date_;
    QTimeEdit* time_;
    QPushButton *addTime_, *clearTimes_;
    QLabel* parametersLabel_;
    QCheckBox *primary_, *secondary_, *multiple_, *gps_;
    QGroupBox* generatorGroup_;
    QCheckBox* generator_;
    QLabel *frequencyLabel_, *levelLabel_, *offsetLabel_;
    QLineEdit *frequency_, *level_, *offset_;
    QGroupBox* monitoringGroup_;
    QCheckBox* monitoring_;
    QLabel *monChannelLabel_, *monDirectionLabel_, *monThresholdLabel_, *monUnit_, *monBitLabel_,
        *monLevelLabel_;
    QComboBox *monChannel_, *monDirection_, *monBit_, *monLevel_;
    QLineEdit* monThreshold_;
    QPushButton *dataButton_, *save_, *cancel_;
};
