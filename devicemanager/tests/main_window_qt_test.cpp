// The main window on Qt (offscreen): menus and toolbar in both languages, the
// anchored layout at two sizes and two DPI values, the views filled by a crawl
// on another thread, the context menu and the autosave chain on the real
// timers, the settings written on close, a close while a properties dialog
// runs ending the dialog before the crawler; PNGs of both views as artefacts.
#include <gtest/gtest.h>
#include <unistd.h>

// Before the device manager's own namespace "velkor::std" is declared.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/QtWait.h"
#include "velkor/testing/TempDir.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/mainwindow/KivDeviceManagerWindow.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/devicemanager/views/devices_views.h"
#include "velkor/devicemanager/views/main_toolbar.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/properties/frequency_tab.h"
#include "velkor/devicemanager/std/crawler.h"

namespace {

using devicemanager_test::App;
using devicemanager_test::LanguageScope;
using velkor::strings::language;
using velkor::testing::ScriptedChannel;
using velkor::testing::ScriptedServer;

class MemorySettings : public IDeviceManagerSettings {
public:
    std::map<std::string, int> values;
    int ReadInt(const std::string& name, int fallback) override {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    void WriteInt(const std::string& name, int value) override { values[name] = value; }
};

class IdleCrawler : public IDeviceCrawler {
public:
    void SetEnabled(bool) override {}
};

// The crawler as the program has it: it owns the data-server control that
// the devices' payloads talk through. `going` runs as it goes.
class OwningCrawler : public IDeviceCrawler {
public:
    OwningCrawler(std::shared_ptr<velkor::factory> registry, std::function<void()> going)
        : standard_(std::make_unique<velkor::std::crawler>(std::move(registry))),
          going_(std::move(going)) {}
    ~OwningCrawler() override { going_(); }
    void SetEnabled(bool) override {}
    velkor::std::crawler& Standard() { return *standard_; }

private:
    std::unique_ptr<velkor::std::crawler> standard_;
    std::function<void()> going_;
};

// Holds the first caller that passes once armed until released (bounded).
class Gate {
public:
    void Arm() {
        std::lock_guard<std::mutex> l(m_);
        armed_ = true;
    }
    void Pass() {
        std::unique_lock<std::mutex> l(m_);
        if (!armed_)
            return;
        armed_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(60), [&] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> l(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool held_ = false;
    bool released_ = false;
};

ScriptedChannel Chan(int device, int index, const std::string& name, const std::string& dev) {
    ScriptedChannel c;
    c.device = device;
    c.index = index;
    c.name = name;
    c.device_name = dev;
    return c;
}

QString ScreenshotPath(const QString& name) {
    const QString dir = QStringLiteral(DEVICEMANAGER_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// Every widget pair among the bars and the shown view: no overlap, inside.
void ExpectNoOverlap(KivDeviceManagerWindow& w) {
    QWidget* view = w.Controller().Detailed() ? static_cast<QWidget*>(w.List())
                                              : static_cast<QWidget*>(w.Tree());
    const QWidget* parts[] = {w.Menus(), w.Toolbar(), view};
    for (const QWidget* a : parts) {
        EXPECT_TRUE(w.rect().contains(a->geometry())) << a->metaObject()->className();
        for (const QWidget* b : parts) {
            if (a != b) {
                EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                    << a->metaObject()->className() << " " << b->metaObject()->className();
            }
        }
    }
    EXPECT_EQ(view->geometry().bottom(), w.rect().bottom());
    EXPECT_EQ(view->geometry().right(), w.rect().right());
    EXPECT_EQ(w.Toolbar()->geometry().right(), w.rect().right());
}

class MainWindowQtTest : public ::testing::Test {
protected:
    MainWindowQtTest()
        : scripted_(velkor::controls::kDataServerControlClass,
                    [this]() -> std::unique_ptr<velkor::controls::IControl> {
                        auto s = std::make_unique<ScriptedServer>();
                        server_ = s.get();
                        s->channels = {Chan(0, 0, "Вход 1", "SIM8"), Chan(0, 1, "Вход 2", "SIM8"),
                                       Chan(1, 0, "Давление", "SIM4")};
                        s->channels[2].type = 9;
                        s->device_channels = {{0, 2}, {1, 1}};
                        s->device_serial = {{0, 801}, {1, 3201}};
                        return s;
                    }) {
        App();
        setenv("VELKOR_SHM_PREFIX", ("dmwin" + std::to_string(getpid()) + "-").c_str(), 1);
        setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);
    }
    ~MainWindowQtTest() override {
        window_.reset();
        standard_.reset();
        unsetenv("VELKOR_SHM_PREFIX");
        unsetenv("VELKOR_KADC_CONFIG");
    }

    // `owning`: the window's crawler owns the control the crawls use, as
    // the program's does (else the test keeps it).
    void Open(bool owning = false) {
        DeviceManagerServices s;
        owned_ = nullptr;
        sortsBefore_ = 0;  // a new window counts from 0
        if (owning) {
            s.make_crawler = [this](std::shared_ptr<velkor::factory> registry, CrawlerHooks) {
                auto crawler = std::make_unique<OwningCrawler>(std::move(registry),
                                                               [this] { Note("crawler gone"); });
                owned_ = &crawler->Standard();
                return std::unique_ptr<IDeviceCrawler>(std::move(crawler));
            };
        } else {
            s.make_crawler = [](std::shared_ptr<velkor::factory>, CrawlerHooks) {
                return std::unique_ptr<IDeviceCrawler>(std::make_unique<IdleCrawler>());
            };
        }
        s.save_list = [this](velkor::factory&, const DeviceManagerServices::ListSave&,
                             std::string&) {
            ++saves_;
            return true;
        };
        s.folder_of = [this](const std::string&) { return folder_; };
        s.record_of = DeviceManagerServices::Real().record_of;
        window_ = std::make_unique<KivDeviceManagerWindow>(settings_, std::move(s));
        window_->InitDialog();
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    // One standard crawl on another thread, as the crawler's worker does it;
    // then the views take what was posted.
    void CrawlOnAnotherThread() {
        auto registry = window_->Controller().Registry();
        // The payloads talk through the crawler's control: it lives on.
        if (!owned_ && !standard_)
            standard_ = std::make_unique<velkor::std::crawler>(registry);
        std::thread worker([registry, &standard = owned_ ? *owned_ : *standard_] {
            {
                const auto held = registry->lock();
                registry->root()->set_present(false);
            }
            standard.crawl();
            const auto held = registry->lock();
            registry->purge();
        });
        worker.join();
        window_->Controller().OnCrawlFinished();
        VELKOR_QT_WAIT_EQ(window_->Sorts(), sortsBefore_ + 1, 10000);
        sortsBefore_ = window_->Sorts();
    }

    void Note(const std::string& event) {
        std::lock_guard<std::mutex> l(journalMutex_);
        journal_.push_back(event);
    }
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> l(journalMutex_);
        return journal_;
    }

    velkor::controls::ScopedControlFactory scripted_;
    ScriptedServer* server_ = nullptr;  // the control made last
    velkor::std::crawler* owned_ = nullptr;
    std::mutex journalMutex_;
    std::vector<std::string> journal_;
    MemorySettings settings_;
    std::atomic<int> saves_{0};
    int sortsBefore_ = 0;
    // Every folder the path control names (the help's too).
    std::string folder_ = "/nonexistent";
    std::unique_ptr<KivDeviceManagerWindow> window_;
    std::unique_ptr<velkor::std::crawler> standard_;
};

TEST_F(MainWindowQtTest, MenusAndToolbarSpeakTheUsersLanguage) {
    struct Case {
        language lang;
        QStringList menus;
        const char* sensors;
        const char* refreshTip;
    };
    const Case cases[] = {
        {language::neutral, {"&File", "&Actions", "&View", "&Help"}, "&Sensors database", "Update"},
        {language::russian,
         {"&Файл", "&Действия", "&Вид", "&Справка"},
         "&База датчиков",
         "Обновить"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        Open();
        QStringList menus;
        for (QAction* a : window_->Menus()->actions())
            menus << a->text();
        EXPECT_EQ(menus, c.menus);
        EXPECT_EQ(window_->Command(dm_command::sensors)->text(), c.sensors);
        EXPECT_EQ(window_->Toolbar()->action(dm_command::refresh)->toolTip(), c.refreshTip);
        EXPECT_TRUE(window_->Toolbar()->action(dm_command::properties)->isEnabled());
        window_.reset();
    }
}

TEST_F(MainWindowQtTest, BarsStayOnTopAndTheViewsFillTheRestAtTwoSizesAndTwoDpiValues) {
    for (const int dpi : {96, 144}) {
        DpiCache::SetDefaultSource([dpi] { return DpiValues{dpi, dpi}; });
        Open();
        EXPECT_EQ(window_->Toolbar()->iconSize().width(), DpiCache::Scale(16, dpi)) << dpi;
        for (const QSize size : {QSize(600, 400), QSize(1100, 760), QSize(320, 256)}) {
            window_->resize(size);
            QApplication::processEvents();
            ExpectNoOverlap(*window_);
            window_->Controller().OnCommand(dm_command::toggle_view);
            QApplication::processEvents();
            ExpectNoOverlap(*window_);
        }
        EXPECT_EQ(window_->minimumSize(), QSize(320, 256));
        window_.reset();
    }
    DpiCache::SetDefaultSource({});
}

// The note of a playback sits between the toolbar and the shown view, whole,
// at every size; taken away, the view fills the room again.
TEST_F(MainWindowQtTest, ANoteTakesRoomAboveTheViewsAndGivesItBack) {
    Open();
    const std::string text =
        "The data server plays recorded signals in place of its devices: no device is shown, "
        "and the device list is not saved until the playback ends.";
    window_->ShowNotice(text);
    const auto* note = window_->findChild<QLabel*>("notice");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(window_->Notice(), text);
    for (const bool detailed : {false, true}) {
        window_->Controller().OnCommand(detailed ? dm_command::detailed_view
                                                 : dm_command::short_view);
        for (const QSize size : {QSize(600, 400), QSize(1100, 760), QSize(320, 256)}) {
            window_->resize(size);
            QApplication::processEvents();
            QWidget* view = detailed ? static_cast<QWidget*>(window_->List())
                                     : static_cast<QWidget*>(window_->Tree());
            EXPECT_EQ(note->geometry().top(), window_->Toolbar()->geometry().bottom() + 1);
            EXPECT_EQ(view->geometry().top(), note->geometry().bottom() + 1);
            EXPECT_EQ(view->geometry().bottom(), window_->rect().bottom());
            EXPECT_EQ(note->width(), window_->width());
            EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "cut";
        }
    }
    window_->ShowNotice("");
    QApplication::processEvents();
    EXPECT_TRUE(note->isHidden());
    EXPECT_EQ(window_->Notice(), "");
    ExpectNoOverlap(*window_);
    EXPECT_EQ(window_->List()->geometry().top(), window_->Toolbar()->geometry().bottom() + 1);
}

TEST_F(MainWindowQtTest, ACrawlOnAnotherThreadFillsBothViews) {
    LanguageScope scope(language::russian);
    Open();
    CrawlOnAnotherThread();
    auto& tree = *window_->Tree();
    auto& list = *window_->List();
    ASSERT_EQ(tree.topLevelItemCount(), 2);
    EXPECT_GE(list.find_row("SIM8"), 0);
    EXPECT_GE(list.find_row("SIM4"), 0);
    EXPECT_GE(list.find_row(velkor::std::crawler::make_id("SIM8", "Вход 2", 1)), 0);

    window_->resize(700, 420);
    QApplication::processEvents();
    EXPECT_TRUE(window_->grab().save(ScreenshotPath("kivdevicemanager-tree.png"), "PNG"));
    window_->Controller().OnCommand(dm_command::detailed_view);
    QApplication::processEvents();
    EXPECT_TRUE(window_->grab().save(ScreenshotPath("kivdevicemanager-list.png"), "PNG"));

    // Refresh empties both views.
    window_->Controller().OnCommand(dm_command::refresh);
    VELKOR_QT_WAIT_EQ(tree.topLevelItemCount(), 0, 10000);
    VELKOR_QT_WAIT_EQ(list.find_row("SIM8"), -2, 10000);
}

TEST_F(MainWindowQtTest, AChannelDisabledFromTheContextMenuIsSavedASecondLater) {
    LanguageScope scope(language::russian);
    Open();
    CrawlOnAnotherThread();
    const std::string id = velkor::std::crawler::make_id("SIM8", "Вход 1", 0);
    window_->Tree()->select_id(id);
    QMenu* menu = nullptr;
    emit window_->Tree()->context_menu(&menu);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->defaultAction()->text(), "Свойства");
    QAction* disable = menu->actions()[1];
    EXPECT_EQ(disable->text(), "Отключить");
    disable->trigger();

    EXPECT_FALSE(window_->Tree()->isEnabled());
    EXPECT_NE(window_->Toolbar()->findChild<QProgressBar*>("progress"), nullptr);
    VELKOR_QT_WAIT_EQ(saves_.load(), 1, 10000);
    EXPECT_TRUE(window_->Tree()->isEnabled());
    EXPECT_EQ(window_->Toolbar()->findChild<QProgressBar*>("progress"), nullptr);

    menu = nullptr;
    emit window_->Tree()->context_menu(&menu);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions()[1]->text(), "Задействовать");
}

// F1 opens the help the Help menu opens, through the window as the platform
// delivers keys; the menu item shows the key.
TEST_F(MainWindowQtTest, F1OpensTheHelpOfTheHelpMenu) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString viewer = dir.filePath("viewer");
    const QString opened = dir.filePath("opened");
    {
        QFile script(viewer);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n").toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    setenv("VELKOR_HELP_VIEWER", viewer.toLocal8Bit().constData(), 1);
    folder_ = dir.path().toStdString();
    const std::string help = folder_ + "/HELP_VELKOR.chm";
    velkor::testing::WriteFile(help, "help");
    Open();
    EXPECT_EQ(window_->Command(dm_command::help)->shortcut(), QKeySequence(Qt::Key_F1));
    QTest::keyClick(window_->windowHandle(), Qt::Key_F1);
    const auto lines = [&] {
        QFile file(opened);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const QString target = QString::fromStdString(help + "::kivdevicemanager.htm\n");
    VELKOR_QT_WAIT_EQ(lines(), target, 30000);
    window_->Command(dm_command::help)->trigger();
    VELKOR_QT_WAIT_EQ(lines(), target + target, 30000);
    unsetenv("VELKOR_HELP_VIEWER");
}

// Runs `act` on the modal dialog named `name` once it is open (the caller is
// inside its exec).
void OnModal(const char* name, std::function<void(QDialog&)> act) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, name, act] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != name)
            return;
        poll->deleteLater();
        act(*dialog);
    });
    poll->start(20);
}

