// The set-up wizard offscreen in both languages: which objects get pages, the
// start page of a type-14 device, the reuse page, our own pictures, and the
// launcher that takes requests from any thread by the object's id. The
// launcher runs non-modal here (set_modal(false)) so that no exec() blocks;
// RunSetupWizard's own exec() is ended by a timer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCommandLinkButton>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <thread>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/wizard/wizard_sheet.h"
#include "velkor/testing/TempDir.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

using devicemanager_test::LanguageScope;
using velkor::object;
using velkor::strings::language;

// Nothing opens in the driver library here: a device's connection type comes
// from its serial number (10 for serial 0, else 0), the same offscreen as on
// any machine.
class NoDevices : public ::testing::Environment {
public:
    void SetUp() override {
        // The process id in the prefix gives each test process its own names, so two runs at the
        // same time get different prefixes.
        setenv("VELKOR_SHM_PREFIX", ("dmwiz" + std::to_string(getpid()) + "-").c_str(), 1);
        // kadc.ini is written before VELKOR_KADC_CONFIG points at it. It sets Backend=none for the
        // Type14 and Type19 sections only.
        velkor::testing::WriteFile(dir_ / "kadc.ini",
                                   "[Type14]\nBackend=none\n[Type19]\nBackend=none\n");
        setenv("VELKOR_KADC_CONFIG", (dir_ / "kadc.ini").c_str(), 1);
    }

private:
    // dir_ holds kadc.ini and lives as long as the environment, so the configured path stays valid
    // through every test.
    velkor::testing::TempDir dir_;
};
// gtest takes ownership of the environment and runs its SetUp once before the first test. Storing
// the result in a namespace constant makes the registration run during static initialisation.
const auto* const kNoDevices = ::testing::AddGlobalTestEnvironment(new NoDevices);

// The expected texts, including the Russian ones, are UTF-8 literals, so they go through fromUtf8
// before being compared with the wizard's QStrings.
QString q(const char* text) {
    return QString::fromUtf8(text);
}

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override { devicemanager_test::App(); }

    // A standard device as the crawler leaves it.
    object* Device(const std::string& id, int type, int serial) {
        // Device registers the object first and then fills in the standard-device fields that the
        // wizard reads: type picks the picture, and serial is shown as the version.
        object* obj = registry_->add(id, object::kind_std_device, [](object*) { return true; });
        auto* dev = velkor::std::device_of(obj);
        dev->type = type;
        dev->dsp = 3;
        // Serial 0 gives connection type 10 under NoDevices, which is how the "OLD" case gets no
        // pages.
        dev->serial = serial;
        return obj;
    }

    static bool Shown(QWizard& w, QWizard::WizardButton b) {
        // button() is checked for null before isVisible is called on it.
        return w.button(b) != nullptr && w.button(b)->isVisible();
    }

    // Each test builds a fresh factory, so ids such as "GONE" or "KEPT" never carry over from
    // another test.
    std::shared_ptr<velkor::factory> registry_ = std::make_shared<velkor::factory>();
};

TEST_F(WizardTest, OnlyAStandardDeviceThatOpensGetsPages) {
    auto yes = [](object*) { return true; };
    const struct {
        const char* what;
        object* obj;
        bool pages;
    } cases[] = {
        {"channel", registry_->add("DEV;CH|0", object::kind_std_channel, yes), false},
        {"bus sensor", registry_->add("KIVN128 1001", object::kind_nxxx_device, yes), false},
        {"connection type 10", Device("OLD", 14, 0), false},
        {"no object", nullptr, false},
        {"device", Device("NEW", 14, 7), true},
    };
    for (const auto& c : cases) {
        // Every case builds its own sheet. A device that opens gets exactly two pages, start and
        // reuse. Every other case gets none, and StartPage is null.
        CWizardSheet sheet(c.obj);
        EXPECT_EQ(sheet.pageIds().size(), c.pages ? 2u : 0u) << c.what;
        EXPECT_EQ(sheet.StartPage() != nullptr, c.pages) << c.what;
    }
}

