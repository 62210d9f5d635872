// The properties dialog offscreen: the pages of a standard device and their
// order, OK and Cancel reaching the pages in one order, a refused setting kept
// from being reported as saved, modified marks and OK, a channel's toolbar,
// and bus sensors against the stand-in server in this process (pages arriving
// from the worker, Refresh, the apply request, the enable button, a purge and
// a close while an answer is on its way). Texts in both languages; PNGs.
#include <gtest/gtest.h>
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include "velkor/testing/QtWait.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/crawler.h"
#include "velkor/devicemanager/properties/nxxx_tab.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/devicemanager/qt/device_pictures.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/nxxxserver/NxxxServer.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// It opens velkor::std itself, after the headers it needs.
#include "velkor/devicemanager/qt/channel_clipboard.h"
// Last: they name velkor::std.
#include "velkor/devicemanager/properties/common_tab.h"
#include "velkor/devicemanager/std/device.h"

namespace {

using devicemanager_test::LanguageScope;
using velkor::object;
using velkor::properties::page_kind;
using velkor::strings::language;
using K = page_kind;
using namespace std::chrono_literals;

// Every wait in this file uses this limit: WaitUntil, VELKOR_QT_WAIT_TRUE, Within and the blocked
// revert step in the Cancel test all give up after 30000 ms (30 s), so a stuck dialog fails the
// test instead of hanging it.
constexpr int kWaitMs = 30000;  // generous: the machine may be busy

// Under the thread sanitizer nothing is shown or painted: Qt paints with its
// own pool threads, whose locks the sanitizer cannot see. The dialogs are
// initialised as show would do it, and the threads that matter (the request
// worker posting to the dialog) run all the same.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPaint = false;
#else
// When true, Show calls show(), Picture writes PNG files, and the Ctrl+Tab test runs instead of
// skipping.
constexpr bool kPaint = true;
#endif

// KADC reads its configuration once per process: one simulated analyser.
class KadcDevices : public ::testing::Environment {
public:
    // The environment is registered at static initialisation, so this runs once before any test.
    // setenv with overwrite 1 replaces any value already set. The shared-memory prefix carries the
    // process id, so two test processes on one machine use different segment names; pid 4242, for
    // example, gives "dmprops4242-".
    void SetUp() override {
        velkor::testing::WriteFile(dir_ / "kadc.ini", "[Sim14.0]\nChannels=8\n");
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
        setenv("VELKOR_SHM_PREFIX", ("dmprops" + ::std::to_string(getpid()) + "-").c_str(), 1);
    }

private:
    // The directory holding kadc.ini lives as long as the environment object, which gtest owns
    // once it is registered, so the file stays readable for the whole run.
    velkor::testing::TempDir dir_;
};
// The pointer is kept only so the registration runs at static initialisation; nothing reads it.
const auto* const kKadc = ::testing::AddGlobalTestEnvironment(new KadcDevices);

// The whole window is grabbed as it is painted now. mkpath creates any missing directories. A
// failed save is a non-fatal expectation that names the file. Without painting it does nothing,
// because nothing was drawn.
void Picture(QWidget& window, const QString& name) {
    if (!kPaint)
        return;
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(window.grab().save(dir + "/" + name, "PNG")) << name.toStdString();
}

// Both branches leave the dialog initialised, so tests read its controls the same way either way.
void Show(CAnchoredDialog& dialog) {
    if (kPaint)
        dialog.show();
    else
        dialog.InitDialog();
    // Events posted while the dialog was built or initialised are handled here, before the test
    // reads any control.
    QApplication::processEvents();
}

// The child of `parent` with the control id `id`; null when none.
template <class Widget>
Widget* Control(const QWidget& parent, int id) {
    // findChildren searches all descendants, not only direct children, and the scan returns the
    // first widget whose control id matches.
    for (Widget* w : parent.findChildren<Widget*>())
        if (velkor::qt::control_id(w) == id)
            return w;
    // Callers ASSERT_NE on the result before using it.
    return nullptr;
}

// The captions come in tab order and include the "*" a modified page adds, so tests compare whole
// tab lists, marks included.
QStringList TabTexts(const CTabs& tabs) {
    QStringList texts;
    for (int i = 0; i < tabs.count(); ++i)
        texts << tabs.tabText(i);
    return texts;
}

// The registry's shared pointer of an object (the dialog holds it so).
object::ptr Shared(velkor::factory& registry, const ::std::string& id) {
    // The registry lock is held while the object is found and its parent's map is read, so a purge
    // cannot remove the object in between.
    const auto held = registry.lock();
    object* obj = registry.find(id);
    // An unknown id, or an object with no parent, gives null. The channel test asserts on that.
    if (obj == nullptr || obj->parent() == nullptr)
        return nullptr;
    // The pointer returned is the one the parent's children map holds, so the dialog shares
    // ownership with the registry. The purge test relies on this.
    return obj->parent()->children().at(id);
}

// A page that writes down what reaches it and may refuse its setting.
class RecordingTab : public CTab {
public:
    // `step` is what Revert leaves to send to the device, and `failed` what
    // that step then could not put back.
    RecordingTab(K kind, ::std::vector<::std::string>& journal, bool refuse,
                 ::std::function<void()> step = {}, velkor::properties::revert_result failed = {})
        : CTab(velkor::properties::place_of(kind).dialog_id, kind),
          journal_(journal),
          refuse_(refuse),
          step_(::std::move(step)),
          failed_(::std::move(failed)) {}
    // Each page kind maps to the short word its journal lines use. The names are read by position
    // from the kind's integer value: K::dig_port gives "port" and K::ip_address gives "ethernet",
    // as the order tests expect.
    static ::std::string Name(K kind) {
        static const char* names[] = {"common", "frequency", "recorder", "port", "ethernet",
                                      "sync",   "channel",   "n104",     "nxxx", "calibration"};
        return names[static_cast<int>(kind)];
    }
    // Only the fact of the call is recorded; the object is not read, so these pages show nothing
    // of the device.
    void Fill(const object::ptr&) override { journal_.push_back("fill " + Name(Kind())); }
    // The journal entry comes before any refusal, so a refused page still appears in the apply
    // order.
    velkor::properties::apply_result Apply() override {
        journal_.push_back("apply " + Name(Kind()));
        velkor::properties::apply_result r;
        // The failure text is "<name> setting" with the reason. For the port page that is "port
        // setting: refused by the device", which the refusal test looks for in the error label.
        if (refuse_)
            r.fail(Name(Kind()) + " setting", "refused by the device");
        // With nothing refused, the default result reports success.
        return r;
    }
    ::std::function<velkor::properties::revert_result()> Revert() override {
        // The entry is written on the calling thread when the dialog asks for the step. The Cancel
        // test counts six entries before any step has run.
        journal_.push_back("revert " + Name(Kind()));
        // An empty function tells the dialog there is nothing to send back for this page.
        if (!step_ && failed_.empty())
            return {};
        // The step and the failure list are captured by copy. The closure then uses none of the
        // tab's members, even if it runs on the device's worker after the dialog is gone.
        return [step = step_, failed = failed_] {
            if (step)
                step();
            // This result holds what the step could not put back, which the dialog collects into
            // its notRestored message.
            return failed;
        };
    }
    // Activate, Deactivate and Leave only record their call, so the tab-switch test can check the
    // order leave, deactivate, activate.
    void Activate() override { journal_.push_back("activate " + Name(Kind())); }
    void Deactivate() override { journal_.push_back("deactivate " + Name(Kind())); }
    void Leave() override { journal_.push_back("leave " + Name(Kind())); }
    // The entry shows the close tests that the dialog asked a busy page to stop. Returning true
    // reports that stopping began, and the page still stays busy until ReportBusy(false).
    bool StopWork() override {
        journal_.push_back("stop " + Name(Kind()));
        return true;
    }

private:
    ::std::vector<::std::string>& journal_;
    // Set once at construction by Recording's list of refusing kinds; Apply reads it on every OK.
    bool refuse_;
    ::std::function<void()> step_;
    // This list is what the returned closure hands back. It is empty unless a test gives failures,
    // as CancelNamesWhatCouldNotBePutBack does.
    velkor::properties::revert_result failed_;
};

class PropertiesDialogTest : public ::testing::Test {
protected:
    // devicemanager_test::App() is called before each test, ahead of any widget the test creates.
    void SetUp() override { devicemanager_test::App(); }
    // The order matters. The dialog goes first because it holds the registry's object and may be
    // waiting for its worker. Then the registry goes, and only then the server. MyDataN000 is
    // unlinked only when a server ran, so the next test starts with no published segment; the
    // no-server test depends on that.
    void TearDown() override {
        dialog_.reset();
        registry_.reset();
        if (server_) {
            server_.reset();
            velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
        }
    }

