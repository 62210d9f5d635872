// The properties dialog of one registry object (a standard device, a channel,
// a bus sensor or an N104 recorder): a tab control with one page per aspect of
// the object, the Copy/Paste toolbar of the channel page, and the buttons
// enable/disable (bus sensors with flags), Refresh, OK and Cancel. Also the
// settings dialog of the same frame.
//
// The dialog holds the object by shared ownership: a crawl that purges it
// from the registry while the dialog runs leaves it alive until the dialog
// ends. A bus sensor's configuration arrives on the request's worker thread;
// it is posted to the dialog as a copy, so the worker never waits for the
// user-interface thread and a closing dialog never waits for a delivery.
// Saving a bus sensor (the apply request and the read-back that checks it)
// runs on that worker too, for as long as a write on the sensor's line may
// take: meanwhile the dialog shows busy, repaints, and Cancel stops waiting.
// Cancel on a standard device puts back what its pages changed live on the
// device's worker in the same way (the dialog busy, its buttons and close box
// held until the device has its settings back), and closes then; a data
// server that does not answer holds it for one request's time limit at
// most, and a message beside the dialog's parent names every setting that
// was not put back.
#pragma once

#include <QPointer>
#include <QToolBar>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/devicemanager/properties/nxxx_pages.h"
#include "velkor/devicemanager/properties/tab.h"

class QAction;
class QLabel;
class QPushButton;
class CCommonTab;

// The dialog's Copy/Paste toolbar (id 147, buttons 148 and 149).
class CClipboardToolBar : public QToolBar {
public:
    explicit CClipboardToolBar(QWidget* parent = nullptr);
    // Creates the buttons and their texts; the toolbar's height.
    int Build(CLocalized& texts);
    void EnablePaste(bool enabled);
    QAction* CopyAction() const { return copy_; }
    QAction* PasteAction() const { return paste_; }

private:
    QAction* copy_ = nullptr;
    QAction* paste_ = nullptr;
};

class CPropertiesDlg : public CAnchoredDialog, public CLocalized {
public:
    static constexpr int kTemplateId = 1000;
    static constexpr int kTabsId = 1001;
    static constexpr int kDisableId = 32776;
    static constexpr int kRefreshId = 145;
    static constexpr int kToolbarId = 147;

    // What a probe found: whether the page's hardware is there, and whether
    // that could not be told because another program holds the device's
    // commands (its command lock) or because the data server through which a
    // module is reached does not answer.
    struct probe_answer {
        bool present = false;
        bool held_elsewhere = false;
        bool server_silent = false;
        probe_answer(bool p = false) : present(p) {}  // NOLINT: a plain yes or no
    };

    // What the dialog needs from outside; the defaults are the real ones.
    struct Services {
        // The one place where a fixed page is made; null for a page that does
        // not exist (yet): its builder then skips it.
        std::function<CTab*(velkor::properties::page_kind)> make_page;
        // Whether a standard device's hardware has an optional page (the
        // standalone recorder, digital port, Ethernet and synchronisation).
        std::function<probe_answer(velkor::object&, velkor::properties::page_kind)> probe;
        // How long OK waits for the bus-sensor server to take the edits.
        std::chrono::milliseconds apply_wait{velkor::nxxx::apply_answer_limit};
    };
    static Services RealServices();
    static CTab* MakeRealPage(velkor::properties::page_kind kind);
    static probe_answer ProbeDevice(velkor::object& object, velkor::properties::page_kind kind);
    // Given every line a dialog shows under its tabs, as it shows it, with
    // the dialog's title (a program's --verbose prints them); none by
    // default. UI thread only.
    static void SetLineEcho(
        std::function<void(const std::string& title, const std::string& line)> echo);

    CPropertiesDlg(velkor::object::ptr object, QWidget* parent = nullptr,
                   Services services = RealServices());
    ~CPropertiesDlg() override;

    // The main window's save (WM_TAB_APPLY), asked for by pages.
    void SetSaveRequest(std::function<void()> save) { save_ = std::move(save); }

    // ---- the dialog's operations ----
    virtual void SetBusy(bool busy);
    virtual bool BuildTabs();
    virtual bool AddTabsForDevice();
    virtual bool AddTabsForChannel();
    virtual bool AddTabsForBusSensor();
    virtual bool AddTabsForRecorder();
    // WM_CONFIG_ARRIVED, on the user-interface thread.
    void OnConfigArrived(const velkor::nxxx::device::config* config);
    void OnOK();
    void OnCancel();
    void OnDisable();
    void OnRefresh();
    void OnCopy();
    void OnPaste();
    void UpdateDisableButton();
    // The program closes while the dialog runs: it ends as the program's end
    // has it, keeping what its pages show (nothing is applied, nothing put
    // back), once the work it started has ended: Cancel's restore under way
    // completes, a busy page stops at its next step, a sensor's save is no
    // longer waited for.
    void EndForClose();

