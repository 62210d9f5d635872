// The main window's rules without a toolkit: its texts in both languages, the
// window settings, the autosave chain on a virtual timer clock, close with a
// change pending, the Properties guard, channel enable and disable through the
// data server, blinking, the context menus, Refresh and the crawler's hooks
// from another thread. The registry is filled by the real standard crawl over
// a scripted data server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "LanguageScope.h"
#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/mainwindow/KivDeviceManagerDlg.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/std/crawler.h"

namespace {

namespace sid = velkor::strings::id;
using devicemanager_test::LanguageScope;
using velkor::strings::language;
using velkor::testing::ScriptedChannel;
using velkor::testing::ScriptedServer;

// The window as the controller sees it, with timers on a virtual clock.
class FakeView : public IDeviceManagerView {
public:
    // Advance calls OnTimer through this pointer, so Start sets it before any timer can fire; it
    // stays null until then.
    CKivDeviceManagerDlg* dlg = nullptr;

    std::string title;
    std::map<int, std::string> popups, items;
    std::map<int, bool> checked, enabledCommands, pressed;
    // Both entries start visible, so a test sees a false here only when the controller hid the
    // item.
    std::map<int, bool> toolbarVisible{{0, true}, {1, true}};
    bool progress = false;
    bool viewsEnabled = true;
    bool detailed = false;
    int cx = 0, cy = 0;
    bool maximized = false;
    bool ended = false;
    int modalEnds = 0;  // dialogs asked to end for the program's close
    std::string selected;
    std::vector<std::string> refreshed;
    int repaints = 0;
    int sorts = 0;
    std::vector<std::string> errors;
    std::string helpOpened;
    std::string sensorsPath;
    std::shared_ptr<velkor::factory> attached;

    // Blinking.
    std::string treeBlink;
    // The -100 start values are not icons the tests use, so they show whether StopTreeBlink or
    // StopListBlink ever ran.
    int treeRestoredIcon = -100;
    // -1 means that no list row blinks; StopListBlink puts it back to -1 only when the stopped row
    // is the one that was started.
    int listBlinkRow = -1;
    int listRestoredIcon = -100;
    // Row of each id in the list view; ListRowOf answers -2 for an id that is missing here.
    std::map<std::string, int> rows;

    // Properties.
    bool hasProperties = true;
    // RunPropertiesDialog returns this value as the dialog's OK (true) or Cancel (false).
    bool propertiesAnswer = true;
    int propertiesRuns = 0;
    // Runs while the fake Properties dialog is open, so a test can re-enter commands or close the
    // window from inside it.
    std::function<void()> duringProperties;
    std::function<void()> duringDialog;  // the sensor database's and the settings'

    // Timers: id -> due time, on the test's clock.
    long now = 0;
    std::map<int, long> timers;
    // Every SetTimer call in order, restarts included; the timers map keeps only the latest one
    // per id.
    std::vector<std::pair<int, int>> timerStarts;  // (id, ms)

    // Posts from other threads.
    std::mutex postMutex;
    // Filled by Post, which may run on the crawler's thread, so postMutex guards it; only
    // RunPosted empties it.
    std::deque<std::function<void()>> posted;

    // Fires each timer that falls due up to now + ms, earliest first, then leaves now at the end.
    // Trace: a timer set at 0 for 1000 ms and restarted at 500 is due at 1500, so Advance(500)
    // then Advance(999) reach 1499 and fire nothing, and Advance(1) fires it at 1500.
    void Advance(long ms) {
        const long end = now + ms;
        while (true) {
            int next = 0;
            // end + 1 marks "no timer due yet". The strict < below keeps the first id in map
            // order, so with equal due times the lowest id fires first.
            long due = end + 1;
            for (const auto& [id, at] : timers)
                if (at < due)
                    due = at, next = id;
            if (due > end)
                break;
            now = due;
            // The timer is rescheduled before OnTimer runs. A KillTimer inside OnTimer then erases
            // the entry, and a SetTimer inside sets a due time that this line does not overwrite.
            timers[next] = due + timerPeriod[next];  // repeating until killed
            dlg->OnTimer(next);
        }
        now = end;
    }
    // Takes the queue under the lock and runs the calls after releasing it. A call that posts
    // again adds to the fresh queue and waits for the next RunPosted, and it cannot deadlock on
    // postMutex.
    void RunPosted() {
        std::deque<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> l(postMutex);
            calls.swap(posted);
        }
        for (auto& c : calls)
            c();
    }

