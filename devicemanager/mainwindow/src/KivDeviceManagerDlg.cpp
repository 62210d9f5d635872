#include "velkor/devicemanager/mainwindow/KivDeviceManagerDlg.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "controls/PathControl.h"
#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/device_list.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/devicemanager/sensors.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/clock.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

namespace sid = velkor::strings::id;

std::string Text(int id) {
    const auto text = velkor::strings::find(id);
    return text ? std::string(*text) : std::string();
}

// Sets the flag back when the Properties command ends, however it ends.
struct GuardReset {
    std::atomic<int>& guard;
    ~GuardReset() { guard.exchange(0); }
};

class RealCrawler final : public IDeviceCrawler {
public:
    RealCrawler(std::shared_ptr<velkor::factory> registry, CrawlerHooks hooks)
        : gone_(std::move(hooks.gone)),
          crawler_(std::move(registry),
                   [this] {
                       if (gone_)
                           gone_(crawler_.server_seen());
                   }),
          finished_(crawler_.finished().connect(std::move(hooks.finished))) {}
    void SetEnabled(bool enabled) override { crawler_.enabled = enabled; }
    bool Playback() const override { return crawler_.playback(); }

private:
    // Before the crawler, whose thread calls it.
    std::function<void(bool seen)> gone_;
    velkor::crawler crawler_;
    // Declared after the crawler: disconnected before its thread is joined.
    boost::signals2::scoped_connection finished_;
};

// The running program's file, for the template installed beside it.
std::string ProgramFile() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

}  // namespace

std::string NoDataServerLine(std::chrono::nanoseconds waited) {
    // The user's wait from the program's start, not the last check's.
    char line[160];
    std::snprintf(line, sizeof line,
                  "KivDeviceManager: no data server answered within %.1f s of the start: "
                  "KivServer must run before KivDeviceManager starts",
                  std::chrono::duration<double>(waited).count());
    return line;
}

std::chrono::nanoseconds DeviceManagerServices::NowSteady() {
    return velkor::platform::Clock().SteadyNow();
}