    CTabs* Tabs() const { return tabs_; }
    CClipboardToolBar* ToolBar() const { return toolbar_; }
    QPushButton* DisableButton() const { return disable_; }
    QPushButton* RefreshButton() const { return refresh_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    // Where a refused apply or a failed configuration request is reported.
    QLabel* ErrorLabel() const { return error_; }
    bool Busy() const { return state_.busy; }
    // A bus sensor's save is running on the worker.
    bool Saving() const { return saving_; }
    // Cancel's steps are running on a standard device's worker.
    bool Restoring() const { return restoring_; }
    const velkor::properties::dialog_state& State() const { return state_; }
    // The fixed page of `kind`, null when it was not created.
    CTab* FixedPage(velkor::properties::page_kind kind) const;
    CCommonTab* CommonPage() const;
    const std::vector<QPointer<CTab>>& ConfigPages() const { return configPages_; }
    CTab* CalibrationPage() const { return calibration_; }
    // Configurations that reached the dialog (tests wait on it).
    int ConfigsArrived() const { return configsArrived_; }

    void done(int result) override;
    void reject() override;

protected:
    bool OnInitDialog() override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Runs the calls the request worker posted when their event arrives.
    bool event(QEvent* e) override;

private:
    // Creates the fixed page of `kind` through the services and inserts it.
    CTab* AddFixedPage(velkor::properties::page_kind kind);
    // Fills a fixed page from the object; the user's changes on it then mark its tab.
    void FillFixedPage(CTab& page);
    void OnModifiedReport(bool modified);
    void OnBusyReport(bool busy);
    // Esc or the close box while a page is busy: the pages stop their work
    // and the dialog closes once they report not busy. False when no page
    // is busy.
    bool CloseWhenIdle();
    void OnConfigFailed(const std::string& reason);
    // Closes when everything was taken, else names what was not, and apart
    // from it what was handed over without a confirmation (`unconfirmed`).
    void Finish(const velkor::properties::apply_result& result,
                const velkor::properties::apply_result& unconfirmed = {});
    // Starts the sensor's apply request and the read-back on the worker;
    // `pages` is what the fixed pages' apply gave.
    void StartSensorSave(velkor::nxxx::device& sensor, velkor::properties::apply_result pages);
    // The worker's answer: the check that the sensor holds what was sent.
    void OnSensorSaved(int applied, bool sent, int read, const velkor::nxxx::device::config& fresh,
                       const velkor::nxxx::apply_report& report);
    // Controls locked (or given back) while a save runs.
    void LockForSave(bool locked);
    // The controls' part of it, for a save and a restore.
    void LockControls(bool locked);
    // Runs Cancel's steps on the standard device's worker; the dialog closes
    // when they have ended (OnRestored).
    void StartRestore(std::vector<std::function<velkor::properties::revert_result()>> steps);
    void OnRestored(const velkor::properties::revert_result& failed);
    // Names what Cancel could not put back, once the dialog has ended.
    void ReportNotRestored(const velkor::properties::revert_result& failed);
    void ShowError(const std::string& text);
    void StopRequest();
    velkor::nxxx::device* Sensor() const;
    bool IsBusSensor() const;

    velkor::object::ptr object_;
    std::shared_ptr<velkor::nxxx::device> sensor_;  // kinds 4 and 5
    Services services_;
    std::function<void()> save_;
    CTabs* tabs_ = nullptr;
    std::vector<QPointer<CTab>> fixed_;  // in apply order
    std::vector<QPointer<CTab>> configPages_;
    QPointer<CTab> calibration_;
    // The configuration's pages as they arrived (also those without a tab),
    // and the configuration whose copy of the values they edit.
    std::vector<std::shared_ptr<velkor::properties::config_page>> arrivedPages_;
    std::shared_ptr<const velkor::nxxx::device::config> arrived_;
    // A save on the worker: what the fixed pages gave, and what was sent.
    bool saving_ = false;
    velkor::properties::apply_result savePages_;
    std::vector<velkor::properties::sent_value> saveSent_;
    bool restoring_ = false;
    bool closeWhenIdle_ = false;  // the user closed while a page was busy
    bool endForClose_ = false;    // the program closes (EndForClose)
    CClipboardToolBar* toolbar_ = nullptr;
    QPushButton* disable_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* error_ = nullptr;
    velkor::properties::dialog_state state_;
    int disabledShown_ = -1;
    int configsArrived_ = 0;
    int requests_ = 0;  // the latest configuration request; older answers are dropped
    bool ending_ = false;
    // Cleared by the destructor: a delivery racing it reaches nobody.
    std::shared_ptr<std::atomic<bool>> alive_;
    // Answers of the request worker wait here for this thread. The queue's
    // own lock hands them over, so the hand-over is visible to the thread
    // sanitizer too (the toolkit's event queue is not).
    struct Mailbox {
        std::mutex mutex;
        std::deque<std::function<void()>> calls;
    };
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    // From the worker: queues `call` and wakes this thread to run it.
    void PostFromWorker(std::function<void()> call);
    void RunPosted();
};

// The settings dialog (14000): the same frame with OK and Cancel only.
class CSettingsDlg : public CAnchoredDialog, public CLocalized {
public:
    static constexpr int kTemplateId = 14000;
    explicit CSettingsDlg(QWidget* parent = nullptr);
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

protected:
    bool OnInitDialog() override;

private:
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
