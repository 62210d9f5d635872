// The "Off-line recoder" page of a standard device that records on its own
// memory card: the recorder's clock, the sensor-profile and registration-
// settings dialogs, a PC folder and the card side by side with copies both
// ways, deletion and format.
//
// Every exchange runs on a worker thread, one at a time, over the page's
// IRecorderLink; the worker hands its results back to the user-interface
// thread, so the window never waits for the recorder, not even when the page
// closes. The clock timer stops while a worker runs. Copies (with the two
// transfer bars) and formats keep the dialog from changing pages or closing
// (ReportBusy).
#pragma once

#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/properties/tab.h"
#include "velkor/devicemanager/recorder/link.h"
#include "velkor/devicemanager/recorder/page_model.h"
#include "velkor/devicemanager/recorder/page_worker.h"

class QDateEdit;
class QTimeEdit;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;
class QTimer;
class CProgressCtrlEx;

namespace velkor::recorder {

// What the page gives the registration-settings dialog.
struct settings_request {
    int type = 0;
    int dsp = 0;
    std::filesystem::path settings_file;   // config.par as read from the card
    std::filesystem::path generator_file;  // absent; the dialog writes it when needed
    // Free card space; -1 when the recorder gave no size for the card (an
    // empty card, a listing that failed).
    int free_kb = 0;
    // False when config.par could not be read: the settings file then holds
    // nothing the dialog may take as the recorder's settings.
    bool settings_read = false;
    // The card has no config.par: there are no settings to lose, and the
    // settings file holds an empty record (as after a format) to start from.
    bool settings_missing = false;
};

enum class settings_outcome { saved, cancelled, failed };

// What the page needs from outside. A missing link factory leaves the page
// closed; a missing dialog leaves its button disabled.
struct page_services {
    std::function<std::unique_ptr<IRecorderLink>(int type, int dsp)> make_link;
    std::function<void(int type, int dsp)> profile_dialog;
    std::function<settings_outcome(const settings_request&)> settings_dialog;
    // The recorder's data-server channels for the calibration file; nullopt
    // when there is no data server. Default: the data-server control.
    std::function<std::optional<std::vector<calibration_channel>>(int type, int dsp)> calibration;
    // Default: the folder-browse dialog.
    std::function<bool(const std::string& title, std::string& folder)> pick_folder;
    // Default: xdg-open.
    std::function<bool(const std::string& folder)> open_folder;
    // A question with OK and Cancel; true for OK. Default: a message box.
    std::function<bool(const std::string& caption, const std::string& text)> ask;
    // A failure for the user. Default: a warning box.
    std::function<void(const std::string& text)> report;
};

// The recorder over KADC and the two dialogs: the pages' defaults.
page_services real_page_services();

}  // namespace velkor::recorder

class CStandaloneRegistratorTab : public CTab {
public:
    static constexpr int kDialogId = 16000;
    static constexpr int kClockTimerMs = 1000;
    // A time read longer ago than this is no longer shown as the recorder's:
    // the clock is read every second, unless the recorder is busy with
    // another exchange (a copy, a format's wait) or cannot be reached.
    static constexpr int kClockStaleMs = 2500;
    // How long a stopped copy or format's wait may take to end before the
    // page lets the dialog close without it: a step that waits on a recorder,
    // or a data server, that stopped answering would hold the dialog for its
    // whole reply limit (seconds per exchange).
    static constexpr int kStopWaitMs = 1000;

    // The services of pages made from now on (the properties dialog makes
    // pages without arguments).
    static void SetDefaultServices(velkor::recorder::page_services services);
    static const velkor::recorder::page_services& DefaultServices();

    CStandaloneRegistratorTab();
    explicit CStandaloneRegistratorTab(velkor::recorder::page_services services);
    ~CStandaloneRegistratorTab() override;

    // Stores the recorder and opens it; a failure disables the buttons.
    void SetDevice(int type, int dsp);
    void Fill(const velkor::object::ptr& object) override;
    void Activate() override;
    void Deactivate() override;
    // The dialog closes during a copy or a format: the copy stops at its
    // next step, the format's wait at its next poll, and the page then says
    // what was stopped (beside the dialog's owner) and reports not busy. A
    // step still waiting for an answer kStopWaitMs later is left to end by
    // itself: the page says so, naming who gave no answer, and reports not
    // busy at once.
    bool StopWork() override;

    // ---- state for tests ----
    // A test whose stopped work ends by itself, however loaded the machine,
    // gives it longer than kStopWaitMs.
    void SetStopWait(int ms) { stopWaitMs_ = ms; }
    bool Opened() const { return opened_; }
    bool WorkerRunning() const { return worker_->Running(); }
    bool Copying() const { return copyRunning_; }
    bool Formatting() const { return formatRunning_; }
    bool ClockRunning() const;
    const std::string& Folder() const { return folder_; }
    // Lists the folder, once the downloads a killed run left in it are gone.
    void SetFolder(const std::string& folder);
    const velkor::recorder::gauge& Gauge() const { return gauge_; }
    // The failures reported to the user so far.
    const std::vector<std::string>& Reports() const { return reports_; }
    CProgressCtrlEx* Bar(int id) const;
    QListWidget* PcList() const { return pcList_; }
    QListWidget* CardList() const { return cardList_; }

protected:
    bool OnInitDialog() override;
    void InitAnchors(unsigned options) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    class Progress;
    friend class Progress;

