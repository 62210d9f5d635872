/*
 * Implements the recorder page. Build lays the widgets out in dialog units and connects each
 * button to a handler. Every recorder exchange goes through Run, which wraps a work so that it
 * runs on page_worker's thread with its own reference to the shared link and hands a closure back
 * to the user-interface thread. Handlers that change the card end with a fresh ReadDirectory shown
 * by ShowDirectory, and their failures are collected and reported as one message. Copies and
 * formats set copyRunning_ or formatRunning_ and ReportBusy; StopWork stops the worker and arms
 * stopWait_, whose timeout runs LeaveStoppedWork. The clock timer stops as each work starts and
 * restarts from the worker's on_idle.
 */
#include "velkor/devicemanager/recorder/registrator_tab.h"

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "shared/DeviceManagerControls.h"
#include "shared/ProgressCtrlEx.h"
#include "velkor/devicemanager/controls/PickFolder.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/recorder/download_files.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace rec = velkor::recorder;
namespace sid = velkor::strings::id;
namespace fs = ::std::filesystem;

namespace {

// Reads the std::string as UTF-8, which is how QString::fromStdString takes its bytes.
QString q(const ::std::string& s) {
    return QString::fromStdString(s);
}

// Template positions in dialog units of the page's font.
template <class W>
W* make(QWidget* parent, int id, int x, int y, int cx, int cy) {
    // Each control keeps its numeric id, so OnInitDialog, SetTransferView and the bar lookups can
    // find it again among the children. The rectangle is scaled by the parent's font, so the
    // layout grows with that font.
    auto* w = new W(parent);
    velkor::qt::set_control_id(w, id);
    w->setGeometry(velkor::qt::dialog_units(parent->font()).rect(x, y, cx, cy));
    return w;
}

// The icons of the three icon buttons, drawn here: 16020 a clock, 16021 an
// arrow to the recorder, 16022 an arrow to the PC.
QIcon icon(int id) {
    // Draws on a transparent 32 by 32 pixmap; Build shrinks the icon to the button's size minus 6
    // pixels.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (id == 16020) {
        p.setPen(QPen(QColor(40, 60, 120), 2.5));
        p.setBrush(QColor(235, 240, 255));
        p.drawEllipse(QRectF(3, 3, 26, 26));
        p.drawLine(QPointF(16, 16), QPointF(16, 8));
        p.drawLine(QPointF(16, 16), QPointF(22, 19));
    } else {
        const bool right = id == 16021;
        QPainterPath arrow;
        // One path, mirrored by the direction. For 16021 the shaft runs from x 3 to 15 and the
        // head's tip is at x 29. Otherwise the shaft runs from x 29 to 17 and the tip is at x 3.
        const double tip = right ? 29 : 3, back = right ? 15 : 17, tail = right ? 3 : 29;
        arrow.moveTo(tail, 11);
        arrow.lineTo(back, 11);
        arrow.lineTo(back, 4);
        arrow.lineTo(tip, 16);
        arrow.lineTo(back, 28);
        arrow.lineTo(back, 21);
        arrow.lineTo(tail, 21);
        arrow.closeSubpath();
        p.setPen(QPen(QColor(20, 90, 30), 1.5));
        p.setBrush(QColor(70, 170, 80));
        p.drawPath(arrow);
    }
    return QIcon(pixmap);
}

// Fills the "%s" marks in order, one argument each. The search resumes after the inserted text, so
// an argument that itself holds "%s" is never expanded. Surplus arguments are dropped, and marks
// left without an argument stay as they are. Example: "%s: %s" with {"A.DAT", "no answer"} gives
// "A.DAT: no answer".
std::string replace_args(std::string text, const std::vector<std::string>& args) {
    std::size_t from = 0;
    for (const std::string& arg : args) {
        const auto at = text.find("%s", from);
        if (at == std::string::npos)
            break;
        text.replace(at, 2, arg);
        from = at + arg.size();
    }
    return text;
}

// Each line of the card list keeps its file's name and size: the line's text
// does not tell the name apart when the name itself holds " (".
constexpr int kCardNameRole = Qt::UserRole;
// OnCopyToPc reads the size back through card_size to weight the total bar.
constexpr int kCardSizeRole = Qt::UserRole + 1;

// The file's name exactly as the listing gave it, which is what Delete and Download are sent.
std::string card_name(const QListWidgetItem& line) {
    return line.data(kCardNameRole).toString().toStdString();
}

// A line with no size stored reads as 0, because an invalid QVariant converts to 0.
std::uint64_t card_size(const QListWidgetItem& line) {
    return line.data(kCardSizeRole).toULongLong();
}

// Callers join names by plain concatenation or fs::path, so folder_ is kept with a trailing '/'.
// An empty string becomes "/".
std::string with_slash(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// The recorder's channels as the data-server control gives them.
std::optional<std::vector<rec::calibration_channel>> server_channels(int type, int dsp) {
    // Gives nullopt when the control cannot be created or has no window. Otherwise it keeps only
    // the channels whose device type and DSP number match this recorder, so the vector is empty
    // when none match.
    velkor::server server;
    if (!server.Create(1000) || !server.HasWindow())
        return std::nullopt;
    server.Connect();
    // The count comes from another process: bounded like every channel list.
    const int count = std::min(server.GetChannelCount(), 4096);
    // std::min keeps a negative count negative, and that is taken as no answer rather than an
    // empty list.
    if (count < 0)
        return std::nullopt;
    std::vector<rec::calibration_channel> channels;
    for (int c = 0; c < count; ++c) {
        if (server.GetChannelDeviceType(c) != type || server.GetChannelDspNumber(c) != dsp)
            continue;
        channels.push_back({server.GetChannelName(c), server.GetChannelUnits(c),
                            server.GetChannelSense(c), server.GetChannelShift(c),
                            server.GetChannelReference(c)});
    }
    server.Disconnect();
    // Disconnect is reached only on the path that got a channel count; the early returns skip it.
    return channels;
}

// Built from real_page_services on first use and replaced by SetDefaultServices. Each page copies
// it at construction, so a change reaches only the pages made afterwards.
rec::page_services& defaults() {
    static rec::page_services services = rec::real_page_services();
    return services;
}

// The defaults of the services that have one.
rec::page_services completed(rec::page_services s) {
    // Fills only calibration, pick_folder and open_folder. make_link and the two dialogs stay as
    // given. An empty ask or report is also left as it is: Ask and Report then fall back to
    // message boxes.
    if (!s.calibration)
        s.calibration = &server_channels;
    if (!s.pick_folder)
        s.pick_folder = [](const std::string& title, std::string& folder) {
            return PickFolder(title, folder);
        };
    if (!s.open_folder)
        s.open_folder = [](const std::string& folder) {
            // False when xdg-open is not on the search path or cannot be started, so OnOpenFolder
            // reports it instead of doing nothing.
            const QString program = QStringLiteral("xdg-open");
            if (QStandardPaths::findExecutable(program).isEmpty())
                return false;
            return QProcess::startDetached(program, {q(folder)});
        };
    return s;
}

}  // namespace