TEST_F(WizardTest, TheStartPageNamesTheDeviceInBothLanguagesAndTheReusePageFollows) {
    object* obj = Device("E-622 #7", 14, 7);
    const struct {
        language lang;
        const char* tag;
        const char* title;
        const char* header;
        const char* type_caption;
        const char* category;
        const char* version_caption;
        const char* configure;
        const char* replace_note;
        const char* what;
        const char* cancel;
        const char* back;
    } cases[] = {
        {language::neutral, "en", "Equipment setup wizard", "How to use E-622 #7?",
         "Device type:", "Analyzer", "Version:", "Configure the device",
         "Take over the settings of the old device", "What?", "Cancel", "< &Back"},
        {language::russian, "ru", "Мастер настройки оборудования", "Как использовать E-622 #7?",
         "Тип устройства:", "Анализатор", "Версия:", "Настроить устройство",
         "Перенять настройки старого устройства", "ЧТО?", "Отмена", "< &Назад"},
    };
    const QString shots = DM_SCREENSHOT_DIR;
    QDir().mkpath(shots);
    for (const auto& c : cases) {
        // The scope covers one loop pass, and the sheet is built inside it, so all its texts come
        // in that pass's language.
        LanguageScope scope(c.lang);
        CWizardSheet sheet(obj);
        // QWizard only selects its first page when shown, so currentPage is checked after show().
        sheet.show();
        CStartPage* start = sheet.StartPage();
        ASSERT_NE(start, nullptr);
        ASSERT_EQ(sheet.currentPage(), start);
        EXPECT_EQ(sheet.windowTitle(), q(c.title));
        EXPECT_EQ(start->title(), q(c.header));
        EXPECT_EQ(start->findChild<QLabel*>("control_2003")->text(), q(c.type_caption));
        EXPECT_EQ(start->findChild<QLabel*>("control_2005")->text(), q(c.version_caption));
        // Kept as the device names it, shown in the window's language.
        EXPECT_EQ(start->Category(), "Анализатор");
        EXPECT_EQ(start->findChild<QLabel*>("control_2004")->text(), q(c.category));
        // The version label shows 7, the serial passed to Device, not dsp 3.
        EXPECT_EQ(start->findChild<QLabel*>("control_2006")->text(), "7");
        EXPECT_EQ(start->findChild<QCommandLinkButton*>("control_12001")->text(), q(c.configure));
        EXPECT_EQ(start->findChild<QCommandLinkButton*>("control_12003")->description(),
                  q(c.replace_note));
        // Type 14 maps to picture 176, matching the table in EachTypeHasItsOwnPicture.
        EXPECT_EQ(start->PictureId(), 176);
        EXPECT_EQ(start->findChild<QLabel*>("control_2001")->pixmap().toImage(),
                  DevicePicture(176).toImage());
        EXPECT_EQ(sheet.buttonText(QWizard::CancelButton), q(c.cancel));
        EXPECT_TRUE(Shown(sheet, QWizard::CancelButton));
        for (auto hidden :
             {QWizard::BackButton, QWizard::NextButton, QWizard::FinishButton, QWizard::HelpButton})
            EXPECT_FALSE(Shown(sheet, hidden)) << hidden;
        // grab renders the offscreen widget. save returns false if the screenshot file can't be
        // written.
        EXPECT_TRUE(sheet.grab().save(shots + "/setup-wizard-start-" + c.tag + ".png"));

        // next() moves to the second and last page. There Back appears, and neither Next nor
        // Finish is shown.
        sheet.next();
        ASSERT_EQ(sheet.currentPage(), sheet.ReusePage());
        EXPECT_EQ(sheet.ReusePage()->title(), q(c.what));
        EXPECT_EQ(sheet.buttonText(QWizard::BackButton), q(c.back));
        EXPECT_TRUE(Shown(sheet, QWizard::BackButton));
        EXPECT_TRUE(Shown(sheet, QWizard::CancelButton));
        EXPECT_FALSE(Shown(sheet, QWizard::NextButton));
        EXPECT_FALSE(Shown(sheet, QWizard::FinishButton));
        EXPECT_TRUE(sheet.grab().save(shots + "/setup-wizard-reuse-" + c.tag + ".png"));
        sheet.back();
        EXPECT_EQ(sheet.currentPage(), start);
        EXPECT_FALSE(Shown(sheet, QWizard::BackButton));
    }
}