    void SetWindowTitle(const std::string& text) override { title = text; }
    void SetMenuPopupText(int position, const std::string& text) override {
        popups[position] = text;
    }
    void SetMenuItemText(int command, const std::string& text) override { items[command] = text; }
    void CheckMenuItem(int command, bool on) override { checked[command] = on; }
    void EnableCommand(int command, bool on) override { enabledCommands[command] = on; }
    void SetToolbarButtonPressed(int command, bool on) override { pressed[command] = on; }
    void SetToolbarItemVisible(int index, bool visible) override {
        toolbarVisible[index] = visible;
    }
    void ShowProgress() override { progress = true; }
    void HideProgress() override { progress = false; }
    void SetTimer(int id, int ms) override {
        timers[id] = now + ms;
        timerPeriod[id] = ms;
        timerStarts.emplace_back(id, ms);
    }
    // Erasing an id that has no timer does nothing, so a kill with no running timer is harmless.
    void KillTimer(int id) override { timers.erase(id); }
    void ResizeWindow(int w, int h) override { cx = w, cy = h; }
    void MaximizeWindow() override { maximized = true; }
    WindowPlacement Placement() override { return {cx, cy, maximized}; }
    void EndDialog() override { ended = true; }
    void EndModalDialog() override { ++modalEnds; }
    // Nothing runs here, whatever thread posts; tests see the effects only after RunPosted.
    void Post(std::function<void()> call) override {
        std::lock_guard<std::mutex> l(postMutex);
        posted.push_back(std::move(call));
    }
    void AttachRegistry(const std::shared_ptr<velkor::factory>& registry) override {
        attached = registry;
    }
    void ShowDetailedView(bool on) override { detailed = on; }
    void EnableViews(bool on) override { viewsEnabled = on; }
    void RepaintViews() override { ++repaints; }
    std::string SelectedObjectId() override { return selected; }
    void RefreshObject(const std::string& id) override { refreshed.push_back(id); }
    void StartTreeBlink(const std::string& id) override { treeBlink = id; }
    void StopTreeBlink(int icon) override {
        treeBlink.clear();
        treeRestoredIcon = icon;
    }
    // -2 tells an unknown id apart from the -1 that listBlinkRow uses for no row.
    int ListRowOf(const std::string& id) override {
        const auto it = rows.find(id);
        return it == rows.end() ? -2 : it->second;
    }
    void StartListBlink(int row) override { listBlinkRow = row; }
    // A stop for a row other than the blinking one leaves listBlinkRow as it is, but it still
    // records the icon.
    void StopListBlink(int row, int icon) override {
        if (row == listBlinkRow)
            listBlinkRow = -1;
        listRestoredIcon = icon;
    }
    void SortViews() override { ++sorts; }
    bool HasPropertiesDialog() override { return hasProperties; }
    // Counts each opening, so the re-entry and guard tests can tell whether a second dialog was
    // opened.
    bool RunPropertiesDialog(const std::string&) override {
        ++propertiesRuns;
        if (duringProperties)
            duringProperties();
        return propertiesAnswer;
    }
    void RunSensorsDialog(const std::string& path) override {
        sensorsPath = path;
        if (duringDialog)
            duringDialog();
    }
    void RunSettingsDialog() override {
        if (duringDialog)
            duringDialog();
    }
    bool OpenHelp(const std::string& target) override {
        helpOpened = target;
        return true;
    }
    // Errors and notices are kept in order. A notice of "" is what the window sends to clear a
    // notice it showed before.
    void ReportError(const std::string& text) override { errors.push_back(text); }
    void ShowNotice(const std::string& text) override { notices.push_back(text); }
    std::vector<std::string> notices;

private:
    // The interval each id repeats at in Advance; kept apart from the due times so a fired timer
    // can be rescheduled.
    std::map<int, int> timerPeriod;
};

// Settings in memory. ReadInt gives the caller's fallback for any absent name, so an empty map is
// a first start.
class FakeSettings : public IDeviceManagerSettings {
public:
    std::map<std::string, int> values;
    int ReadInt(const std::string& name, int fallback) override {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    void WriteInt(const std::string& name, int value) override { values[name] = value; }
};

// Lives in the fixture and outlives each FakeCrawler. Tests read the hooks the window gave, each
// SetEnabled call in order, and whether a crawler still exists.
struct CrawlerState {
    std::vector<bool> enabledHistory;
    // Atomic because the test sets it and Playback reads it through the crawler interface.
    std::atomic<bool> playback{false};
    CrawlerHooks hooks;
    bool alive = false;
};

// Crawler with no thread. Its lifetime shows in state.alive, so tests see when the window releases
// it.
class FakeCrawler : public IDeviceCrawler {
public:
    explicit FakeCrawler(CrawlerState& state) : state_(state) { state_.alive = true; }
    ~FakeCrawler() override { state_.alive = false; }
    void SetEnabled(bool enabled) override { state_.enabledHistory.push_back(enabled); }
    bool Playback() const override { return state_.playback.load(); }

private:
    CrawlerState& state_;
};

// Builds a scripted channel on the E622. Channel ch2 is built with state 9, and the tests expect
// the window to treat it as a channel that is off.
ScriptedChannel Chan(int device, int index, const std::string& name, int state = 0) {
    ScriptedChannel c;
    c.device = device;
    c.index = index;
    c.name = name;
    c.state = state;
    c.device_name = "E622";
    return c;
}

class MainWindowTest : public ::testing::Test {
protected:
    // The scoped factory makes the data server control a ScriptedServer with three channels on
    // device 0. server_ points at the latest one made, and that server owns it.
    MainWindowTest()
        : scripted_(velkor::controls::kDataServerControlClass,
                    [this]() -> std::unique_ptr<velkor::controls::IControl> {
                        auto s = std::make_unique<ScriptedServer>();
                        s->channels = {Chan(0, 0, "ch0"), Chan(0, 1, "ch1"), Chan(0, 2, "ch2", 9)};
                        s->device_channels = {{0, 3}};
                        s->device_serial = {{0, 0x1234}};
                        server_ = s.get();
                        return s;
                    }) {
        // The shared-memory prefix carries the process id, so it is unique to this test process.
        // The KADC configuration names a path that does not exist.
        setenv("VELKOR_SHM_PREFIX", ("dmmain" + std::to_string(getpid()) + "-").c_str(), 1);
        setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);
    }
    // The window goes before the environment variables are removed, so its teardown still sees
    // them.
    ~MainWindowTest() override {
        dlg_.reset();
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_KADC_CONFIG");
    }

    // Services for the window under test. The crawler is a FakeCrawler that hands its hooks to
    // crawler_. save_list records the virtual time and the request, and it fails with saveError_
    // when that is set. Folders map to /velkor/<key>, except DirHelp once helpFolder_ is set.
    // realSave_ swaps in the program's own save.
    DeviceManagerServices Services() {
        DeviceManagerServices s;
        s.make_crawler = [this](std::shared_ptr<velkor::factory>, CrawlerHooks hooks) {
            crawler_.hooks = std::move(hooks);
            return std::unique_ptr<IDeviceCrawler>(std::make_unique<FakeCrawler>(crawler_));
        };
        s.save_list = [this](velkor::factory&, const DeviceManagerServices::ListSave& what,
                             std::string& error) {
            // Uses view_->now, so save times are on the virtual clock of the view that is current
            // when the save runs.
            saves_.push_back(view_->now);
            saved_.push_back(what);
            if (!saveError_.empty()) {
                error = saveError_;
                return false;
            }
            return true;
        };
        s.folder_of = [this](const std::string& key) {
            return key == "DirHelp" && !helpFolder_.empty() ? helpFolder_ : "/velkor/" + key;
        };
        s.ensure_sensors = [this](const std::string& folder) { ensured_ = folder; };
        s.record_of = DeviceManagerServices::Real().record_of;
        if (realSave_)
            s.save_list = DeviceManagerServices::Real().save_list;
        return s;
    }