    // The init callback fills the std device record and returns true to accept it. The type
    // chooses the page set and the picture: type 14 gives common, frequency and sync tabs and
    // picture 176 in the first test.
    object::ptr StdDevice(const ::std::string& id, int type) {
        registry_->add(id, object::kind_std_device, [type](object* o) {
            auto* d = velkor::std::device_of(o);
            d->type = type;
            d->dsp = 0;
            d->serial = 7;
            return true;
        });
        return Shared(*registry_, id);
    }

    // Every fixed page is a recording one; the probes say yes.
    CPropertiesDlg::Services Recording(::std::vector<K> refusing = {}) {
        CPropertiesDlg::Services s;
        // The refusing list is captured by value, so the services stay usable after Recording
        // returns.
        s.make_page = [this, refusing](K kind) -> CTab* {
            const bool refuse =
                ::std::find(refusing.begin(), refusing.end(), kind) != refusing.end();
            return new RecordingTab(kind, journal_, refuse);
        };
        s.probe = [](object&, K) { return true; };
        return s;
    }

    // Assigning dialog_ destroys any earlier dialog only after the new one is built. By default
    // the dialog gets the real services, so it talks to the real server or KADC.
    void Open(object::ptr obj, CPropertiesDlg::Services services = CPropertiesDlg::RealServices()) {
        dialog_ =
            ::std::make_unique<CPropertiesDlg>(::std::move(obj), nullptr, ::std::move(services));
        // finished_ counts only the current dialog, and the connection ends when that dialog is
        // destroyed.
        finished_ = 0;
        QObject::connect(dialog_.get(), &QDialog::finished, [this] { ++finished_; });
        Show(*dialog_);
    }

    // Whether `ready` holds within the wait limit, the window's events handled meanwhile.
    static bool Within(const ::std::function<bool()>& ready) {
        return velkor::testing::WaitUntil(
            [&] {
                QApplication::processEvents();
                return ready();
            },
            ::std::chrono::milliseconds(kWaitMs));
    }

    // The server serves the fixture's scripted set of two sensors unless a test gives another
    // backend.
    void Serve(velkor::nxxxserver::ServerFaults faults = {}) { ServeFrom(backend_, faults); }
    void ServeFrom(velkor::nxxxserver::INxxxBackend& backend,
                   velkor::nxxxserver::ServerFaults faults = {}) {
        // The server keeps a reference to the backend, so the backend must outlive the server.
        // Loops with local backends reset server_ at the end of each round for this reason.
        server_ = ::std::make_unique<velkor::nxxxserver::NxxxServer>(backend, faults);
        ::std::string error;
        // Start writes its reason into error, and the assertion message prints it.
        ASSERT_EQ(server_->Start(&error), 0) << error;
    }

    object::ptr BusSensor(const ::std::string& name, int record) {
        // The record is added to 0x1000, so record 0 matches the published id 0x1000 ("KivN128
        // один") and record 1 matches 0x1001 ("kivN119 два").
        const ::std::string id = velkor::nxxx::crawler::make_id(name, 0x1000 + record);
        registry_->add(id, object::kind_nxxx_device, [record](object* o) {
            o->nxxx_device()->set_record_index(record);
            // The 30 s answer limit keeps slow or faulted servers from cutting off the page
            // requests in these tests. Apply timing is set separately through services.apply_wait.
            o->nxxx_device()->set_answer_limit(30s);
            return true;
        });
        return Shared(*registry_, id);
    }

    ::std::vector<::std::string> journal_;
    ::std::unique_ptr<velkor::factory> registry_ = ::std::make_unique<velkor::factory>();
    // The two published sensors have ids 0x1000 and 0x1001, the ids BusSensor builds for records 0
    // and 1.
    velkor::nxxxserver::ScriptedBackend backend_{
        {velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128 один", 0x1000),
         velkor::nxxxserver::ScriptedBackend::AllTypesDevice("kivN119 два", 0x1001)}};
    // Its first sensor's description could not be read: no descriptors.
    velkor::nxxxserver::ScriptedBackend unread_{[] {
        auto d = velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128 один", 0x1000);
        // With its descriptors cleared, the sensor has no configuration pages. The unread test
        // expects an empty ConfigPages and a single tab.
        d.descriptors.clear();
        return ::std::vector<velkor::nxxxserver::PublishedDevice>{d};
    }()};
    ::std::unique_ptr<velkor::nxxxserver::NxxxServer> server_;
    ::std::unique_ptr<CPropertiesDlg> dialog_;
    // Open resets it to zero, and every finished signal of the current dialog adds one.
    int finished_ = 0;  // times the dialog ended
};

TEST_F(PropertiesDialogTest, AStandardDeviceShowsItsCommonPageInBothLanguages) {
    // Each case holds the texts one language shows, so the same steps check both languages.
    struct Case {
        language lang;
        QString title, ok, cancel, category;
        QStringList tabs;
        QString sync_changed;  // the synchronisation tab once the user ticked a box
    };
    const Case cases[] = {
        {language::neutral,
         "Properties: SIM14",
         "ОК",
         "Cancel",
         "Analyzer",
         {"Common", "Sampling frequency", "Synchronization"},
         "Synchronization*"},
        {language::russian,
         "Свойства: SIM14",
         "ОК",
         "Отмена",
         "Анализатор",
         {"Общие", "Частота дискретизации", "Синхронизация"},
         "Синхронизация*"},
    };
    // Each pass opens a new SIM14 and destroys the dialog at the end, so the language scope
    // applies from construction.
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        Open(StdDevice("SIM14", 14));
        EXPECT_EQ(dialog_->windowTitle(), c.title);
        EXPECT_EQ(dialog_->OkButton()->text(), c.ok);
        EXPECT_EQ(dialog_->CancelButton()->text(), c.cancel);
        // A standard device has no Refresh button, no enable button and no channel toolbar; bus
        // sensors and channels show those.
        EXPECT_TRUE(dialog_->RefreshButton()->isHidden());
        EXPECT_TRUE(dialog_->DisableButton()->isHidden());
        EXPECT_TRUE(dialog_->ToolBar()->isHidden());
        // An analyser without port or network: its rates and synchronisation.
        EXPECT_EQ(TabTexts(*dialog_->Tabs()), c.tabs);
        EXPECT_TRUE(dialog_->OkButton()->isEnabled()) << "device pages enable OK";
        CCommonTab* common = dialog_->CommonPage();
        ASSERT_NE(common, nullptr);
        EXPECT_EQ(common->Name(), "SIM14");
        // Kept as the device names it; shown in the window's language.
        EXPECT_EQ(common->TypeText(), "Анализатор");
        ASSERT_NE(Control<QLineEdit>(*common, 2004), nullptr);
        EXPECT_EQ(Control<QLineEdit>(*common, 2004)->text(), c.category);
        EXPECT_FALSE(common->Version().empty()) << "read through KADC";
        EXPECT_TRUE(common->VersionShown());
        // The same value PictureOf(14) gives in PicturesByDeviceType.
        EXPECT_EQ(common->Picture(), 176);
        // The first label the page owns is a direct child of the page, not of a nested container.
        EXPECT_EQ(common->findChild<QLabel*>()->parentWidget(), common);
        Picture(*dialog_, c.lang == language::russian ? "properties-device-ru.png"
                                                      : "properties-device-en.png");

        // Opening filled every page: nothing marked. A box the user ticks
        // marks its tab, and that tab only.
        dialog_->Tabs()->SelectPage(2);
        QCheckBox* box = nullptr;
        for (QCheckBox* b : dialog_->Tabs()->Page(2)->findChildren<QCheckBox*>())
            if (!box && !b->isHidden() && b->isEnabled())
                box = b;
        ASSERT_NE(box, nullptr);
        // Selecting a tab alone adds no mark.
        EXPECT_EQ(TabTexts(*dialog_->Tabs()), c.tabs);
        const bool was = box->isChecked();
        // Space toggles the box as a user would, which is what marks the page modified.
        QTest::keyClick(box, Qt::Key_Space);
        EXPECT_NE(box->isChecked(), was) << box->text().toStdString();
        QStringList changed = c.tabs;
        // Only the third caption gains "*"; the common and frequency captions stay as they were.
        changed[2] = c.sync_changed;
        EXPECT_EQ(TabTexts(*dialog_->Tabs()), changed);
        EXPECT_TRUE(dialog_->OkButton()->isEnabled());
        // The dialog is rejected and destroyed before the next language opens a new one.
        dialog_->reject();
        dialog_.reset();
    }
}