TEST_F(WizardTest, EachTypeHasItsOwnPicture) {
    // Known types map to 175 through 181. Type 0, type 18 and -1 all fall back to 174.
    const std::pair<int, int> types[] = {{10, 177}, {12, 178}, {14, 176}, {15, 175}, {16, 179},
                                         {17, 180}, {19, 181}, {0, 174},  {18, 174}, {-1, 174}};
    for (const auto& [type, id] : types)
        EXPECT_EQ(DevicePictureId(type), id) << type;
    // Ids 174 to 181 are eight pictures. Each must be 64x64, and all 28 pairs must differ.
    for (int a = 174; a <= 181; ++a) {
        EXPECT_EQ(DevicePicture(a).size(), QSize(64, 64));
        for (int b = a + 1; b <= 181; ++b)
            EXPECT_NE(DevicePicture(a).toImage(), DevicePicture(b).toImage()) << a << " " << b;
    }
}

TEST_F(WizardTest, ARequestFromAnotherThreadOpensTheWizardOnTheUiThread) {
    Device("FROM THREAD", 15, 9);
    velkor::wizard_launcher launcher(registry_);
    // Non-modal, so opening the sheet returns instead of blocking in exec().
    launcher.set_modal(false);
    QThread* ui = QThread::currentThread();
    QThread* seen = nullptr;
    std::string name;
    // A functor connection with no context object runs in the emitting thread, so seen records the
    // thread that emitted opened.
    QObject::connect(&launcher, &velkor::wizard_launcher::opened, [&](CWizardSheet* sheet) {
        seen = QThread::currentThread();
        name = sheet->Subject().name;
    });
    QSignalSpy opened(&launcher, &velkor::wizard_launcher::opened);
    // The request fires from a plain std::thread while the registry lock is held. seen must still
    // end up equal to ui.
    std::thread crawler([&] {
        const auto held = registry_->lock();
        registry_->wizard_requested()(registry_->find("FROM THREAD"));
    });
    // The join comes before the wait, so by then the request is already queued. wait spins the
    // event loop for up to 30 s until opened fires.
    crawler.join();
    ASSERT_TRUE(opened.wait(30000));
    EXPECT_EQ(seen, ui);
    EXPECT_EQ(name, "FROM THREAD");
    ASSERT_NE(launcher.current(), nullptr);
    EXPECT_TRUE(launcher.current()->isVisible());
    EXPECT_NE(launcher.current()->StartPage(), nullptr);
    // Type 15 maps to picture 175.
    EXPECT_EQ(launcher.current()->StartPage()->PictureId(), 175);
}

TEST_F(WizardTest, AnObjectPurgedBeforeTheRequestArrivesOpensNothing) {
    object* gone = Device("GONE", 14, 1);
    object* kept = Device("KEPT", 14, 2);
    velkor::wizard_launcher launcher(registry_);
    launcher.set_modal(false);
    QSignalSpy opened(&launcher, &velkor::wizard_launcher::opened);
    // GONE is requested while it still exists. The purge then removes it, because root is marked
    // absent and only KEPT is marked present.
    registry_->wizard_requested()(gone);
    registry_->root()->set_present(false);
    kept->set_present(true);
    registry_->purge();
    ASSERT_EQ(registry_->find("GONE"), nullptr);
    // Requests arrive in order: once KEPT's has, GONE's has been dropped.
    launcher.request(kept);
    ASSERT_TRUE(opened.wait(30000));
    // Any further queued emission is flushed here, so a count of 1 shows that GONE opened nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(launcher.current()->Subject().name, "KEPT");
}

TEST_F(WizardTest, RunSetupWizardRunsAModalSheetWithoutParent) {
    object* obj = Device("MODAL", 19, 4);
    bool seen = false;
    // A zero-delay timer fires inside RunSetupWizard's exec() loop, where the sheet is the active
    // modal widget. If the ASSERT fails, it only leaves the lambda: seen stays false and the
    // EXPECT below reports it.
    QTimer::singleShot(0, [&] {
        auto* sheet = qobject_cast<QWizard*>(QApplication::activeModalWidget());
        ASSERT_NE(sheet, nullptr);
        seen = sheet->parent() == nullptr && sheet->isModal() &&
               static_cast<CStartPage*>(sheet->currentPage())->PictureId() == 181;
        // reject() ends the modal exec(), so RunSetupWizard returns.
        sheet->reject();
    });
    RunSetupWizard(obj);
    EXPECT_TRUE(seen);
}

}  // namespace