    // Drops the old window and its standard crawler first, because that crawler was built on the
    // old window's registry. The view gets its dlg pointer before OnInitDialog, so any timer the
    // start sets fires into this window.
    void Start() {
        dlg_.reset();
        standard_.reset();
        dlg_ = std::make_unique<CKivDeviceManagerDlg>(*view_, settings_, Services());
        view_->dlg = dlg_.get();
        ASSERT_TRUE(dlg_->OnInitDialog());
    }

    // One standard crawl into the window's registry, as the worker runs it.
    void Crawl() {
        auto& registry = *dlg_->Registry();
        if (!standard_)
            standard_ = std::make_unique<velkor::std::crawler>(dlg_->Registry());
        {
            const auto held = registry.lock();
            registry.root()->set_changed(false);
            registry.root()->set_present(false);
        }
        standard_->crawl();
        const auto held = registry.lock();
        registry.purge();
    }
    // The crawler's own id for a channel of the E622, e.g. Id(1, "ch1") for the second channel.
    std::string Id(int index, const std::string& name) {
        return velkor::std::crawler::make_id("E622", name, index);
    }
    // Number of recorded server calls that start with prefix, or 0 while no server has been made.
    int Calls(const std::string& prefix) { return server_ ? server_->Count(prefix) : 0; }

    // Declared first, so it is destroyed after every other member.
    velkor::controls::ScopedControlFactory scripted_;
    ScriptedServer* server_ = nullptr;
    // Replaced with a fresh view between starts. The window holds a reference to *view_, so dlg_
    // must be reset before view_ is replaced.
    std::unique_ptr<FakeView> view_ = std::make_unique<FakeView>();
    FakeSettings settings_;
    CrawlerState crawler_;
    std::vector<long> saves_;
    std::vector<DeviceManagerServices::ListSave> saved_;
    std::string saveError_;
    std::string helpFolder_;  // DirHelp when set
    bool realSave_ = false;   // the program's own save_list instead of the recorder above
    std::string ensured_;
    std::unique_ptr<CKivDeviceManagerDlg> dlg_;
    std::unique_ptr<velkor::std::crawler> standard_;
};