TEST_F(PropertiesDialogTest, PicturesByDeviceType) {
    // Types 3 and -1 both map to 174, and so does 99 in the next test.
    const ::std::pair<int, int> cases[] = {{10, 177}, {12, 178}, {14, 176}, {15, 175}, {16, 179},
                                           {17, 180}, {19, 181}, {3, 174},  {-1, 174}};
    for (const auto& [type, picture] : cases)
        EXPECT_EQ(CCommonTab::PictureOf(type), picture) << type;
}

// The common page shows the drawing of the object's kind, never a stand-in.
TEST_F(PropertiesDialogTest, TheCommonPageShowsTheDrawnPictureOfTheKind) {
    // The bus-sensor case needs a server, or its dialog reports an error instead of its picture.
    Serve();
    struct Case {
        object::ptr what;
        int picture;
    };
    const Case cases[] = {{StdDevice("SIM15", 15), 175},
                          {StdDevice("SIM99", 99), 174},
                          {BusSensor("KivN128 один", 0), 182}};
    for (const Case& c : cases) {
        Open(c.what);
        CCommonTab* common = dialog_->CommonPage();
        ASSERT_NE(common, nullptr);
        EXPECT_EQ(common->Picture(), c.picture);
        QLabel* shown = nullptr;
        for (QLabel* label : common->findChildren<QLabel*>())
            if (velkor::qt::control_id(label) == 2001)
                shown = label;
        ASSERT_NE(shown, nullptr);
        // The label must hold exactly what device_picture renders for that id at the label's
        // settings, compared as images.
        EXPECT_EQ(shown->pixmap().toImage(),
                  velkor::qt::device_picture(c.picture, *shown).toImage())
            << c.picture;
        // The pixmap's size must fit inside the label's contents, so no part of it is clipped.
        EXPECT_TRUE(shown->contentsRect().contains(
            QRect(QPoint(), shown->pixmap().deviceIndependentSize().toSize())))
            << "the picture shows whole";
        dialog_.reset();
    }
}

TEST_F(PropertiesDialogTest, DevicePagesComeInTheirOrderAndOkAndCancelReachThemInOneOrder) {
    // Recording pages answer every probe with yes, so all six kinds are built.
    Open(StdDevice("SIM14", 14), Recording());
    QStringList kinds;
    for (int i = 0; i < dialog_->Tabs()->count(); ++i)
        kinds << QString::fromStdString(RecordingTab::Name(dialog_->Tabs()->Page(i)->Kind()));
    // The tab order differs from the order apply and revert use below. OK and Cancel therefore
    // follow a fixed page order of their own, not the tabs.
    EXPECT_EQ(kinds, (QStringList{"common", "recorder", "port", "ethernet", "sync", "frequency"}));
    EXPECT_EQ(journal_.front(), "fill common");
    // Building ends by activating the first tab, after every page was filled.
    EXPECT_EQ(journal_.back(), "activate common") << "the first tab is selected at the end";

    // Moving to the sampling-frequency tab: the page left hears it first.
    journal_.clear();
    // Index 5 is the frequency page in the tab order above.
    dialog_->Tabs()->SelectPage(5);
    EXPECT_EQ(journal_, (::std::vector<::std::string>{"leave common", "deactivate common",
                                                      "activate frequency"}));
    QApplication::processEvents();
    EXPECT_TRUE(dialog_->OkButton()->isEnabled()) << "the frequency tab keeps its own mark";

    journal_.clear();
    // Recording pages refuse nothing, so OK applies all six pages and accepts.
    dialog_->OnOK();
    EXPECT_EQ(journal_,
              (::std::vector<::std::string>{"apply common", "apply frequency", "apply port",
                                            "apply ethernet", "apply sync", "apply recorder"}));
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);

    // A new dialog replaces the accepted one, so Cancel is checked on a dialog that was never
    // applied.
    Open(StdDevice("SIM14", 14), Recording());
    journal_.clear();
    dialog_->OnCancel();
    EXPECT_EQ(journal_,
              (::std::vector<::std::string>{"revert common", "revert frequency", "revert port",
                                            "revert ethernet", "revert sync", "revert recorder"}));
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
}