TEST_F(MainWindowQtTest, PropertiesOfTheSelectedDeviceOpenAndOkSchedulesTheSave) {
    LanguageScope scope(language::russian);
    Open();
    CrawlOnAnotherThread();
    window_->Tree()->select_id("SIM8");
    QString title;
    int tabs = -1;
    OnModal("properties", [&](QDialog& d) {
        title = d.windowTitle();
        auto& props = static_cast<CPropertiesDlg&>(d);
        tabs = props.Tabs()->count();
        props.OkButton()->click();
    });
    window_->Controller().OnCommand(dm_command::properties);
    EXPECT_EQ(title, "Свойства: SIM8");
    EXPECT_EQ(tabs, 3);  // common, sampling frequency, synchronisation
    EXPECT_TRUE(window_->Controller().ChangePending());
    VELKOR_QT_WAIT_EQ(saves_.load(), 1, 10000);

    // The settings dialog opens and closes; nothing else happens.
    OnModal("settings", [&](QDialog& d) {
        title = d.windowTitle();
        d.reject();
    });
    window_->Controller().OnCommand(dm_command::settings);
    EXPECT_EQ(title, "Параметры");
    EXPECT_EQ(saves_.load(), 1);
}

// The program closes (a termination signal, the data server gone) while a
// device's properties dialog runs: the dialog ends first, and the crawler,
// whose control the device's pages talk through, goes only after it. A
// Cancel whose restore is under way on the device's worker completes it; a
// dialog left open ends as the program's end has it, keeping what it shows.
TEST_F(MainWindowQtTest, ClosingWithAPropertiesDialogOpenEndsTheDialogBeforeTheCrawler) {
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "Cancel's restore under way" : "the dialog left open");
        Open(true);
        ASSERT_NE(owned_, nullptr);
        server_->frequency[0] = 1000.f;
        CrawlOnAnotherThread();
        window_->Tree()->select_id("SIM8");
        Gate gate;
        server_->rate_hook = std::make_shared<std::function<void(const std::string&)>>(
            [this, &gate](const std::string& call) {
                Note(call);
                gate.Pass();
            });
        bool crawlerLivedThroughClose = false;
        OnModal("properties", [&](QDialog& d) {
            auto& props = static_cast<CPropertiesDlg&>(d);
            QObject::connect(&props, &QDialog::finished, [this] { Note("dialog ended"); });
            QComboBox* adc = nullptr;
            for (auto* combo : props.findChildren<QComboBox*>())
                if (velkor::qt::control_id(combo) == CFrequencyTab::kAdcCombo)
                    adc = combo;
            ASSERT_NE(adc, nullptr);
            adc->setCurrentIndex(adc->findText("1001"));
            server_->frequency[0] = 1001.f;  // the server took it
            if (cancelled) {
                gate.Arm();
                props.CancelButton()->click();
                ASSERT_TRUE(gate.WaitHeld()) << "the restore is on the device's worker";
            }
            Note("close");
            window_->Controller().OnClose();  // as the termination signal's handler does
            const auto seen = Journal();
            crawlerLivedThroughClose =
                std::find(seen.begin(), seen.end(), "crawler gone") == seen.end();
            gate.Release();
        });
        window_->Controller().OnCommand(dm_command::properties);
        EXPECT_TRUE(crawlerLivedThroughClose);
        VELKOR_QT_WAIT_TRUE(!window_->isVisible(), 30000);
        const auto journal = Journal();
        const auto at = [&](const std::string& event) {
            return std::find(journal.begin(), journal.end(), event) - journal.begin();
        };
        const auto end = static_cast<std::ptrdiff_t>(journal.size());
        ASSERT_LT(at("crawler gone"), end);
        EXPECT_LT(at("dialog ended"), at("crawler gone"));
        const auto putBack = std::find(journal.begin() + at("close"), journal.end(), "87(0,1000)");
        if (cancelled)
            EXPECT_LT(putBack - journal.begin(), at("crawler gone")) << "the restore completed";
        else
            EXPECT_EQ(putBack, journal.end()) << "what the dialog showed is kept";
        window_.reset();
        std::lock_guard<std::mutex> l(journalMutex_);
        journal_.clear();
    }
}