// The transfer's messages from the worker: begin, step, end.
class CStandaloneRegistratorTab::Progress : public rec::ITransferProgress {
public:
    // Keeps the worker's post function by reference. A Progress is only ever a local of a copy's
    // work, so it does not outlive that call. The page pointer is used only inside posted calls,
    // and those are dropped once the worker is shut down.
    Progress(CStandaloneRegistratorTab* page, const Post& post) : page_(page), post_(post) {}
    void Begin() override {
        post_([p = page_] { p->SetTransferView(true); });
    }
    void Step(const std::string& name, std::uint64_t bytes) override {
        post_([p = page_, name, bytes] { p->OnStep(name, bytes); });
    }
    void End() override {
        post_([p = page_] { p->SetTransferView(false); });
    }

private:
    CStandaloneRegistratorTab* page_;
    const Post& post_;
};

// ---- services ----

void CStandaloneRegistratorTab::SetDefaultServices(rec::page_services services) {
    // Pages that already exist keep the services they copied when they were made.
    defaults() = std::move(services);
}

const rec::page_services& CStandaloneRegistratorTab::DefaultServices() {
    return defaults();
}

// ---- the page ----

CStandaloneRegistratorTab::CStandaloneRegistratorTab()
    : CStandaloneRegistratorTab(DefaultServices()) {}

// The services are completed before Build, so every handler can call pick_folder, open_folder and
// calibration without a null check.
CStandaloneRegistratorTab::CStandaloneRegistratorTab(rec::page_services services)
    : CTab(kDialogId, velkor::properties::page_kind::standalone_recorder),
      services_(completed(std::move(services))) {
    Build();
}

// Shutdown waits page_worker::kMoment at most. It returns false when the work is still running and
// was left to end by itself.
CStandaloneRegistratorTab::~CStandaloneRegistratorTab() {
    // A transfer stops at its next step, a format's wait at its next poll;
    // an exchange that waits out a road's reply limit is not waited for: the
    // worker then holds the link and closes it when it lets it go.
    const bool ended = worker_->Shutdown();
    if (formatRunning_) {
        // Nobody is left to tell on the page: the program's error output.
        std::fprintf(stderr, "%s: %s\n", Tr(kDialogId).c_str(), Tr(sid::rpage_format_left).c_str());
        std::fflush(stderr);
    }
    // The worker goes first: once it is shut down no posted call can reach the page, so the cursor
    // is restored without a late closure racing it.
    worker_.reset();
    if (waitCursor_)
        QApplication::restoreOverrideCursor();
    // The link is closed here only if no work still uses it and the device was opened. A left work
    // keeps its own shared reference to the link.
    if (ended && link_ && opened_)
        link_->Close();
}

// Positions are taken from a 300 by 220 dialog-unit template. The transfer labels and bars 16026
// to 16029 sit over the PC and card groups and stay hidden until SetTransferView(true).
void CStandaloneRegistratorTab::Build() {
    auto* settingsGroup = make<QGroupBox>(this, 16001, 5, 3, 290, 50);
    auto* timeGroup = make<QGroupBox>(this, 16002, 10, 12, 150, 36);
    date_ = make<QDateEdit>(this, 16016, 16, 27, 62, 14);
    time_ = make<QTimeEdit>(this, 16017, 81, 27, 52, 14);
    date_->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    time_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    date_->setReadOnly(true);
    time_->setReadOnly(true);
    setClock_ = make<QToolButton>(this, 16005, 137, 25, 18, 17);
    profiles_ = make<QPushButton>(this, 16025, 166, 14, 124, 15);
    settings_ = make<QPushButton>(this, 16007, 166, 33, 124, 15);

    auto* pcGroup = make<QGroupBox>(this, 16003, 5, 56, 137, 161);
    folderEdit_ = make<QLineEdit>(this, 16018, 10, 67, 127, 13);
    folderEdit_->setReadOnly(true);
    choose_ = make<QPushButton>(this, 16008, 10, 83, 61, 14);
    open_ = make<QPushButton>(this, 16009, 76, 83, 61, 14);
    pcList_ = make<QListWidget>(this, 16023, 10, 100, 127, 96);
    pcList_->setSortingEnabled(true);
    pcList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    deletePc_ = make<QPushButton>(this, 16010, 10, 199, 127, 14);

    toRecorder_ = make<QToolButton>(this, 16014, 144, 112, 18, 18);
    toPc_ = make<QToolButton>(this, 16015, 144, 134, 18, 18);

    auto* recorderGroup = make<QGroupBox>(this, 16004, 164, 56, 131, 161);
    gaugeBar_ = make<CProgressCtrlEx>(this, 16019, 169, 67, 121, 13);
    refresh_ = make<QPushButton>(this, 16011, 169, 83, 121, 14);
    cardList_ = make<QListWidget>(this, 16024, 169, 100, 121, 79);
    cardList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    format_ = make<QPushButton>(this, 16012, 169, 182, 121, 14);
    deleteCard_ = make<QPushButton>(this, 16013, 169, 199, 121, 14);

    make<QLabel>(this, 16028, 10, 80, 280, 10);
    totalBar_ = make<CProgressCtrlEx>(this, 16026, 10, 92, 280, 14);
    make<QLabel>(this, 16029, 10, 115, 280, 10);
    currentBar_ = make<CProgressCtrlEx>(this, 16027, 10, 127, 280, 14);

    // The template's size: the layout takes it as the reference.
    resize(velkor::qt::dialog_units(font()).size(300, 220));
    // Each group box is lowered beneath every other control, so the frames never hide the controls
    // laid out over their area.
    for (QGroupBox* g : {settingsGroup, timeGroup, pcGroup, recorderGroup})
        g->lower();

    for (auto [button, id] :
         {std::pair{setClock_, 16020}, std::pair{toRecorder_, 16021}, std::pair{toPc_, 16022}}) {
        button->setIcon(icon(id));
        // A 3-pixel margin on each side of the icon inside its button.
        button->setIconSize(QSize(button->width() - 6, button->height() - 6));
    }
    toRecorder_->setEnabled(false);
    toPc_->setEnabled(false);
    gaugeBar_->SetRange(100);
    gaugeBar_->SetPos(0);
    // This is an O(children) scan for each id, because those labels were made without a stored
    // pointer.
    for (int id : {16026, 16027, 16028, 16029})
        for (QWidget* w : findChildren<QWidget*>())
            if (velkor::qt::control_id(w) == id)
                w->hide();

    // on_idle runs only when the last work ended and none is queued, so the clock resumes after a
    // whole run of queued requests.
    worker_ = std::make_unique<rec::page_worker>();
    worker_->on_idle = [this] { StartClock(); };
    stopWait_ = new QTimer(this);
    stopWait_->setSingleShot(true);
    // The single-shot timer is armed by StopWork. If the work ends first, LeaveStoppedWork finds
    // nothing busy and returns.
    connect(stopWait_, &QTimer::timeout, this, [this] { LeaveStoppedWork(); });
    clock_ = new QTimer(this);
    clock_->setInterval(kClockTimerMs);
    connect(clock_, &QTimer::timeout, this, [this] { OnClockTick(); });
    clockStale_ = new QTimer(this);
    clockStale_->setSingleShot(true);
    // ShowClock restarts this timer with each reading, so it fires only when no reading has come
    // for kClockStaleMs.
    connect(clockStale_, &QTimer::timeout, this, [this] { ShowNoClock(); });
    // No time of the recorder's is known until it is read.
    ShowNoClock();
    connect(setClock_, &QToolButton::clicked, this, [this] { OnSetClock(); });
    connect(profiles_, &QPushButton::clicked, this, [this] { OnProfiles(); });
    connect(settings_, &QPushButton::clicked, this, [this] { OnSettings(); });
    connect(choose_, &QPushButton::clicked, this, [this] { OnChooseFolder(); });
    connect(open_, &QPushButton::clicked, this, [this] { OnOpenFolder(); });
    connect(deletePc_, &QPushButton::clicked, this, [this] { OnDeletePc(); });
    connect(refresh_, &QPushButton::clicked, this, [this] { OnRefresh(); });
    connect(format_, &QPushButton::clicked, this, [this] { OnFormat(); });
    connect(deleteCard_, &QPushButton::clicked, this, [this] { OnDeleteCard(); });
    connect(toRecorder_, &QToolButton::clicked, this, [this] { OnCopyToRecorder(); });
    connect(toPc_, &QToolButton::clicked, this, [this] { OnCopyToPc(); });
    connect(pcList_, &QListWidget::itemSelectionChanged, this, [this] { OnPcSelection(); });
    connect(cardList_, &QListWidget::itemSelectionChanged, this, [this] { OnCardSelection(); });

    // The PC folder: the path control's signal folder, else the home folder.
    velkor::path paths;
    // The path control named by kDialogId may give the folder for signals. When it cannot be
    // created, or gives an empty path, the home folder is used.
    std::string folder;
    if (paths.Create(kDialogId))
        folder = paths.GetPath("DirSignal");
    if (folder.empty())
        folder = QDir::homePath().toStdString();
    folder_ = with_slash(folder);
    // Both stay disabled until SetDevice opens the link; SetOpenState then enables them, given
    // their dialog service exists.
    profiles_->setEnabled(false);
    settings_->setEnabled(false);
}