// For each language the window is rebuilt on a fresh view, and its title, first popup and two menu
// items must match the table.
TEST_F(MainWindowTest, TextsComeFromTheStringTableInBothLanguages) {
    struct Case {
        language lang;
        const char* title;
        const char* file;
        const char* exit;
        const char* refresh;
    };
    const Case cases[] = {
        {language::neutral, "Kiv Device Manager", "&File", "E&xit", "&Update"},
        {language::russian, "Диспетчер устройств Kiv", "&Файл", "В&ыход", "&Обновить"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        // Reset before view_ is replaced, because the window refers to the old view.
        dlg_.reset();
        view_ = std::make_unique<FakeView>();
        Start();
        EXPECT_EQ(view_->title, c.title);
        EXPECT_EQ(view_->popups[0], c.file);
        EXPECT_EQ(view_->items[dm_command::exit], c.exit);
        EXPECT_EQ(view_->items[dm_command::refresh], c.refresh);
        EXPECT_EQ(view_->popups.size(), 4u);
        dlg_.reset();
    }
}

// After OnInitDialog the view has the window's registry and a crawler exists. The sensor database
// is seeded in the configuration folder from folder_of.
TEST_F(MainWindowTest, StartsWithTheRegistryAttachedBeforeTheCrawlerAndTheSensorDatabaseSeeded) {
    Start();
    EXPECT_EQ(view_->attached, dlg_->Registry());
    EXPECT_TRUE(crawler_.alive);
    EXPECT_EQ(ensured_, "/velkor/DirConfig");
    dlg_->OnDestroy();
    EXPECT_FALSE(crawler_.alive) << "the crawler is released when the window goes";
}

// An empty settings map gives 600 by 400, the short view and autosave on. With autosave on, the
// Save button and its separator are hidden. OnDestroy writes all five settings back, and a second
// start reads them.
TEST_F(MainWindowTest, FirstStartOpensTheDefaultWindowAndSettingsMakeTheRoundTrip) {
    Start();
    EXPECT_EQ(view_->cx, 600);
    EXPECT_EQ(view_->cy, 400);
    EXPECT_FALSE(view_->maximized);
    EXPECT_FALSE(view_->detailed);
    EXPECT_TRUE(dlg_->Autosave());
    EXPECT_TRUE(view_->checked[dm_command::short_view]);
    EXPECT_FALSE(view_->toolbarVisible[0]) << "autosave hides Save";
    EXPECT_FALSE(view_->toolbarVisible[1]) << "and its separator";
    dlg_->OnDestroy();
    EXPECT_EQ(settings_.values,
              (std::map<std::string, int>{
                  {"CX", 600}, {"CY", 400}, {"Maximized", 0}, {"Detailed", 0}, {"Autosave", 1}}));

    settings_.values = {
        {"CX", 900}, {"CY", 700}, {"Maximized", 1}, {"Detailed", 1}, {"Autosave", 0}};
    dlg_.reset();
    view_ = std::make_unique<FakeView>();
    Start();
    EXPECT_EQ(view_->cx, 900);
    EXPECT_EQ(view_->cy, 700);
    EXPECT_TRUE(view_->maximized);
    EXPECT_TRUE(view_->detailed);
    EXPECT_TRUE(view_->pressed[dm_command::toggle_view]);
    EXPECT_TRUE(view_->checked[dm_command::detailed_view]);
    EXPECT_FALSE(view_->checked[dm_command::autosave]);
    EXPECT_TRUE(view_->toolbarVisible[0]);
    EXPECT_TRUE(view_->toolbarVisible[1]);
    dlg_->OnDestroy();
    EXPECT_EQ(settings_.values["Detailed"], 1);
    EXPECT_EQ(settings_.values["Autosave"], 0);
    EXPECT_EQ(settings_.values["Maximized"], 1);

    // Damaged sizes open at the minimum.
    settings_.values = {{"CX", -5}, {"CY", 3}};
    dlg_.reset();
    view_ = std::make_unique<FakeView>();
    Start();
    EXPECT_EQ(view_->cx, CKivDeviceManagerDlg::kMinWidth);
    EXPECT_EQ(view_->cy, CKivDeviceManagerDlg::kMinHeight);
}

// toggle_view flips between the views. The two menu commands set one view each, and the menu
// checks and the toolbar button follow.
TEST_F(MainWindowTest, ViewCommandsSwitchBetweenTreeAndList) {
    Start();
    dlg_->OnCommand(dm_command::toggle_view);
    EXPECT_TRUE(view_->detailed);
    dlg_->OnCommand(dm_command::toggle_view);
    EXPECT_FALSE(view_->detailed);
    dlg_->OnCommand(dm_command::detailed_view);
    EXPECT_TRUE(view_->detailed);
    EXPECT_TRUE(view_->checked[dm_command::detailed_view]);
    EXPECT_FALSE(view_->checked[dm_command::short_view]);
    dlg_->OnCommand(dm_command::short_view);
    EXPECT_FALSE(view_->detailed);
    EXPECT_FALSE(view_->pressed[dm_command::toggle_view]);
}

// Timeline on the virtual clock: the change at 0 sets the one-second timer, the change at 500
// restarts it, and the single save falls at 1500. The views stay disabled with progress shown
// until that save.
TEST_F(MainWindowTest, TwoChangesHalfASecondApartMakeOneSaveASecondAfterTheLast) {
    Start();
    Crawl();
    view_->selected = Id(1, "ch1");

    dlg_->OnCommand(dm_command::disable_channel);
    EXPECT_EQ(Calls("89(0,1,0)"), 1) << "the data server disables the channel";
    EXPECT_TRUE(dlg_->ChangePending());
    EXPECT_FALSE(view_->viewsEnabled);
    EXPECT_TRUE(view_->progress);

    view_->Advance(500);
    dlg_->OnCommand(dm_command::disable_channel);
    // disable_channel acts as a toggle: the second one on ch1 reaches the server as a different
    // call.
    EXPECT_EQ(Calls("89(0,1,1)"), 1);
    view_->Advance(999);
    EXPECT_TRUE(saves_.empty()) << "the second change restarted the second";
    view_->Advance(1);
    ASSERT_EQ(saves_.size(), 1u);
    EXPECT_EQ(saves_[0], 1500);
    EXPECT_FALSE(dlg_->ChangePending());
    EXPECT_TRUE(view_->viewsEnabled);
    EXPECT_FALSE(view_->progress);
    // After the save the autosave timer is killed and does not repeat, so the 5000 ms that follow
    // bring no second save.
    EXPECT_TRUE(view_->timers.empty());
    view_->Advance(5000);
    EXPECT_EQ(saves_.size(), 1u);
    EXPECT_EQ(view_->refreshed, (std::vector<std::string>{Id(1, "ch1"), Id(1, "ch1")}));
}

// Exit 300 ms into the autosave second ends the window, and the pending change is saved in
// OnDestroy. A second OnDestroy neither saves again nor fails.
TEST_F(MainWindowTest, ClosingInsideTheAutosaveSecondSavesThePendingChange) {
    Start();
    Crawl();
    view_->selected = Id(0, "ch0");
    dlg_->OnCommand(dm_command::disable_channel);
    view_->Advance(300);
    dlg_->OnCommand(dm_command::exit);
    EXPECT_TRUE(view_->ended);
    dlg_->OnDestroy();
    EXPECT_EQ(saves_.size(), 1u);
    EXPECT_TRUE(view_->timers.empty());
    dlg_->OnDestroy();
    EXPECT_EQ(saves_.size(), 1u) << "destroyed once";
}

// With autosave off a change sets no pending state and no timer, so neither time nor OnDestroy
// saves it. The Save command still writes, even after OnDestroy.
TEST_F(MainWindowTest, WithAutosaveOffAChangeWaitsForSave) {
    settings_.values = {{"Autosave", 0}};
    Start();
    Crawl();
    view_->selected = Id(0, "ch0");
    dlg_->OnCommand(dm_command::disable_channel);
    EXPECT_FALSE(dlg_->ChangePending());
    EXPECT_TRUE(view_->timers.empty());
    view_->Advance(3000);
    EXPECT_TRUE(saves_.empty());
    dlg_->OnDestroy();
    EXPECT_TRUE(saves_.empty());
    dlg_->OnCommand(dm_command::save);
    EXPECT_EQ(saves_.size(), 1u);

    // Turning autosave on again hides the Save button again.
    dlg_->OnCommand(dm_command::autosave);
    EXPECT_TRUE(dlg_->Autosave());
    EXPECT_FALSE(view_->toolbarVisible[0]);
}

// The error text from save_list is shown after a fixed lead sentence.
TEST_F(MainWindowTest, AFailedSaveIsShownToTheUser) {
    Start();
    saveError_ = "devices.cfg: no space left on device";
    dlg_->OnCommand(dm_command::save);
    ASSERT_EQ(view_->errors.size(), 1u);
    EXPECT_EQ(view_->errors[0], "The device list could not be saved: " + saveError_);
}

// A change the data server does not take is neither shown nor saved, and the
// window says so in its language; a change it takes is shown and saved.
TEST_F(MainWindowTest, ARefusedChannelChangeKeepsTheStateThatHoldsAndIsNamed) {
    Start();
    Crawl();
    // Reads a channel's enabled flag under the registry lock that the crawler also takes.
    const auto enabled = [this](const std::string& id) {
        const auto held = dlg_->Registry()->lock();
        return velkor::std::channel_of(dlg_->Registry()->find(id))->enabled();
    };
    server_->enable_answer = 13;  // KADC_E_DEVICE
    const struct {
        language lang;
        std::string id;
        std::string says;
    } cases[] = {
        {language::neutral, Id(1, "ch1"),
         "ch1 could not be switched off: the data server did not take the change, the channel "
         "stays on"},
        {language::russian, Id(2, "ch2"),
         "ch2 не удалось задействовать: сервер данных не принял изменение, канал остаётся "
         "отключённым"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        LanguageScope scope(c.lang);
        // Whatever the channel's state, the refused change leaves it as it was, with no pending
        // save and no timer. The message names the channel and the direction it failed in.
        const bool before = enabled(c.id);
        view_->selected = c.id;
        dlg_->OnCommand(dm_command::disable_channel);
        EXPECT_EQ(enabled(c.id), before);
        EXPECT_FALSE(dlg_->ChangePending());
        EXPECT_TRUE(view_->timers.empty());
        ASSERT_FALSE(view_->errors.empty());
        EXPECT_EQ(view_->errors.back(), c.says);
    }
    // The server takes changes again, so the same command on ch1 now turns it off and schedules
    // the save.
    server_->enable_answer = 0;
    view_->errors.clear();
    view_->selected = Id(1, "ch1");
    dlg_->OnCommand(dm_command::disable_channel);
    EXPECT_FALSE(enabled(Id(1, "ch1")));
    EXPECT_TRUE(dlg_->ChangePending());
    EXPECT_TRUE(view_->errors.empty());
}

// The real save when the device's settings cannot be read through KADC (no
// configuration names it): the list is not written, the program's error
// output names the device once, and the window says in its language that
// the change is not saved.
TEST_F(MainWindowTest, ASaveThatCannotReadTheDeviceSaysTheChangeIsNotSaved) {
    // A temporary paths.ini points the configuration folder at a temporary directory. The
    // fixture's KADC configuration names a missing file, so the E622 cannot be read.
    velkor::testing::TempDir config;
    const std::string ini = config / "paths.ini";
    velkor::testing::WriteFile(ini, "[Paths]\nDirConfig=" + config.Path() + "/\n");
    // The earlier value is kept so the end of the test can restore or remove the variable.
    const char* saved = std::getenv("VELKOR_PATHS_INI");
    const std::string was = saved ? saved : "";
    setenv("VELKOR_PATHS_INI", ini.c_str(), 1);
    realSave_ = true;
    Start();
    Crawl();
    const std::string list = config / "devices.cfg";
    const std::string line =
        "KivDeviceManager: E622 (type 14, serial 4660) could not be opened "
        "to read its settings; its entry in " +
        list + " is left as it was\n";
    const struct {
        language lang;
        std::string says;
    } cases[] = {
        {language::neutral,
         "The device list could not be saved: the settings of E622 (type 14, serial 4660) could "
         "not be read from the device, so its entry in " +
             list + " is left as it was"},
        {language::russian,
         "Не удалось сохранить список устройств: не удалось прочитать настройки E622 (тип 14, "
         "серийный номер 4660) из устройства, поэтому его запись в " +
             list + " оставлена как была"},
    };
    // One save per language. The error output line is the same English text each time, and only
    // the window's message follows the language.
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        ::testing::internal::CaptureStderr();
        dlg_->OnCommand(dm_command::save);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
        ASSERT_FALSE(view_->errors.empty());
        EXPECT_EQ(view_->errors.back(), c.says);
        // devices.cfg is never created, because the save stops before writing.
        EXPECT_FALSE(std::filesystem::exists(list)) << "nothing read, nothing written";
    }

    if (saved)
        setenv("VELKOR_PATHS_INI", was.c_str(), 1);
    else
        unsetenv("VELKOR_PATHS_INI");
}

// Properties turns the crawler off for as long as the dialog is open and back on after it. The
// re-entry from inside the dialog opens no second dialog. OK leaves a pending change with the
// autosave timer running.
TEST_F(MainWindowTest, PropertiesStopsCrawlsRunsOnceAndSchedulesTheSave) {
    Start();
    Crawl();
    view_->selected = Id(2, "ch2");
    view_->duringProperties = [this] {
        dlg_->OnCommand(dm_command::properties);  // Enter again while open
        EXPECT_EQ(crawler_.enabledHistory, std::vector<bool>{false});
    };
    dlg_->OnCommand(dm_command::properties);
    EXPECT_EQ(view_->propertiesRuns, 1);
    EXPECT_EQ(crawler_.enabledHistory, (std::vector<bool>{false, true}));
    EXPECT_TRUE(dlg_->ChangePending());
    EXPECT_EQ(view_->timers.count(CKivDeviceManagerDlg::kAutosaveTimer), 1u);

    // Cancel changes nothing; the guard was released.
    view_->duringProperties = nullptr;
    view_->propertiesAnswer = false;
    // The autosave second passes and the OK's save runs. The Cancel that follows leaves nothing
    // pending.
    view_->Advance(1000);
    dlg_->OnCommand(dm_command::properties);
    EXPECT_EQ(view_->propertiesRuns, 2);
    EXPECT_FALSE(dlg_->ChangePending());
    EXPECT_TRUE(view_->timers.empty());
    // The OK's save writes what changed on the channel's device alone, as it
    // was before the dialog; the Save command writes every device.
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_FALSE(saved_[0].all);
    ASSERT_EQ(saved_[0].changed.size(), 1u);
    EXPECT_EQ(saved_[0].changed[0].serial, 0x1234);
    EXPECT_EQ(saved_[0].changed[0].name, "E622");
    // A full save carries no changed devices, because the change was written by the autosave.
    dlg_->OnCommand(dm_command::save);
    ASSERT_EQ(saved_.size(), 2u);
    EXPECT_TRUE(saved_[1].all);
    EXPECT_TRUE(saved_[1].changed.empty()) << "saved already";

    // A double click opens it only for an object without children.
    view_->selected = "E622";
    dlg_->OnDoubleClick();
    EXPECT_EQ(view_->propertiesRuns, 2);
    view_->selected = Id(0, "ch0");
    dlg_->OnDoubleClick();
    EXPECT_EQ(view_->propertiesRuns, 3);

    // Nothing without a dialog, a selection or an object.
    view_->hasProperties = false;
    dlg_->OnCommand(dm_command::properties);
    view_->hasProperties = true;
    view_->selected = "NOT THERE";
    dlg_->OnCommand(dm_command::properties);
    EXPECT_EQ(view_->propertiesRuns, 3);
}

// A close while a dialog of the window runs (a termination signal, the data
// server gone) asks that dialog to end; the window ends, and releases the
// crawler, only once the dialog has returned.
TEST_F(MainWindowTest, ACloseWhileADialogRunsEndsTheDialogThenTheWindow) {
    // Runs the same close inside each of the three dialogs on a fresh window and view.
    for (const int command : {dm_command::properties, dm_command::sensors, dm_command::settings}) {
        SCOPED_TRACE(command);
        dlg_.reset();
        view_ = std::make_unique<FakeView>();
        Start();
        Crawl();
        view_->selected = Id(2, "ch2");
        // Cancel, so Properties leaves no change pending behind the close.
        view_->propertiesAnswer = false;
        int runs = 0;
        // Each OnClose inside the dialog asks the dialog to end, so two calls give two requests.
        // The window itself ends only once the dialog has returned.
        const auto during = [&] {
            ++runs;
            dlg_->OnClose();
            dlg_->OnClose();  // a second signal changes nothing
            EXPECT_EQ(view_->modalEnds, 2);
            EXPECT_FALSE(view_->ended);
        };
        view_->duringProperties = during;
        view_->duringDialog = during;
        dlg_->OnCommand(command);
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(view_->ended);
        // Ending the window does not release the crawler; only OnDestroy does.
        EXPECT_TRUE(crawler_.alive) << "the window's OnDestroy releases it";
        dlg_->OnDestroy();
        EXPECT_FALSE(crawler_.alive);
    }
    // With no dialog running the window ends at once.
    dlg_.reset();
    view_ = std::make_unique<FakeView>();
    Start();
    dlg_->OnClose();
    EXPECT_TRUE(view_->ended);
    EXPECT_EQ(view_->modalEnds, 0);
}

// In Russian, the device and both channels each get a context menu with two items, Properties
// first and as the default. The second item's text is Select for the device, and for a channel it
// follows the channel's state.
TEST_F(MainWindowTest, ContextMenusByKind) {
    LanguageScope scope(language::russian);
    Start();
    Crawl();
    struct Case {
        std::string id;
        int menu;
        int second;  // the command after Properties, 0 for none
        const char* text;
    };
    const Case cases[] = {
        {"E622", 105, dm_command::select_device, "Выбрать"},
        {Id(0, "ch0"), 106, dm_command::disable_channel, "Отключить"},
        {Id(2, "ch2"), 106, dm_command::disable_channel, "Задействовать"},
    };
    for (const auto& c : cases) {
        view_->selected = c.id;
        const auto menu = dlg_->BuildContextMenu();
        ASSERT_TRUE(menu) << c.id;
        EXPECT_EQ(menu->menu_id, c.menu) << c.id;
        ASSERT_EQ(menu->items.size(), 2u) << c.id;
        EXPECT_EQ(menu->items[0].command, dm_command::properties);
        EXPECT_EQ(menu->items[0].text, "Свойства");
        EXPECT_EQ(menu->items[1].command, c.second);
        EXPECT_EQ(menu->items[1].text, c.text) << c.id;
        EXPECT_EQ(menu->default_command, dm_command::properties);
    }
    // An empty selection and an id that is not in the registry give no menu. Without a Properties
    // dialog the menu is built, but its first item is disabled.
    view_->selected = "";
    EXPECT_FALSE(dlg_->BuildContextMenu());
    view_->selected = "GONE";
    EXPECT_FALSE(dlg_->BuildContextMenu());
    view_->hasProperties = false;
    view_->selected = "E622";
    EXPECT_FALSE(dlg_->BuildContextMenu()->items[0].enabled);
}

// Select on the device starts the blink in both the tree and row 4, and the data server pauses. A
// second Select stops both and the server goes on, so Select acts as a toggle.
TEST_F(MainWindowTest, SelectStartsAndStopsTheBlinkingOfTreeItemAndListRow) {
    Start();
    Crawl();
    view_->selected = "E622";
    view_->rows["E622"] = 4;
    dlg_->OnCommand(dm_command::select_device);
    EXPECT_EQ(view_->treeBlink, "E622");
    EXPECT_EQ(view_->listBlinkRow, 4);
    EXPECT_EQ(dlg_->BlinkRow(), 4);
    EXPECT_EQ(Calls("98"), 1) << "the data server pauses while the device blinks";
    dlg_->OnCommand(dm_command::select_device);
    EXPECT_TRUE(view_->treeBlink.empty());
    EXPECT_EQ(view_->listBlinkRow, -1);
    EXPECT_EQ(dlg_->BlinkRow(), -1);
    EXPECT_EQ(Calls("97"), 1);

    // Channels do not blink; Refresh stops a blinking device before it goes.
    view_->selected = Id(0, "ch0");
    dlg_->OnCommand(dm_command::select_device);
    EXPECT_TRUE(view_->treeBlink.empty());
    view_->selected = "E622";
    dlg_->OnCommand(dm_command::select_device);
    dlg_->OnCommand(dm_command::refresh);
    EXPECT_EQ(Calls("97"), 2);
    EXPECT_TRUE(view_->treeBlink.empty());
}

// A device of the same name comes while a device blinks: the blinking one
// gets an id that tells it apart. It is still the device that blinks: its
// new row offers Select to stop it, and stopping lets the data server go on.
TEST_F(MainWindowTest, ADeviceThatBlinksStaysKnownWhenADeviceOfItsNameComes) {
    // The E622 blinks, then a second E622 with another serial joins and the window crawls again.
    // The blinking device is now known under a name that carries its type and serial, 4660 being
    // 0x1234.
    Start();
    Crawl();
    view_->selected = "E622";
    dlg_->OnCommand(dm_command::select_device);
    ASSERT_EQ(Calls("98"), 1);
    auto second = Chan(1, 0, "other");
    server_->SetChannels({Chan(0, 0, "ch0"), Chan(0, 1, "ch1"), second});
    server_->device_channels[1] = 1;
    server_->device_serial[1] = 0x1235;
    Crawl();
    const std::string blinking = "E622 (type 14, serial 4660)";
    {
        const auto held = dlg_->Registry()->lock();
        ASSERT_FALSE(dlg_->Registry()->contains("E622"));
        ASSERT_TRUE(dlg_->Registry()->contains(blinking));
    }
    view_->selected = "E622 (type 14, serial 4661)";
    const auto other = dlg_->BuildContextMenu();
    ASSERT_TRUE(other);
    // Select on the other device is disabled while one device blinks.
    EXPECT_FALSE(other->items[1].enabled) << "another device does not blink meanwhile";
    view_->selected = blinking;
    const auto menu = dlg_->BuildContextMenu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->items.size(), 2u);
    EXPECT_TRUE(menu->items[1].enabled);
    // Select on the blinking device's row is checked. Choosing it stops the blink and releases the
    // server once, and no new pause is made.
    EXPECT_TRUE(menu->items[1].checked);
    dlg_->OnCommand(dm_command::select_device);
    EXPECT_EQ(Calls("97"), 1) << "the data server goes on";
    EXPECT_FALSE(velkor::std::device::any_blinking());
    EXPECT_EQ(Calls("98"), 1);
}

