#include "velkor/devicemanager/properties/properties_dialog.h"
// Before the pages that name velkor::std.
#include "velkor/devicemanager/recorder/registrator_tab.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/controls/HorScale.h"
#include "velkor/devicemanager/printable.h"
#include "velkor/devicemanager/properties/calibration_tab.h"
#include "velkor/devicemanager/properties/n104_tab.h"
#include "velkor/devicemanager/properties/nxxx_tab.h"
#include "velkor/devicemanager/qt/channel_clipboard.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/kadc/kadc.h"
// After the others: they name velkor::std.
#include "velkor/devicemanager/properties/channel_tab.h"
#include "velkor/devicemanager/properties/common_tab.h"
#include "velkor/devicemanager/properties/dig_port_tab.h"
#include "velkor/devicemanager/properties/frequency_tab.h"
#include "velkor/devicemanager/properties/ip_address_tab.h"
#include "velkor/devicemanager/properties/sync_tab.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace sid = velkor::strings::id;
using velkor::properties::page_kind;

namespace {

QString q(const ::std::string& s) {
    return QString::fromStdString(s);
}

// The string `id` with its "%s" replaced by `arg`.
QString formatted(CLocalized& texts, int id, const ::std::string& arg) {
    const QString format = texts.LoadString(id) ? q(texts.Buffer()) : QStringLiteral("%s");
    return QString(format).replace("%s", q(arg));
}

}  // namespace

// ---- CClipboardToolBar ----

CClipboardToolBar::CClipboardToolBar(QWidget* parent) : QToolBar(parent) {
    velkor::qt::set_control_id(this, CPropertiesDlg::kToolbarId);
}

int CClipboardToolBar::Build(CLocalized& texts) {
    DpiCache dpi;
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);  // the list style
    setIconSize(QSize(dpi.ScaleX(16), dpi.ScaleY(16)));
    if (copy_ == nullptr) {
        copy_ = addAction(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QString());
        paste_ = addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QString());
    }
    for (auto [action, id] : {std::pair{copy_, sid::copy}, std::pair{paste_, sid::paste}}) {
        const QString text = texts.LoadString(id) ? q(texts.Buffer()) : QString();
        action->setText(text);
        action->setToolTip(text.left(79));  // the tooltip buffer holds 80 characters
    }
    return sizeHint().height();
}

void CClipboardToolBar::EnablePaste(bool enabled) {
    if (paste_)
        paste_->setEnabled(enabled);
}

// ---- CPropertiesDlg ----

CTab* CPropertiesDlg::MakeRealPage(page_kind kind) {
    // Each fixed page is made here; a page built later joins this switch.
    switch (kind) {
        case page_kind::common:
            return new CCommonTab;
        case page_kind::n104:
            return new CN104Tab;
        case page_kind::channel:
            return new CChannelTab;
        case page_kind::frequency:
            return new CFrequencyTab;
        case page_kind::dig_port:
            return new CDigPortTab;
        case page_kind::ip_address:
            return new CIpAddressTab;
        case page_kind::sync:
            return new CSyncTab;
        case page_kind::standalone_recorder:
            return new CStandaloneRegistratorTab;
        case page_kind::nxxx:
        case page_kind::calibration:
            return nullptr;
    }
    return nullptr;
}

CPropertiesDlg::probe_answer CPropertiesDlg::ProbeDevice(velkor::object& object, page_kind kind) {
    auto* device = velkor::std::device_of(&object);
    if (device == nullptr)
        return false;
    // The Ethernet and synchronisation settings travel as command blocks
    // under the device's command lock: while another program holds it the
    // page cannot be read, which is not the same as a device without it.
    probe_answer answer;
    int result = 0;
    switch (kind) {
        case page_kind::standalone_recorder:
            return device->is_standalone_recorder();
        case page_kind::dig_port:
            return device->digital_port_width() != 0;
        case page_kind::ip_address:
            answer.present = device->has_ethernet(&result);
            answer.held_elsewhere = result == KADC_E_LOCKED;
            break;
        case page_kind::sync: {
            if (device->is_sync_type())
                return true;
            answer.present = device->has_sync_info(&result);
            answer.held_elsewhere = result == KADC_E_LOCKED;
            if (answer.present)
                return answer;
            bool master = false, slave = false;
            ::std::uint8_t domain = 0, p1 = 0, p2 = 0;
            answer.present = device->read_ptp(master, slave, &domain, &p1, &p2, &result);
            answer.held_elsewhere = answer.held_elsewhere || result == KADC_E_LOCKED;
            break;
        }
        default:
            return true;
    }
    if (answer.present) {
        answer.held_elsewhere = false;
    } else if (!answer.held_elsewhere) {
        // A module is reached through the data server's process: while that
        // does not answer, nothing was asked of the module at all.
        answer.server_silent = velkor::std::module_unreachable(device->dsp);
    }
    return answer;
}