// Text is called through a non-const pointer so that const members such as GaugeWords can load
// strings.
std::string CStandaloneRegistratorTab::Tr(int id) const {
    return const_cast<CStandaloneRegistratorTab*>(this)->Text(id);
}

// Pairs each control id with its string id. A button or a label gets the text and a group box gets
// it as its title; other kinds of control are left alone.
bool CStandaloneRegistratorTab::OnInitDialog() {
    const std::pair<int, int> texts[] = {
        {16001, 16030}, {16002, 16031}, {16025, 16032}, {16007, 16033}, {16003, 16034},
        {16008, 16035}, {16009, 16036}, {16010, 16037}, {16004, 16038}, {16011, 16039},
        {16012, 16040}, {16013, 16041}, {16028, 16042}, {16029, 16043}};
    // Every child is scanned for each pair, so all widgets sharing an id get the text.
    for (auto [control, string] : texts) {
        for (QWidget* w : findChildren<QWidget*>()) {
            if (velkor::qt::control_id(w) != control)
                continue;
            if (auto* b = qobject_cast<QAbstractButton*>(w))
                b->setText(q(Tr(string)));
            else if (auto* g = qobject_cast<QGroupBox*>(w))
                g->setTitle(q(Tr(string)));
            else if (auto* l = qobject_cast<QLabel*>(w))
                l->setText(q(Tr(string)));
        }
    }
    // The gauge's widest text is measured once the page's language is known, before the base class
    // finishes its own initialization.
    ReserveGaugeRoom();
    CTab::OnInitDialog();
    // Lists the PC folder and removes the partial downloads a killed run left in it.
    SetFolder(folder_);
    // The gauge shows this prompt until the first listing arrives.
    ShowGaugeText(Tr(sid::rpage_refresh_disk));
    return true;
}

// Every child is taken into the layout with automatic anchors before the base class adds its own
// anchors.
void CStandaloneRegistratorTab::InitAnchors(unsigned options) {
    Layout().SetTakeAllChildren(true, AnchorAuto);
    CTab::InitAnchors(options);
}

// Only the gauge and the two transfer bars are reachable; any other id gives nullptr.
CProgressCtrlEx* CStandaloneRegistratorTab::Bar(int id) const {
    switch (id) {
        case 16019:
            return gaugeBar_;
        case 16026:
            return totalBar_;
        case 16027:
            return currentBar_;
        default:
            return nullptr;
    }
}

bool CStandaloneRegistratorTab::ClockRunning() const {
    return clock_->isActive();
}

// SetFolder is used both by the folder dialog and at initialization, so each new folder is cleaned
// and listed the same way.
void CStandaloneRegistratorTab::SetFolder(const std::string& folder) {
    folder_ = with_slash(folder);
    // What a killed run left of its downloads here: hidden partial files
    // that nothing would ever remove otherwise.
    rec::RemoveLeftDownloads(folder_);
    folderEdit_->setText(q(folder_));
    folderEdit_->setToolTip(q(folder_));
    folderEdit_->setCursorPosition(folderEdit_->text().size());
    FillPcList();
}

// Errors never throw here. If the folder cannot be opened the list stays empty, and iteration ends
// at the first error. An entry whose type cannot be read counts as a file, because is_directory
// returns false on error. The list sorts itself, since sorting was enabled in Build.
void CStandaloneRegistratorTab::FillPcList() {
    pcList_->clear();
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec))
            continue;
        pcList_->addItem(q(it->path().filename().string()));
    }
}

// ---- device ----

void CStandaloneRegistratorTab::Fill(const velkor::object::ptr& object) {
    // An object that is not a device leaves the page as it was.
    if (auto* device = velkor::std::device_of(object.get()))
        SetDevice(device->type, device->dsp);
}

// The link is made once. A later call with another type or DSP stores the new numbers but reopens
// the same link. opened_ is false when there is no factory or when Open fails.
void CStandaloneRegistratorTab::SetDevice(int type, int dsp) {
    type_ = type;
    dsp_ = dsp;
    if (!link_ && services_.make_link)
        link_ = services_.make_link(type, dsp);
    opened_ = link_ && link_->Open();
    SetOpenState(opened_);
    FitToTexts();
}

void CStandaloneRegistratorTab::SetOpenState(bool open) {
    for (QWidget* w : std::initializer_list<QWidget*>{setClock_, settings_, choose_, open_,
                                                      deletePc_, refresh_, format_, deleteCard_})
        w->setEnabled(open);
    // The profiles button is shown only for type 12 and is enabled only when the link is open and
    // a profile dialog service exists.
    profiles_->setVisible(type_ == 12);
    profiles_->setEnabled(open && services_.profile_dialog != nullptr);
    settings_->setEnabled(open && services_.settings_dialog != nullptr);
    // When the link is open the copy arrows stay as they are, because the selection handlers
    // enable them.
    if (!open) {
        toRecorder_->setEnabled(false);
        toPc_->setEnabled(false);
        StopClock();
    }
}

// The refresh is queued behind the clock read just started, since only one exchange runs at a
// time.
void CStandaloneRegistratorTab::Activate() {
    active_ = true;
    if (!opened_)
        return;
    // The clock is read at once, not a tick later: the fields hold no time
    // of the recorder's until it is.
    OnClockTick();
    StartClock();
    OnRefresh();
}

// An exchange under way still ends and hands back its result. The clock's on_idle restart then
// does nothing, because active_ is false.
void CStandaloneRegistratorTab::Deactivate() {
    active_ = false;
    StopClock();
}

// No clock reads while a copy runs, so the transfer's exchanges are not interleaved with time
// requests.
void CStandaloneRegistratorTab::StartClock() {
    if (opened_ && active_ && !copyRunning_)
        clock_->start();
}

void CStandaloneRegistratorTab::StopClock() {
    clock_->stop();
}

// ---- the worker ----

