// The channel page offscreen inside the properties dialog: its texts in both
// languages (PNGs), a sensor chosen from sensors.cfg, a refused number, the
// page of a vibrometer, copy in one dialog and paste in another, Cancel, and
// the live level following the data server's signal. Over a scripted data
// server and KADC's simulated devices.
#include <gtest/gtest.h>
#include <unistd.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/testing/TempDir.h"
// Last: they name velkor::std.
#include "velkor/devicemanager/properties/channel_tab.h"
#include "velkor/devicemanager/std/device.h"

namespace {

using devicemanager_test::LanguageScope;
using velkor::object;
using velkor::strings::language;
using velkor::testing::ScriptedChannel;
using velkor::testing::ScriptedServer;
namespace vstd = velkor::std;

// KADC reads its configuration once per process, the path settings are read
// on every use: the sensor database lives in this program's folder.
class Environment : public ::testing::Environment {
public:
    // The pid in the prefix keeps this process's shared-memory names apart from those of other
    // test processes.
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("dmchqt" + ::std::to_string(getpid()) + "-").c_str(), 1);
        // The Sim10 device has 4 channels with Icp=1. The first test expects the page to show the
        // ICP check box for a type-10 device.
        velkor::testing::WriteFile(dir_ / "kadc.ini",
                                   "[Sim10.0]\nChannels=4\nIcp=1\n[Sim14.0]\nChannels=8\n");
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
        velkor::testing::WriteFile(dir_ / "paths.ini", "[Paths]\nDirConfig=" + dir_.Path() + "/\n");
        setenv("VELKOR_PATHS_INI", (dir_ / "paths.ini").c_str(), 1);
        // The sensor database holds two sensors, with gains of 10 and 0. It is saved as
        // sensors.cfg in the folder named by paths.ini, where the page looks for it.
        velkor::sensors::database sensors;
        for (const auto& [name, unit, sense, amplify] :
             {::std::tuple{"Акселерометр A", "g", 0.01, 10.0},
              ::std::tuple{"Датчик давления", "Па", 0.2, 0.0}}) {
            auto s = ::std::make_shared<velkor::sensors::_sensor>();
            s->name = name;
            s->unit = unit;
            s->sense = sense;
            s->amplify = amplify;
            s->reference = 2e-5;
            s->shift = 0.5;
            sensors.push_back(s);
        }
        ASSERT_TRUE(velkor::sensors::save(sensors, dir_ / "sensors.cfg"));
    }

private:
    velkor::testing::TempDir dir_;
};
// The environment's SetUp runs before any test, so every test finds the files and variables it
// sets.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