// What Cancel sends back to a device runs on the device's worker: the dialog
// is busy and holds OK, Cancel, Escape and its close box meanwhile, and ends
// once it has been sent.
TEST_F(PropertiesDialogTest, CancelSendsOnTheDevicesWorkerAndEndsWhenItIsSent) {
    ::std::mutex m;
    ::std::condition_variable cv;
    // released is guarded by m, and the frequency page's step waits on cv until it is true.
    bool released = false;
    ::std::atomic<bool> sent{false};
    ::std::thread::id where;
    // The flag is set under the lock before notifying, so a step that is just starting to wait
    // cannot miss the release.
    const auto release = [&] {
        {
            const ::std::lock_guard<::std::mutex> l(m);
            released = true;
        }
        cv.notify_all();
    };
    // However the test ends, the worker is let go and has ended (the dialog
    // waits for it) before what it uses goes.
    struct Releaser {
        ::std::function<void()> go;
        // Releaser is declared after m, cv, released and where, so it is destroyed before them.
        // Even after a failed ASSERT, the step is released and the dialog waits for its worker
        // before the step's captures go.
        ~Releaser() { go(); }
    } releaser{[&] {
        release();
        dialog_.reset();
    }};
    auto services = Recording();
    services.make_page = [&](K kind) -> CTab* {
        ::std::function<void()> step;
        // Only the frequency page gets a step that blocks, so five reverts have nothing to send
        // and one holds the dialog busy.
        if (kind == K::frequency)
            step = [&] {
                // Bounded: sent on the window thread, it would hold the test.
                ::std::unique_lock<::std::mutex> l(m);
                where = ::std::this_thread::get_id();
                // The predicate form returns as soon as released is true, or after kWaitMs if
                // nothing releases it.
                cv.wait_for(l, ::std::chrono::milliseconds(kWaitMs), [&] { return released; });
                sent = true;
            };
        return new RecordingTab(kind, journal_, false, step);
    };
    Open(StdDevice("SIM14", 14), services);
    journal_.clear();
    dialog_->OnCancel();
    // All six reverts are recorded on the window thread before the blocked step can finish.
    EXPECT_EQ(journal_.size(), 6u) << "every page reverts, in the one order";
    EXPECT_EQ(finished_, 0);
    EXPECT_TRUE(dialog_->Restoring());
    EXPECT_TRUE(dialog_->Busy());
    EXPECT_FALSE(dialog_->OkButton()->isEnabled());
    EXPECT_FALSE(dialog_->CancelButton()->isEnabled());
    // A second Cancel, Escape and the close box are all refused while the step runs, and close()
    // returns false.
    dialog_->OnCancel();
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog_->close());
    QApplication::processEvents();
    EXPECT_EQ(finished_, 0);
    // Still six entries: the refused Cancel did not revert a second time.
    EXPECT_EQ(journal_.size(), 6u) << "reverted once";

    // Once released, the step sets sent and returns, and the dialog ends on its next event.
    release();
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            QApplication::processEvents();
            return finished_ == 1;
        },
        ::std::chrono::milliseconds(kWaitMs)));
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    EXPECT_FALSE(dialog_->Restoring());
    EXPECT_FALSE(dialog_->Busy());
    // where is written by the worker under m, so it is read under the same lock.
    const ::std::lock_guard<::std::mutex> l(m);
    EXPECT_NE(where, ::std::this_thread::get_id()) << "sent off the window thread";
}

// What Cancel's steps could not put back ends the dialog all the same, and a
// message beside it names each setting once, with why, in the window's
// language.
TEST_F(PropertiesDialogTest, CancelNamesWhatCouldNotBePutBack) {
    namespace sid = velkor::strings::id;
    using U = velkor::properties::unrestored_setting;
    // The expected text lists the ADC rate once, although two pages report it, in the order ADC,
    // DAC, outputs, with the code and rate given.
    const struct {
        language lang;
        const char* says;
    } cases[] = {
        {language::neutral,
         "These settings could not be put back: ADC sampling frequency: the data server did not "
         "answer\nDAC sampling frequency: the device runs at 1000 Hz\nDigital port outputs: the "
         "device answered with an error (code 13)"},
        {language::russian,
         "Эти настройки не удалось вернуть: Частота дискретизации АЦП: сервер данных не "
         "ответил\nЧастота дискретизации ЦАП: устройство работает на 1000 Гц\nВыходы цифрового "
         "порта: устройство ответило ошибкой (код 13)"},
    };
    // Each case builds the pages anew, so the failures are read in that case's language.
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        auto services = Recording();
        services.make_page = [this](K kind) -> CTab* {
            velkor::properties::revert_result failed;
            if (kind == K::frequency)
                failed = {{sid::setting_adc_rate, U::why::no_answer},
                          {sid::setting_dac_rate, U::why::other_rate, 0, 1000.f}};
            // The port page repeats the ADC rate with the same reason. The message still names it
            // once.
            if (kind == K::dig_port)  // the rate again, as the port page's memento finds it
                failed = {{sid::setting_outputs, U::why::refused, 13},
                          {sid::setting_adc_rate, U::why::no_answer}};
            return new RecordingTab(kind, journal_, false, {}, failed);
        };
        Open(StdDevice("SIM14", 14), services);
        dialog_->OnCancel();
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] {
                QApplication::processEvents();
                return finished_ == 1;
            },
            ::std::chrono::milliseconds(kWaitMs)));
        EXPECT_EQ(dialog_->result(), QDialog::Rejected);
        QMessageBox* box = nullptr;
        // The message is a top-level window beside the dialog, found by its objectName and its
        // visibility.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "notRestored" && w->isVisible())
                box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), c.says);
        // It is deleted here so the next case cannot find this one.
        delete box;
        dialog_.reset();
    }
}

TEST_F(PropertiesDialogTest, ARefusedSettingIsNamedAndTheDialogStaysOpen) {
    for (const language lang : {language::neutral, language::russian}) {
        LanguageScope scope(lang);
        // Two of the six pages refuse; the other four apply without complaint.
        Open(StdDevice("SIM14", 14), Recording({K::dig_port, K::sync}));
        dialog_->OnOK();
        // A refused setting keeps the dialog open: finished is not signalled, and the result is
        // not Accepted.
        EXPECT_EQ(finished_, 0) << "nothing refused is reported as saved";
        EXPECT_NE(dialog_->result(), QDialog::Accepted);
        const QString shown = dialog_->ErrorLabel()->text();
        EXPECT_FALSE(dialog_->ErrorLabel()->isHidden());
        EXPECT_TRUE(shown.startsWith(lang == language::russian ? "Эти настройки не сохранены:"
                                                               : "These settings were not saved:"))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains("port setting: refused by the device"));
        EXPECT_TRUE(shown.contains("sync setting: refused by the device"));
        // A page that applied cleanly is not named among the failures.
        EXPECT_FALSE(shown.contains("ethernet"));
        // Cancel still restores what the pages changed.
        journal_.clear();
        // Cancel after a partly refused OK still reverts all six pages.
        dialog_->OnCancel();
        EXPECT_EQ(journal_.size(), 6u);
        EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    }
}

TEST_F(PropertiesDialogTest, OptionalPagesAreLeftOutWhenTheHardwareSaysNo) {
    auto services = Recording();
    // Only the ip_address probe says yes. Common and frequency still appear, so those two are
    // built without asking the probe.
    services.probe = [](object&, K kind) { return kind == K::ip_address; };
    Open(StdDevice("SIM14", 14), services);
    QStringList kinds;
    for (int i = 0; i < dialog_->Tabs()->count(); ++i)
        kinds << QString::fromStdString(RecordingTab::Name(dialog_->Tabs()->Page(i)->Kind()));
    EXPECT_EQ(kinds, (QStringList{"common", "frequency", "ethernet"}));
    // Refresh does not build the pages twice.
    dialog_->OnRefresh();
    EXPECT_EQ(dialog_->Tabs()->count(), 3);
}

TEST_F(PropertiesDialogTest, ABusyPageLocksTabsButtonsAndTheCloseBox) {
    Open(StdDevice("SIM14", 14), Recording());
    // FixedPage finds the built page of a kind; the port page is the one reported busy here.
    CTab* port = dialog_->FixedPage(K::dig_port);
    ASSERT_NE(port, nullptr);
    port->ReportBusy(true);
    QApplication::processEvents();
    EXPECT_FALSE(dialog_->OkButton()->isEnabled());
    EXPECT_FALSE(dialog_->CancelButton()->isEnabled());
    EXPECT_FALSE(dialog_->State().close_enabled);
    EXPECT_FALSE(dialog_->Tabs()->AllowChange());
    // SelectPage returns 0 and the current tab stays 0, because the busy page vetoes any tab
    // change.
    EXPECT_EQ(dialog_->Tabs()->SelectPage(3), 0);
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 0) << "the change is vetoed";
    // Cancel is held off while the page works: nothing finishes, and the next lines show it is not
    // carried out later either.
    dialog_->OnCancel();
    EXPECT_EQ(finished_, 0) << "Cancel waits for the page";

    port->ReportBusy(false);
    QApplication::processEvents();
    EXPECT_TRUE(dialog_->OkButton()->isEnabled());
    EXPECT_TRUE(dialog_->CancelButton()->isEnabled());
    // With the page idle, the same tab change goes through.
    dialog_->Tabs()->SelectPage(3);
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 3);
    EXPECT_EQ(finished_, 0);
}