// A blinking device whose module goes away has no row left to stop it from:
// its blinking stops with the crawl that finds it gone, and the data server
// goes on.
TEST_F(MainWindowTest, ABlinkingDeviceThatGoesAwayStopsBlinking) {
    Start();
    Crawl();
    view_->selected = "E622";
    view_->rows["E622"] = 4;
    dlg_->OnCommand(dm_command::select_device);
    ASSERT_EQ(Calls("98"), 1);
    // Crawls as the crawler's thread runs them, each telling the window.
    const auto crawl = [&] {
        Crawl();
        crawler_.hooks.finished();
        view_->RunPosted();
    };
    crawl();
    EXPECT_EQ(Calls("97"), 0) << "still there: it blinks on";
    // The server has no channels now, so the next crawl loses the E622. The blink stops, the
    // server goes on, and the tree and list blinks are cleared.
    server_->SetChannels({});
    crawl();
    EXPECT_EQ(Calls("97"), 1) << "the data server goes on";
    EXPECT_FALSE(velkor::std::device::any_blinking());
    EXPECT_TRUE(view_->treeBlink.empty());
    EXPECT_EQ(view_->listBlinkRow, -1);
}

// Refresh removes every object but the root and announces each one through the removed signal. The
// next crawl brings back as many objects as there were before.
TEST_F(MainWindowTest, RefreshEmptiesTheRegistryAndTheNextCrawlFillsItAgain) {
    Start();
    Crawl();
    std::set<std::string> removed;
    auto& registry = *dlg_->Registry();
    // Records the id of each object that the registry reports as removed.
    registry.removed().connect([&](velkor::object* o) { removed.insert(o->id()); });
    const std::size_t before = registry.size();
    ASSERT_GT(before, 0u);
    dlg_->OnCommand(dm_command::refresh);
    EXPECT_EQ(registry.size(), 0u) << "only the root stays";
    EXPECT_TRUE(removed.count("E622"));
    EXPECT_TRUE(removed.count(Id(1, "ch1")));
    Crawl();
    EXPECT_EQ(registry.size(), before);
}

