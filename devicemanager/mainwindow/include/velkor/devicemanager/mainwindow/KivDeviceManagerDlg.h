// The device manager's main window without a toolkit: its commands, the
// autosave chain, the window settings and the context menus. The Qt window
// renders it through IDeviceManagerView; tests drive it with fakes.
//
// Threads: everything here runs on the user-interface thread except the two
// crawler hooks (finished, server gone), which only post work to it through
// IDeviceManagerView::Post. Objects are named by their registry id and looked
// up under the registry's lock when a command needs them, so nothing here
// keeps a pointer that a purge could free.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/devicemanager/devices_config.h"

namespace velkor {
class factory;
class object;
}  // namespace velkor

// Command ids of the menus, the toolbar and the accelerators.
namespace dm_command {
inline constexpr int save = 141;
inline constexpr int sensors = 142;
inline constexpr int toggle_view = 143;
inline constexpr int refresh = 145;
inline constexpr int copy = 148;
inline constexpr int paste = 149;
inline constexpr int settings = 186;
inline constexpr int properties = 32775;
inline constexpr int disable_channel = 32776;
inline constexpr int select_device = 32777;
inline constexpr int detailed_view = 32778;
inline constexpr int short_view = 32779;
inline constexpr int autosave = 32781;
inline constexpr int exit = 57665;
inline constexpr int help = 57670;
}  // namespace dm_command

// The restored size of the window and whether it is maximised.
struct WindowPlacement {
    int cx = 0;
    int cy = 0;
    bool maximized = false;
};

// One entry of a context menu the window shows.
struct ContextMenuItem {
    int command = 0;
    std::string text;
    bool enabled = true;
    bool checked = false;
};
struct ContextMenu {
    int menu_id = 0;  // 105 device, 106 channel, 107 other
    std::vector<ContextMenuItem> items;
    int default_command = dm_command::properties;
};

class IDeviceManagerView {
public:
    virtual ~IDeviceManagerView() = default;

    // ---- the window ----
    virtual void SetWindowTitle(const std::string& text) = 0;
    // A menu of the menu bar by position, an item of any menu by command id.
    virtual void SetMenuPopupText(int position, const std::string& text) = 0;
    virtual void SetMenuItemText(int command, const std::string& text) = 0;
    virtual void CheckMenuItem(int command, bool checked) = 0;
    virtual void EnableCommand(int command, bool enabled) = 0;
    virtual void SetToolbarButtonPressed(int command, bool pressed) = 0;
    // Toolbar items by position (0 Save, 1 the separator after it, ...).
    virtual void SetToolbarItemVisible(int index, bool visible) = 0;
    virtual void ShowProgress() = 0;
    virtual void HideProgress() = 0;
    // A single-shot-or-repeating timer that calls the controller's OnTimer(id);
    // the controller kills it itself.
    virtual void SetTimer(int id, int milliseconds) = 0;
    virtual void KillTimer(int id) = 0;
    virtual void ResizeWindow(int cx, int cy) = 0;
    virtual void MaximizeWindow() = 0;
    virtual WindowPlacement Placement() = 0;
    // Closes the window; the controller's OnDestroy follows.
    virtual void EndDialog() = 0;
    // The program closes while a dialog of this window runs (Run*Dialog):
    // it is asked to end as the program's end has it. The Run call returns
    // once it has, with whatever work it started done.
    virtual void EndModalDialog() = 0;
    // Runs `call` on the user-interface thread; callable from any thread.
    virtual void Post(std::function<void()> call) = 0;

    // ---- the two views ----
    // The registry's signals go to the tree, then the list (and the wizard).
    virtual void AttachRegistry(const std::shared_ptr<velkor::factory>& registry) = 0;
    virtual void ShowDetailedView(bool detailed) = 0;
    virtual void EnableViews(bool enabled) = 0;
    virtual void RepaintViews() = 0;
    // The id of the object selected in the tree, "" when none.
    virtual std::string SelectedObjectId() = 0;
    virtual void RefreshObject(const std::string& id) = 0;
    virtual void StartTreeBlink(const std::string& id) = 0;
    virtual void StopTreeBlink(int icon) = 0;
    // The list row of the object, negative when it has none.
    virtual int ListRowOf(const std::string& id) = 0;
    virtual void StartListBlink(int row) = 0;
    virtual void StopListBlink(int row, int icon) = 0;
    virtual void SortViews() = 0;