// Closed while a page is busy (Escape, the close box), the dialog has its
// pages stop their work and closes once they report not busy: the user's
// close is never refused, nor the work cut off in the middle of a step.
TEST_F(PropertiesDialogTest, ClosingWhileAPageIsBusyStopsItsWorkThenCloses) {
    // Both ways of closing go through the same stop-then-close path, checked once each.
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "the close box");
        Open(StdDevice("SIM14", 14), Recording());
        CTab* port = dialog_->FixedPage(K::dig_port);
        ASSERT_NE(port, nullptr);
        port->ReportBusy(true);
        QApplication::processEvents();
        journal_.clear();
        if (escape)
            QTest::keyClick(dialog_->Tabs()->Page(0), Qt::Key_Escape);
        else
            EXPECT_FALSE(dialog_->close());
        EXPECT_EQ(finished_, 0) << "the page's work has not stopped yet";
        // The close asks the busy page to stop its work instead of refusing the close.
        EXPECT_NE(::std::find(journal_.begin(), journal_.end(), "stop port"), journal_.end());
        port->ReportBusy(false);
        QApplication::processEvents();
        // Once the page reports idle, the held close completes as a Cancel: rejected, with the
        // port page reverted.
        EXPECT_EQ(finished_, 1);
        EXPECT_EQ(dialog_->result(), QDialog::Rejected);
        EXPECT_NE(::std::find(journal_.begin(), journal_.end(), "revert port"), journal_.end());
    }
}

// The program closes while the dialog runs: the dialog ends keeping what its
// pages show (nothing applied, nothing put back); a busy page is stopped
// first and the dialog ends once it reports idle.
TEST_F(PropertiesDialogTest, TheProgramsCloseEndsTheDialogKeepingWhatItsPagesShow) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "a page at work" : "idle");
        Open(StdDevice("SIM14", 14), Recording());
        CTab* port = dialog_->FixedPage(K::dig_port);
        ASSERT_NE(port, nullptr);
        if (busy) {
            port->ReportBusy(true);
            QApplication::processEvents();
        }
        journal_.clear();
        // EndForClose is the dialog's path for the program's close, apart from OK and Cancel.
        dialog_->EndForClose();
        if (busy) {
            EXPECT_EQ(finished_, 0) << "the page's work has not stopped yet";
            EXPECT_NE(::std::find(journal_.begin(), journal_.end(), "stop port"), journal_.end());
            port->ReportBusy(false);
            QApplication::processEvents();
        }
        EXPECT_EQ(finished_, 1);
        EXPECT_EQ(dialog_->result(), QDialog::Rejected);
        for (const auto& line : journal_)
            EXPECT_TRUE(line.rfind("revert", 0) != 0 && line.rfind("apply", 0) != 0) << line;
    }
}

TEST_F(PropertiesDialogTest, EnterOnAPageIsOkAndEscIsCancel) {
    // Each pair is a key and the journal line it must start with; common comes first in both the
    // apply and the revert order.
    for (const auto& [key, kept] : {::std::pair{Qt::Key_Return, "apply common"},
                                    ::std::pair{Qt::Key_Escape, "revert common"}}) {
        Open(StdDevice("SIM14", 14), Recording());
        journal_.clear();
        // The key goes to the first page, so Enter and Escape reach the dialog from a page.
        QTest::keyClick(dialog_->Tabs()->Page(0), key);
        EXPECT_EQ(finished_, 1);
        ASSERT_FALSE(journal_.empty());
        EXPECT_EQ(journal_.front(), kept);
        EXPECT_EQ(dialog_->result(), key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected);
    }
}

TEST_F(PropertiesDialogTest, WithoutTheBusSensorServerTheDialogSaysSoInsteadOfWaiting) {
    LanguageScope scope(language::russian);
    // With no server started, nothing publishes MyDataN000, so the request fails instead of
    // waiting.
    Open(BusSensor("KivN128 один", 0));  // no server: no shared memory
    // The failure clears Busy, and no answer is waited for.
    VELKOR_QT_WAIT_TRUE(!dialog_->Busy(), kWaitMs);
    EXPECT_FALSE(dialog_->ErrorLabel()->isHidden());
    // The reason too is in the window's language, and names the server to start.
    const QString shown = dialog_->ErrorLabel()->text();
    EXPECT_TRUE(
        shown.startsWith("Не удалось прочитать конфигурацию: ни один сервер шинных "
                         "датчиков не публикует \"MyDataN000\""))
        << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("должен работать сервер шинных датчиков nxxx-server"))
        << shown.toStdString();
    // Refresh stays enabled so the user can retry once a server runs, and only the common tab is
    // built.
    EXPECT_TRUE(dialog_->RefreshButton()->isEnabled());
    EXPECT_EQ(dialog_->Tabs()->count(), 1);
    EXPECT_EQ(dialog_->CommonPage()->TypeText(), "Контроллер");
}