DeviceManagerServices DeviceManagerServices::Real(std::chrono::nanoseconds started) {
    DeviceManagerServices s;
    s.make_crawler = [started](std::shared_ptr<velkor::factory> registry, CrawlerHooks hooks) {
        // Said once: the window closes without a data server.
        hooks.gone = [gone = std::move(hooks.gone), started,
                      said = std::make_shared<std::atomic<bool>>()](bool seen) {
            if (!said->exchange(true)) {
                if (seen)
                    std::fprintf(stderr,
                                 "KivDeviceManager: the data server has ended; the window "
                                 "closes\n");
                else
                    std::fprintf(stderr, "%s\n", NoDataServerLine(NowSteady() - started).c_str());
            }
            gone(seen);
        };
        return std::unique_ptr<IDeviceCrawler>(
            std::make_unique<RealCrawler>(std::move(registry), std::move(hooks)));
    };
    s.folder_of = [](const std::string& key) {
        velkor::controls::PathControl paths;
        std::string folder = paths.GetValue(key);
        if (folder.empty())
            folder = paths.GetPath(key);
        return folder;
    };
    s.record_of = [](velkor::factory& registry, const std::string& id) {
        return velkor::devices_config::record_of(registry, id);
    };
    s.save_list = [folder_of = s.folder_of](velkor::factory& registry,
                                            const DeviceManagerServices::ListSave& what,
                                            std::string& error) {
        const std::string folder = folder_of("DirConfig");
        if (folder.empty()) {
            std::fprintf(stderr,
                         "KivDeviceManager: no configuration folder (DirConfig) in the path "
                         "settings; the device list was not saved\n");
            error = velkor::strings::format(sid::list_no_config_folder);
            return false;
        }
        // The lines name the program already; the window gets the reason in
        // its own language.
        velkor::devlist::ListProblem problem;
        std::vector<velkor::devices_config::unread_device> unread;
        const std::string path = velkor::devices_config::list_path(folder);
        const auto tell = [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
        };
        bool saved = true;
        // Entries their devices refuse: a change written into one does
        // not take, and a save keeps one as it is; the window says so.
        std::vector<velkor::devices_config::unread_device> changed_refused, kept;
        if (!what.changed.empty()) {
            // The devices the user changed as they are now, found by what
            // identifies them: another device may have the same name.
            std::vector<velkor::devices_config::device_record> now;
            for (const auto& before : what.changed)
                if (auto record =
                        velkor::devices_config::record_of(registry, before.type, before.serial))
                    now.push_back(std::move(*record));
            saved =
                velkor::devices_config::save_changes(what.changed, now, path, tell, &problem,
                                                     "KivDeviceManager", &unread, &changed_refused);
        }
        // The Save command writes no value the window only holds: the list
        // may have changed since the window read them. Devices without an
        // entry get one; what the user changed went in above.
        if (saved && what.all)
            saved = velkor::devices_config::save_unlisted(
                velkor::devices_config::records_of(registry), path, tell, &problem,
                "KivDeviceManager", &unread, &kept);
        // A device whose change was named is not named again.
        std::erase_if(kept, [&](const auto& k) {
            return std::any_of(changed_refused.begin(), changed_refused.end(), [&](const auto& c) {
                return c.type == k.type && c.serial == k.serial;
            });
        });
        std::string said = velkor::devices_config::refused_text(changed_refused, path, true);
        if (const std::string more = velkor::devices_config::refused_text(kept, path, false);
            !more.empty())
            said += (said.empty() ? "" : "\n") + more;
        if (!saved && problem.what != velkor::devlist::ListFailure::None) {
            // The codec says nothing of a write that failed without a reason.
            if (problem.what == velkor::devlist::ListFailure::NotWritten && problem.detail.empty())
                std::fprintf(stderr, "KivDeviceManager: %s could not be written\n", path.c_str());
            error = velkor::devices_config::problem_text(problem, path);
            return false;
        }
        // A device whose settings could not be read keeps its old entry: the
        // change is not in the list, whatever else was written.
        if (!unread.empty()) {
            error = velkor::devices_config::unread_text(unread, path);
            if (!said.empty())
                error += "\n" + said;
            return false;
        }
        // What its devices refuse.
        error = said;
        return saved;
    };
    s.ensure_sensors = [folder_of = s.folder_of](const std::string& config_folder) {
        if (config_folder.empty())
            return;
        const std::string from =
            velkor::sensors::template_file(folder_of("InstallLocation"), ProgramFile());
        const auto result = velkor::EnsureSensorsConfig(config_folder, from);
        if (!result)
            std::fprintf(stderr, "KivDeviceManager: %s\n", result.message.c_str());
    };
    return s;
}

CKivDeviceManagerDlg::CKivDeviceManagerDlg(IDeviceManagerView& view,
                                           IDeviceManagerSettings& settings,
                                           DeviceManagerServices services)
    : view_(view), settings_(settings), services_(std::move(services)) {}

CKivDeviceManagerDlg::~CKivDeviceManagerDlg() {
    // The crawler's thread must be gone before the view it posts to.
    crawler_.reset();
}

template <class Run>
auto CKivDeviceManagerDlg::RunModal(Run run) {
    struct Running {
        int& count;
        ~Running() { --count; }
    } running{++modal_};
    return run();
}

void CKivDeviceManagerDlg::CloseIfWaiting() {
    if (modal_ > 0 || !closeAfterModal_)
        return;
    closeAfterModal_ = false;
    view_.EndDialog();
}