TEST_F(MainWindowQtTest, CloseWritesTheWindowSettingsAndAPendingSave) {
    Open();
    CrawlOnAnotherThread();
    window_->resize(640, 480);
    window_->Controller().OnCommand(dm_command::detailed_view);
    window_->Tree()->select_id(velkor::std::crawler::make_id("SIM8", "Вход 2", 1));
    window_->Controller().OnCommand(dm_command::disable_channel);
    window_->close();
    EXPECT_EQ(saves_.load(), 1) << "the change waiting for its second is saved on close";
    EXPECT_EQ(settings_.values["CX"], 640);
    EXPECT_EQ(settings_.values["CY"], 480);
    EXPECT_EQ(settings_.values["Detailed"], 1);
    EXPECT_EQ(settings_.values["Autosave"], 1);
    EXPECT_FALSE(window_->isVisible());
}

// A settings file that cannot be written (a full disk) stays whole as it
// was, never cut short, and one line on standard error says why, once; with
// room again it is written whole, keeping what it held, and read back.
TEST(DeviceManagerSettingsFile, ASettingsFileThatCannotBeWrittenStaysWholeAndSaysWhyOnce) {
    velkor::testing::TempDir dir;
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = before ? before : "";
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    const std::string ini = dir / "velkor/KivDeviceManager.ini";
    std::filesystem::create_directories(dir / "velkor");
    // Larger than the limit below, which the line on standard error (a file
    // of its own while it is captured) stays within.
    const std::string earlier = "[General]\nCX=600\nNote=" + std::string(2000, 'n') + "\n";
    velkor::testing::WriteFile(ini, earlier);
    {
        QtDeviceManagerSettings settings;
        ::testing::internal::CaptureStderr();
        {
            velkor::testing::FileSizeLimit limit(1000);
            ASSERT_TRUE(limit.Active());
            settings.WriteInt("CX", 700);
            settings.WriteInt("CY", 500);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "KivDeviceManager: settings file " + ini +
                      " could not be written: File too large; the window's settings are not "
                      "kept\n");
        EXPECT_EQ(velkor::testing::ReadFile(ini), earlier);
        settings.WriteInt("Maximized", 1);
    }
    QtDeviceManagerSettings again;
    EXPECT_EQ(again.ReadInt("CX", 0), 700);
    EXPECT_EQ(again.ReadInt("CY", 0), 500);
    EXPECT_EQ(again.ReadInt("Maximized", 0), 1);
    EXPECT_EQ(velkor::testing::ReadFile(ini),
              "[General]\nCX=700\nNote=" + std::string(2000, 'n') + "\nCY=500\nMaximized=1\n");

    // A first start: the folder is made.
    std::filesystem::remove_all(dir / "velkor");
    QtDeviceManagerSettings first;
    EXPECT_EQ(first.ReadInt("CX", 600), 600);
    first.WriteInt("CX", 320);
    EXPECT_EQ(velkor::testing::ReadFile(ini), "[General]\nCX=320\n");
    if (before)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// A window setting the user did not change keeps its text at the close
// ("CX=0600" is not rewritten as "CX=600"), and what another copy of the
// program wrote meanwhile stays; a changed one is written.
TEST(DeviceManagerSettingsFile, AnUnchangedValueKeepsItsTextAndTheFileAsItIsNow) {
    velkor::testing::TempDir dir;
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = before ? before : "";
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    const std::string ini = dir / "velkor/KivDeviceManager.ini";
    std::filesystem::create_directories(dir / "velkor");
    struct Case {
        const char* held;
        const char* meanwhile;  // another copy's write after the start; none when null
        int cx;
        const char* written;
    };
    const Case cases[] = {
        {"[General]\nCX=0600\nCY=+0400\n", nullptr, 600, "[General]\nCX=0600\nCY=+0400\n"},
        {"[General]\nCX = 600\nCY=400\n", nullptr, 600, "[General]\nCX = 600\nCY=400\n"},
        {"[General]\nCX=0600\nCY=400\n", "[General]\nCX=800\nCY=400\n", 600,
         "[General]\nCX=800\nCY=400\n"},
        {"[General]\nCX=0600\nCY=400\n", nullptr, 700, "[General]\nCX=700\nCY=400\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        velkor::testing::WriteFile(ini, c.held);
        QtDeviceManagerSettings settings;
        if (c.meanwhile != nullptr)
            velkor::testing::WriteFile(ini, c.meanwhile);
        // What the window writes as it closes.
        settings.WriteInt("CX", c.cx);
        settings.WriteInt("CY", 400);
        EXPECT_EQ(velkor::testing::ReadFile(ini), c.written);
    }
    if (before)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// Keys and groups the program does not write itself stay as the file held
// them, whatever their text; the program's own keys are set where they are,
// or added to [General].
TEST(DeviceManagerSettingsFile, KeysTheProgramDoesNotWriteAreKept) {
    velkor::testing::TempDir dir;
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = before ? before : "";
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    const std::string ini = dir / "velkor/KivDeviceManager.ini";
    std::filesystem::create_directories(dir / "velkor");
    struct Case {
        const char* held;
        const char* written;
    };
    const Case cases[] = {
        {"[General]\nCX=600\nNote=стенд 2, не трогать; see \"x\"\n\n[Recent]\nFile1=/a b.cfg\n"
         "File2=c\n",
         "[General]\nCX=700\nNote=стенд 2, не трогать; see \"x\"\nDetailed=1\n\n[Recent]\n"
         "File1=/a b.cfg\nFile2=c\n"},
        {"[Recent]\nFile1=a\n", "[General]\nCX=700\nDetailed=1\n[Recent]\nFile1=a\n"},
        {"; a comment\nCX = 5\n[Other]\nCX=9\n",
         "; a comment\nCX=700\nDetailed=1\n[Other]\nCX=9\n"},
        {"[Recent]\nFile1=a\n[General]\nAutosave=0\n",
         "[Recent]\nFile1=a\n[General]\nAutosave=0\nCX=700\nDetailed=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        velkor::testing::WriteFile(ini, c.held);
        QtDeviceManagerSettings settings;
        settings.WriteInt("CX", 700);
        settings.WriteInt("Detailed", 1);
        EXPECT_EQ(velkor::testing::ReadFile(ini), c.written);
        QtDeviceManagerSettings again;
        EXPECT_EQ(again.ReadInt("CX", 0), 700);
        EXPECT_EQ(again.ReadInt("Detailed", 0), 1);
    }
    if (before)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// A settings file that is none (binary junk, a text of another kind): the
// window's settings are not written into it; it stays byte for byte, and one
// line on standard error says why and what the user can do, once. The values
// set last for the run.
TEST(DeviceManagerSettingsFile, AFileOfJunkIsSaidAndLeftAsItIs) {
    velkor::testing::TempDir dir;
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = before ? before : "";
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    const std::string ini = dir / "velkor/KivDeviceManager.ini";
    std::filesystem::create_directories(dir / "velkor");
    struct Case {
        std::string held;
        const char* why;
    };
    const Case cases[] = {
        {std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "byte 5 is no text"},
        {"[General]\nCX=\xff\xfe\n", "byte 14 is no UTF-8 text"},
        {"[General]\nCX=600\nthis is a letter, not settings\n",
         "line 3 is neither a group, a setting nor a comment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        velkor::testing::WriteFile(ini, c.held);
        ::testing::internal::CaptureStderr();
        {
            QtDeviceManagerSettings settings;
            settings.WriteInt("CX", 700);
            settings.WriteInt("CY", 500);
            EXPECT_EQ(settings.ReadInt("CX", 0), 700) << "for this run";
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "KivDeviceManager: settings file " + ini + " is no settings file (" + c.why +
                      "): it is left as it is, and the window's settings last for this run only "
                      "(mend or remove the file to keep them)\n");
        EXPECT_EQ(velkor::testing::ReadFile(ini), c.held);
    }
    if (before)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