// A sensor the bus-sensor server could not read is answered without pages:
// the dialog says that its configuration could not be read, in either
// language, offers Update, and OK hands the server nothing.
TEST_F(PropertiesDialogTest, ASensorWithoutPagesSaysItsConfigurationCouldNotBeRead) {
    // The served sensor has no descriptors, so the server answers without configuration pages.
    ServeFrom(unread_);
    const struct {
        language lang;
        const char* says;
    } cases[] = {
        {language::neutral,
         "The configuration could not be read: the bus-sensor server could not read it from "
         "the sensor"},
        {language::russian,
         "Не удалось прочитать конфигурацию: сервер датчиков не смог прочитать её из датчика"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        LanguageScope scope(c.lang);
        Open(BusSensor("KivN128 один", 0));
        VELKOR_QT_WAIT_TRUE(!dialog_->Busy(), kWaitMs);
        EXPECT_FALSE(dialog_->ErrorLabel()->isHidden());
        EXPECT_EQ(dialog_->ErrorLabel()->text().toStdString(), c.says);
        EXPECT_TRUE(dialog_->RefreshButton()->isEnabled());
        // No configuration pages, and only the common tab.
        EXPECT_TRUE(dialog_->ConfigPages().empty());
        EXPECT_EQ(dialog_->Tabs()->count(), 1);
        if (c.lang == language::russian)
            Picture(*dialog_, "properties-bus-sensor-unread.png");
        // OK with no configuration pages ends the dialog without sending an apply; the count stays
        // 0.
        dialog_->OnOK();
        VELKOR_QT_WAIT_TRUE(finished_ == 1, kWaitMs);
        EXPECT_EQ(unread_.Applies(), 0);
    }
}

TEST_F(PropertiesDialogTest, AChannelKeepsTheToolbarWithPasteAsTheClipboardAllows) {
    // The device and its channel are added with callbacks that accept them as they are.
    registry_->add("SIM14", object::kind_std_device, [](object*) { return true; });
    registry_->add(::std::string("SIM14;Вход 1|0"), object::kind_std_channel,
                   [](object*) { return true; });
    auto channel = Shared(*registry_, "SIM14;Вход 1|0");
    ASSERT_NE(channel, nullptr);
    // An empty clipboard has no channel to paste, so Paste starts disabled.
    QApplication::clipboard()->clear();
    Open(channel);
    EXPECT_FALSE(dialog_->ToolBar()->isHidden());
    EXPECT_FALSE(dialog_->ToolBar()->PasteAction()->isEnabled());
    EXPECT_EQ(dialog_->ToolBar()->CopyAction()->text(), "Copy");
    dialog_.reset();

    velkor::std::channel::record record{};
    // A default-initialised record copied to the clipboard is enough for Paste to be enabled in
    // the next dialog.
    velkor::qt::copy_channel(*QApplication::clipboard(), record);
    LanguageScope scope(language::russian);
    // The dialog reads the clipboard and the language when it is built, so a new one is opened.
    Open(channel);
    EXPECT_TRUE(dialog_->ToolBar()->PasteAction()->isEnabled());
    EXPECT_EQ(dialog_->ToolBar()->PasteAction()->text(), "Вставить");
    Picture(*dialog_, "properties-channel.png");
}

TEST_F(PropertiesDialogTest, NoObjectOrAnotherKindBuildsNothing) {
    // A null object gives a dialog with no tabs.
    Open(nullptr);
    EXPECT_EQ(dialog_->Tabs()->count(), 0);
    // A group is not a kind the dialog builds pages for: no tabs, and no request leaves it busy.
    Open(::std::make_shared<object>(object::kind_nxxx_group, "GROUP", nullptr));
    EXPECT_EQ(dialog_->Tabs()->count(), 0);
    EXPECT_FALSE(dialog_->Busy());
}

TEST_F(PropertiesDialogTest, ABusSensorIsBusyUntilItsPagesArriveAndRefreshKeepsTheSelection) {
    Serve();
    LanguageScope scope(language::russian);
    Open(BusSensor("KivN128 один", 0));
    EXPECT_EQ(dialog_->OkButton()->text(), "Сохранить");
    EXPECT_EQ(dialog_->RefreshButton()->text(), "Обновить");
    EXPECT_FALSE(dialog_->RefreshButton()->isHidden());
    // Record 0's model has no enable flag, so the enable button stays hidden.
    EXPECT_TRUE(dialog_->DisableButton()->isHidden()) << "no enable flag on this model";
    ASSERT_NE(dialog_->CommonPage(), nullptr);
    EXPECT_EQ(dialog_->CommonPage()->TypeText(), "Контроллер");
    // A bus sensor shows no version on its common page.
    EXPECT_FALSE(dialog_->CommonPage()->VersionShown());
    // ConfigsArrived counts each set of pages delivered from the worker; 1 means the first answer
    // came.
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 1, kWaitMs);
    EXPECT_FALSE(dialog_->Busy());
    EXPECT_TRUE(dialog_->Tabs()->isEnabled());
    ASSERT_EQ(dialog_->ConfigPages().size(), 5u);
    QStringList expected{"Общие"};
    // The expected captions are "Общие" followed by each configuration page's name, in the order
    // of ConfigPages.
    for (const auto& p : dialog_->ConfigPages())
        expected << QString::fromStdString(static_cast<CNxxxTab*>(p.data())->ConfigPage()->name);
    EXPECT_EQ(TabTexts(*dialog_->Tabs()), expected);
    // ConfigPages()[1] is the second configuration page, at tab index 2 behind the common tab.
    const CParamsList* list = static_cast<CNxxxTab*>(dialog_->ConfigPages()[1].data())->List();
    QStringList rows;
    // Only rows edited through a QLineEdit are collected, as "<name> <value>".
    for (int r = 0; r < list->RowCount(); ++r)
        if (auto* edit = qobject_cast<QLineEdit*>(list->Editor(r)))
            rows << list->RowText(r, 0) + " " + edit->text();
    EXPECT_TRUE(rows.contains("int32: -100000")) << rows.join("; ").toStdString();
    QApplication::processEvents();
    // Pages just filled are unmodified, and OK follows the current page's mark.
    EXPECT_FALSE(dialog_->OkButton()->isEnabled()) << "nothing edited on the current page";

    // A page reporting modified while another tab is current: its title, not OK.
    dialog_->ConfigPages()[2]->ReportModified(true);
    QApplication::processEvents();
    EXPECT_TRUE(dialog_->Tabs()->tabText(3).endsWith("*"));
    EXPECT_FALSE(dialog_->OkButton()->isEnabled());

    dialog_->Tabs()->SelectPage(1);
    dialog_->resize(640, 375);
    QApplication::processEvents();
    Picture(*dialog_, "properties-bus-sensor.png");
    // Refresh sets the dialog busy again, and the pages are requested anew.
    dialog_->OnRefresh();
    EXPECT_TRUE(dialog_->Busy());
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 2, kWaitMs);
    // The tab chosen before Refresh is chosen again after it.
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 1);
    // Five configuration pages plus common make six; the old pages were replaced, not added to.
    EXPECT_EQ(dialog_->Tabs()->count(), 6) << "the pages are built anew, not added twice";
}

TEST_F(PropertiesDialogTest, SaveHandsTheEditsToTheServerAndARefusalIsReported) {
    Serve();
    auto services = CPropertiesDlg::RealServices();
    // 30 s lets the first save wait long enough for the server's answer.
    services.apply_wait = 30s;
    Open(BusSensor("KivN128 один", 0), services);
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 1, kWaitMs);
    dialog_->OnOK();
    VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kWaitMs);
    EXPECT_EQ(backend_.Applies(), 1);
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);

    velkor::nxxxserver::ServerFaults silent;
    silent.silent = true;
    services.apply_wait = 300ms;
    Open(BusSensor("KivN128 один", 0), services);
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 1, kWaitMs);
    // The silence starts only after the pages arrived, so only the apply request goes unanswered.
    server_->SetFaults(silent);
    dialog_->OnOK();
    // Saving ends once apply_wait (300 ms) passes without an answer.
    VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kWaitMs);
    EXPECT_EQ(finished_, 0);
    EXPECT_TRUE(dialog_->ErrorLabel()->text().contains("Sensor configuration"))
        << dialog_->ErrorLabel()->text().toStdString();
    // The silent server did not apply, so the count stays at the first save's 1.
    EXPECT_EQ(backend_.Applies(), 1);
}

// Applies as the scripted set does, and then publishes the sensor no more:
// a write that reached the sensor, whose read-back finds nothing to read.
class VanishingBackend : public velkor::nxxxserver::INxxxBackend {
public:
    // The inner backend is held by reference, so it must outlive this one.
    explicit VanishingBackend(velkor::nxxxserver::ScriptedBackend& inner) : inner_(inner) {}
    ::std::vector<velkor::nxxxserver::PublishedDevice> Devices() override {
        auto all = inner_.Devices();
        // Zero means no sensor is gone yet; the published ids are 0x1000 and 0x1001, so none is
        // zero.
        if (gone_.load())
            ::std::erase_if(all, [&](const auto& d) { return d.id == gone_.load(); });
        return all;
    }
    int Apply(const velkor::nxxxserver::PublishedDevice& device, const ConfigurationImage& image,
              ::std::string& error) override {
        // The write goes through the inner backend first, and only after it is the sensor hidden,
        // so the dialog's read-back finds no record.
        const int r = inner_.Apply(device, image, error);
        gone_.store(device.id);
        return r;
    }

private:
    // gone_ is atomic, so Devices can read it while Apply stores it, without a lock.
    velkor::nxxxserver::ScriptedBackend& inner_;
    ::std::atomic<::std::uint64_t> gone_{0};
};

