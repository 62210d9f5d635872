// The N104 recorder page offscreen: its texts in both languages (PNGs), the
// split-size field while typing and spinning, and, in the properties dialog
// of a registered kind-6 object, the recorder's settings read from and
// written to a simulated memory card whose image mtools reads back: OK writes,
// Cancel writes nothing, a write the card refused keeps the dialog open and
// names the setting, Cancel after it puts the read settings back, and settings
// that could not be read are never written over the card's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "buscore/ftdi/FtdiLibraries.h"
#include "n104_support.h"
#include "sim/ftdi/FtdiSimHost.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/n104/card.h"
#include "velkor/devicemanager/n104/device_n104.h"
#include "velkor/devicemanager/properties/n104_tab.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

namespace {

namespace simftdi = velkor::sim::ftdi;
using devicemanager_test::LanguageScope;
using velkor::object;
using velkor::strings::language;

// The same serial names the simulated card in AttachCard and the device whose faults
// VelkorFtdiSim_SetFaults switches on and off, so the two must stay equal.
const std::string kSerial = "N104TAB";
// Used both as the wait for the setup writes and as the page's write limit, so one slow card
// operation does not fail a test.
constexpr auto kLimit = std::chrono::seconds(60);  // generous: the machine may be busy

// The directory comes from the build through DM_SCREENSHOT_DIR and is created here on each call,
// so saving a PNG does not fail on a fresh build tree.
QString ScreenshotPath(const QString& name) {
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// Returns the first child of type W whose control id equals id, or nullptr when none matches;
// callers dereference the result unchecked, so every id passed must exist on the page with that
// widget type.
template <class W>
W* Control(QWidget& page, int id) {
    for (W* w : page.findChildren<W*>())
        if (velkor::qt::control_id(w) == id)
            return w;
    return nullptr;
}

// Builds the exact config.ini text the card is expected to hold, compared byte for byte with
// CardFile; for example SettingsText(1, 10, 1) is
// "[rec_param]\ncycle_rec=1\nfile_size=10\n[auto_start]\nall=1\n", so the key order and the final
// newline matter.
std::string SettingsText(int cyclic, int size, int autostart) {
    return "[rec_param]\ncycle_rec=" + std::to_string(cyclic) +
           "\nfile_size=" + std::to_string(size) +
           "\n[auto_start]\nall=" + std::to_string(autostart) + "\n";
}

class N104TabTest : public ::testing::Test {
protected:
    void SetUp() override {
        devicemanager_test::App();
        // An ASSERT in SetUp stops the test before its body runs, so no test reaches the simulated
        // FTDI device when the libraries failed to load; FtdiLoadProblem says why.
        ASSERT_TRUE(LoadFtdiLibraries(FtdiLibraryConfig{VELKOR_FTDI_SIM_DIR})) << FtdiLoadProblem();
        // Resetting the simulator clears cards and faults that an earlier test may have left
        // behind.
        VelkorFtdiSim_Reset();
        simftdi::UseHostClock();
    }
    // The teardown runs in reverse order of dependence: the dialog, which holds the recorder
    // object, goes before the page and the registry, the card drives are closed while the
    // simulator is still loaded, and the libraries are freed last because every call before it
    // goes into them.
    void TearDown() override {
        dialog_.reset();
        page_.reset();
        registry_.reset();
        for (int d = 0; d < velkor::n104::kCardDrives; ++d)
            velkor::n104::card_close(d);
        VelkorFtdiSim_Reset();
        // Undoes UseHostClock from SetUp so the next test starts without a clock installed in the
        // simulator.
        VelkorFtdiSim_SetClock(nullptr);
        FreeFtdiLibraries();
    }

    // A card image that dosfstools made, attached as the recorder's card;
    // false (the test skips) without the tools.
    bool AttachCard() {
        // ASSERT and GTEST_SKIP only end the function they are in, so the reason is kept in skip_
        // and the caller skips from the test body.
        if (const std::string missing = n104test::MissingTools(); !missing.empty()) {
            skip_ = "needs dosfstools and mtools; missing: " + missing;
            return false;
        }
        image_ = dir_ / "card.img";
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function returning
        // bool; mkfs.fat -C creates a new FAT16 image of 16384 one-kilobyte blocks.
        EXPECT_EQ(n104test::RunTool({"mkfs.fat", "-F", "16", "-C", image_, "16384"}), 0);
        // An empty string from AttachCard means the image is now the card behind kSerial.
        EXPECT_EQ(simftdi::AttachCard(kSerial, "N104 card", image_), "");
        return true;
    }
    // A failed mtype gives "<no file>" rather than an empty string, so a missing file can never
    // compare equal to expected text and shows plainly in the failure.
    std::string CardFile() {
        std::string out;
        return n104test::Mtools("mtype", image_, {"::config.ini"}, &out) == 0 ? out : "<no file>";
    }

    // The registry's kind-6 object, as no crawler makes one.
    object::ptr Recorder() {
        // The object is added with no parent argument, so the registry places it; a null result or
        // a parentless object gives nullptr, which the tests check before use.
        object* obj = registry_->add("N104 1", object::kind_n104, nullptr);
        if (obj == nullptr || obj->parent() == nullptr)
            return nullptr;
        // The registry lock is held while the parent's children map is read; at() throws if the
        // name is absent rather than returning an empty pointer.
        const auto held = registry_->lock();
        return obj->parent()->children().at("N104 1");
    }

    // The dialog takes ownership of the object pointer; show and processEvents let it build its
    // pages before the tab count is read. Page 1 is the recorder page, and dynamic_cast gives
    // nullptr when that page is of another type.
    CN104Tab* Open(object::ptr obj) {
        dialog_ = std::make_unique<CPropertiesDlg>(std::move(obj), nullptr,
                                                   CPropertiesDlg::RealServices());
        dialog_->show();
        QApplication::processEvents();
        return dialog_->Tabs()->count() > 1 ? dynamic_cast<CN104Tab*>(dialog_->Tabs()->Page(1))
                                            : nullptr;
    }

    // clock_ is declared before scoped_, which is initialised from it, so it exists first and is
    // destroyed last.
    velkor::platform::VirtualClock clock_;
    velkor::platform::ScopedClock scoped_{clock_};
    // The card image and any config.ini copied onto it live in this directory.
    velkor::testing::TempDir dir_;
    std::string image_;
    std::string skip_;
    // Each test case replaces the registry with a new one, so "N104 1" can be added again without
    // colliding with the previous case's object.
    std::unique_ptr<velkor::factory> registry_ = std::make_unique<velkor::factory>();
    std::unique_ptr<CPropertiesDlg> dialog_;
    std::unique_ptr<CN104Tab> page_;
};

TEST_F(N104TabTest, AKindSixObjectGetsThePageAfterTheCommonOneInBothLanguages) {
    struct Case {
        language lang;
        QStringList tabs;
        QString registration, cyclic, split, no_split, unit, autostart_group, autostart,
            read_failed;
        QString png;
    };
    const Case cases[] = {
        {language::neutral,
         {"Common", "Options"},
         "Registration",
         "Cyclic record",
         "Split a file on a part:",
         "Without split",
         "Mbytes",
         "Autostart",
         "Automatic data stream recording",
         "The recorder's settings could not be read: the defaults are shown.",
         "n104-tab-en.png"},
        {language::russian,
         {"Общие", "Параметры"},
         "Регистрация",
         "Циклическая запись",
         "Разбивать файл на части:",
         "Без разбивки",
         "Мбайт",
         "Авто-старт",
         "Автоматическая запись потока данных",
         "Не удалось прочитать настройки регистратора: показаны значения по умолчанию.",
         "n104-tab-ru.png"},
    };
    // Each language gets a newly opened dialog on a newly added object, which holds no settings,
    // so the read fails and the defaults with the warning are shown.
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        // Never written: the read fails, the defaults are shown and the page says so.
        CN104Tab* page = Open(Recorder());
        ASSERT_NE(page, nullptr);
        QStringList tabs;
        for (int i = 0; i < dialog_->Tabs()->count(); ++i)
            tabs << dialog_->Tabs()->tabText(i);
        EXPECT_EQ(tabs, c.tabs);
        // The group boxes and plain labels have no accessors on the page, so they are found by
        // their control ids.
        EXPECT_EQ(Control<QGroupBox>(*page, 9001)->title(), c.registration);
        EXPECT_EQ(page->CyclicBox()->text(), c.cyclic);
        EXPECT_EQ(Control<QLabel>(*page, 9003)->text(), c.split);
        EXPECT_EQ(page->SizeEdit()->text(), c.no_split);
        EXPECT_EQ(Control<QLabel>(*page, 9006)->text(), c.unit);
        EXPECT_EQ(Control<QGroupBox>(*page, 9007)->title(), c.autostart_group);
        EXPECT_EQ(page->AutostartBox()->text(), c.autostart);
        EXPECT_FALSE(page->CyclicBox()->isChecked());
        EXPECT_FALSE(page->AutostartBox()->isChecked());
        EXPECT_TRUE(page->ReadFailed());
        EXPECT_FALSE(page->ReadFailedLabel()->isHidden());
        EXPECT_EQ(page->ReadFailedLabel()->text(), c.read_failed);
        // Only the right-alignment bit is compared, so other alignment flags on the field do not
        // matter.
        EXPECT_EQ(page->SizeEdit()->alignment() & Qt::AlignRight, Qt::AlignRight);
        // Selecting the recorder page before grabbing makes the screenshot show it instead of the
        // common page.
        dialog_->Tabs()->SelectPage(1);
        QApplication::processEvents();
        EXPECT_TRUE(dialog_->grab().save(ScreenshotPath(c.png)));
        // The dialog is destroyed before the registry is replaced, since it still holds the old
        // registry's object.
        dialog_.reset();
        registry_ = std::make_unique<velkor::factory>();
    }
}

TEST_F(N104TabTest, TheSizeFieldFollowsTypingAndTheSpin) {
    using Step = std::function<void(CN104Tab&)>;
    // type appends at the cursor, replace selects everything first, and paste inserts the text
    // directly, bypassing the key handling that keyClicks goes through.
    auto type = [](const char* text) {
        return Step([text](CN104Tab& p) { QTest::keyClicks(p.SizeEdit(), text); });
    };
    auto replace = [](const char* text) {
        return Step([text](CN104Tab& p) {
            p.SizeEdit()->selectAll();
            QTest::keyClicks(p.SizeEdit(), text);
        });
    };
    const Step erase = [](CN104Tab& p) {
        p.SizeEdit()->selectAll();
        QTest::keyClick(p.SizeEdit(), Qt::Key_Backspace);
    };
    auto paste = [](const char* text) {
        return Step([text](CN104Tab& p) {
            p.SizeEdit()->selectAll();
            p.SizeEdit()->insert(QString::fromUtf8(text));
        });
    };
    // The spin's buttons are clicked rather than the field's keys pressed, so the step runs
    // through the spin itself.
    const Step up = [](CN104Tab& p) { p.Spin()->Up()->click(); };
    const Step down = [](CN104Tab& p) { p.Spin()->Down()->click(); };
    struct Case {
        const char* what;
        Step step;
        QString shown;
    };
    struct Run {
        language lang;
        std::vector<Case> cases;
    };
    const QString none = "Without split", noneRu = "Без разбивки";
    // The first case does nothing, so it checks the text Fill shows for a recorder with no
    // settings.
    const Step nothing = [](CN104Tab&) {};
    const Run runs[] = {
        {language::neutral,
         {
             {"start", nothing, none},
             {"type 10", replace("10"), "10"},
             {"a letter is not typed", type("x"), "10"},
             {"type 5000", replace("5000"), "4096"},
             {"up at the limit", up, "4096"},
             {"erase", erase, none},
             {"up from no split", up, "1"},
             {"up", up, "2"},
             {"down", down, "1"},
             {"down to no split", down, none},
             {"down below no split", down, none},
             {"paste a word", paste("abc"), none},
             {"paste a negative size", paste("-7"), none},
             {"paste the no-split text in capitals", paste("WITHOUT SPLIT"), none},
         }},
        {language::russian,
         {
             {"start", nothing, noneRu},
             {"up from no split", up, "1"},
             {"paste the no-split text", paste("без РАЗБИВКИ"), noneRu},
             {"type 12", replace("12"), "12"},
         }},
    };
    // Each step builds on the text left by the one before: "type 5000" shows "4096", "up at the
    // limit" leaves 4096, "erase" gives the no-split text, and "up" from there gives "1".
    for (const auto& run : runs) {
        LanguageScope scope(run.lang);
        page_ = std::make_unique<CN104Tab>();
        // The page is built on its own, without a dialog: InitDialog, then Fill with a fresh
        // object that holds no settings.
        page_->InitDialog();
        page_->Fill(Recorder());
        page_->show();
        for (const auto& c : run.cases) {
            c.step(*page_);
            EXPECT_EQ(page_->SizeEdit()->text(), c.shown) << c.what;
            // The number behind the field must match what is shown; toInt of the no-split text is
            // 0, so no split must read back as a file size of 0.
            EXPECT_EQ(page_->Values().file_size, c.shown.toInt()) << c.what;
        }
        page_.reset();
        registry_ = std::make_unique<velkor::factory>();
    }
}

TEST_F(N104TabTest, OkWritesTheSettingsToTheCard) {
    if (!AttachCard())
        GTEST_SKIP() << skip_;
    using Edit = std::function<void(CN104Tab&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::string written;
    };
    const Case cases[] = {
        {"size 10 and autostart",
         [](CN104Tab& p) {
             p.SizeEdit()->selectAll();
             QTest::keyClicks(p.SizeEdit(), "10");
             p.AutostartBox()->click();
         },
         SettingsText(1, 10, 1)},
        {"5000 is 4096, erased is no split",
         [](CN104Tab& p) {
             p.SizeEdit()->selectAll();
             QTest::keyClicks(p.SizeEdit(), "5000");
             EXPECT_EQ(p.SizeEdit()->text(), "4096");
             p.SizeEdit()->selectAll();
             QTest::keyClick(p.SizeEdit(), Qt::Key_Backspace);
             p.CyclicBox()->click();
         },
         SettingsText(0, 0, 0)},
    };
    for (const auto& c : cases) {
        object::ptr recorder = Recorder();
        ASSERT_NE(recorder, nullptr);
        // Writing known settings first and waiting for the card lets the page read them, so
        // ReadFailed is false and OK is allowed to write.
        recorder->n104_device()->write_settings(true, 0, false);
        ASSERT_EQ(recorder->n104_device()->wait_for_write(kLimit), velkor::nxxx::n104_ok);
        ASSERT_EQ(CardFile(), SettingsText(1, 0, 0));

        CN104Tab* page = Open(recorder);
        ASSERT_NE(page, nullptr) << c.what;
        EXPECT_FALSE(page->ReadFailed());
        EXPECT_TRUE(page->ReadFailedLabel()->isHidden());
        EXPECT_TRUE(page->CyclicBox()->isChecked());
        // The written size 0 is shown as the no-split text, not as "0".
        EXPECT_EQ(page->SizeEdit()->text(), "Without split");
        EXPECT_FALSE(page->AutostartBox()->isChecked());
        // From the read (1, 0, 0): the first case types 10 and ticks autostart, giving (1, 10, 1);
        // the second clamps 5000 to 4096, erases to no split and unticks cyclic, giving (0, 0, 0).
        c.edit(*page);
        // The limit is set before OK, so the save waits up to kLimit for the card to confirm the
        // write.
        page->SetWriteLimit(kLimit);
        dialog_->OkButton()->click();
        EXPECT_EQ(dialog_->result(), QDialog::Accepted) << c.what;
        EXPECT_TRUE(dialog_->ErrorLabel()->isHidden()) << c.what;
        EXPECT_EQ(CardFile(), c.written) << c.what;
        // The device's own copy must match the card too, not only the file that mtools reads back.
        EXPECT_EQ(recorder->n104_device()->settings_text(), c.written) << c.what;
        dialog_.reset();
        recorder.reset();
        registry_ = std::make_unique<velkor::factory>();
    }
}

TEST_F(N104TabTest, CancelLeavesTheRecorderUntouched) {
    if (!AttachCard())
        GTEST_SKIP() << skip_;
    object::ptr recorder = Recorder();
    // The page starts from (0, 300, 1); ticking cyclic and spinning up to 301 changes both, and
    // Cancel must write neither.
    recorder->n104_device()->write_settings(false, 300, true);
    ASSERT_EQ(recorder->n104_device()->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    const std::string before = SettingsText(0, 300, 1);
    ASSERT_EQ(CardFile(), before);

    CN104Tab* page = Open(recorder);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->SizeEdit()->text(), "300");
    EXPECT_TRUE(page->AutostartBox()->isChecked());
    page->CyclicBox()->click();
    page->Spin()->Up()->click();
    EXPECT_EQ(page->SizeEdit()->text(), "301");
    dialog_->CancelButton()->click();
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    EXPECT_EQ(recorder->n104_device()->settings_text(), before);
    // An unchanged last write result shows that Cancel started no write of its own.
    EXPECT_EQ(recorder->n104_device()->last_write_result(), velkor::nxxx::n104_ok);
    EXPECT_EQ(CardFile(), before);
}

TEST_F(N104TabTest, CancelAfterARefusedOkPutsTheReadSettingsBack) {
    if (!AttachCard())
        GTEST_SKIP() << skip_;
    object::ptr recorder = Recorder();
    recorder->n104_device()->write_settings(true, 25, false);
    ASSERT_EQ(recorder->n104_device()->wait_for_write(kLimit), velkor::nxxx::n104_ok);
    const std::string before = SettingsText(1, 25, 0);

    CN104Tab* page = Open(recorder);
    ASSERT_NE(page, nullptr);
    page->SetWriteLimit(kLimit);
    page->AutostartBox()->click();
    // A bad-CRC fault makes the card refuse OK's write, so the dialog stays open with its error
    // shown.
    VelkorFtdiSim_SetFaults(kSerial.c_str(), VELKOR_FTDI_SIM_BAD_CRC);
    dialog_->OkButton()->click();
    ASSERT_FALSE(dialog_->ErrorLabel()->isHidden());
    // The fault is cleared before Cancel, so anything Cancel puts back can reach the card, and the
    // final checks see the card's true state.
    VelkorFtdiSim_SetFaults(kSerial.c_str(), 0);
    dialog_->CancelButton()->click();
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    EXPECT_EQ(recorder->n104_device()->settings_text(), before);
    EXPECT_EQ(recorder->n104_device()->last_write_result(), velkor::nxxx::n104_ok);
    EXPECT_EQ(CardFile(), before);
}

// The card holds settings the page could not read (the recorder object has
// none): OK never writes the page's defaults over them.
TEST_F(N104TabTest, SettingsThatCouldNotBeReadAreNeverWritten) {
    if (!AttachCard())
        GTEST_SKIP() << skip_;
    const std::string onCard = SettingsText(1, 300, 1);
    // The file is copied straight into the image with mcopy, bypassing the recorder object, so the
    // card holds settings that the object has none of.
    velkor::testing::WriteFile(dir_ / "config.ini", onCard);
    ASSERT_EQ(n104test::Mtools("mcopy", image_, {dir_ / "config.ini", "::config.ini"}), 0);
    ASSERT_EQ(CardFile(), onCard);
    using Edit = std::function<void(CN104Tab&)>;
    struct Case {
        const char* what;
        Edit edit;
        language lang;
        QString refused;  // empty: OK closes the dialog
    };
    const Case cases[] = {
        {"nothing changed", [](CN104Tab&) {}, language::neutral, ""},
        {"a size typed",
         [](CN104Tab& p) {
             p.SizeEdit()->selectAll();
             QTest::keyClicks(p.SizeEdit(), "64");
         },
         language::neutral,
         "Recorder settings: the settings could not be read, so nothing was written"},
        {"autostart set", [](CN104Tab& p) { p.AutostartBox()->click(); }, language::russian,
         "Настройки регистратора: настройки не удалось прочитать, поэтому ничего не записано"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        object::ptr recorder = Recorder();
        CN104Tab* page = Open(recorder);
        ASSERT_NE(page, nullptr) << c.what;
        ASSERT_TRUE(page->ReadFailed()) << c.what;
        page->SetWriteLimit(kLimit);
        c.edit(*page);
        dialog_->OkButton()->click();
        // Unchanged defaults let OK close with nothing written; any edit makes OK refuse, naming
        // the setting in the window's language, and Cancel then closes.
        if (c.refused.isEmpty()) {
            EXPECT_EQ(dialog_->result(), QDialog::Accepted) << c.what;
        } else {
            EXPECT_TRUE(dialog_->isVisible()) << c.what;
            EXPECT_NE(dialog_->result(), QDialog::Accepted) << c.what;
            EXPECT_TRUE(dialog_->ErrorLabel()->text().contains(c.refused))
                << c.what << ": " << dialog_->ErrorLabel()->text().toStdString();
            dialog_->CancelButton()->click();
            EXPECT_EQ(dialog_->result(), QDialog::Rejected) << c.what;
        }
        // In every case neither the device nor the card holds the page's values: the device stays
        // empty and the card keeps what mcopy put there.
        EXPECT_EQ(recorder->n104_device()->settings_text(), "") << c.what;
        EXPECT_EQ(CardFile(), onCard) << c.what;
        dialog_.reset();
        recorder.reset();
        registry_ = std::make_unique<velkor::factory>();
    }
}

TEST_F(N104TabTest, AWriteTheCardRefusedIsReportedAndNotTakenAsSaved) {
    struct Case {
        const char* what;
        bool card;
        unsigned faults;
        language lang;
        QString reason;  // in the window's language
    };
    const Case cases[] = {
        {"no card", false, 0, language::neutral,
         "Recorder settings: memory card: the card cannot be reached"},
        {"no card, in Russian", false, 0, language::russian,
         "Настройки регистратора: карта памяти: карта недоступна"},
        {"bad check values", true, VELKOR_FTDI_SIM_BAD_CRC, language::neutral,
         "Recorder settings: memory card: the card failed a transfer"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        // Only cases with a card attach one; a skip here ends the whole test, so the card cases
        // come after the no-card ones, which have already run by then.
        if (c.card && !AttachCard())
            GTEST_SKIP() << skip_;
        object::ptr recorder = Recorder();
        // Settings the page can read (the card holds them when there is one).
        recorder->n104_device()->write_settings(false, 0, false);
        // The wait's result is not checked: in the no-card cases there is no card to confirm the
        // write.
        recorder->n104_device()->wait_for_write(kLimit);
        // Faults are switched on after the setup write, so only OK's write meets them; with 0 they
        // change nothing.
        VelkorFtdiSim_SetFaults(kSerial.c_str(), c.faults);
        CN104Tab* page = Open(recorder);
        ASSERT_NE(page, nullptr) << c.what;
        page->SetWriteLimit(kLimit);
        page->SizeEdit()->selectAll();
        QTest::keyClicks(page->SizeEdit(), "64");
        dialog_->OkButton()->click();
        // The dialog stays open and names the setting with the reason.
        EXPECT_TRUE(dialog_->isVisible()) << c.what;
        EXPECT_NE(dialog_->result(), QDialog::Accepted) << c.what;
        EXPECT_FALSE(dialog_->ErrorLabel()->isHidden()) << c.what;
        EXPECT_TRUE(dialog_->ErrorLabel()->text().contains(c.reason))
            << c.what << ": " << dialog_->ErrorLabel()->text().toStdString();
        if (c.card) {
            // The refused write leaves the card with the (0, 0, 0) written during setup.
            EXPECT_EQ(CardFile(), SettingsText(0, 0, 0)) << c.what;
            // The fault gone, OK again writes and closes the dialog.
            VelkorFtdiSim_SetFaults(kSerial.c_str(), 0);
            // The page still holds 64, so the second OK writes (0, 64, 0) now that the fault is
            // gone.
            dialog_->OkButton()->click();
            EXPECT_EQ(dialog_->result(), QDialog::Accepted) << c.what;
            EXPECT_EQ(CardFile(), SettingsText(0, 64, 0)) << c.what;
        }
        dialog_.reset();
        recorder.reset();
        registry_ = std::make_unique<velkor::factory>();
    }
}

}  // namespace