QString ScreenshotPath(const QString& name) {
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// Finds a page control of type W by its control id. Returns nullptr when none matches.
template <class W>
W* Control(QWidget& page, int id) {
    for (W* w : page.findChildren<W*>())
        if (velkor::qt::control_id(w) == id)
            return w;
    return nullptr;
}

// Runs the event loop until `done` holds; generous for a busy machine.
template <class F>
bool WaitFor(F done) {
    QElapsedTimer timer;
    timer.start();
    // Events are processed in 50 ms slices, so timers and file watchers can run. It gives up after
    // 30 s.
    while (!done()) {
        if (timer.elapsed() > 30000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

class ChannelTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        devicemanager_test::App();
        // While factory_ lives, every data-server control is created as a ScriptedServer. That is
        // what lets the cast to fake_ succeed.
        factory_ = ::std::make_unique<velkor::controls::ScopedControlFactory>(
            velkor::controls::kDataServerControlClass,
            [] { return ::std::make_unique<ScriptedServer>(); });
        ASSERT_TRUE(server_.Create(1000));
        fake_ = dynamic_cast<ScriptedServer*>(server_.Control());
        // Both scripted channels have sense 0.5 and reference 2, so a freshly filled page shows
        // "0.5" in its sensitivity field.
        for (const char* name : {"Вход 1", "Вход 2"}) {
            ScriptedChannel ch;
            ch.name = name;
            ch.sense = 0.5f;
            ch.reference = 2.0f;
            fake_->channels.push_back(ch);
        }
        Device(10);
    }
    // The type decides which controls the page shows or enables. The tests use 10 (with the ICP
    // box) and 12 (read only).
    void Device(int type) {
        device_.server = &server_;
        device_.number = 0;
        device_.type = type;
        device_.dsp = 0;
    }
    // A channel object of the registry on the scripted server.
    object::ptr Channel(int n) {
        const ::std::string id =
            "SIM10;Вход " + ::std::to_string(n + 1) + "|" + ::std::to_string(n);
        // The new channel is wired to the scripted server and to device_, with index n and
        // data-server channel n, and starts enabled.
        registry_->add(id, object::kind_std_channel, [this, n](object* o) {
            auto* c = vstd::channel_of(o);
            if (c == nullptr)
                return true;  // the parent device, made on the way
            c->server = &server_;
            c->device = &device_;
            c->index = n;
            c->server_channel = n;
            c->init_enabled(true);
            return true;
        });
        const auto held = registry_->lock();
        object* obj = registry_->find(id);
        // Returns the shared pointer held by the parent's children, or nullptr when the object or
        // its parent is missing.
        return obj && obj->parent() ? obj->parent()->children().at(id) : nullptr;
    }
    ::std::unique_ptr<CPropertiesDlg> Open(const object::ptr& obj) {
        auto dialog = ::std::make_unique<CPropertiesDlg>(obj, nullptr);
        dialog->show();
        QApplication::processEvents();
        return dialog;
    }
    static CChannelTab* Page(CPropertiesDlg& dialog) {
        return dynamic_cast<CChannelTab*>(dialog.Tabs()->Page(0));
    }

    ::std::unique_ptr<velkor::controls::ScopedControlFactory> factory_;
    velkor::server server_;
    ScriptedServer* fake_ = nullptr;
    vstd::device device_;
    ::std::unique_ptr<velkor::factory> registry_ = ::std::make_unique<velkor::factory>();
};

TEST_F(ChannelTabTest, ThePageShowsTheChannelInBothLanguages) {
    struct Case {
        language lang;
        const char* title;
        const char* name_label;
        const char* included;
        const char* pascal;
        const char* range;
        const char* png;
    };
    for (const Case& c : {Case{language::neutral, "Measuring channel", "Name:", "Included", "Pa",
                               "Range: ", "channel-tab-en.png"},
                          Case{language::russian, "Измерительный канал", "Название:", "Включено",
                               "Па", "Диапазон: ", "channel-tab-ru.png"}}) {
        // The scope switches the strings' language for one round of the loop.
        LanguageScope scope(c.lang);
        auto dialog = Open(Channel(0));
        CChannelTab* page = Page(*dialog);
        ASSERT_NE(page, nullptr);
        // Filled, not changed: no mark, OK enabled all the same.
        EXPECT_EQ(dialog->Tabs()->tabText(0), c.title);
        EXPECT_TRUE(dialog->OkButton()->isEnabled());
        EXPECT_EQ(Control<QLabel>(*page, 7001)->text(), c.name_label);
        EXPECT_EQ(Control<QCheckBox>(*page, 7006)->text(), c.included);
        auto* units = Control<QComboBox>(*page, 7004);
        // The unit list has 16 entries in either language; entry 7 is pascal.
        ASSERT_EQ(units->count(), 16);
        EXPECT_EQ(units->itemText(7), c.pascal);
        EXPECT_TRUE(Control<QLabel>(*page, 7021)->text().startsWith(c.range));
        EXPECT_EQ(Control<QComboBox>(*page, 7002)->currentText(), "Вход 1");
        EXPECT_EQ(Control<QLineEdit>(*page, 7009)->text(), "0.5");
        EXPECT_FALSE(Control<QCheckBox>(*page, 7007)->isHidden());  // type 10
        EXPECT_FALSE(Control<QCheckBox>(*page, 7022)->isHidden());  // ICP inputs
        // A screenshot of each language is saved to DM_SCREENSHOT_DIR.
        EXPECT_TRUE(dialog->grab().save(ScreenshotPath(c.png), "PNG"));
        // A value the user types marks the tab.
        auto* sense = Control<QLineEdit>(*page, 7009);
        // Typing a "5" after "0.5" marks the tab with "*". The Backspace puts the text back to
        // "0.5", so the next language starts from the same values.
        sense->end(false);
        QTest::keyClicks(sense, "5");
        EXPECT_EQ(dialog->Tabs()->tabText(0), QString(c.title) + "*");
        QTest::keyClick(sense, Qt::Key_Backspace);  // as it was, for the next language
        EXPECT_EQ(sense->text(), "0.5");
    }
}

TEST_F(ChannelTabTest, ASensorFromTheDatabaseFillsTheCalibrationFields) {
    auto obj = Channel(0);
    auto dialog = Open(obj);
    CChannelTab* page = Page(*dialog);
    auto* names = Control<QComboBox>(*page, 7002);
    ASSERT_EQ(names->count(), 2);
    EXPECT_EQ(names->itemText(1), "Датчик давления");
    // setCurrentIndex alone does not emit activated, so the test emits it to run the page's sensor
    // handler.
    names->setCurrentIndex(1);
    emit names->activated(1);
    EXPECT_EQ(Control<QLineEdit>(*page, 7009)->text(), "0.2");
    EXPECT_EQ(Control<QLineEdit>(*page, 7011)->text(), "2e-05");
    EXPECT_EQ(Control<QLineEdit>(*page, 7013)->text(), "0.5");
    // The sensor's gain of 0 is shown as "0", while the channel's gain stays 1.0, as the line
    // below it checks.
    EXPECT_EQ(Control<QLineEdit>(*page, 7015)->text(), "0");
    EXPECT_EQ(Control<QComboBox>(*page, 7004)->currentText(), "Па");
    auto* channel = vstd::channel_of(obj.get());
    EXPECT_EQ(channel->name(false), "Датчик давления");
    EXPECT_EQ(channel->amplify(false), 1.0);

    // A typed name stays in the object only.
    fake_->ClearCalls();
    // A typed name changes the channel object only; the count below shows no matching call reached
    // the scripted server.
    names->setEditText("Мой канал");
    EXPECT_EQ(channel->name(false), "Мой канал");
    EXPECT_EQ(fake_->Count("89("), 0);
}

// A database caught while another program writes it: the dialog says why no
// sensor is listed, and once the file is whole its sensors are listed and the
// word is taken back.
TEST_F(ChannelTabTest, ADatabaseCaughtHalfWrittenIsSaidAndListedOnceWhole) {
    // sensors.cfg is found next to the paths.ini set by the environment, and the whole file is
    // kept so it can be put back.
    const ::std::string path =
        (::std::filesystem::path(getenv("VELKOR_PATHS_INI")).parent_path() / "sensors.cfg")
            .string();
    const ::std::string whole = velkor::testing::ReadFile(path);
    // Put back however the test ends: the other tests list its sensors.
    struct Restore {
        const ::std::string& path;
        const ::std::string& whole;
        // The destructor rewrites the whole file even when an assertion ends the test early.
        ~Restore() { velkor::testing::WriteFile(path, whole); }
    } restore{path, whole};
    // Only the first half of the file is written, as if another program were still writing it.
    velkor::testing::WriteFile(path, whole.substr(0, whole.size() / 2));

    LanguageScope english(language::neutral);
    auto obj = Channel(0);
    auto dialog = Open(obj);
    CChannelTab* page = Page(*dialog);
    auto* names = Control<QComboBox>(*page, 7002);
    auto* error = dialog->findChild<QLabel*>("applyErrors");
    ASSERT_NE(error, nullptr);
    // A database that cannot be read lists no sensors and shows the reason in the dialog's error
    // label.
    EXPECT_EQ(names->count(), 0);
    EXPECT_TRUE(error->isVisible());
    EXPECT_TRUE(error->text().startsWith(
        QString::fromStdString("The sensors database could not be read (" + path)))
        << error->text().toStdString();
    EXPECT_TRUE(error->text().endsWith(
        "so its sensors are not listed. The file is read again when it changes"))
        << error->text().toStdString();

    velkor::testing::WriteFile(path, whole);  // the writer is done
    // Rewriting the whole file must make the page read it again on its own within 30 s and list
    // both sensors.
    ASSERT_TRUE(WaitFor([&] { return names->count() == 2; }));
    EXPECT_EQ(names->itemText(1), "Датчик давления");
    EXPECT_FALSE(error->isVisible());
    EXPECT_EQ(names->currentText(), "Вход 1") << "the channel's name stays shown";
}

TEST_F(ChannelTabTest, ARefusedNumberStaysShownAndOkNamesItsField) {
    auto obj = Channel(0);
    auto* channel = vstd::channel_of(obj.get());
    auto dialog = Open(obj);
    CChannelTab* page = Page(*dialog);
    auto* sense = Control<QLineEdit>(*page, 7009);
    sense->selectAll();
    // "1,5" stays in the field unchanged, while the channel keeps 1.0, the value of the "1" typed
    // before the comma.
    QTest::keyClicks(sense, "1,5");  // not this desktop's separator: kept, not "15"
    EXPECT_EQ(sense->text(), "1,5");
    EXPECT_EQ(channel->sense(false), 1.0);  // the last whole number typed, "1"
    auto* names = Control<QComboBox>(*page, 7002);
    // 65 characters, one more than the 64 the record holds.
    names->setEditText(QString(65, QChar(0x416)));  // 65 x "Ж": the record holds 64
    EXPECT_EQ(names->currentText().size(), 65);
    auto* gain = Control<QLineEdit>(*page, 7015);
    gain->selectAll();
    // A gain of 0 stays shown but is not taken, so the channel keeps 1.0.
    QTest::keyClicks(gain, "0");  // no gain a channel can be scaled by
    EXPECT_EQ(gain->text(), "0");
    EXPECT_EQ(channel->amplify(false), 1.0);
    // OK is enabled directly so its click runs the dialog's checks of the typed values.
    dialog->OkButton()->setEnabled(true);
    dialog->OkButton()->click();
    // The dialog stays open, and its error label names every refused field.
    EXPECT_TRUE(dialog->isVisible());  // nothing is taken as saved
    const QString said = dialog->ErrorLabel()->text();
    EXPECT_TRUE(said.contains("Name: at most 64 characters fit")) << said.toStdString();
    EXPECT_TRUE(said.contains("Sensitivity, V/unit: a number is needed")) << said.toStdString();
    EXPECT_TRUE(
        said.contains("Gain constant of external amplifier: a value other than 0 is needed"))
        << said.toStdString();
    // Copy refuses a name the record would cut, and says so.
    channel->set_name(::std::string(70, 'n'));
    QApplication::clipboard()->clear();
    dialog->ToolBar()->CopyAction()->trigger();
    EXPECT_FALSE(CChannelTab::ClipboardHasChannel());
    EXPECT_TRUE(dialog->ErrorLabel()->text().contains("The channel was not copied"));
    // Valid values are taken at once, as the sense of 0.25 shows.
    names->setEditText("Вход 1");
    sense->selectAll();
    QTest::keyClicks(sense, "0.25");
    EXPECT_EQ(channel->sense(false), 0.25);
    auto* state = Control<QCheckBox>(*page, 7006);
    // Unchecking the channel's state box disables the 7007 and 7022 boxes.
    state->click();
    EXPECT_FALSE(channel->enabled());
    EXPECT_FALSE(Control<QCheckBox>(*page, 7007)->isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(*page, 7022)->isEnabled());

    // Cancel restores what the page found when it opened: the channel is enabled again with sense
    // 0.5 and name "Вход 1".
    dialog->CancelButton()->click();
    EXPECT_TRUE(channel->enabled());
    EXPECT_EQ(channel->sense(true), 0.5);
    EXPECT_EQ(channel->name(true), "Вход 1");
}

TEST_F(ChannelTabTest, EscOnThePageRestoresTheChannelAndClosesTheDialog) {
    auto obj = Channel(0);
    auto* channel = vstd::channel_of(obj.get());
    auto dialog = Open(obj);
    CChannelTab* page = Page(*dialog);
    auto* names = Control<QComboBox>(*page, 7002);
    names->setEditText("Другое имя");
    ASSERT_EQ(channel->name(false), "Другое имя");
    // Escape on the page itself both restores the name and closes the dialog.
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_EQ(channel->name(true), "Вход 1");
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ChannelTabTest, AVibrometerChannelOnlyShows) {
    // Type 12 makes every listed control read only and hides the 7007 box. The sensor list stays
    // empty.
    Device(12);
    auto dialog = Open(Channel(0));
    CChannelTab* page = Page(*dialog);
    EXPECT_EQ(Control<QComboBox>(*page, 7002)->count(), 0);
    for (int id : {7002, 7004, 7006, 7009, 7011, 7013, 7015, 7019, 7021})
        EXPECT_FALSE(Control<QWidget>(*page, id)->isEnabled()) << id;
    EXPECT_FALSE(page->Scale().Window()->isEnabled());
    EXPECT_TRUE(Control<QCheckBox>(*page, 7007)->isHidden());  // not type 10 or 16
}

TEST_F(ChannelTabTest, CopyInOneDialogAndPasteInAnother) {
    // With the clipboard cleared, Paste starts disabled, and only the Copy below enables it.
    QApplication::clipboard()->clear();
    auto first = Channel(0);
    auto second = Channel(1);
    vstd::channel_of(first.get())->set_name("Копия");
    {
        auto dialog = Open(first);
        EXPECT_FALSE(dialog->ToolBar()->PasteAction()->isEnabled());
        dialog->ToolBar()->CopyAction()->trigger();
        EXPECT_TRUE(dialog->ToolBar()->PasteAction()->isEnabled());
        EXPECT_TRUE(CChannelTab::ClipboardHasChannel());
        dialog->OkButton()->setEnabled(true);
        // OK closes the first dialog before the second opens, so the clipboard alone carries the
        // record.
        dialog->OkButton()->click();
    }
    auto dialog = Open(second);
    ASSERT_TRUE(dialog->ToolBar()->PasteAction()->isEnabled());
    dialog->ToolBar()->PasteAction()->trigger();
    CChannelTab* page = Page(*dialog);
    EXPECT_EQ(Control<QComboBox>(*page, 7002)->currentText(), "Копия");
    // The pasted name does not add an entry to the two listed sensors.
    EXPECT_EQ(Control<QComboBox>(*page, 7002)->count(), 2);  // every sensor once
    EXPECT_EQ(vstd::channel_of(second.get())->name(false), "Копия");
    // Cancel puts back what the page first found.
    dialog->CancelButton()->click();
    EXPECT_EQ(vstd::channel_of(second.get())->name(true), "Вход 2");
}

TEST_F(ChannelTabTest, TheLiveLevelFollowsTheSignal) {
    auto dialog = Open(Channel(0));
    CChannelTab* page = Page(*dialog);
    // The pairs map each sent level to the value the scale shows: 0.75 shows as 0.75, and -0.25
    // shows as 0.0, the bottom of the scale.
    for (const auto& [sent, shown] :
         {::std::pair{0.75f, 0.75}, ::std::pair{-0.25f, 0.0}, ::std::pair{0.125f, 0.125}}) {
        // SetChannels takes a copy of the scripted channels in which only the first channel's
        // level is changed.
        fake_->SetChannels([&] {
            auto channels = fake_->channels;
            channels[0].level = sent;
            return channels;
        }());
        // The page's own timer brings the level in.
        EXPECT_TRUE(WaitFor([&] { return page->Scale().GetValue() == shown; })) << sent;
    }
}

}  // namespace