// A save whose changes were handed to the server but not confirmed (no
// answer came, or the configuration could not be read back) is never named
// as not saved: the sensor may hold them, and the dialog says to read it
// again. Only a save that never reached the server is "not saved".
TEST_F(PropertiesDialogTest, AnUnconfirmedSaveSaysItMayHaveBeenTaken) {
    enum class Way { vanishes, silent, removed };
    const struct {
        Way way;
        language lang;
        const char* says;
        // 1 when the apply reached the backend (vanishes); 0 when the server stayed silent or its
        // segment was removed.
        int applies;  // what reached the sensor
    } cases[] = {
        {Way::vanishes, language::neutral,
         "These settings may have been saved: Sensor configuration: they were handed to the "
         "bus-sensor server, but the configuration could not be read back (no such device "
         "record): the sensor may have taken them — read its configuration again with Update",
         1},
        {Way::vanishes, language::russian,
         "Эти настройки, возможно, сохранены: Конфигурация датчика: они переданы серверу "
         "датчиков, но конфигурацию не удалось прочитать после записи (нет такой записи "
         "устройства): датчик мог их принять — прочитайте её заново кнопкой «Обновить»",
         1},
        {Way::silent, language::neutral,
         "These settings may have been saved: Sensor configuration: they were handed to the "
         "bus-sensor server, but its answer did not come (the bus-sensor server did not answer "
         "in time): the sensor may have taken them — read its configuration again with Update",
         0},
        {Way::removed, language::neutral,
         "These settings were not saved: Sensor configuration: the bus-sensor server has "
         "removed \"MyDataN000\"",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        LanguageScope scope(c.lang);
        // Each case gets a new backend and server. The server is reset at the end of the round,
        // before these locals go out of scope.
        velkor::nxxxserver::ScriptedBackend inner{
            {velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128 один", 0x1000),
             velkor::nxxxserver::ScriptedBackend::AllTypesDevice("kivN119 два", 0x1001)}};
        VanishingBackend vanishing(inner);
        if (c.way == Way::vanishes)
            ServeFrom(vanishing);
        else
            ServeFrom(inner);
        auto services = CPropertiesDlg::RealServices();
        // Silence is waited out after 300 ms; the other ways get 30 s to answer.
        services.apply_wait = c.way == Way::silent ? 300ms : 30s;
        Open(BusSensor("KivN128 один", 0), services);
        ASSERT_TRUE(Within([&] { return dialog_->ConfigsArrived() == 1; }));
        // The user types a new value, which the read-back is to show.
        const CParamsList* list = static_cast<CNxxxTab*>(dialog_->ConfigPages()[1].data())->List();
        QLineEdit* edit = nullptr;
        for (int r = 0; r < list->RowCount() && edit == nullptr; ++r)
            if (list->RowText(r, 0).startsWith("int32"))
                edit = qobject_cast<QLineEdit*>(list->Editor(r));
        ASSERT_NE(edit, nullptr);
        // Selecting the text first makes the typed "5" replace the value, as the next assertion
        // checks.
        edit->selectAll();
        QTest::keyClicks(edit, "5");
        ASSERT_EQ(edit->text(), "5");
        // Faults and unlinking come after the pages arrived, so only the save is affected.
        if (c.way == Way::silent) {
            velkor::nxxxserver::ServerFaults silent;
            silent.silent = true;
            server_->SetFaults(silent);
        } else if (c.way == Way::removed) {
            // With the segment unlinked, the save never reaches the server: "not saved", and no
            // apply.
            server_->Unlink();
        }
        dialog_->OnOK();
        ASSERT_TRUE(Within([&] { return !dialog_->Saving(); }));
        EXPECT_EQ(finished_, 0) << "the dialog stays open";
        EXPECT_FALSE(dialog_->ErrorLabel()->isHidden());
        EXPECT_EQ(dialog_->ErrorLabel()->text().toStdString(), c.says);
        EXPECT_EQ(inner.Applies(), c.applies);
        // The next case's server and sensor are new ones.
        dialog_.reset();
        registry_ = ::std::make_unique<velkor::factory>();
        server_.reset();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
    }
}

// Answers every apply with the outcome and reason it is given, and writes nothing.
class SayingBackend : public velkor::nxxxserver::INxxxBackend {
public:
    // Apply returns the given code and reason and never calls the inner backend, so no
    // configuration is written.
    SayingBackend(velkor::nxxxserver::ScriptedBackend& inner, int code, ::std::string reason)
        : inner_(inner), code_(code), reason_(::std::move(reason)) {}
    ::std::vector<velkor::nxxxserver::PublishedDevice> Devices() override {
        // The published sensors still come from the inner set, so the pages arrive as usual.
        return inner_.Devices();
    }
    int Apply(const velkor::nxxxserver::PublishedDevice&, const ConfigurationImage&,
              ::std::string& error) override {
        error = reason_;
        return code_;
    }

private:
    velkor::nxxxserver::ScriptedBackend& inner_;
    // One of INxxxBackend's kApply codes, chosen per case.
    int code_;
    ::std::string reason_;
};

// A save the bus-sensor server refused, or wrote without being able to read
// it back, is said with the server's reason, never as values the sensor did
// not take (it was never asked, or nothing was read back from it).
TEST_F(PropertiesDialogTest, TheServersReasonIsSaidForASaveItDidNotWriteOrConfirm) {
    using Backend = velkor::nxxxserver::INxxxBackend;
    // Each reason comes back quoted inside the dialog's message, in English or in guillemets,
    // whatever the window's language.
    const ::std::string taken = "bus address 5 is taken: KivN110 0x20c4 answers there";
    const ::std::string unread =
        "the configuration was written, but it could not be read back: COM21 went away";
    const struct {
        int code;
        ::std::string reason;
        language lang;
        ::std::string says;
    } cases[] = {
        {Backend::kApplyRefused, taken, language::neutral,
         "These settings were not saved: Sensor configuration: the bus-sensor server did not "
         "write them (its answer: \"" +
             taken + "\")"},
        {Backend::kApplyNotWritten, "the search of COM21 no longer finds it", language::russian,
         "Эти настройки не сохранены: Конфигурация датчика: сервер датчиков не записал их (его "
         "ответ: «the search of COM21 no longer finds it»)"},
        {Backend::kApplyUnconfirmed, unread, language::neutral,
         "These settings may have been saved: Sensor configuration: they were handed to the "
         "bus-sensor server, which could not confirm the write (its answer: \"" +
             unread +
             "\"): the sensor may have taken them — read its configuration again with Update"},
        {Backend::kApplyUnconfirmed, unread, language::russian,
         "Эти настройки, возможно, сохранены: Конфигурация датчика: они переданы серверу "
         "датчиков, но он не смог подтвердить запись (его ответ: «" +
             unread +
             "»): датчик мог их принять — прочитайте его конфигурацию заново кнопкой "
             "«Обновить»"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        LanguageScope scope(c.lang);
        // The saying backend is local to the round; the server that uses it is reset at the end of
        // the round, before it goes.
        SayingBackend saying(backend_, c.code, c.reason);
        ServeFrom(saying);
        Open(BusSensor("KivN128 один", 0));
        ASSERT_TRUE(Within([&] { return dialog_->ConfigsArrived() == 1; }));
        const CParamsList* list = static_cast<CNxxxTab*>(dialog_->ConfigPages()[1].data())->List();
        QLineEdit* edit = nullptr;
        for (int r = 0; r < list->RowCount() && edit == nullptr; ++r)
            if (list->RowText(r, 0).startsWith("int32"))
                edit = qobject_cast<QLineEdit*>(list->Editor(r));
        ASSERT_NE(edit, nullptr);
        edit->selectAll();
        QTest::keyClicks(edit, "5");
        dialog_->OnOK();
        // The code, not a timeout, ends the save, so Saving clears as soon as the answer comes.
        ASSERT_TRUE(Within([&] { return !dialog_->Saving(); }));
        EXPECT_EQ(finished_, 0) << "the dialog stays open";
        EXPECT_EQ(dialog_->ErrorLabel()->text().toStdString(), c.says);
        dialog_.reset();
        registry_ = ::std::make_unique<velkor::factory>();
        server_.reset();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
    }
}

// A write to a bus sensor takes seconds on its line: the save waits on the
// worker, the dialog shows busy and keeps answering, and Cancel stops it.
TEST_F(PropertiesDialogTest, ASlowSaveRunsOnTheWorkerAndCancelAnswers) {
    velkor::nxxxserver::ServerFaults slow;
    // lateMs delays each of the server's answers by 1500 ms.
    slow.lateMs = 1500;  // every answer
    Serve();
    auto services = CPropertiesDlg::RealServices();
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "waited for");
        // Faults are cleared before the pages are requested, so they arrive without delay, and the
        // slow answer applies only to the save.
        server_->SetFaults({});
        Open(BusSensor("KivN128 один", 0), services);
        VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 1, kWaitMs);
        server_->SetFaults(slow);
        // The count before the save, so the waited-for round can check exactly one more apply.
        const int applies = backend_.Applies();
        dialog_->OnOK();
        // Back at once, with the server still holding the apply.
        EXPECT_TRUE(dialog_->Saving());
        EXPECT_TRUE(dialog_->Busy());
        EXPECT_EQ(backend_.Applies(), applies);
        EXPECT_FALSE(dialog_->OkButton()->isEnabled());
        EXPECT_FALSE(dialog_->RefreshButton()->isEnabled());
        EXPECT_TRUE(dialog_->CancelButton()->isEnabled());
        // Refresh and a second OK during the save are ignored; ConfigsArrived stays 1.
        dialog_->OnRefresh();
        dialog_->OnOK();
        EXPECT_EQ(dialog_->ConfigsArrived(), 1) << "no request while saving";
        QApplication::processEvents();
        if (cancel) {
            // Cancel ends the dialog at once, without waiting for the held apply.
            dialog_->OnCancel();
            EXPECT_EQ(finished_, 1);
            EXPECT_EQ(dialog_->result(), QDialog::Rejected);
            EXPECT_FALSE(dialog_->Saving());
            EXPECT_FALSE(dialog_->Busy());
            // A 100 ms wait gives any late answer time to arrive; finished_ must stay 1.
            QTest::qWait(100);
            EXPECT_EQ(finished_, 1) << "no late answer reaches a cancelled dialog";
        } else {
            VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kWaitMs);
            EXPECT_EQ(finished_, 1);
            EXPECT_EQ(dialog_->result(), QDialog::Accepted)
                << dialog_->ErrorLabel()->text().toStdString();
            // The waited-for save added exactly one apply.
            EXPECT_EQ(backend_.Applies(), applies + 1);
            EXPECT_FALSE(dialog_->Busy());
        }
    }
}