    // ---- other windows ----
    virtual bool HasPropertiesDialog() = 0;
    // Modal; true when it ended with OK.
    virtual bool RunPropertiesDialog(const std::string& id) = 0;
    virtual void RunSensorsDialog(const std::string& path) = 0;
    virtual void RunSettingsDialog() = 0;
    // Opens the help in the desktop's viewer; false when it could not start.
    virtual bool OpenHelp(const std::string& target) = 0;
    // A save that failed or a change that was not made, the whole text in
    // the window's language (the program's error output has the reason of a
    // failed save already): not modal.
    virtual void ReportError(const std::string& text) = 0;
    // A lasting note over the views in the window's language (a playback
    // shown in place of the devices); "" takes it away.
    virtual void ShowNotice(const std::string& text) = 0;
};

// The window settings (CX, CY, Maximized, Detailed, Autosave).
class IDeviceManagerSettings {
public:
    virtual ~IDeviceManagerSettings() = default;
    virtual int ReadInt(const std::string& name, int fallback) = 0;
    virtual void WriteInt(const std::string& name, int value) = 0;
};

// The crawler as the window uses it.
class IDeviceCrawler {
public:
    virtual ~IDeviceCrawler() = default;
    virtual void SetEnabled(bool enabled) = 0;
    // The last crawl found the data server showing a playback in place of
    // its devices (any thread).
    virtual bool Playback() const { return false; }
};

struct CrawlerHooks {
    std::function<void()> finished;  // a crawl changed the registry (crawler thread)
    // The data server is gone (crawler thread); `seen`: it had answered before.
    std::function<void(bool seen)> gone;
};

// The line a start without any data server ends with, after `waited` since
// the program's start.
std::string NoDataServerLine(std::chrono::nanoseconds waited);

// What the window needs from outside; the defaults are the real ones.
struct DeviceManagerServices {
    std::function<std::unique_ptr<IDeviceCrawler>(std::shared_ptr<velkor::factory>, CrawlerHooks)>
        make_crawler;
    // What a save of the device list writes.
    struct ListSave {
        // The devices the user changed, as they were before the change: of
        // these, only what the user changed is written.
        std::vector<velkor::devices_config::device_record> changed;
        // Every device as it is now (the Save command).
        bool all = false;
    };
    // Saves the device list; false with the reason in `error`. True with
    // `error` set when the list was saved with something the user must know:
    // an entry in it that does not take (its device refuses it), or a damaged
    // list kept aside (where it went): the whole text to show.
    std::function<bool(velkor::factory&, const ListSave&, std::string& error)> save_list;
    // The record of the device of an object (a standard device or channel),
    // taken before the user changes it; none for another object.
    std::function<std::optional<velkor::devices_config::device_record>(velkor::factory&,
                                                                       const std::string& id)>
        record_of;
    // The folder of a path key ("DirConfig", "DirHelp"), "" when unknown.
    std::function<std::string(const std::string& key)> folder_of;
    // Seeds "sensors.cfg" in the configuration folder from the template.
    std::function<void(const std::string& config_folder)> ensure_sensors;

    // `started`: when the program started (the suite's steady clock); a
    // start without a data server says how long the user waited since then.
    static DeviceManagerServices Real(std::chrono::nanoseconds started = NowSteady());
    static std::chrono::nanoseconds NowSteady();
};

class CKivDeviceManagerDlg {
public:
    static constexpr int kAutosaveTimer = 1;
    static constexpr int kAutosaveDelayMs = 1000;
    static constexpr int kMinWidth = 320;
    static constexpr int kMinHeight = 256;
    static constexpr int kDefaultWidth = 600;
    static constexpr int kDefaultHeight = 400;