CPropertiesDlg::Services CPropertiesDlg::RealServices() {
    Services s;
    s.make_page = &CPropertiesDlg::MakeRealPage;
    s.probe = &CPropertiesDlg::ProbeDevice;
    return s;
}

CPropertiesDlg::CPropertiesDlg(velkor::object::ptr object, QWidget* parent, Services services)
    : CAnchoredDialog(kTemplateId, parent),
      object_(::std::move(object)),
      services_(::std::move(services)),
      alive_(::std::make_shared<::std::atomic<bool>>(true)) {
    if (object_)
        sensor_ = object_->nxxx_payload();
    if (!services_.make_page)
        services_.make_page = &CPropertiesDlg::MakeRealPage;
    if (!services_.probe)
        services_.probe = &CPropertiesDlg::ProbeDevice;

    // The template's size in dialog units: a minimum, the pages may need more.
    resize(velkor::qt::dialog_units(font()).size(316, 250));
    tabs_ = new CTabs(this);
    toolbar_ = new CClipboardToolBar(this);
    error_ = new QLabel(this);
    error_->setObjectName("applyErrors");
    error_->setWordWrap(true);
    error_->hide();
    auto button = [this](int id) {
        auto* b = new QPushButton(this);
        velkor::qt::set_control_id(b, id);
        b->setAutoDefault(false);
        return b;
    };
    disable_ = button(kDisableId);
    refresh_ = button(kRefreshId);
    ok_ = button(1);
    cancel_ = button(2);
    cancel_->setDefault(true);
    disable_->hide();
    refresh_->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(disable_);
    buttons->addWidget(refresh_);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* column = new QVBoxLayout(this);
    column->addWidget(tabs_, 1);
    column->addWidget(toolbar_);
    column->addWidget(error_);
    column->addLayout(buttons);

    tabs_->modified_to_dialog = [this](bool modified) { OnModifiedReport(modified); };
    tabs_->busy_to_dialog = [this](bool busy) { OnBusyReport(busy); };
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(disable_, &QPushButton::clicked, this, [this] { OnDisable(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { OnRefresh(); });
}

CPropertiesDlg::~CPropertiesDlg() {
    alive_->store(false);
    StopRequest();
    // Cancel's steps were asked for: they end before the object may go.
    if (auto* device = velkor::std::device_of(object_.get()))
        device->wait_worker();
    if (state_.busy)
        QApplication::restoreOverrideCursor();
}

void CPropertiesDlg::StopRequest() {
    // The slot first, then the worker: no later configuration reaches us.
    if (sensor_) {
        sensor_->disconnect();
        sensor_->stop_worker();
    }
}

bool CPropertiesDlg::IsBusSensor() const {
    return object_ && (object_->kind() == velkor::object::kind_nxxx_device ||
                       object_->kind() == velkor::object::kind_nxxx_channel);
}

velkor::nxxx::device* CPropertiesDlg::Sensor() const {
    return IsBusSensor() ? sensor_.get() : nullptr;
}

bool CPropertiesDlg::OnInitDialog() {
    if (!object_) {
        CAnchoredDialog::OnInitDialog();
        return false;
    }
    toolbar_->Build(*this);
    connect(toolbar_->CopyAction(), &QAction::triggered, this, [this] { OnCopy(); });
    connect(toolbar_->PasteAction(), &QAction::triggered, this, [this] { OnPaste(); });
    CAnchoredDialog::OnInitDialog();
    setWindowTitle(formatted(*this, sid::properties_of, velkor::std::shown_name(*object_)));
    disable_->setText(q(Text(sid::disenable)));
    disable_->hide();
    refresh_->setText(q(Text(sid::update)));
    refresh_->hide();
    if (IsBusSensor()) {
        if (sensor_ && sensor_->is_model_with_flags()) {
            UpdateDisableButton();
            disable_->show();
        }
        refresh_->show();
        ok_->setText(q(Text(sid::save)));
    } else {
        ok_->setText(q(Text(sid::ok)));
    }
    cancel_->setText(q(Text(sid::cancel)));
    return BuildTabs();
}

void CPropertiesDlg::SetBusy(bool busy) {
    if (busy == state_.busy)
        return;
    state_.busy = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

bool CPropertiesDlg::BuildTabs() {
    // The pages fill from one data server: one that let a request go is not
    // waited for again by every page.
    velkor::server::batch requests;
    refresh_->setEnabled(false);
    ok_->setEnabled(false);
    state_.ok_enabled = false;
    switch (object_ ? object_->kind() : -1) {
        case velkor::object::kind_std_device:
            return AddTabsForDevice();
        case velkor::object::kind_std_channel:
            return AddTabsForChannel();
        case velkor::object::kind_nxxx_device:
        case velkor::object::kind_nxxx_channel:
            return AddTabsForBusSensor();
        case velkor::object::kind_n104:
            return AddTabsForRecorder();
        default:
            return false;
    }
}

CTab* CPropertiesDlg::AddFixedPage(page_kind kind) {
    CTab* page = services_.make_page(kind);
    if (page == nullptr)
        return nullptr;  // not built: the builder goes on without it
    page->SetSaveRequest([this] {
        if (save_)
            save_();
    });
    page->SetFailureShow([this](const ::std::string& text) { ShowError(text); });
    page->SetFailureWithdraw([this](const ::std::string& text) {
        if (error_->text() == q(text))
            error_->hide();
    });
    const auto place = velkor::properties::place_of(kind);
    tabs_->InsertPage(page, place.position,
                      velkor::properties::modified_at_insertion(kind, object_->kind()));
    fixed_.push_back(page);
    return page;
}

void CPropertiesDlg::FillFixedPage(CTab& page) {
    page.Fill(object_);
    page.WatchUserChanges();
}

CTab* CPropertiesDlg::FixedPage(page_kind kind) const {
    for (const auto& p : fixed_)
        if (p && p->Kind() == kind)
            return p;
    return nullptr;
}

CCommonTab* CPropertiesDlg::CommonPage() const {
    return dynamic_cast<CCommonTab*>(FixedPage(page_kind::common));
}

bool CPropertiesDlg::AddTabsForDevice() {
    if (tabs_->count() > 0)
        return true;  // device pages are built once per dialog
    ::std::vector<page_kind> held, unanswered;
    for (const page_kind kind :
         velkor::properties::pages_to_insert(object_->kind(), {true, true, true, true})) {
        const bool optional = kind != page_kind::common && kind != page_kind::frequency;
        if (optional) {
            // Only a page that exists asks the hardware; a failed probe leaves it out.
            CTab* probe_page = services_.make_page(kind);
            if (probe_page == nullptr)
                continue;
            delete probe_page;
            const probe_answer answer = services_.probe(*object_, kind);
            if (!answer.present) {
                if (answer.held_elsewhere)
                    held.push_back(kind);
                else if (answer.server_silent)
                    unanswered.push_back(kind);
                continue;
            }
        }
        if (CTab* page = AddFixedPage(kind))
            FillFixedPage(*page);
    }
    // Pages left out only because they could not be read now (another
    // program holds the device's commands, or the data server through which
    // the module is reached does not answer): the user learns why they are
    // missing.
    const auto names = [this](const ::std::vector<page_kind>& kinds) {
        ::std::string pages;
        for (const page_kind kind : kinds)
            pages += (pages.empty() ? "" : ", ") +
                     Text(kind == page_kind::ip_address ? sid::ethernet : sid::synchronization);
        return pages;
    };
    ::std::string note;
    if (!held.empty())
        note = formatted(*this, sid::pages_held_elsewhere, names(held)).toStdString();
    if (!unanswered.empty())
        note += (note.empty() ? "" : "\n") +
                formatted(*this, sid::pages_server_silent, names(unanswered)).toStdString();
    if (!note.empty())
        ShowError(note);
    if (tabs_->count() > 0)
        tabs_->SelectPage(0);
    toolbar_->hide();
    return true;
}

bool CPropertiesDlg::AddTabsForChannel() {
    if (tabs_->count() > 0)
        return true;
    if (CTab* page = AddFixedPage(page_kind::channel))
        FillFixedPage(*page);
    if (tabs_->count() > 0)
        tabs_->SelectPage(0);
    toolbar_->show();
    toolbar_->EnablePaste(velkor::qt::paste_channel(*QApplication::clipboard()) != nullptr);
    return true;
}

bool CPropertiesDlg::AddTabsForRecorder() {
    if (tabs_->count() > 0)
        return true;
    CTab* common = AddFixedPage(page_kind::common);
    CTab* n104 = AddFixedPage(page_kind::n104);
    if (common)
        FillFixedPage(*common);
    if (n104)
        FillFixedPage(*n104);
    if (tabs_->count() > 0)
        tabs_->SelectPage(0);
    toolbar_->hide();
    return true;
}

bool CPropertiesDlg::AddTabsForBusSensor() {
    ok_->setEnabled(false);
    tabs_->setEnabled(false);
    SetBusy(true);
    error_->hide();
    if (tabs_->count() == 0) {
        CTab* common = AddFixedPage(page_kind::common);
        if (tabs_->count() > 0)
            tabs_->SelectPage(0);
        if (common)
            FillFixedPage(*common);
        toolbar_->hide();
    }
    if (!sensor_) {
        OnConfigFailed(velkor::nxxx::request_error_text(velkor::nxxx::request_result::no_memory));
        return true;
    }
    // The answer comes on the request's worker: a copy is posted, so the
    // worker never waits for this thread and a closing dialog never waits for
    // a delivery. Posted calls die with the dialog; `alive` keeps the worker
    // from posting once the destructor has begun.
    const int request = ++requests_;
    auto alive = alive_;
    sensor_->request_config(
        [this, alive, request](velkor::nxxx::device::config config) {
            if (!alive->load())
                return;
            auto copy = ::std::make_shared<velkor::nxxx::device::config>(::std::move(config));
            PostFromWorker([this, copy, request] {
                if (request == requests_)
                    OnConfigArrived(copy.get());
            });
        },
        [this, alive, request](int code, const ::std::string& text) {
            if (!alive->load())
                return;
            const ::std::string reason =
                text.empty() ? velkor::nxxx::request_error_text(code) : text;
            PostFromWorker([this, reason, request] {
                if (request == requests_)
                    OnConfigFailed(reason);
            });
        });
    return true;
}

namespace {
QEvent::Type PostedEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}
}  // namespace

void CPropertiesDlg::PostFromWorker(::std::function<void()> call) {
    // The wake-up event is made under the mailbox's lock and read after
    // event() took it: the hand-over is visible to a race checker too.
    const ::std::lock_guard<::std::mutex> held(mailbox_->mutex);
    mailbox_->calls.push_back(::std::move(call));
    QCoreApplication::postEvent(this, new QEvent(PostedEvent()));
}

bool CPropertiesDlg::event(QEvent* e) {
    { const ::std::lock_guard<::std::mutex> sync(mailbox_->mutex); }
    if (e->type() != PostedEvent())
        return CAnchoredDialog::event(e);
    RunPosted();
    return true;
}

void CPropertiesDlg::RunPosted() {
    ::std::deque<::std::function<void()>> calls;
    {
        const ::std::lock_guard<::std::mutex> held(mailbox_->mutex);
        calls.swap(mailbox_->calls);
    }
    for (auto& call : calls)
        call();
}

void CPropertiesDlg::OnConfigArrived(const velkor::nxxx::device::config* config) {
    if (config == nullptr)
        return;
    if (config->pages.empty()) {
        // Every sensor has pages: an answer without any means the server
        // could not read them. Said as a failure, with Update offered;
        // nothing is there to save. The reason is a copy: Text's buffer is
        // also the one the failure's format is read into.
        const ::std::string reason = Text(sid::config_unread);
        OnConfigFailed(reason);
        return;
    }
    int remembered = -1;
    if (tabs_->count() > 1) {
        remembered = tabs_->currentIndex();
        tabs_->SelectPage(0);
        calibration_ = nullptr;
        configPages_.clear();
        arrivedPages_.clear();
        arrived_.reset();
        for (int i = tabs_->count() - 1; i >= 1; --i)
            tabs_->RemovePage(i);
    }
    arrivedPages_ = config->pages;
    arrived_ = ::std::make_shared<const velkor::nxxx::device::config>(*config);
    ::std::vector<int> types;
    for (const auto& page : config->pages)
        types.push_back(page ? page->type : 0);
    for (const auto& t : velkor::properties::config_tabs(types, object_->name())) {
        const auto& page = config->pages[t.page];
        CNxxxTab* nxxx = nullptr;
        CCalibrationTab* calibration = nullptr;
        CTab* tab = nullptr;
        if (t.kind == page_kind::calibration)
            tab = calibration = new CCalibrationTab;
        else
            tab = nxxx = new CNxxxTab;
        const int index =
            tabs_->InsertPage(tab, velkor::properties::kAppend,
                              velkor::properties::modified_at_insertion(t.kind, object_->kind()));
        if (calibration)
            calibration->Fill(page, true);
        else
            nxxx->Fill(page, true);
        if (t.kind == page_kind::calibration)
            calibration_ = tab;  // a later one replaces it; both tabs stay
        else
            configPages_.push_back(tab);
        tabs_->SetPageTitle(index, page->name);
    }
    if (remembered >= 0 && remembered < tabs_->count())
        tabs_->SelectPage(remembered);
    tabs_->setEnabled(true);
    refresh_->setEnabled(true);
    SetBusy(false);
    ++configsArrived_;
}

void CPropertiesDlg::OnConfigFailed(const ::std::string& reason) {
    // The dialog must not stay busy for ever: say why and offer Refresh.
    ShowError(formatted(*this, sid::config_failed, reason).toStdString());
    tabs_->setEnabled(true);
    refresh_->setEnabled(true);
    SetBusy(false);
}

namespace {

::std::function<void(const ::std::string&, const ::std::string&)>& LineEcho() {
    static ::std::function<void(const ::std::string&, const ::std::string&)> echo;
    return echo;
}

}  // namespace

void CPropertiesDlg::SetLineEcho(
    ::std::function<void(const ::std::string&, const ::std::string&)> echo) {
    LineEcho() = ::std::move(echo);
}

void CPropertiesDlg::ShowError(const ::std::string& text) {
    error_->setText(q(text));
    error_->show();
    if (LineEcho())
        LineEcho()(windowTitle().toStdString(), text);
}

void CPropertiesDlg::OnModifiedReport(bool modified) {
    state_.on_modified(modified);
    ok_->setEnabled(state_.ok_enabled);
}

void CPropertiesDlg::OnBusyReport(bool busy) {
    state_.on_page_busy(busy);
    ok_->setEnabled(state_.ok_enabled);
    cancel_->setEnabled(state_.cancel_enabled);
    // The close box follows close_enabled (closeEvent).
    if (!busy && closeWhenIdle_) {
        closeWhenIdle_ = false;
        OnCancel();
    } else if (!busy && endForClose_ && !restoring_ && state_.close_enabled) {
        done(Rejected);
    }
}

void CPropertiesDlg::EndForClose() {
    endForClose_ = true;
    for (int i = 0; i < tabs_->count(); ++i)
        if (CTab* page = tabs_->Page(i))
            page->SetProgramEnding();
    // The user's Cancel came first: it ends the dialog once its steps ran.
    if (ending_ || restoring_ || closeWhenIdle_)
        return;
    if (saving_) {
        StopRequest();
        LockForSave(false);
    }
    if (!state_.close_enabled) {
        for (int i = 0; i < tabs_->count(); ++i)
            if (CTab* page = tabs_->Page(i))
                page->StopWork();
        return;  // OnBusyReport ends it
    }
    done(Rejected);
}

bool CPropertiesDlg::CloseWhenIdle() {
    if (state_.close_enabled)
        return false;
    // A busy page (a copy to or from a recorder's card, say) is stopped
    // rather than the user's close refused.
    closeWhenIdle_ = true;
    for (int i = 0; i < tabs_->count(); ++i)
        if (CTab* page = tabs_->Page(i))
            page->StopWork();
    return true;
}

void CPropertiesDlg::OnOK() {
    if (ending_ || saving_ || restoring_ || !state_.cancel_enabled)
        return;
    // A value a sensor's parameter did not take still shows on its page: the
    // user is told which, and nothing at all goes to the sensor meanwhile.
    if (const auto refused = velkor::properties::refused_values(arrivedPages_); !refused.empty()) {
        velkor::properties::apply_result result;
        for (const auto& value : refused) {
            using refusal = velkor::properties::config_param::refusal;
            const int reason = value.why == refusal::off_list   ? sid::value_off_list
                               : value.why == refusal::too_long ? sid::value_too_long
                               : value.why == refusal::off_bus  ? sid::value_off_bus
                                                                : sid::value_unreadable;
            result.fail(value.setting, formatted(*this, reason, value.text).toStdString());
        }
        ShowError(formatted(*this, sid::nothing_sent, result.lines()).toStdString());
        return;
    }
    // Every page writes; what the hardware or the server refused is listed
    // and the dialog stays open, so nothing refused is taken as saved.
    velkor::properties::apply_result result;
    for (const page_kind kind : velkor::properties::apply_order())
        if (CTab* page = FixedPage(kind))
            result.merge(page->Apply());
    if (velkor::nxxx::device* sensor = Sensor(); sensor && sensor->has_view() && arrived_) {
        StartSensorSave(*sensor, ::std::move(result));
        return;
    }
    Finish(result);
}

void CPropertiesDlg::Finish(const velkor::properties::apply_result& result,
                            const velkor::properties::apply_result& unconfirmed) {
    if (!result.ok() || !unconfirmed.ok()) {
        // What was not written, and apart from it what was handed over but
        // not confirmed: never named as not saved, it may be on the device.
        ::std::string text;
        if (!result.ok())
            text = formatted(*this, sid::apply_failed, result.lines()).toStdString();
        if (!unconfirmed.ok())
            text += (text.empty() ? "" : "\n") +
                    formatted(*this, sid::apply_unconfirmed, unconfirmed.lines()).toStdString();
        ShowError(text);
        return;
    }
    error_->hide();
    done(Accepted);
}

void CPropertiesDlg::LockForSave(bool locked) {
    saving_ = locked;
    LockControls(locked);
}

void CPropertiesDlg::LockControls(bool locked) {
    SetBusy(locked);
    tabs_->setEnabled(!locked);
    refresh_->setEnabled(!locked);
    disable_->setEnabled(!locked);
    ok_->setEnabled(!locked && state_.ok_enabled);
}

void CPropertiesDlg::StartSensorSave(velkor::nxxx::device& sensor,
                                     velkor::properties::apply_result pages) {
    // The apply request carries no result of the write to the sensor itself:
    // what was sent is read back afterwards, and every value the sensor does
    // not hold is named as not saved (OnSensorSaved).
    savePages_ = ::std::move(pages);
    saveSent_ = velkor::properties::changed_values(arrivedPages_);
    error_->hide();
    LockForSave(true);
    auto alive = alive_;
    sensor.request_apply(
        arrived_, services_.apply_wait, !saveSent_.empty(),
        [this, alive](int applied, bool sent, int read, velkor::nxxx::device::config fresh,
                      velkor::nxxx::apply_report report) {
            if (!alive->load())
                return;
            auto copy = ::std::make_shared<velkor::nxxx::device::config>(::std::move(fresh));
            PostFromWorker([this, applied, sent, read, copy, report = ::std::move(report)] {
                OnSensorSaved(applied, sent, read, *copy, report);
            });
        });
}

void CPropertiesDlg::OnSensorSaved(int applied, bool sent, int read,
                                   const velkor::nxxx::device::config& fresh,
                                   const velkor::nxxx::apply_report& report) {
    if (!saving_)
        return;  // cancelled meanwhile
    LockForSave(false);
    velkor::properties::apply_result result = ::std::move(savePages_);
    savePages_ = {};
    // Handed to the server but not confirmed: the sensor may hold the values.
    velkor::properties::apply_result unconfirmed;
    if (applied != velkor::nxxx::request_result::ok && !sent) {
        result.fail(Text(sid::sensor_configuration), velkor::nxxx::request_error_text(applied));
    } else if (applied != velkor::nxxx::request_result::ok) {
        unconfirmed.fail(
            Text(sid::sensor_configuration),
            formatted(*this, sid::sent_no_answer, velkor::nxxx::request_error_text(applied))
                .toStdString());
    } else if (report.what == velkor::nxxx::apply_report::outcome::refused ||
               report.what == velkor::nxxx::apply_report::outcome::not_written) {
        // The server's own reason, not the sensor's: nothing reached it.
        result.fail(
            Text(sid::sensor_configuration),
            formatted(*this, sid::server_refused, velkor::printable(report.reason)).toStdString());
    } else if (report.what == velkor::nxxx::apply_report::outcome::unconfirmed) {
        unconfirmed.fail(Text(sid::sensor_configuration),
                         formatted(*this, sid::server_unconfirmed, velkor::printable(report.reason))
                             .toStdString());
    } else if (read != velkor::nxxx::request_result::ok) {
        unconfirmed.fail(
            Text(sid::sensor_configuration),
            formatted(*this, sid::sent_not_read_back, velkor::nxxx::request_error_text(read))
                .toStdString());
    } else {
        for (const auto& missing : velkor::properties::values_not_taken(saveSent_, fresh))
            result.fail(missing.value.setting,
                        formatted(*this, sid::value_not_taken, missing.held).toStdString());
    }
    // The read-back is a configuration of its own: the pages keep the user's
    // values, and a later OK sends them again.
    saveSent_.clear();
    Finish(result, unconfirmed);
}

void CPropertiesDlg::OnCancel() {
    if (ending_ || restoring_ || !state_.cancel_enabled)
        return;
    if (saving_) {
        // Stops waiting; what the server was handed it may still write.
        StopRequest();
        LockForSave(false);
    }
    ::std::vector<::std::function<velkor::properties::revert_result()>> steps;
    for (const page_kind kind : velkor::properties::apply_order())
        if (CTab* page = FixedPage(kind))
            if (auto step = page->Revert())
                steps.push_back(::std::move(step));
    if (!steps.empty()) {
        StartRestore(::std::move(steps));
        return;
    }
    done(Rejected);
}

void CPropertiesDlg::StartRestore(
    ::std::vector<::std::function<velkor::properties::revert_result()>> steps) {
    velkor::std::device* device = velkor::std::device_of(object_.get());
    if (device == nullptr) {
        // Only a standard device's pages give steps; nothing to wait for.
        velkor::properties::revert_result failed;
        for (const auto& step : steps) {
            const auto r = step();
            failed.insert(failed.end(), r.begin(), r.end());
        }
        done(Rejected);
        ReportNotRestored(failed);
        return;
    }
    // The data server may take seconds over each setting sent: the window
    // stays responsive meanwhile, and the dialog ends with the device's
    // settings back, or with what could not be put back named. Cancel and
    // the close box wait for it too.
    restoring_ = true;
    LockControls(true);
    cancel_->setEnabled(false);
    // Written on the worker only, and read there once its steps have ended.
    auto failed = ::std::make_shared<velkor::properties::revert_result>();
    ::std::vector<::std::function<void()>> run;
    for (auto& step : steps)
        run.push_back([step = ::std::move(step), failed] {
            const auto r = step();
            failed->insert(failed->end(), r.begin(), r.end());
        });
    auto alive = alive_;
    device->request_restore(::std::move(run), [this, alive, failed] {
        if (alive->load())
            PostFromWorker([this, result = *failed] { OnRestored(result); });
    });
}

void CPropertiesDlg::OnRestored(const velkor::properties::revert_result& failed) {
    if (!restoring_)
        return;
    restoring_ = false;
    LockControls(false);
    cancel_->setEnabled(state_.cancel_enabled);
    done(Rejected);
    ReportNotRestored(failed);
}

void CPropertiesDlg::ReportNotRestored(const velkor::properties::revert_result& failed) {
    if (failed.empty())
        return;
    // Not modal, and beside the window that opened the dialog: the dialog
    // has ended, the device keeps what is named.
    const QString text =
        formatted(*this, sid::not_restored, velkor::properties::unrestored_lines(failed).lines());
    auto* box =
        new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, parentWidget());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("notRestored");
    box->open();
}

void CPropertiesDlg::reject() {
    if (CloseWhenIdle())
        return;
    OnCancel();
}

void CPropertiesDlg::done(int result) {
    if (ending_)
        return;
    ending_ = true;
    StopRequest();
    CAnchoredDialog::done(result);
    ending_ = false;
}

void CPropertiesDlg::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (CloseWhenIdle())
        return;
    OnCancel();
}