bool CStandaloneRegistratorTab::Run(Work work, bool wait_cursor, bool queue) {
    // Without a link nothing runs and the caller gets false, as for a dropped request.
    if (!link_)
        return false;
    // The work holds the link itself: it may outlive the page (see the
    // destructor). Only what it hands back touches the page.
    auto job = [this, link = link_, work = std::move(work)](
                   std::stop_token stop, const Post& post) -> std::function<void()> {
        // This runs on the worker thread; `done` is the work's page-side result and is not touched
        // here.
        std::function<void()> done = work(stop, post, *link);
        // Runs on the user-interface thread. The wait cursor is restored even when the result
        // itself is dropped, so a left work cannot leave the cursor stuck.
        return [this, done = std::move(done)] {
            if (waitCursor_) {
                QApplication::restoreOverrideCursor();
                waitCursor_ = false;
            }
            // What a work left to end by itself finds is said already.
            if (done && !left_)
                done();
        };
    };
    // The worker calls this on the user-interface thread as the work actually starts. A queued
    // request therefore stops the clock and shows its cursor only when its turn comes.
    auto start = [this, wait_cursor] {
        StopClock();
        if (wait_cursor && !waitCursor_) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            waitCursor_ = true;
        }
    };
    // False only when a request with queue unset meets a running work.
    return worker_->Run(std::move(job), queue, std::move(start));
}

// False tells the dialog that nothing is busy and it may close at once. True means it must wait
// for ReportBusy(false), which the stopped work's result or LeaveStoppedWork sends. closing_ makes
// Report place its message beside the dialog's owner.
bool CStandaloneRegistratorTab::StopWork() {
    if (!copyRunning_ && !formatRunning_)
        return false;
    // The copy stops at its next step, a format's wait at its next poll;
    // what they hand back then still says what was stopped.
    closing_ = true;
    worker_->Stop();
    stopWait_->start(stopWaitMs_);
    return true;
}

// The timer may fire after the work has already ended; the busy flags then read false and nothing
// is said.
void CStandaloneRegistratorTab::LeaveStoppedWork() {
    if (!copyRunning_ && !formatRunning_)
        return;
    // The step under way waits for an answer. A network module's recorder
    // is reached through the data server's process, which serves the
    // module's driver library: the answer this process waits for is that
    // process's.
    const std::string silent =
        Tr(velkor::std::is_network_module(dsp_) ? sid::rpage_server_gave_no_answer
                                                : sid::rpage_recorder_gave_no_answer);
    // Example: an upload of "A.DAT" to a local recorder gives rpage_upload_failed with "A.DAT" and
    // the left-to-card text, which itself carries the recorder-gave-no-answer text.
    std::string text;
    // A format's wait is a poll that the recorder leaves unanswered while
    // it formats: the recorder is busy, not the data server silent.
    if (formatRunning_)
        text = Tr(sid::rpage_format_left_unanswered);
    else if (toCard_)
        text = replace_args(Tr(sid::rpage_upload_failed),
                            {copying_, replace_args(Tr(sid::rpage_left_to_card), {silent})});
    else
        text = replace_args(Tr(sid::rpage_download_failed),
                            {copying_, replace_args(Tr(sid::rpage_left_to_pc), {silent})});
    // The late result of the left work is dropped by Run's wrapper; the busy state is released
    // here instead.
    left_ = true;
    copyRunning_ = false;
    formatRunning_ = false;
    ReportBusy(false);
    Report(text);
}