bool CKivDeviceManagerDlg::OnInitDialog() {
    view_.SetWindowTitle(Text(sid::kivdevicemanager));
    const int popups[] = {sid::menu_file, sid::menu_actions, sid::menu_view, sid::menu_help};
    for (int position = 0; position < 4; ++position)
        view_.SetMenuPopupText(position, Text(popups[position]));
    const std::pair<int, int> items[] = {
        {dm_command::exit, sid::menu_exit},
        {dm_command::sensors, sid::menu_sensors},
        {dm_command::short_view, sid::menu_short_view},
        {dm_command::detailed_view, sid::menu_detailed_view},
        {dm_command::refresh, sid::menu_update},
        {dm_command::autosave, sid::menu_autosave},
        {dm_command::help, sid::menu_help_topics},
    };
    for (const auto& [command, text] : items)
        view_.SetMenuItemText(command, Text(text));
    view_.EnableCommand(dm_command::properties, view_.HasPropertiesDialog());

    if (services_.ensure_sensors)
        services_.ensure_sensors(ConfigFolder());

    // The views are connected before the crawler starts, so that no object
    // can be added before they listen.
    registry_ = std::make_shared<velkor::factory>();
    view_.AttachRegistry(registry_);
    if (services_.make_crawler) {
        crawler_ = services_.make_crawler(
            registry_,
            CrawlerHooks{[this] { OnCrawlFinished(); }, [this](bool seen) { OnServerGone(seen); }});
    }
    LoadSettings();
    return true;
}

void CKivDeviceManagerDlg::OnCommand(int command) {
    switch (command) {
        case dm_command::properties:
            OnProperties();
            break;
        case dm_command::disable_channel:
            OnDisableChannel();
            break;
        case dm_command::select_device:
            OnSelectDevice();
            break;
        case dm_command::settings:
            RunModal([this] { view_.RunSettingsDialog(); });
            CloseIfWaiting();
            break;
        case dm_command::sensors: {
            const std::string path =
                (std::filesystem::path(ConfigFolder()) / velkor::sensors::file_name).string();
            RunModal([this, &path] { view_.RunSensorsDialog(path); });
            CloseIfWaiting();
            break;
        }
        case dm_command::save:
            SaveDevicesConfig();
            break;
        case dm_command::exit:
            OnClose();
            break;
        case dm_command::toggle_view:
            ApplyView(!detailed_);
            break;
        case dm_command::detailed_view:
            ApplyView(true);
            break;
        case dm_command::short_view:
            ApplyView(false);
            break;
        case dm_command::refresh:
            Refresh();
            break;
        case dm_command::autosave:
            ApplyAutosave(!autosave_);
            break;
        case dm_command::help: {
            // A viewer given a file that is not there would show an error of
            // its own, or nothing: the missing file is named instead.
            const std::string target = HelpTarget();
            const std::string file = target.substr(0, target.find("::"));
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec))
                std::fprintf(stderr, "KivDeviceManager: there is no help file %s\n", file.c_str());
            else if (!view_.OpenHelp(target))
                std::fprintf(stderr, "KivDeviceManager: the help viewer did not start\n");
            break;
        }
        default:
            break;  // copy and paste are the pages' own
    }
}

void CKivDeviceManagerDlg::OnTimer(int id) {
    if (id != kAutosaveTimer)
        return;
    view_.KillTimer(kAutosaveTimer);
    pending_ = false;
    SaveChanges();
    view_.HideProgress();
    view_.EnableViews(true);
}

void CKivDeviceManagerDlg::OnClose() {
    // Ending the window releases the crawler, and with it the data-server
    // control every device and channel payload talks through: a dialog
    // still running (its pages, a Cancel's restore on a device's worker)
    // ends first.
    if (modal_ > 0) {
        closeAfterModal_ = true;
        view_.EndModalDialog();
        return;
    }
    view_.EndDialog();
}

void CKivDeviceManagerDlg::OnDestroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    SaveSettings();
    // A change still waiting for its second is saved now, not lost.
    if (pending_) {
        view_.KillTimer(kAutosaveTimer);
        pending_ = false;
        SaveChanges();
    }
    if (blinking_) {
        const auto held = registry_->lock();
        if (auto* dev = velkor::std::device_of(blinking_.get()))
            dev->stop_blinking();
        blinking_.reset();
        blinkId_.clear();
    }
    // The crawler's thread only posts to this thread, so joining it cannot
    // wait on the window.
    crawler_.reset();
}