void CPropertiesDlg::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        OnCopy();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        OnPaste();
        return;
    }
    if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) &&
        (event->modifiers() & Qt::ControlModifier)) {
        // The tab control takes Ctrl+Tab only with the focus inside it; it
        // lost the focus while it was locked for the bus sensor's pages.
        const int count = tabs_->count();
        if (count > 1 && tabs_->isEnabled() && tabs_->AllowChange()) {
            const bool back =
                event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier);
            tabs_->SelectPage((tabs_->currentIndex() + (back ? count - 1 : 1)) % count);
        }
        return;
    }
    switch (event->key()) {
        case Qt::Key_F5:
            OnRefresh();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (ok_->isEnabled())
                OnOK();
            return;
        case Qt::Key_Escape:
            OnCancel();
            return;
        default:
            CAnchoredDialog::keyPressEvent(event);
    }
}

void CPropertiesDlg::OnDisable() {
    velkor::nxxx::device* sensor = Sensor();
    if (sensor == nullptr || saving_)
        return;
    disable_->setEnabled(false);
    const bool enable = disabledShown_ == 1;
    sensor->set_enabled(&enable);
    UpdateDisableButton();
    // The server may take a moment to show the new flag: read it once more.
    QTimer::singleShot(1000, this, [this] {
        UpdateDisableButton();
        disable_->setEnabled(true);
    });
}