// Every text goes into reports_ first, whichever way it is then shown.
void CStandaloneRegistratorTab::Report(const std::string& text) {
    reports_.push_back(text);
    if (ProgramEnding()) {
        // No window is left to show it: the program's error output, a line
        // for each of its lines.
        std::size_t from = 0;
        // Example: "a\nb" prints two lines, each prefixed with the dialog's caption. An empty text
        // prints one empty message, and a trailing '\n' adds a final empty line.
        while (from <= text.size()) {
            const std::size_t end = std::min(text.find('\n', from), text.size());
            std::fprintf(stderr, "%s: %s\n", Tr(kDialogId).c_str(),
                         text.substr(from, end - from).c_str());
            from = end + 1;
        }
        std::fflush(stderr);
        return;
    }
    // A set report service takes every message, the closing case included.
    if (services_.report) {
        services_.report(text);
        return;
    }
    // The dialog closes once a stopped work has ended: the message goes
    // beside the window that opened it.
    QWidget* owner = this;
    // The box is not modal: open() returns at once, and WA_DeleteOnClose frees the box when the
    // user dismisses it. With no parent widget the box is top-level.
    if (closing_)
        owner = window() != nullptr ? window()->parentWidget() : nullptr;
    auto* box =
        new QMessageBox(QMessageBox::Warning, q(Tr(kDialogId)), q(text), QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The object name lets a caller find the box among the application's widgets.
    box->setObjectName("recorderFailure");
    box->open();
}

CStandaloneRegistratorTab::Failure CStandaloneRegistratorTab::TransferFailure(
    int id, const std::string& file, const rec::transfer_result& r) {
    // Only the upload and card-delete texts have an unconfirmed form; any other id keeps its own
    // text. The arguments are always the file and the link's reason.
    if (r.status == rec::transfer_status::unconfirmed) {
        if (id == sid::rpage_upload_failed)
            id = sid::rpage_upload_unconfirmed;
        else if (id == sid::rpage_card_delete_failed)
            id = sid::rpage_card_delete_unconfirmed;
    }
    return {id, {file, r.reason}};
}

CStandaloneRegistratorTab::Failure CStandaloneRegistratorTab::ApplyFailure(
    const rec::transfer_result& r) {
    // The only argument is the reason, which Report turns into "no answer" when it is empty.
    return {r.status == rec::transfer_status::unconfirmed ? sid::rpage_apply_unconfirmed
                                                          : sid::rpage_apply_failed,
            {r.reason}};
}

// Each failure becomes one line, and a stopped one adds the copy-stopped line after it. Example:
// two failures, the second stopped, give "first\nsecond\n" followed by the copy-stopped text. An
// empty vector shows nothing.
void CStandaloneRegistratorTab::Report(const std::vector<Failure>& failures) {
    // One message for the whole action.
    std::string all;
    for (const Failure& f : failures) {
        std::vector<std::string> args = f.args;
        // An empty reason: the link had nothing to say but no answer.
        for (std::string& a : args)
            if (a.empty())
                a = Tr(sid::rpage_no_answer);
        std::string text = replace_args(Tr(f.id), args);
        if (f.stopped)
            text += "\n" + Tr(sid::rpage_copy_stopped);
        all += (all.empty() ? "" : "\n") + text;
    }
    if (!all.empty())
        Report(all);
}

// Without a service, the question box is modal and belongs to the page.
bool CStandaloneRegistratorTab::Ask(const std::string& caption, const std::string& text) {
    if (services_.ask)
        return services_.ask(caption, text);
    return QMessageBox::question(this, q(caption), q(text),
                                 QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

// ---- views ----

void CStandaloneRegistratorTab::ShowClock(const rec::recorder_time& t) {
    // Each reading pushes back the moment at which the fields fall back to the dashes.
    clockStale_->start(kClockStaleMs);
    // The special text is cleared before the value is set, so a reading at the fields' least value
    // still shows its digits.
    date_->setSpecialValueText({});
    time_->setSpecialValueText({});
    date_->setDate(QDate(t.year, t.month, t.day));
    time_->setTime(QTime(t.hour, t.minute, t.second));
}

void CStandaloneRegistratorTab::ShowNoClock() {
    clockStale_->stop();
    // Each field shows its special text at its least value; the text is set
    // only while no clock is known, so that midnight shows as a time.
    date_->setSpecialValueText(QStringLiteral("--.--.----"));
    time_->setSpecialValueText(QStringLiteral("--:--:--"));
    date_->setDate(date_->minimumDate());
    time_->setTime(time_->minimumTime());
}

// An empty bar with the text over it; the range is reset because a listing leaves it at 1000.
void CStandaloneRegistratorTab::ShowGaugeText(const std::string& text) {
    gaugeBar_->SetRange(100);
    gaugeBar_->SetPos(0);
    gaugeBar_->SetText(q(text));
    gaugeBar_->update();
}

// The four words gauge_text and widest_gauge_text build the gauge's line from.
velkor::recorder::gauge_words CStandaloneRegistratorTab::GaugeWords() const {
    return {Tr(sid::rpage_size_word), Tr(sid::rpage_used_word), Tr(sid::rpage_free_word),
            Tr(sid::rpage_mb)};
}

void CStandaloneRegistratorTab::ReserveGaugeRoom() {
    // Measured as the gauge draws them; the fitting of the page then takes
    // the gauge's minimum as the room its text needs.
    int widest = 0;
    for (const std::string& text :
         {rec::widest_gauge_text(GaugeWords()), Tr(sid::rpage_refresh_disk),
          Tr(sid::rpage_disc_empty), Tr(sid::rpage_format_unsupported)}) {
        gaugeBar_->SetText(q(text));
        // The minimum width is the widest of the four candidates, so no later gauge text is
        // clipped.
        widest = std::max(widest, velkor::qt::text_room(*gaugeBar_).width());
    }
    gaugeBar_->SetText({});
    gaugeBar_->setMinimumWidth(widest);
}

void CStandaloneRegistratorTab::ShowDirectory(const rec::card_directory& directory,
                                              std::vector<Failure>* failures, bool card_changed) {
    if (directory.status == rec::directory_status::failed ||
        directory.status == rec::directory_status::refused) {
        // What arrived of a broken listing is no list of the card, nor is a
        // refusal (a recorder busy formatting, say) an empty card: the list
        // and the gauge keep what they showed, and the user learns why (and
        // that nothing is listed, when nothing was read before). After a
        // format they would show files that may be gone: they go.
        const bool refused = directory.status == rec::directory_status::refused;
        const std::string why = refused ? replace_args(Tr(sid::recorder_link_refused),
                                                       {std::to_string(directory.refusal)})
                                        : directory.reason;
        // Refused: the refusal code is the argument. Failed with a reason: the "because" form
        // carries it. Failed without a reason: no argument. Each has a "first" form, used while
        // nothing has been listed since the page opened. Example: refusal 5 after an earlier
        // listing gives rpage_list_refused with "5".
        Failure failed =
            refused ? Failure{listed_ ? sid::rpage_list_refused : sid::rpage_list_refused_first,
                              {std::to_string(directory.refusal)}}
            : why.empty()
                ? Failure{listed_ ? sid::rpage_list_failed : sid::rpage_list_failed_first, {}}
                : Failure{listed_ ? sid::rpage_list_failed_because
                                  : sid::rpage_list_failed_first_because,
                          {why}};
        if (card_changed) {
            // After a format, the generic text replaces the others. An empty reason reads as "no
            // answer" when Report fills it.
            failed = Failure{sid::rpage_list_unknown_after_format, {why}};
            cardList_->clear();
            listed_ = false;
            gauge_ = {};
            ShowGaugeText(Tr(sid::rpage_refresh_disk));
        }
        if (failures != nullptr)
            failures->push_back(failed);
        else
            Report(std::vector<Failure>{failed});
        return;
    }
    cardList_->clear();
    // A successful listing clears the list even for an empty or unsupported card, so no stale
    // names stay selectable.
    listed_ = true;
    if (directory.status == rec::directory_status::empty_card) {
        ShowGaugeText(Tr(sid::rpage_disc_empty));
        return;
    }
    if (directory.status == rec::directory_status::unsupported_format) {
        ShowGaugeText(Tr(sid::rpage_format_unsupported));
        return;
    }
    const std::string unit = Tr(sid::rpage_kb);
    const QDateTime now = QDateTime::currentDateTime();
    for (rec::card_file file : directory.files) {
        // Each file is a copy, so the PC's time only fills the displayed line; the listing itself
        // keeps day 0.
        if (file.time.day == 0) {
            // No date on the card: the PC's time stands in.
            file.time = {now.date().year(), now.date().month(),  now.date().day(),
                         now.time().hour(), now.time().minute(), now.time().second()};
        }
        // The displayed text is built by card_line; the name and size used by copies and deletion
        // come from the item's data roles.
        auto* line = new QListWidgetItem(q(rec::card_line(file, unit)));
        line->setData(kCardNameRole, q(file.name));
        line->setData(kCardSizeRole, QVariant::fromValue<qulonglong>(file.size));
        cardList_->addItem(line);
    }
    gauge_ = rec::gauge_of(directory);
    // The gauge draws on a 1000-step range, with the used position taken from gauge_of.
    gaugeBar_->SetRange(1000);
    gaugeBar_->SetPos(gauge_.position);
    gaugeBar_->SetText(q(rec::gauge_text(gauge_, GaugeWords())));
    gaugeBar_->update();
}

void CStandaloneRegistratorTab::SetTransferView(bool transfer) {
    for (QWidget* w : findChildren<QWidget*>()) {
        const int id = velkor::qt::control_id(w);
        // The bars and their labels take the place of the PC and card groups and everything inside
        // them. The date, time and the settings and profile buttons stay where they are.
        if (id >= 16026 && id <= 16029)
            w->setVisible(transfer);
        else if (id == 16003 || id == 16004 || (id >= 16008 && id <= 16015) || id == 16018 ||
                 id == 16019 || id == 16023 || id == 16024)
            w->setVisible(!transfer);
    }
    // The clock and settings buttons are disabled during a transfer; the profiles button is left
    // as it was.
    setClock_->setEnabled(!transfer && opened_);
    settings_->setEnabled(!transfer && opened_ && services_.settings_dialog != nullptr);
    if (transfer) {
        // repaint paints at once, so the bars show before the first step message arrives.
        totalBar_->repaint();
        currentBar_->repaint();
    }
}

void CStandaloneRegistratorTab::OnStep(const std::string& name, std::uint64_t bytes) {
    // Keeps the current file's name, so LeaveStoppedWork can name the file that got no answer.
    copying_ = name;
    const rec::progress_view v =
        rec::progress_step(name, bytes, currentSize_, doneSize_, totalSize_);
    currentBar_->SetRange(1000);
    totalBar_->SetRange(1000);
    currentBar_->SetText(q(v.current_text));
    currentBar_->SetPos(v.current_position);
    totalBar_->SetText(q(v.total_text));
    totalBar_->SetPos(v.total_position);
    currentBar_->update();
    totalBar_->update();
}

// ---- clock ----

void CStandaloneRegistratorTab::OnClockTick() {
    // A tick while another exchange runs is dropped, not queued, and shows no wait cursor. No
    // time, or day 0, blanks the fields.
    Run(
        [this](std::stop_token, const Post&, rec::IRecorderLink& link) -> std::function<void()> {
            const auto t = link.ReadClock();
            return [this, t] {
                if (t && t->day != 0)
                    ShowClock(*t);
                else
                    ShowNoClock();
            };
        },
        false, false);
}

void CStandaloneRegistratorTab::OnSetClock() {
    // Queued with a wait cursor. A failed set leaves the fields as they were, and the next tick
    // reads the clock again.
    Run(
        [this](std::stop_token, const Post&, rec::IRecorderLink& link) -> std::function<void()> {
            const auto t = link.SetClockFromPc();
            return [this, t] {
                if (t && t->day != 0)
                    ShowClock(*t);
            };
        },
        true);
}

// ---- dialogs ----

void CStandaloneRegistratorTab::OnProfiles() {
    // Sent with queue unset, so a click while an exchange runs is dropped. The work does nothing
    // on the worker. Its closure closes the page's link, runs the dialog modally on the
    // user-interface thread, then reopens the link and enables the buttons by the result.
    if (!services_.profile_dialog)
        return;
    // Runs after any exchange under way: the dialog takes the device itself.
    Run(
        [this](std::stop_token, const Post&, rec::IRecorderLink&) -> std::function<void()> {
            return [this] {
                link_->Close();
                services_.profile_dialog(type_, dsp_);
                opened_ = link_->Open();
                SetOpenState(opened_);
            };
        },
        false);
}

// On the worker: makes a private folder, downloads config.par, reserves the generator's name, and
// lists the card for its free space. Back on the page: shows the listing, lets go of the device
// for the modal dialog, takes it back, then finishes through FinishSettings.
void CStandaloneRegistratorTab::OnSettings() {
    if (!services_.settings_dialog)
        return;
    Run(
        [this, type = type_, dsp = dsp_](std::stop_token, const Post&,
                                         rec::IRecorderLink& link) -> std::function<void()> {
            auto temp = std::make_shared<rec::private_folder>();
            rec::settings_request request;
            request.type = type;
            request.dsp = dsp;
            // Without a private folder there is nowhere for the dialog's files, so the failure is
            // reported and no dialog opens.
            if (temp->path().empty()) {
                const std::string error = temp->error();
                return [this, error] { Report({Failure{sid::rpage_temp_failed, {error}}}); };
            }
            // The card's config.par lands in the private folder under its name.
            request.settings_read = link.Download(temp->path(), "config.par", nullptr).ok();
            request.settings_file = temp->path() / "config.par";
            // The generator's name is reserved in the private folder, then
            // left free: the dialog writes the file only when it is needed.
            request.generator_file = temp->make_file("DAC");
            std::error_code ignored;
            if (!request.generator_file.empty())
                fs::remove(request.generator_file, ignored);
            else
                request.generator_file = temp->path() / "DAC.DAT";
            const rec::card_directory directory = link.ReadDirectory();
            const bool sized =
                directory.status == rec::directory_status::ok && directory.capacity_sectors != 0;
            // -1 unless the listing succeeded and gave a card capacity, as settings_request's
            // free_kb describes.
            request.free_kb = sized ? rec::gauge_of(directory).free_kb() : -1;
            // Only for types other than 12, when the download failed and the listing shows the
            // card has no settings file.
            if (type != 12 && !request.settings_read && rec::lacks_settings_file(directory)) {
                std::string ignored_error;  // no file: nothing to save from, as before
                request.settings_missing =
                    rec::write_file(request.settings_file, rec::empty_config(), ignored_error);
            }
            // The private folder is held by the shared pointer until FinishSettings' work lets go
            // of it.
            return [this, temp, request, directory] {
                ShowDirectory(directory);
                link_->Close();
                const rec::settings_outcome outcome = services_.settings_dialog(request);
                opened_ = link_->Open();
                SetOpenState(opened_);
                // When the device cannot be reopened, SetOpenState has disabled the buttons and
                // nothing is sent.
                if (!opened_)
                    return;
                if (outcome == rec::settings_outcome::failed) {
                    Report(Tr(sid::rpage_settings_not_saved));
                    // The refresh shows what the dialog's own exchanges left on the card.
                    OnRefresh();
                    return;
                }
                // Cancel writes nothing: the copy read at opening would undo
                // whatever reached the card since.
                if (outcome == rec::settings_outcome::cancelled)
                    return;
                FinishSettings(temp, request, outcome);
            };
        },
        true);
}

// Writes the calibration text to a new file in the private folder and uploads it as CALIBR.CFG.
// Each failure is appended, so the caller reports it with the action's others.
void CStandaloneRegistratorTab::UploadCalibration(
    rec::IRecorderLink& link, rec::private_folder& temp,
    const std::optional<std::vector<rec::calibration_channel>>& channels,
    std::vector<Failure>& failures) {
    // Placeholder values mean there was no data server to ask: a file of
    // them would overwrite the recorder's real calibration.
    if (!channels || rec::has_placeholder(*channels)) {
        failures.push_back({sid::rpage_calibration_no_server, {}});
        return;
    }
    const fs::path file = temp.make_file("temp");
    // The folder's error is taken before writing, because write_file replaces it only when the
    // write itself fails.
    std::string error = temp.error();
    if (file.empty() || !rec::write_file(file, rec::calibration_text(*channels), error)) {
        failures.push_back({sid::rpage_temp_failed, {error}});
        return;
    }
    const rec::transfer_result r = link.Upload(file, "CALIBR.CFG", nullptr);
    if (!r.ok())
        failures.push_back(TransferFailure(sid::rpage_upload_failed, "CALIBR.CFG", r));
}

void CStandaloneRegistratorTab::FinishSettings(std::shared_ptr<rec::private_folder> temp,
                                               rec::settings_request request,
                                               rec::settings_outcome outcome) {
    // The channels are read here, on the user-interface thread, before the work is queued; the
    // worker never calls the calibration service.
    const auto channels = services_.calibration(type_, dsp_);
    Run(
        [this, type = type_, temp, request, outcome, channels](
            std::stop_token, const Post&,
            rec::IRecorderLink& link) mutable -> std::function<void()> {
            // On the worker: deletes the card's generator files (saved outcome only), uploads
            // config.par (type other than 12) and DAC.DAT when the dialog wrote them, applies,
            // uploads the calibration and lists the card. Each step runs even when an earlier one
            // failed.
            std::vector<Failure> failures;
            if (outcome == rec::settings_outcome::saved) {
                for (const rec::card_file& f : link.ReadDirectory().files) {
                    if (!rec::is_generator_file(f.name))
                        continue;
                    const rec::transfer_result r = link.Delete(f.name);
                    if (!r.ok())
                        failures.push_back(
                            TransferFailure(sid::rpage_card_delete_failed, f.name, r));
                }
            }
            // Only settings the dialog saved go to the card.
            std::error_code ec;
            const bool settings_valid = outcome == rec::settings_outcome::saved;
            if (type != 12 && settings_valid && fs::is_regular_file(request.settings_file, ec)) {
                const rec::transfer_result r =
                    link.Upload(request.settings_file, "config.par", nullptr);
                if (!r.ok())
                    failures.push_back(TransferFailure(sid::rpage_upload_failed, "config.par", r));
            }
            if (fs::is_regular_file(request.generator_file, ec)) {
                const rec::transfer_result r =
                    link.Upload(request.generator_file, "DAC.DAT", nullptr);
                if (!r.ok())
                    failures.push_back(TransferFailure(sid::rpage_upload_failed, "DAC.DAT", r));
            }
            // Apply runs whatever the uploads gave, and its failure gets its own text through
            // ApplyFailure.
            const rec::transfer_result applied = link.Apply();
            if (!applied.ok())
                failures.push_back(ApplyFailure(applied));
            UploadCalibration(link, *temp, channels, failures);
            temp.reset();  // the temporary files go as soon as they are sent
            const rec::card_directory directory = link.ReadDirectory();
            // Failures of the final listing join the action's failures, so the user gets one
            // message.
            return [this, failures, directory]() mutable {
                ShowDirectory(directory, &failures);
                Report(failures);
            };
        },
        true);
}

// ---- PC side ----

void CStandaloneRegistratorTab::OnChooseFolder() {
    // The dialog starts at the current folder; a cancelled pick changes nothing.
    std::string folder = folder_;
    if (services_.pick_folder(Tr(sid::rpage_folder_title), folder))
        SetFolder(folder);
}

void CStandaloneRegistratorTab::OnOpenFolder() {
    if (!services_.open_folder(folder_))
        Report(Tr(sid::rpage_open_failed));
}

void CStandaloneRegistratorTab::OnDeletePc() {
    const QList<QListWidgetItem*> selected = pcList_->selectedItems();
    if (!selected.isEmpty() && Ask(std::string(), Tr(sid::rpage_delete_pc_question))) {
        // A file that cannot go is reported; the others are still removed.
        for (QListWidgetItem* item : selected) {
            // PC lines hold the bare file name, so it joins folder_ directly.
            const std::string name = item->text().toStdString();
            std::error_code ec;
            // remove gives false without an error when the file is already gone; that case is
            // reported as no such file.
            if (!fs::remove(fs::path(folder_) / name, ec) || ec)
                Report(replace_args(Tr(sid::rpage_pc_delete_failed),
                                    {name, ec ? velkor::strings::system_reason(ec.value(), true)
                                              : Tr(sid::no_such_file)}));
        }
    }
    // The list is rebuilt and both selections cleared, even after Cancel or with nothing selected.
    FillPcList();
    ClearSelections();
}

// ---- card side ----

void CStandaloneRegistratorTab::OnRefresh() {
    // Queued with a wait cursor, so a refresh asked for during another exchange still happens
    // after it.
    Run(
        [this](std::stop_token, const Post&, rec::IRecorderLink& link) -> std::function<void()> {
            const rec::card_directory directory = link.ReadDirectory();
            return [this, directory] { ShowDirectory(directory); };
        },
        true);
}

void CStandaloneRegistratorTab::OnFormat() {
    // A format cancelled at the question still refreshes the card's list.
    if (formatRunning_)
        return;  // one format at a time: the card is being formatted already
    if (!Ask(Tr(sid::rpage_format_caption), Tr(sid::rpage_format_question))) {
        OnRefresh();
        return;
    }
    // For types other than 12 the channels are read before the format, on this thread. The
    // calibration is then uploaded again after the card is erased.
    const auto channels = type_ != 12 ? services_.calibration(type_, dsp_)
                                      : std::optional<std::vector<rec::calibration_channel>>{};
    // Up to a minute: the dialog keeps its page and stays open meanwhile,
    // as during a copy.
    formatRunning_ = true;
    ReportBusy(true);
    Run(
        [this, type = type_, channels](std::stop_token stop, const Post&,
                                       rec::IRecorderLink& link) -> std::function<void()> {
            std::vector<Failure> failures;
            // Format gets the stop token; StopWork's request ends its wait at the next poll.
            const rec::transfer_result formatted = link.Format(stop);
            if (formatted.status == rec::transfer_status::cancelled) {
                // Stopped: nothing more is sent. The page that is going
                // takes nothing back; the dialog that closes learns why.
                return [this] {
                    formatRunning_ = false;
                    ReportBusy(false);
                    Report(Tr(sid::recorder_link_format_left));
                };
            }
            // A format that reached the recorder may have erased the card
            // even when the recorder never said it was done.
            const bool unconfirmed = formatted.status == rec::transfer_status::unconfirmed;
            // card_changed makes a failed listing afterwards empty the list and gauge instead of
            // keeping files that may be gone.
            const bool card_changed = formatted.ok() || unconfirmed;
            if (unconfirmed) {
                failures.push_back({sid::rpage_format_unconfirmed, {formatted.reason}});
            } else if (!formatted.ok()) {
                failures.push_back({sid::rpage_format_failed, {formatted.reason}});
            } else if (type != 12) {
                // Only after a confirmed format and for types other than 12: apply, upload the
                // calibration, and write an empty CONFIG.PAR so the card holds a settings record
                // again.
                const rec::transfer_result applied = link.Apply();
                if (!applied.ok())
                    failures.push_back(ApplyFailure(applied));
                rec::private_folder temp;
                UploadCalibration(link, temp, channels, failures);
                const fs::path file = temp.make_file("temp");
                std::string error = temp.error();
                if (file.empty() || !rec::write_file(file, rec::empty_config(), error)) {
                    failures.push_back({sid::rpage_temp_failed, {error}});
                } else {
                    const rec::transfer_result r = link.Upload(file, "CONFIG.PAR", nullptr);
                    if (!r.ok())
                        failures.push_back(
                            TransferFailure(sid::rpage_upload_failed, "CONFIG.PAR", r));
                }
            }
            const rec::card_directory directory = link.ReadDirectory();
            return [this, failures, directory, card_changed]() mutable {
                formatRunning_ = false;
                ReportBusy(false);
                ShowDirectory(directory, &failures, card_changed);
                Report(failures);
            };
        },
        true);
}

// Runs even when nothing is selected or the question is cancelled: names is then empty and the
// work only lists the card, acting as a refresh. Names come from the item's role, not from the
// displayed line.
void CStandaloneRegistratorTab::OnDeleteCard() {
    std::vector<std::string> names;
    for (QListWidgetItem* item : cardList_->selectedItems())
        names.push_back(card_name(*item));
    bool ok = false;
    if (!names.empty())
        ok = Ask(Tr(sid::rpage_delete_caption), Tr(sid::rpage_delete_card_question));
    if (!ok)
        names.clear();
    Run(
        [this, names](std::stop_token, const Post&,
                      rec::IRecorderLink& link) -> std::function<void()> {
            std::vector<Failure> failures;
            for (const std::string& name : names) {
                const rec::transfer_result r = link.Delete(name);
                if (!r.ok())
                    failures.push_back(TransferFailure(sid::rpage_card_delete_failed, name, r));
            }
            const rec::card_directory directory = link.ReadDirectory();
            return [this, failures, directory]() mutable {
                ShowDirectory(directory, &failures);
                Report(failures);
            };
        },
        true);
}

// ---- copies ----

void CStandaloneRegistratorTab::OnCopyToRecorder() {
    // Sent with queue unset and no wait cursor; the transfer bars show the progress instead.
    std::vector<std::string> names;
    for (int i = 0; i < pcList_->count(); ++i)
        if (pcList_->item(i)->isSelected())
            names.push_back(pcList_->item(i)->text().toStdString());
    if (names.empty() || copyRunning_)
        return;
    copyRunning_ = true;
    toCard_ = true;
    copying_ = names.front();
    ReportBusy(true);
    const std::string folder = folder_;
    Run(
        [this, names, folder](std::stop_token stop, const Post& post,
                              rec::IRecorderLink& link) -> std::function<void()> {
            // An unreadable size counts as 0, both in the total and in the room check.
            auto size_of = [](const fs::path& file) -> std::uint64_t {
                std::error_code ec;
                const auto size = fs::file_size(file, ec);
                return ec ? 0 : size;
            };
            std::uint64_t total = 0;
            for (const std::string& name : names)
                total += size_of(fs::path(folder) / name);
            std::uint64_t done = 0;
            std::vector<Failure> failures;
            // The card's room as the recorder lists it now: a file it cannot
            // hold is not sent (the recorder would take it all and refuse it
            // only at the end).
            const rec::card_directory before = link.ReadDirectory();
            // With no free size from the listing, room stays empty and no file is refused for
            // size.
            std::optional<std::uint64_t> room = rec::free_bytes(before);
            // No two files of the copy go to one card name: the later one
            // would replace the earlier on the card.
            const std::vector<std::string> cards = rec::upload_card_names(names, before);
            Progress progress(this, post);
            for (std::size_t i = 0; i < names.size(); ++i) {
                const fs::path file = fs::path(folder) / names[i];
                const std::uint64_t size = size_of(file);
                const std::string& card = cards[i];
                const std::uint64_t replaced = rec::replaced_bytes(before, card);
                // Example: 10 MB free, a file of 11 MB replacing a 2 MB file of the same card
                // name: 11 > 12 is false, so it is sent and room becomes 10 + 2 − 11 = 1 MB.
                if (room && size > *room + replaced) {
                    failures.push_back(
                        {sid::rpage_card_full,
                         {names[i], rec::megabytes(size), rec::megabytes(*room + replaced)}});
                    // stopped is set only when files remain after this one, so the copy-stopped
                    // line appears only then.
                    failures.back().stopped = i + 1 < names.size();
                    break;
                }
                // Posted before the upload so the bars' sizes are set before this file's first
                // step arrives.
                post([this, size, done, total] {
                    currentSize_ = size;
                    doneSize_ = done;
                    totalSize_ = total;
                });
                const rec::transfer_result r = link.Upload(file, card, &progress, stop);
                if (!r.ok()) {
                    failures.push_back(TransferFailure(sid::rpage_upload_failed, names[i], r));
                    failures.back().stopped = i + 1 < names.size();
                    break;
                }
                if (room)
                    *room = *room + replaced - size;
                done += size;
                // Where the file went under a name of its own, the user is
                // told which and why.
                const std::string own = rec::short_card_name(names[i]);
                // Only a clash with an earlier file of this same copy is explained; a name changed
                // for another reason gets no message.
                if (card != own) {
                    for (std::size_t j = 0; j < i; ++j)
                        if (rec::same_card_name(cards[j], own)) {
                            failures.push_back(
                                {sid::rpage_card_name_taken, {names[i], card, own, names[j]}});
                            break;
                        }
                }
            }
            const rec::card_directory directory = link.ReadDirectory();
            // The transfer view is put back even when the link never sent End.
            return [this, failures, directory]() mutable {
                SetTransferView(false);
                ShowDirectory(directory, &failures);
                pcList_->clearSelection();
                toRecorder_->setEnabled(false);
                toPc_->setEnabled(false);
                copyRunning_ = false;
                ReportBusy(false);
                Report(failures);
            };
        },
        false);
}

// Gathers every row's name and flag, so copy_selection can add the settings files to the chosen
// ones.
void CStandaloneRegistratorTab::OnCopyToPc() {
    if (copyRunning_)
        return;
    std::vector<std::string> names;
    std::vector<bool> selected;
    for (int i = 0; i < cardList_->count(); ++i) {
        names.push_back(card_name(*cardList_->item(i)));
        selected.push_back(cardList_->item(i)->isSelected());
    }
    if (std::find(selected.begin(), selected.end(), true) == selected.end())
        return;
    // The settings files travel with every copy, so that the recordings
    // can be read back with the settings they were made with.
    selected = rec::copy_selection(names, selected, type_);
    struct Item {
        int row;
        std::string name;
        std::uint64_t size;
    };
    std::vector<Item> items;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!selected[i])
            continue;
        QListWidgetItem* line = cardList_->item(static_cast<int>(i));
        // Rows added by copy_selection are selected too, so the list shows everything that will be
        // copied.
        line->setSelected(true);
        // A size of at least 1 keeps every file in the total; files of 0 and 300 bytes count as 1
        // and 301 in all.
        const std::uint64_t size = std::max<std::uint64_t>(card_size(*line), 1);
        items.push_back({static_cast<int>(i), names[i], size});
        total += size;
    }
    copyRunning_ = true;
    toCard_ = false;
    copying_ = items.front().name;
    ReportBusy(true);
    const std::string folder = folder_;
    Run(
        [this, items, total, folder](std::stop_token stop, const Post& post,
                                     rec::IRecorderLink& link) -> std::function<void()> {
            std::uint64_t done = 0;
            std::vector<Failure> failures;
            Progress progress(this, post);
            // The stop token is checked before each file, and the current download gets it as
            // well.
            for (std::size_t i = 0; i < items.size() && !stop.stop_requested(); ++i) {
                const Item& item = items[i];
                post([this, size = item.size, done, total] {
                    currentSize_ = size;
                    doneSize_ = done;
                    totalSize_ = total;
                });
                const rec::transfer_result r = link.Download(folder, item.name, &progress, stop);
                if (!r.ok()) {
                    failures.push_back(TransferFailure(sid::rpage_download_failed, item.name, r));
                    failures.back().stopped = i + 1 < items.size();
                    break;
                }
                done += item.size;
                // Each row is deselected once its file has arrived, so the selection shows what
                // remains.
                post([this, row = item.row] {
                    if (QListWidgetItem* line = cardList_->item(row))
                        line->setSelected(false);
                });
            }
            // The card is not listed again, since downloads leave it unchanged; only the PC list
            // is rebuilt.
            return [this, failures] {
                SetTransferView(false);
                FillPcList();
                copyRunning_ = false;
                ReportBusy(false);
                Report(failures);
            };
        },
        false);
}

// ---- selection ----

void CStandaloneRegistratorTab::OnPcSelection() {
    // Selecting on one side clears the other with its signals blocked, so the other handler does
    // not undo this. An emptied selection leaves the arrows as they were.
    if (!pcList_->selectedItems().isEmpty() && opened_) {
        if (!cardList_->selectedItems().isEmpty()) {
            const QSignalBlocker block(cardList_);
            cardList_->clearSelection();
        }
        toRecorder_->setEnabled(true);
        toPc_->setEnabled(false);
    }
}

void CStandaloneRegistratorTab::OnCardSelection() {
    // Mirrors OnPcSelection for the card side: only the arrow toward the PC is enabled.
    if (!cardList_->selectedItems().isEmpty() && opened_) {
        if (!pcList_->selectedItems().isEmpty()) {
            const QSignalBlocker block(pcList_);
            pcList_->clearSelection();
        }
        toPc_->setEnabled(true);
        toRecorder_->setEnabled(false);
    }
}

void CStandaloneRegistratorTab::ClearSelections() {
    {
        // Signals are blocked so that neither selection handler runs while both lists clear.
        const QSignalBlocker a(pcList_), b(cardList_);
        pcList_->clearSelection();
        cardList_->clearSelection();
    }
    toRecorder_->setEnabled(false);
    toPc_->setEnabled(false);
}

void CStandaloneRegistratorTab::mousePressEvent(QMouseEvent* event) {
    // A left click on the page clears both selections, except during a copy, whose downloads
    // deselect rows as they finish.
    if (event->button() == Qt::LeftButton && !copyRunning_)
        ClearSelections();
    CTab::mousePressEvent(event);
}