// The hooks are called on a worker thread: finished once and gone five times. Nothing reaches the
// view until the test thread runs the posts. Then one sort happens and the window ends.
TEST_F(MainWindowTest, CrawlerHooksFromAnotherThreadOnlyPost) {
    Start();
    std::thread worker([this] {
        crawler_.hooks.finished();
        for (int i = 0; i < 5; ++i)
            crawler_.hooks.gone(true);
    });
    worker.join();
    EXPECT_EQ(view_->sorts, 0) << "nothing ran on the crawler's thread";
    EXPECT_FALSE(view_->ended);
    view_->RunPosted();
    EXPECT_EQ(view_->sorts, 1);
    EXPECT_TRUE(view_->ended) << "the window closes once the data server is gone";
    // The posted calls queue nothing further, so the queue stays empty after one RunPosted.
    EXPECT_TRUE(view_->posted.empty());
}

// While the data server shows a playback in place of its devices, the window
// says so over the views and saves nothing (a save would find no device):
// Ctrl+S says why, and a change made just before waits. Once the playback
// has ended the note goes and the change is saved.
TEST_F(MainWindowTest, APlaybackIsSaidAndTheListWaitsForItsEnd) {
    // A change is pending when the playback starts. The finished hook then puts up a notice, and
    // neither the autosave second nor Ctrl+S writes.
    Start();
    Crawl();
    view_->selected = Id(1, "ch1");
    dlg_->OnCommand(dm_command::disable_channel);
    ASSERT_TRUE(dlg_->ChangePending());
    crawler_.playback = true;
    crawler_.hooks.finished();
    view_->RunPosted();
    ASSERT_EQ(view_->notices.size(), 1u);
    EXPECT_EQ(view_->notices[0],
              "The data server plays recorded signals in place of its devices: no device is "
              "shown, and the device list is not saved until the playback ends.");
    view_->Advance(1000);
    dlg_->OnCommand(dm_command::save);
    EXPECT_TRUE(saves_.empty());
    const std::string not_saved =
        "The device list was not saved: the data server plays recorded signals in place of its "
        "devices, and the list is not saved until the playback ends.";
    // Two identical errors: one from the autosave second at Advance(1000) and one from the Save
    // command.
    EXPECT_EQ(view_->errors, (std::vector<std::string>{not_saved, not_saved}));
    // A crawl that changes nothing of it says nothing again.
    crawler_.hooks.finished();
    view_->RunPosted();
    EXPECT_EQ(view_->notices.size(), 1u);

    crawler_.playback = false;
    crawler_.hooks.finished();
    view_->RunPosted();
    // The end of the playback sends an empty notice that takes the old one down. The waiting
    // change is still pending, and the next second saves it, for its device alone.
    EXPECT_EQ(view_->notices, (std::vector<std::string>{view_->notices[0], ""}));
    EXPECT_TRUE(dlg_->ChangePending());
    view_->Advance(1000);
    ASSERT_EQ(saves_.size(), 1u) << "the change waited for the playback's end";
    ASSERT_EQ(saved_[0].changed.size(), 1u);
    EXPECT_FALSE(saved_[0].all);
}