void CKivDeviceManagerDlg::OnDoubleClick() {
    const std::string id = view_.SelectedObjectId();
    if (id.empty())
        return;
    bool leaf = false;
    {
        const auto held = registry_->lock();
        const velkor::object* obj = registry_->find(id);
        leaf = obj != nullptr && obj->children().empty();
    }
    if (leaf)
        OnProperties();
}

void CKivDeviceManagerDlg::OnProperties() {
    int expected = 0;
    if (!propertiesGuard_.compare_exchange_strong(expected, 1))
        return;  // a properties dialog is already running
    GuardReset reset{propertiesGuard_};
    if (!view_.HasPropertiesDialog())
        return;
    const std::string id = view_.SelectedObjectId();
    if (id.empty())
        return;
    {
        const auto held = registry_->lock();
        velkor::object* obj = registry_->find(id);
        if (obj == nullptr)
            return;
        if (auto* dev = velkor::std::device_of(obj); dev && dev->connection_type() == 10)
            return;  // a device that cannot be opened has nothing to show
    }
    if (crawler_)
        crawler_->SetEnabled(false);
    // The device as it was, so that an OK writes what the user changed on it.
    std::optional<velkor::devices_config::device_record> before;
    if (services_.record_of)
        before = services_.record_of(*registry_, id);
    if (RunModal([this, &id] { return view_.RunPropertiesDialog(id); })) {
        NoteChange(std::move(before));
        pending_ = true;
        ScheduleAutosave();
    }
    view_.RefreshObject(id);
    if (crawler_)
        crawler_->SetEnabled(true);
    CloseIfWaiting();
}

void CKivDeviceManagerDlg::OnDisableChannel() {
    const std::string id = view_.SelectedObjectId();
    if (id.empty())
        return;
    bool channel_changed = false;
    std::string refused;
    std::optional<velkor::devices_config::device_record> before;
    if (services_.record_of)
        before = services_.record_of(*registry_, id);
    {
        const auto held = registry_->lock();
        velkor::object* obj = registry_->find(id);
        if (obj == nullptr)
            return;
        if (obj->kind() == velkor::object::kind_std_channel) {
            if (auto* ch = velkor::std::channel_of(obj)) {
                const bool on = !ch->enabled();
                channel_changed = ch->set_enabled(on);
                // The channel shows the state it kept; nothing is saved for it.
                if (!channel_changed)
                    refused = velkor::strings::format(
                        on ? sid::channel_stays_off : sid::channel_stays_on, {obj->name()});
            }
        } else if (auto* sensor = obj->nxxx_device();
                   sensor && (obj->kind() == velkor::object::kind_nxxx_device ||
                              obj->kind() == velkor::object::kind_nxxx_channel)) {
            const bool flipped = !sensor->enabled();
            sensor->set_enabled(&flipped);
        }
    }
    if (channel_changed) {
        // Saved by the same autosave chain as every other change.
        NoteChange(std::move(before));
        pending_ = true;
        ScheduleAutosave();
        view_.RefreshObject(id);
    }
    view_.RepaintViews();
    if (!refused.empty())
        view_.ReportError(refused);
}

void CKivDeviceManagerDlg::OnSelectDevice() {
    const std::string id = view_.SelectedObjectId();
    if (id.empty())
        return;
    const auto held = registry_->lock();
    velkor::object* obj = registry_->find(id);
    auto* dev = velkor::std::device_of(obj);
    if (dev == nullptr)
        return;
    if (IsBlinking(obj)) {
        StopBlinkHeld(obj->image_index());
        return;
    }
    const auto& devices = registry_->root()->children();
    if (const auto it = devices.find(id); it != devices.end())
        blinking_ = it->second;
    dev->start_blinking();
    blinkId_ = id;
    view_.StartTreeBlink(id);
    const int row = view_.ListRowOf(id);
    if (row >= 0) {
        blinkRow_ = row;
        view_.StartListBlink(row);
    }
}