    CKivDeviceManagerDlg(IDeviceManagerView& view, IDeviceManagerSettings& settings,
                         DeviceManagerServices services);
    ~CKivDeviceManagerDlg();
    CKivDeviceManagerDlg(const CKivDeviceManagerDlg&) = delete;
    CKivDeviceManagerDlg& operator=(const CKivDeviceManagerDlg&) = delete;

    bool OnInitDialog();
    // Menus, toolbar, accelerators and context menus.
    void OnCommand(int command);
    void OnTimer(int id);
    // The close box, File/Exit, a termination signal, the data server gone:
    // the window ends through EndDialog. While a dialog of the window runs,
    // that dialog ends first and the window once it has returned: its pages
    // use the devices, whose data-server link the crawler owns.
    void OnClose();
    // After the window closed: settings, a pending save, the crawler.
    void OnDestroy();

    // A double click in either view.
    void OnDoubleClick();
    std::optional<ContextMenu> BuildContextMenu();

    void OnProperties();
    void OnDisableChannel();
    void OnSelectDevice();
    void Refresh();
    // The Save command: every device as it is now, and what the user changed.
    void SaveDevicesConfig();
    // The autosave: only what the user changed, on the devices they changed.
    void SaveChanges();
    void ApplyView(bool detailed);
    void ApplyAutosave(bool on);
    // A change to be saved: starts (or restarts) the one-second autosave.
    void ScheduleAutosave();
    void LoadSettings();
    void SaveSettings();
    // Called from a properties page's apply.
    void OnTabApply() { SaveChanges(); }

    // The crawler's hooks (crawler thread).
    void OnCrawlFinished();
    void OnServerGone(bool seen);

    // The window closed because no data server was found at all.
    bool NoDataServer() const { return noServer_.load(); }
    bool Detailed() const { return detailed_; }
    bool Autosave() const { return autosave_; }
    bool ChangePending() const { return pending_; }
    int BlinkRow() const { return blinkRow_; }
    const std::shared_ptr<velkor::factory>& Registry() const { return registry_; }
    std::string ConfigFolder();
    std::string HelpTarget();

private:
    // True when `obj` is the device that blinks: the same object, or the
    // same device (type and serial) under another id.
    bool IsBlinking(const velkor::object* obj) const;
    // Says whether a playback is shown in place of the devices, as the last
    // crawl found; the changes kept meanwhile are saved once it has ended.
    void UpdatePlayback();
    // A blinking device the crawl no longer finds (its module gone) cannot be
    // reached to stop it: it stops, and the data server goes on.
    void StopBlinkOfAnAbsentDevice();
    // Stops the blinking device and its rows' blink, showing `icon` (-1: the
    // row's own); the caller holds the registry's lock.
    void StopBlinkHeld(int icon);

    IDeviceManagerView& view_;
    IDeviceManagerSettings& settings_;
    DeviceManagerServices services_;
    bool detailed_ = false;
    bool autosave_ = false;
    bool pending_ = false;
    int blinkRow_ = -1;
    std::string blinkId_;
    // The blinking device's object, held: a crawl that gives the device
    // another id (a device of its name came) must not lose it while it blinks.
    std::shared_ptr<velkor::object> blinking_;
    std::shared_ptr<velkor::factory> registry_;
    std::unique_ptr<IDeviceCrawler> crawler_;
    std::atomic<int> propertiesGuard_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> noServer_{false};
    bool destroyed_ = false;
    bool playback_ = false;         // the window says a playback is shown
    int modal_ = 0;                 // dialogs of the window running now
    bool closeAfterModal_ = false;  // a close waits for them to end
    // Runs a dialog of the window, counted so that a close waits for it.
    template <class Run>
    auto RunModal(Run run);
    // Ends the window when a close waited for the dialogs that have ended.
    void CloseIfWaiting();
    // The devices the user changed since the last save, as they were before.
    std::vector<velkor::devices_config::device_record> changed_;
    void NoteChange(std::optional<velkor::devices_config::device_record> before);
    void Save(bool all);
};