// A data server that ended closes the window as the suite's end does; no
// server at all is a start that failed.
TEST_F(MainWindowTest, TheWindowTellsNoServerAtAllFromAServerThatEnded) {
    // gone(false) means that no server was ever seen, and gone(true) means one was seen and then
    // ended. Both end the window, and only the first sets NoDataServer.
    for (const bool seen : {false, true}) {
        Start();
        view_->ended = false;
        crawler_.hooks.gone(seen);
        view_->RunPosted();
        EXPECT_TRUE(view_->ended) << seen;
        EXPECT_EQ(dlg_->NoDataServer(), !seen);
    }
}

// The sensor database path comes from folder_of for DirConfig. Help opens the topic inside the
// help file that exists in the DirHelp folder.
TEST_F(MainWindowTest, SensorDatabaseAndHelpUseTheConfiguredFolders) {
    velkor::testing::TempDir help;
    velkor::testing::WriteFile(help / "HELP_VELKOR.chm", "help");
    helpFolder_ = help.Path();
    Start();
    dlg_->OnCommand(dm_command::sensors);
    EXPECT_EQ(view_->sensorsPath, "/velkor/DirConfig/sensors.cfg");
    dlg_->OnCommand(dm_command::help);
    EXPECT_EQ(view_->helpOpened, help / "HELP_VELKOR.chm::kivdevicemanager.htm");
}