void CPropertiesDlg::UpdateDisableButton() {
    velkor::nxxx::device* sensor = Sensor();
    if (sensor == nullptr || !sensor->is_model_with_flags())
        return;
    const int disabled = sensor->enabled() ? 0 : 1;
    if (disabled == disabledShown_)
        return;
    disabledShown_ = disabled;
    disable_->setText(q(Text(disabled ? sid::enable : sid::disenable)));
}

void CPropertiesDlg::OnRefresh() {
    if (!object_ || saving_ || restoring_)
        return;
    BuildTabs();
}

void CPropertiesDlg::OnCopy() {
    CTab* channel = FixedPage(page_kind::channel);
    if (channel == nullptr)
        return;
    if (const ::std::string refused = channel->CopyToClipboard(); !refused.empty()) {
        ShowError(refused);
        return;  // the clipboard keeps what it had
    }
    toolbar_->EnablePaste(velkor::qt::paste_channel(*QApplication::clipboard()) != nullptr);
}

void CPropertiesDlg::OnPaste() {
    if (CTab* channel = FixedPage(page_kind::channel))
        channel->PasteFromClipboard();
}

// ---- CSettingsDlg ----

CSettingsDlg::CSettingsDlg(QWidget* parent) : CAnchoredDialog(kTemplateId, parent) {
    resize(velkor::qt::dialog_units(font()).size(316, 250));
    ok_ = new QPushButton(this);
    velkor::qt::set_control_id(ok_, 1);
    cancel_ = new QPushButton(this);
    velkor::qt::set_control_id(cancel_, 2);
    ok_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addLayout(buttons);
    connect(ok_, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
}

bool CSettingsDlg::OnInitDialog() {
    CAnchoredDialog::OnInitDialog();
    setWindowTitle(q(Text(velkor::strings::id::options)));
    ok_->setText(q(Text(velkor::strings::id::ok)));
    cancel_->setText(q(Text(velkor::strings::id::cancel)));
    return false;
}