    void Build();
    void FillPcList();
    void ShowClock(const velkor::recorder::recorder_time& t);
    // The recorder gave no clock: no time is shown as its.
    void ShowNoClock();
    // A stopped work that has not ended kStopWaitMs after the stop.
    void LeaveStoppedWork();
    struct Failure;
    // The card's list and gauge from a listing. A listing that failed
    // leaves both as they were and says so: added to `failures` (reported
    // with the action's others), else reported at once.
    // `card_changed`: the card may hold other files than the list shows (a
    // format went to the recorder), so a listing that fails empties the list
    // and the gauge instead of keeping them.
    void ShowDirectory(const velkor::recorder::card_directory& directory,
                       std::vector<Failure>* failures = nullptr, bool card_changed = false);
    void ShowGaugeText(const std::string& text);
    // The gauge has room for every text it can show: the largest card's
    // numbers and each of its notes, in the page's language.
    void ReserveGaugeRoom();
    velkor::recorder::gauge_words GaugeWords() const;
    void SetOpenState(bool open);
    void SetTransferView(bool transfer);
    void OnStep(const std::string& name, std::uint64_t bytes);
    // A failure as the worker finds it; the texts are loaded on this thread.
    struct Failure {
        int id = 0;                     // the text, with "%s" for each argument
        std::vector<std::string> args;  // an empty one reads "no answer"
        bool stopped = false;           // a copy ended here with files left
    };
    // `id` is the text of a failure; a request that reached the recorder
    // but was never answered gets the text that says so instead.
    static Failure TransferFailure(int id, const std::string& file,
                                   const velkor::recorder::transfer_result& r);
    static Failure ApplyFailure(const velkor::recorder::transfer_result& r);
    void Report(const std::string& text);
    // A question with OK and Cancel (question icon); true for OK.
    bool Ask(const std::string& caption, const std::string& text);
    void Report(const std::vector<Failure>& failures);
    std::string Tr(int id) const;

    using Post = velkor::recorder::page_worker::post_fn;
    // Runs on the worker with the link; what it returns then runs on the
    // page's thread. It must not touch the page itself: it may outlive it.
    using Work = std::function<std::function<void()>(std::stop_token, const Post&,
                                                     velkor::recorder::IRecorderLink&)>;
    // Runs `work` on the worker (a wait cursor meanwhile when asked). While
    // one runs, a queued request waits for it and any other is dropped.
    bool Run(Work work, bool wait_cursor, bool queue = true);
    void StartClock();
    void StopClock();

    // Buttons.
    void OnClockTick();
    void OnSetClock();
    void OnProfiles();
    void OnSettings();
    void OnChooseFolder();
    void OnOpenFolder();
    void OnDeletePc();
    void OnRefresh();
    void OnFormat();
    void OnDeleteCard();
    void OnCopyToRecorder();
    void OnCopyToPc();
    void OnPcSelection();
    void OnCardSelection();
    void ClearSelections();

    // Steps 5 to 8 of the registration settings on the worker.
    void FinishSettings(std::shared_ptr<velkor::recorder::private_folder> temp,
                        velkor::recorder::settings_request request,
                        velkor::recorder::settings_outcome outcome);
    // The calibration file written and uploaded; a failure appended to `failures`.
    static void UploadCalibration(
        velkor::recorder::IRecorderLink& link, velkor::recorder::private_folder& temp,
        const std::optional<std::vector<velkor::recorder::calibration_channel>>& channels,
        std::vector<Failure>& failures);

    velkor::recorder::page_services services_;
    // Shared with the work under way, which may outlive the page.
    std::shared_ptr<velkor::recorder::IRecorderLink> link_;
    bool opened_ = false;
    int type_ = 0;
    int dsp_ = 0;
    std::string folder_;  // always ends with '/'
    bool active_ = false;
    bool copyRunning_ = false;
    bool formatRunning_ = false;
    bool closing_ = false;  // the dialog stopped the work to close
    bool left_ = false;     // a stopped work was left to end by itself
    bool toCard_ = false;   // the copy under way goes to the card
    std::string copying_;   // the file the copy under way is at
    QTimer* stopWait_ = nullptr;
    int stopWaitMs_ = kStopWaitMs;
    bool waitCursor_ = false;
    std::unique_ptr<velkor::recorder::page_worker> worker_;
    QTimer* clock_ = nullptr;
    QTimer* clockStale_ = nullptr;  // the time shown is too old to be the recorder's
    velkor::recorder::gauge gauge_;
    bool listed_ = false;  // the card's files were listed once since the page opened
    std::vector<std::string> reports_;
    // The transfer's sizes (the user-interface thread's copy).
    std::uint64_t currentSize_ = 0;
    std::uint64_t totalSize_ = 0;
    std::uint64_t doneSize_ = 0;

    QDateEdit* date_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QToolButton* setClock_ = nullptr;
    QPushButton* profiles_ = nullptr;
    QPushButton* settings_ = nullptr;
    QLineEdit* folderEdit_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* open_ = nullptr;
    QListWidget* pcList_ = nullptr;
    QPushButton* deletePc_ = nullptr;
    CProgressCtrlEx* gaugeBar_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QListWidget* cardList_ = nullptr;
    QPushButton* format_ = nullptr;
    QPushButton* deleteCard_ = nullptr;
    QToolButton* toRecorder_ = nullptr;
    QToolButton* toPc_ = nullptr;
    CProgressCtrlEx* totalBar_ = nullptr;
    CProgressCtrlEx* currentBar_ = nullptr;
};