bool CKivDeviceManagerDlg::IsBlinking(const velkor::object* obj) const {
    const auto* held = velkor::std::device_of(blinking_.get());
    const auto* dev = velkor::std::device_of(obj);
    if (held == nullptr || dev == nullptr || !held->blinking())
        return false;
    return held == dev ||
           (held->type >= 0 && held->type == dev->type && held->serial == dev->serial);
}

std::optional<ContextMenu> CKivDeviceManagerDlg::BuildContextMenu() {
    const std::string id = view_.SelectedObjectId();
    if (id.empty())
        return std::nullopt;
    const auto held = registry_->lock();
    velkor::object* obj = registry_->find(id);
    if (obj == nullptr)
        return std::nullopt;
    ContextMenu menu;
    const bool properties = view_.HasPropertiesDialog();
    switch (obj->kind()) {
        case velkor::object::kind_std_device: {
            auto* dev = velkor::std::device_of(obj);
            if (dev == nullptr)
                return std::nullopt;
            menu.menu_id = 105;
            const bool mine = IsBlinking(obj);
            menu.items.push_back({dm_command::select_device, Text(sid::select),
                                  mine || !velkor::std::device::any_blinking(), mine});
            break;
        }
        case velkor::object::kind_std_channel: {
            auto* ch = velkor::std::channel_of(obj);
            if (ch == nullptr)
                return std::nullopt;
            menu.menu_id = 106;
            menu.items.push_back({dm_command::disable_channel,
                                  Text(ch->enabled() ? sid::disenable : sid::enable),
                                  ch->can_toggle(), false});
            break;
        }
        case velkor::object::kind_nxxx_device: {
            auto* sensor = obj->nxxx_device();
            if (sensor == nullptr)
                return std::nullopt;
            if (sensor->is_model_with_flags()) {
                menu.menu_id = 106;
                menu.items.push_back({dm_command::disable_channel,
                                      Text(sensor->enabled() ? sid::disenable : sid::enable), true,
                                      false});
            } else {
                menu.menu_id = 107;
            }
            break;
        }
        case velkor::object::kind_nxxx_channel:
            if (obj->nxxx_device() == nullptr)
                return std::nullopt;
            menu.menu_id = 107;
            break;
        case velkor::object::kind_n104:
            menu.menu_id = 107;
            break;
        default:
            return std::nullopt;
    }
    menu.items.insert(
        menu.items.begin(),
        ContextMenuItem{dm_command::properties, Text(sid::properties), properties, false});
    return menu;
}

void CKivDeviceManagerDlg::Refresh() {
    // A blinking device would vanish with its object and leave the data
    // server paused: it is stopped first.
    const auto held = registry_->lock();
    if (blinking_)
        StopBlinkHeld(-1);
    registry_->root()->set_present(false);
    registry_->purge();
}

void CKivDeviceManagerDlg::SaveDevicesConfig() {
    Save(true);
}

void CKivDeviceManagerDlg::SaveChanges() {
    Save(false);
}

void CKivDeviceManagerDlg::NoteChange(std::optional<velkor::devices_config::device_record> before) {
    if (!before)
        return;
    // The first record of a device is the state before all the changes since.
    for (const auto& known : changed_)
        if (known.type == before->type && known.serial == before->serial)
            return;
    changed_.push_back(std::move(*before));
}

void CKivDeviceManagerDlg::Save(bool all) {
    if (!services_.save_list || !registry_ || (!all && changed_.empty()))
        return;
    // The devices are not shown, and their entries are not written over with
    // nothing: the changes wait for the playback's end.
    if (playback_) {
        view_.ReportError(velkor::strings::format(sid::playback_not_saved));
        return;
    }
    DeviceManagerServices::ListSave what{changed_, all};
    std::string error;
    if (!services_.save_list(*registry_, what, error)) {
        view_.ReportError(velkor::strings::format(sid::devices_save_failed, {error}));
        return;
    }
    changed_.clear();
    // What the save did that the user must know: a damaged list kept aside,
    // an entry its device refuses that keeps the device from what the list says.
    if (!error.empty())
        view_.ReportError(error);
}