// The tab control is locked while the pages are on their way; once they are
// there, Ctrl+Tab and Ctrl+Shift+Tab go from tab to tab again, wherever the
// keyboard focus was left.
TEST_F(PropertiesDialogTest, CtrlTabSwitchesTabsOnceABusSensorsPagesArrived) {
    if (!kPaint)
        GTEST_SKIP() << "key presses need shown windows";
    Serve();
    Open(BusSensor("KivN128 один", 0));
    dialog_->activateWindow();
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 1, kWaitMs);
    ASSERT_GT(dialog_->Tabs()->count(), 2);
    const auto press = [&](Qt::KeyboardModifiers modifiers) {
        // The key goes to whichever widget has focus, or to the dialog when none has it, as a real
        // key press would.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : dialog_.get();
        QTest::keyClick(target, Qt::Key_Tab, modifiers);
        QApplication::processEvents();
    };
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 0);
    press(Qt::ControlModifier);
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 1);
    press(Qt::ControlModifier);
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 2);
    // Ctrl+Shift+Tab steps back one tab, from 2 to 1.
    press(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 1);
    // From a button too.
    dialog_->CancelButton()->setFocus();
    // With focus on Cancel, Ctrl+Tab still moves from tab 1 to 2.
    press(Qt::ControlModifier);
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 2);
    // And again after a Refresh brought the pages anew.
    dialog_->OnRefresh();
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 2, kWaitMs);
    press(Qt::ControlModifier);
    // After Refresh the selection stays at 2, so Ctrl+Tab moves to 3.
    EXPECT_EQ(dialog_->Tabs()->currentIndex(), 3);
}

TEST_F(PropertiesDialogTest, TheEnableButtonFollowsTheSensorsFlag) {
    Serve();
    // Record 1's model has the enable flag, so the enable button is shown.
    Open(BusSensor("kivN119 два", 1));
    ASSERT_FALSE(dialog_->DisableButton()->isHidden());
    EXPECT_EQ(dialog_->DisableButton()->text(), "Disenable");
    // The press disables the button and changes its text at once; the button is enabled again when
    // the answer comes.
    dialog_->OnDisable();
    EXPECT_FALSE(dialog_->DisableButton()->isEnabled());
    EXPECT_EQ(dialog_->DisableButton()->text(), "Enable");
    VELKOR_QT_WAIT_TRUE(dialog_->DisableButton()->isEnabled(), kWaitMs);
    // A second press flips the text back.
    dialog_->OnDisable();
    EXPECT_EQ(dialog_->DisableButton()->text(), "Disenable");
}

TEST_F(PropertiesDialogTest, APurgedSensorStaysUsableUntilTheDialogEnds) {
    Serve();
    auto obj = BusSensor("KivN128 один", 0);
    const ::std::string id = obj->id();
    Open(::std::move(obj));
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 1, kWaitMs);
    {
        const auto held = registry_->lock();
        // The object is marked absent and purged while the lock is held, so the registry no longer
        // finds it, though the dialog still shares its pointer.
        registry_->find(id)->set_present(false);
        registry_->purge();
        ASSERT_EQ(registry_->find(id), nullptr);
    }
    // Refresh still works after the purge, through the object the dialog holds.
    dialog_->OnRefresh();
    VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() == 2, kWaitMs);
    // The name is still derived from the same id.
    EXPECT_EQ(dialog_->CommonPage()->Name(), object::name_of(id));
    dialog_->OnCancel();
}

TEST_F(PropertiesDialogTest, ClosingWhileAnAnswerIsOnItsWayNeitherHangsNorDelivers) {
    velkor::nxxxserver::ServerFaults late;
    late.lateMs = 200;
    Serve(late);
    // Rounds 0 to 4 wait 0, 60, 120, 180 and 240 ms, against an answer that comes after 200 ms.
    for (int round = 0; round < 5; ++round) {
        Open(BusSensor("KivN128 один", 0));
        EXPECT_TRUE(dialog_->Busy());
        QTest::qWait(round * 60);  // closes before, around and after the answer
        dialog_->OnCancel();
        // Destroying the dialog right after Cancel, then handling events, delivers any answer
        // already posted to no dialog. The test passes if nothing hangs or crashes.
        dialog_.reset();
        QApplication::processEvents();
    }
}

TEST_F(PropertiesDialogTest, TheSettingsDialogSpeaksBothLanguages) {
    for (const auto& [lang, title, cancel] :
         {::std::tuple{language::neutral, "Options", "Cancel"},
          ::std::tuple{language::russian, "Параметры", "Отмена"}}) {
        LanguageScope scope(lang);
        // A new settings dialog is built inside each language scope, so its texts come from that
        // language.
        CSettingsDlg settings;
        Show(settings);
        EXPECT_EQ(settings.windowTitle(), title);
        // The OK text is the same in both languages, while the title and Cancel text change, and
        // OK is the default button.
        EXPECT_EQ(settings.OkButton()->text(), "ОК");
        EXPECT_EQ(settings.CancelButton()->text(), cancel);
        EXPECT_TRUE(settings.OkButton()->isDefault());
    }
}

}  // namespace