// Without the help file the viewer is not called on it: the file is named.
TEST_F(MainWindowTest, AMissingHelpFileIsNamedInsteadOfOpened) {
    // The help file in /velkor/DirHelp does not exist, so the viewer gets nothing and the error
    // output names the path.
    Start();
    ::testing::internal::CaptureStderr();
    dlg_->OnCommand(dm_command::help);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(view_->helpOpened, "");
    EXPECT_EQ(said, "KivDeviceManager: there is no help file /velkor/DirHelp/HELP_VELKOR.chm\n");
}

// Started without any data server, the program says how long the user has
// waited since its start, not since the crawler's first look.
TEST(MainWindowServices, ANoServerStartSaysHowLongTheUserWaitedSinceTheStart) {
    setenv("VELKOR_SHM_PREFIX", ("dmnone" + std::to_string(getpid()) + "-").c_str(), 1);
    setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);
    // Every steady time the real crawler reads comes from this virtual clock for the whole scope.
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock use(clock);
    // The toolkit and the window took 2.4 s before the crawler started.
    const auto started = clock.SteadyNow() - std::chrono::milliseconds(2400);
    std::atomic<int> gone{0};
    ::testing::internal::CaptureStderr();
    {
        // The real crawler runs its own thread and calls gone once it gives up on a server. The
        // wait allows up to 60 s of real time, and the block ends the crawler before the captured
        // output is read.
        auto crawler = DeviceManagerServices::Real(started).make_crawler(
            std::make_shared<velkor::factory>(), CrawlerHooks{{}, [&gone](bool) { ++gone; }});
        EXPECT_TRUE(
            velkor::testing::WaitUntil([&] { return gone.load() > 0; }, std::chrono::seconds(60)));
    }
    // Its first look is one check interval later.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "KivDeviceManager: no data server answered within 2.5 s of the start: KivServer "
              "must run before KivDeviceManager starts\n");
    unsetenv("VELKOR_SHM_PREFIX");
    unsetenv("VELKOR_KADC_CONFIG");
}

// The real seeding takes the template from the installation folder that the
// path control names, and the one installed beside the program without it.
TEST(MainWindowServices, TheSensorDatabaseIsSeededFromTheInstallationFolder) {
    // A paths.ini names a temporary installation folder. The template that ensure_sensors copies
    // comes from there while it exists.
    velkor::testing::TempDir install, config;
    const std::string ini = install / "paths.ini";
    velkor::testing::WriteFile(ini, "[Paths]\nInstallLocation=" + install.Path() + "\n");
    const char* saved = std::getenv("VELKOR_PATHS_INI");
    const std::string was = saved ? saved : "";
    setenv("VELKOR_PATHS_INI", ini.c_str(), 1);

    std::filesystem::create_directories(install / "template");
    const std::string own = "<Sensors><Sensor name=\"from the installation\"/></Sensors>\n";
    velkor::testing::WriteFile(install / "template/sensors.cfg", own);
    DeviceManagerServices::Real().ensure_sensors(config.Path());
    EXPECT_EQ(velkor::testing::ReadFile(config / "sensors.cfg"), own);

    // Without a template there, the build tree's copy beside the program.
    std::filesystem::remove(config / "sensors.cfg");
    std::filesystem::remove_all(install / "template");
    DeviceManagerServices::Real().ensure_sensors(config.Path());
    // /proc/self/exe names the test program, so the copy beside it is
    // share/velkor/template/sensors.cfg under the parent of its folder.
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(
        velkor::testing::ReadFile(config / "sensors.cfg"),
        velkor::testing::ReadFile(
            (program.parent_path().parent_path() / "share/velkor/template/sensors.cfg").string()));
    // Guards against both reads coming back empty, which would make the equality above pass with
    // nothing copied.
    EXPECT_NE(velkor::testing::ReadFile(config / "sensors.cfg"), "");

    if (saved)
        setenv("VELKOR_PATHS_INI", was.c_str(), 1);
    else
        unsetenv("VELKOR_PATHS_INI");
}

// A save that writes nothing says why once on the program's error output,
// under the program's name once, and gives the window the reason in its
// language.
TEST(MainWindowServices, AFailedSaveSaysWhyOnceAndTheWindowInItsLanguage) {
    velkor::testing::TempDir config;
    const std::string ini = config / "paths.ini";
    velkor::testing::WriteFile(ini, "[Paths]\nDirConfig=" + config.Path() + "/\n");
    const char* saved = std::getenv("VELKOR_PATHS_INI");
    const std::string was = saved ? saved : "";
    setenv("VELKOR_PATHS_INI", ini.c_str(), 1);
    const std::string list = config / "devices.cfg";
    // A directory stands where devices.cfg should be, so the save must not write over it.
    std::filesystem::create_directory(list);  // no regular file: left alone
    const std::string line = "KivDeviceManager: " + list + " is not a regular file; left alone\n";
    const struct {
        language lang;
        std::string reason;  // for the window
    } cases[] = {
        {language::neutral, list + " is not a regular file: left alone"},
        {language::russian, list + " не является обычным файлом: оставлен как есть"},
    };
    // An empty registry is enough, because the save stops at the list file.
    velkor::factory registry;
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        std::string error;
        ::testing::internal::CaptureStderr();
        // Asks for a full save with no changed devices. It must fail, write one English line to
        // the error output, and give the window the reason in the current language.
        EXPECT_FALSE(DeviceManagerServices::Real().save_list(registry, {{}, true}, error));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
        EXPECT_EQ(error, c.reason);
    }

    if (saved)
        setenv("VELKOR_PATHS_INI", was.c_str(), 1);
    else
        unsetenv("VELKOR_PATHS_INI");
}

}  // namespace