void CKivDeviceManagerDlg::ApplyView(bool detailed) {
    detailed_ = detailed;
    view_.CheckMenuItem(dm_command::detailed_view, detailed);
    view_.CheckMenuItem(dm_command::short_view, !detailed);
    view_.SetToolbarButtonPressed(dm_command::toggle_view, detailed);
    view_.ShowDetailedView(detailed);
}

void CKivDeviceManagerDlg::ApplyAutosave(bool on) {
    autosave_ = on;
    view_.CheckMenuItem(dm_command::autosave, on);
    view_.SetToolbarItemVisible(0, !on);
    view_.SetToolbarItemVisible(1, !on);
}

void CKivDeviceManagerDlg::ScheduleAutosave() {
    if (!autosave_) {
        pending_ = false;
        return;
    }
    if (!pending_)
        return;
    view_.EnableViews(false);
    view_.ShowProgress();
    view_.KillTimer(kAutosaveTimer);
    view_.SetTimer(kAutosaveTimer, kAutosaveDelayMs);
}

void CKivDeviceManagerDlg::LoadSettings() {
    const int cy = settings_.ReadInt("CY", kDefaultHeight);
    const int cx = settings_.ReadInt("CX", kDefaultWidth);
    // A size below the minimum (or a damaged value) opens at the minimum.
    view_.ResizeWindow(std::max(cx, kMinWidth), std::max(cy, kMinHeight));
    if (settings_.ReadInt("Maximized", 0) != 0)
        view_.MaximizeWindow();
    ApplyView(settings_.ReadInt("Detailed", 0) != 0);
    ApplyAutosave(settings_.ReadInt("Autosave", 1) != 0);
}

void CKivDeviceManagerDlg::SaveSettings() {
    const WindowPlacement placement = view_.Placement();
    settings_.WriteInt("CX", placement.cx);
    settings_.WriteInt("CY", placement.cy);
    settings_.WriteInt("Maximized", placement.maximized ? 1 : 0);
    settings_.WriteInt("Detailed", detailed_ ? 1 : 0);
    settings_.WriteInt("Autosave", autosave_ ? 1 : 0);
}

void CKivDeviceManagerDlg::OnCrawlFinished() {
    view_.Post([this] {
        UpdatePlayback();
        StopBlinkOfAnAbsentDevice();
        view_.SortViews();
    });
}

void CKivDeviceManagerDlg::StopBlinkOfAnAbsentDevice() {
    if (!blinking_)
        return;
    const auto held = registry_->lock();
    if (!blinking_->present())
        StopBlinkHeld(-1);
}

void CKivDeviceManagerDlg::StopBlinkHeld(int icon) {
    if (auto* dev = velkor::std::device_of(blinking_.get()))
        dev->stop_blinking();
    blinking_.reset();
    view_.StopTreeBlink(icon);
    view_.StopListBlink(blinkRow_, icon);
    blinkRow_ = -1;
    blinkId_.clear();
}

void CKivDeviceManagerDlg::UpdatePlayback() {
    const bool playback = crawler_ && crawler_->Playback();
    if (playback == playback_)
        return;
    playback_ = playback;
    view_.ShowNotice(playback ? Text(sid::playback_shown) : std::string());
    if (!playback && !changed_.empty()) {
        pending_ = true;
        ScheduleAutosave();
    }
}

void CKivDeviceManagerDlg::OnServerGone(bool seen) {
    // Called every 100 ms while the server stays away: one close is enough.
    if (closing_.exchange(true))
        return;
    // A server that ended closes the window as the suite's end does; none at
    // all is a failed start.
    noServer_ = !seen;
    view_.Post([this] { OnClose(); });
}

std::string CKivDeviceManagerDlg::ConfigFolder() {
    return services_.folder_of ? services_.folder_of("DirConfig") : std::string();
}

std::string CKivDeviceManagerDlg::HelpTarget() {
    const std::string folder = services_.folder_of ? services_.folder_of("DirHelp") : "";
    return (std::filesystem::path(folder) / "HELP_VELKOR.chm").string() + "::kivdevicemanager.htm";
}
