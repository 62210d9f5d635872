// The sampling-frequency, digital-port, Ethernet and synchronisation pages
// offscreen in the properties dialog, against a real KivServer on KADC's
// simulated devices: each page shows what the device has, a change reaches
// the device (read back through the payload), Cancel puts the live changes
// back, and a refused or unfitting setting is reported, never taken as saved.
// Texts in both languages; PNGs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>

#include <tuple>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/testing/Wait.h"
// Before the pages: it needs the standard library unshadowed.
#include "ServedDevices.h"

// Last: they open velkor::std.
#include "velkor/devicemanager/properties/dig_port_tab.h"
#include "velkor/devicemanager/properties/frequency_tab.h"
#include "velkor/devicemanager/properties/ip_address_tab.h"
#include "velkor/devicemanager/properties/sync_tab.h"

namespace {

using devicemanager_test::LanguageScope;
using devicemanager_test::ServedDevices;
using velkor::object;
using velkor::properties::page_kind;
using velkor::strings::language;

// NETA has every setting; DENY refuses every write (and keeps its PPS byte);
// PTPO has PTP only and a 12-line port; BARE has none of them.
constexpr const char* kDevices =
    "[Type14]\nBackend=none\n"
    "[Sim14.0]\nName=NETA\nSerial=1401\nChannels=2\nFrequencies=1000,2000,5000\n"
    "Frequency=2000\nDacChannels=1\nDacFrequencies=1000,10000\nDacFrequency=1000\n"
    "DigitalLines=8\nDigitalInput=0x5\nEthernet=1\nIp=10.1.2.3\nIpPort=6001\n"
    "Mac=02-11-22-33-44-55\nIpTimeout=150\nFullDuplex=1\nSpeed100=1\nPtp=1\nPtpDomain=2\n"
    "Gps=1\nGpsSatellites=6\n"
    "[Sim14.1]\nName=DENY\nSerial=1402\nChannels=2\nFrequencies=1000,2000,5000\n"
    "Frequency=2000\nDigitalLines=8\nEthernet=1\nPtp=1\nGps=1\nGpsPps=0\n"
    "Refuse=Ethernet,Ptp,Frequency,Digital,Sync\n"
    "[Sim16.0]\nName=PTPO\nSerial=1601\nChannels=2\nDigitalLines=12\nPtp=1\n"
    "[Sim9.0]\nName=BARE\nSerial=901\nChannels=2\n";

QString ScreenshotPath(const QString& name) {
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

template <class W>
W* Child(QWidget* page, int id) {
    for (W* w : page->findChildren<W*>())
        if (velkor::qt::control_id(w) == id)
            return w;
    return nullptr;
}

std::vector<bool> Bits(velkor::std::device& d,
                       int (velkor::std::device::*list)(std::vector<bool>&)) {
    std::vector<bool> bits;
    (d.*list)(bits);
    return bits;
}

struct Ethernet {
    std::uint8_t ip[4] = {}, mask[4] = {}, gateway[4] = {}, mac[6] = {};
    std::uint16_t port = 0, timeout = 0;
    bool full_duplex = false, speed100 = false;
    bool read(velkor::std::device& d) {
        return d.read_ethernet(ip, mask, gateway, port, mac, timeout, full_duplex, speed100);
    }
    auto key() const {
        return std::tuple(std::vector<int>(ip, ip + 4), std::vector<int>(mask, mask + 4),
                          std::vector<int>(gateway, gateway + 4), std::vector<int>(mac, mac + 6),
                          port, timeout, full_duplex, speed100);
    }
};

class DevicePagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        devicemanager_test::App();
        served_ = std::make_unique<ServedDevices>(kDevices, "dmpages");
        served_->Start(KIVSERVER);
        served_->CrawlUntil([] { return served_->Has({"NETA", "DENY", "PTPO", "BARE"}); });
    }
    static void TearDownTestSuite() { served_.reset(); }

    void SetUp() override { ASSERT_TRUE(served_->Started()); }
    void TearDown() override { dialog_.reset(); }

    // The registry's shared pointer of a device (the dialog holds it so).
    static object::ptr Shared(const char* name) {
        const auto held = served_->Registry().lock();
        object* obj = served_->Registry().find(name);
        if (obj == nullptr || obj->parent() == nullptr)
            return nullptr;
        return obj->parent()->children().at(name);
    }
    static velkor::std::device& Device(const char* name) {
        return *velkor::std::device_of(served_->Registry().find(name));
    }

    template <class Page>
    Page* Open(const char* name, page_kind kind) {
        auto obj = Shared(name);
        EXPECT_TRUE(obj) << name;
        if (!obj)
            return nullptr;
        dialog_ = std::make_unique<CPropertiesDlg>(obj);
        dialog_->show();
        QApplication::processEvents();
        auto* page = dynamic_cast<Page*>(dialog_->FixedPage(kind));
        if (page != nullptr) {
            dialog_->Tabs()->SelectPage(dialog_->Tabs()->indexOf(page));
            QApplication::processEvents();
        }
        return page;
    }
    // Cancel, and the dialog's end: what goes back to the device is sent on
    // the device's worker.
    void CancelAndWait() {
        dialog_->OnCancel();
        EXPECT_TRUE(velkor::testing::WaitUntil([&] {
            QApplication::processEvents();
            return !dialog_->Restoring() && dialog_->isHidden();
        }));
    }
    void Shot(const QString& name) {
        QApplication::processEvents();
        EXPECT_TRUE(dialog_->grab().save(ScreenshotPath(name), "PNG")) << name.toStdString();
    }

    inline static std::unique_ptr<ServedDevices> served_;
    std::unique_ptr<CPropertiesDlg> dialog_;
};

TEST_F(DevicePagesTest, PagesOfEachDeviceAndTheirTextsInBothLanguages) {
    struct Case {
        language lang;
        const char* suffix;
        const char* freq;
        const char* port;
        const char* sync;
    } cases[] = {
        {language::neutral, "en", "Sampling frequency", "Digital port", "Synchronization"},
        {language::russian, "ru", "Частота дискретизации", "Цифровой порт", "Синхронизация"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        auto* freq = Open<CFrequencyTab>("NETA", page_kind::frequency);
        ASSERT_NE(freq, nullptr);
        QStringList titles;  // without the modified mark
        for (int i = 0; i < dialog_->Tabs()->count(); ++i)
            titles << dialog_->Tabs()->tabText(i).remove('*');
        EXPECT_TRUE(titles.contains(c.freq)) << titles.join("|").toStdString();
        EXPECT_TRUE(titles.contains(c.port)) << titles.join("|").toStdString();
        EXPECT_TRUE(titles.contains("Ethernet")) << titles.join("|").toStdString();
        EXPECT_TRUE(titles.contains(c.sync)) << titles.join("|").toStdString();
        Shot(QString("device-page-frequency-%1.png").arg(c.suffix));
        for (const auto& [kind, name] :
             {std::pair{page_kind::dig_port, "digital-port"},
              std::pair{page_kind::ip_address, "ethernet"}, std::pair{page_kind::sync, "sync"}}) {
            CTab* page = dialog_->FixedPage(kind);
            ASSERT_NE(page, nullptr) << name;
            dialog_->Tabs()->SelectPage(dialog_->Tabs()->indexOf(page));
            Shot(QString("device-page-%1-%2.png").arg(name, c.suffix));
        }
        auto* port = dynamic_cast<CDigPortTab*>(dialog_->FixedPage(page_kind::dig_port));
        EXPECT_EQ(port->GroupBox(CDigPortTab::kOutputs)->CaptionBox()->text(),
                  c.lang == language::russian ? "Управление состоянием на выходе"
                                              : "Controlling the state at the output");
        EXPECT_EQ(port->LineBox(CDigPortTab::kInputs, 0)->text(), "1");
        dialog_->OnCancel();
    }
    // A device without a port, network or synchronisation gets none of those pages.
    Open<CFrequencyTab>("BARE", page_kind::frequency);
    EXPECT_NE(dialog_->FixedPage(page_kind::frequency), nullptr);
    for (page_kind kind : {page_kind::dig_port, page_kind::ip_address, page_kind::sync})
        EXPECT_EQ(dialog_->FixedPage(kind), nullptr);
    dialog_->OnCancel();
}

TEST_F(DevicePagesTest, RatesAreListedChangedLiveAndCancelPutsThemBack) {
    auto& neta = Device("NETA");
    const float adcBefore = neta.adc_frequency(), dacBefore = neta.dac_frequency();
    auto* page = Open<CFrequencyTab>("NETA", page_kind::frequency);
    ASSERT_NE(page, nullptr);
    QComboBox* adc = page->AdcCombo();
    ASSERT_EQ(adc->count(), 3);
    EXPECT_EQ(adc->itemText(0), "1000");
    EXPECT_EQ(adc->currentText().toFloat(), adcBefore);
    EXPECT_EQ(page->DacCombo()->count(), 2);
    EXPECT_EQ(page->DacCombo()->currentText().toFloat(), dacBefore);

    const int other = adc->currentIndex() == 2 ? 0 : 2;
    adc->setCurrentIndex(other);  // as a user's choice does
    EXPECT_EQ(neta.adc_frequency(), adc->itemText(other).toFloat());
    const int dacOther = page->DacCombo()->currentIndex() == 1 ? 0 : 1;
    page->DacCombo()->setCurrentIndex(dacOther);
    EXPECT_EQ(neta.dac_frequency(), page->DacCombo()->itemText(dacOther).toFloat());

    // An output switched on the port page goes back with Cancel too.
    auto* port = dynamic_cast<CDigPortTab*>(dialog_->FixedPage(page_kind::dig_port));
    ASSERT_NE(port, nullptr);
    const auto outputsBefore = Bits(neta, &velkor::std::device::digital_outputs);
    const auto enablesBefore = Bits(neta, &velkor::std::device::digital_output_enables);
    port->LineBox(CDigPortTab::kOutputs, 3)->click();
    port->LineBox(CDigPortTab::kEnables, 3)->click();
    EXPECT_NE(Bits(neta, &velkor::std::device::digital_outputs), outputsBefore);

    CancelAndWait();
    EXPECT_EQ(neta.adc_frequency(), adcBefore);
    EXPECT_EQ(neta.dac_frequency(), dacBefore);
    EXPECT_EQ(Bits(neta, &velkor::std::device::digital_outputs), outputsBefore);
    EXPECT_EQ(Bits(neta, &velkor::std::device::digital_output_enables), enablesBefore);
}

// Cancel while the data server does not answer (stopped): the dialog ends
// after one request's time limit (3 s), where it waited as long for every
// setting it asked about before, and names the rate it could not put back;
// the device keeps that rate.
TEST_F(DevicePagesTest, CancelWhileTheServerIsStoppedEndsAndNamesTheRateNotPutBack) {
    auto& neta = Device("NETA");
    const float before = neta.adc_frequency();
    auto* page = Open<CFrequencyTab>("NETA", page_kind::frequency);
    ASSERT_NE(page, nullptr);
    QComboBox* adc = page->AdcCombo();
    const int other = adc->currentIndex() == 2 ? 0 : 2;
    adc->setCurrentIndex(other);
    const float changed = adc->itemText(other).toFloat();
    ASSERT_EQ(neta.adc_frequency(), changed);

    // However the test ends, the server answers again for the others.
    struct Resume {
        ~Resume() { served_->Signal(SIGCONT); }
    } resume;
    ASSERT_TRUE(served_->Pause());
    dialog_->OnCancel();
    EXPECT_TRUE(velkor::testing::WaitUntil(
        [&] {
            QApplication::processEvents();
            return !dialog_->Restoring() && dialog_->isHidden();
        },
        std::chrono::seconds(30)));
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "notRestored" && w->isVisible())
            box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(),
              "These settings could not be put back: ADC sampling frequency: the data server did "
              "not answer");
    delete box;

    served_->Signal(SIGCONT);
    EXPECT_EQ(neta.adc_frequency(), changed) << "the rate named is the device's";
    neta.set_adc_frequency(&before);
    EXPECT_EQ(neta.adc_frequency(), before);
}

// A rate the device refuses (DENY refuses every rate) is said at once and by
// OK, which keeps the dialog open; the combo shows the rate kept and the tab
// is not marked as changed. A device without a DAC (no DAC channel in its
// block) offers no DAC rate: a disabled "0".
TEST_F(DevicePagesTest, ARefusedRateShowsTheRateTheDeviceKeptAndNoRatesShowZero) {
    auto& deny = Device("DENY");
    const float kept = deny.adc_frequency();
    ASSERT_EQ(kept, 2000.f);
    auto* page = Open<CFrequencyTab>("DENY", page_kind::frequency);
    ASSERT_NE(page, nullptr);
    QComboBox* adc = page->AdcCombo();
    adc->setFocus();
    QTest::keyClick(adc, Qt::Key_Down);  // 5000, as a user chooses it
    EXPECT_EQ(deny.adc_frequency(), kept);
    EXPECT_EQ(adc->currentText().toFloat(), kept);
    const int tab = dialog_->Tabs()->indexOf(page);
    EXPECT_FALSE(dialog_->Tabs()->tabText(tab).contains('*')) << "nothing changed";
    EXPECT_EQ(dialog_->ErrorLabel()->text().toStdString(),
              "ADC sampling frequency was not changed: the device did not take 5000 Hz and runs "
              "at 2000 Hz");
    dialog_->OnOK();
    EXPECT_FALSE(dialog_->isHidden()) << "a refused setting is not taken as saved";
    // DENY refuses its Ethernet and synchronisation settings too.
    EXPECT_TRUE(dialog_->ErrorLabel()->text().startsWith(
        "These settings were not saved: ADC sampling frequency: the device did not take 5000 Hz "
        "and runs at 2000 Hz\n"))
        << dialog_->ErrorLabel()->text().toStdString();
    QComboBox* dac = page->DacCombo();
    EXPECT_FALSE(dac->isEnabled());
    ASSERT_EQ(dac->count(), 1);
    EXPECT_EQ(dac->currentText(), "0");
    dialog_->OnCancel();

    // No rates at all (a device the data server does not serve): one
    // disabled entry "0" in each combo.
    velkor::std::device lone;
    CFrequencyTab empty;
    empty.Fill(lone);
    for (QComboBox* combo : {empty.AdcCombo(), empty.DacCombo()}) {
        EXPECT_FALSE(combo->isEnabled());
        ASSERT_EQ(combo->count(), 1);
        EXPECT_EQ(combo->currentText(), "0");
    }
    empty.Revert();
}

TEST_F(DevicePagesTest, PortLinesShowTheDeviceAndClicksReachIt) {
    auto& neta = Device("NETA");
    const int off = 0;
    for (int bit = 0; bit < 8; ++bit) {
        ASSERT_EQ(neta.set_digital_output(&bit, off), 0);
        ASSERT_EQ(neta.set_digital_output_enable(&bit, off), 0);
    }
    auto* page = Open<CDigPortTab>("NETA", page_kind::dig_port);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->Lines(), 8);
    // Inputs show the outside's 0x5 and cannot be clicked.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(page->LineBox(CDigPortTab::kInputs, i)->isChecked(), i == 0 || i == 2) << i;
        EXPECT_FALSE(page->LineBox(CDigPortTab::kInputs, i)->isEnabled());
        EXPECT_EQ(velkor::qt::control_id(page->LineBox(CDigPortTab::kEnables, i)), 17 + i);
    }
    EXPECT_FALSE(page->GroupBox(CDigPortTab::kInputs)->CaptionBox()->isEnabled());
    EXPECT_EQ(page->GroupBox(CDigPortTab::kOutputs)->CaptionBox()->checkState(), Qt::Unchecked);

    // Enabling a line whose output is clear drives it low; clearing the
    // enable shows it high again.
    page->LineBox(CDigPortTab::kEnables, 0)->click();
    EXPECT_FALSE(page->LineBox(CDigPortTab::kInputs, 0)->isChecked());
    EXPECT_EQ(Bits(neta, &velkor::std::device::digital_output_enables)[0], true);
    EXPECT_FALSE(Bits(neta, &velkor::std::device::digital_inputs)[0]);
    page->LineBox(CDigPortTab::kEnables, 0)->click();
    EXPECT_TRUE(page->LineBox(CDigPortTab::kInputs, 0)->isChecked());

    // Some outputs set: indeterminate; a click on the caption clears them all
    // and writes every line.
    page->LineBox(CDigPortTab::kOutputs, 1)->click();
    page->LineBox(CDigPortTab::kOutputs, 5)->click();
    EXPECT_EQ(Bits(neta, &velkor::std::device::digital_outputs),
              (std::vector<bool>{0, 1, 0, 0, 0, 1, 0, 0}));
    QCheckBox* caption = page->GroupBox(CDigPortTab::kOutputs)->CaptionBox();
    EXPECT_EQ(caption->checkState(), Qt::PartiallyChecked);
    caption->click();
    EXPECT_EQ(Bits(neta, &velkor::std::device::digital_outputs), std::vector<bool>(8, false));
    EXPECT_EQ(caption->checkState(), Qt::Unchecked);
    caption->click();  // clear -> all set
    EXPECT_EQ(Bits(neta, &velkor::std::device::digital_outputs), std::vector<bool>(8, true));
    EXPECT_EQ(caption->checkState(), Qt::Checked);

    // Polled only while visible.
    EXPECT_TRUE(page->Polling());
    dialog_->Tabs()->SelectPage(0);
    QApplication::processEvents();
    EXPECT_FALSE(page->Polling());
    CancelAndWait();
    EXPECT_EQ(Bits(neta, &velkor::std::device::digital_outputs), std::vector<bool>(8, false));
}

TEST_F(DevicePagesTest, ARefusedLineShowsWhatTheDeviceKeeps) {
    auto* page = Open<CDigPortTab>("DENY", page_kind::dig_port);
    ASSERT_NE(page, nullptr);
    page->LineBox(CDigPortTab::kOutputs, 2)->click();
    EXPECT_FALSE(page->LineBox(CDigPortTab::kOutputs, 2)->isChecked());
    EXPECT_EQ(Bits(Device("DENY"), &velkor::std::device::digital_outputs),
              std::vector<bool>(8, false));
    // Said at once, naming the line; the tab is not marked as changed.
    EXPECT_TRUE(dialog_->ErrorLabel()->isVisibleTo(dialog_.get()));
    EXPECT_TRUE(dialog_->ErrorLabel()->text().startsWith(
        "Line 3 of the digital port was not switched: the device answered with an error (code "
        "13)"))
        << dialog_->ErrorLabel()->text().toStdString();
    EXPECT_FALSE(dialog_->Tabs()->tabText(dialog_->Tabs()->indexOf(page)).contains('*'));
    dialog_->OnCancel();
}

// The port of a module the data server no longer has: the page shows no
// levels of it (no box ticked or clickable), a click says that the device is
// gone (not that it refused), and Cancel has nothing to name, since nothing
// was changed.
TEST_F(DevicePagesTest, ThePortOfADeviceThatIsGoneShowsNothingAndCancelNamesNothing) {
    velkor::controls::ScopedControlFactory scripted(velkor::controls::kDataServerControlClass, [] {
        return std::make_unique<velkor::testing::ScriptedServer>();
    });
    velkor::server server;
    ASSERT_TRUE(server.Create(1000));
    auto* fake = dynamic_cast<velkor::testing::ScriptedServer*>(server.Control());
    ASSERT_NE(fake, nullptr);
    fake->port_width = 4;
    fake->outputs = 0b0101;
    fake->enables = 0b0011;
    velkor::std::device module;
    module.server = &server;
    module.number = 1;
    module.type = 19;
    module.dsp = 67;
    module.serial = 47120;
    CDigPortTab page;
    std::vector<std::string> said;
    page.SetFailureShow([&](const std::string& text) { said.push_back(text); });
    page.Fill(module);
    page.InitDialog();
    ASSERT_EQ(page.Lines(), 4);
    EXPECT_TRUE(page.LineBox(CDigPortTab::kOutputs, 0)->isChecked());

    fake->SetNumbersNow({{{19, 47130}, 1}});  // another module at its number
    page.Poll();
    for (const auto g : {CDigPortTab::kInputs, CDigPortTab::kOutputs, CDigPortTab::kEnables})
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(page.LineBox(g, i)->isChecked()) << g << " " << i;
            EXPECT_FALSE(page.LineBox(g, i)->isEnabled()) << g << " " << i;
        }
    fake->ClearCalls();
    EXPECT_FALSE(page.OnLineClicked(4 + 2, false));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "Line 2 of the digital port was not switched: the device is gone: the data server no "
              "longer has it, so nothing was sent");
    EXPECT_EQ(fake->Count("48("), 0);
    EXPECT_EQ(fake->Count("44("), 0);
    const auto revert = page.Revert();
    ASSERT_TRUE(revert);
    EXPECT_TRUE(revert().empty()) << "nothing was changed, so nothing is named";
    EXPECT_EQ(fake->Count("48("), 0);
}

TEST_F(DevicePagesTest, TwelveLinesUseASecondRowAndNoLinesShowTickedGroups) {
    auto* page = Open<CDigPortTab>("PTPO", page_kind::dig_port);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->Lines(), 12);
    QCheckBox* first = page->LineBox(CDigPortTab::kOutputs, 0);
    QCheckBox* eleventh = page->LineBox(CDigPortTab::kOutputs, 10);
    EXPECT_EQ(eleventh->x(), first->x());
    EXPECT_GT(eleventh->y(), first->y());  // 30 pixels at 96 DPI
    dialog_->OnCancel();

    // A port of no lines, filled directly: no boxes, ticked enabled captions.
    CDigPortTab bare;
    bare.Fill(Device("BARE"));
    bare.show();
    QApplication::processEvents();
    EXPECT_EQ(bare.Lines(), 0);
    EXPECT_FALSE(bare.GroupBox(CDigPortTab::kInputs)->CaptionBox()->isEnabled());
    for (auto g : {CDigPortTab::kOutputs, CDigPortTab::kEnables}) {
        EXPECT_TRUE(bare.GroupBox(g)->CaptionBox()->isEnabled());
        EXPECT_EQ(bare.GroupBox(g)->CaptionBox()->checkState(), Qt::Checked);
    }
}

TEST_F(DevicePagesTest, EthernetIsShownAndWrittenOnOk) {
    auto& neta = Device("NETA");
    Ethernet before;
    ASSERT_TRUE(before.read(neta));
    auto* page = Open<CIpAddressTab>("NETA", page_kind::ip_address);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Edit(5002)->text(), "10.1.2.3");
    EXPECT_EQ(page->Edit(5008)->text(), QString::number(before.port));
    EXPECT_EQ(page->Edit(5010)->text(), "02-11-22-33-44-55");
    EXPECT_EQ(page->Edit(5012)->text(), QString::number(before.timeout / 60));
    EXPECT_EQ(page->Radio(5014)->isChecked(), before.full_duplex);
    EXPECT_EQ(page->Radio(5017)->isChecked(), before.speed100);
    EXPECT_TRUE(page->Edit(5008)->isReadOnly());
    EXPECT_TRUE(page->Edit(5010)->isReadOnly());

    page->Edit(5002)->setText("172.16.0.9");
    page->Edit(5012)->setText("1");
    page->Radio(before.full_duplex ? 5015 : 5014)->setChecked(true);
    dialog_->OnOK();
    EXPECT_FALSE(dialog_->isVisible()) << dialog_->ErrorLabel()->text().toStdString();
    Ethernet after;
    ASSERT_TRUE(after.read(neta));
    EXPECT_EQ(std::vector<int>(after.ip, after.ip + 4), (std::vector<int>{172, 16, 0, 9}));
    EXPECT_EQ(after.timeout, 60);
    EXPECT_EQ(after.full_duplex, !before.full_duplex);
    EXPECT_EQ(after.speed100, before.speed100);
    EXPECT_EQ(after.port, before.port);
}

TEST_F(DevicePagesTest, AnUnfittingOrRefusedEthernetSettingIsReportedAndNotWritten) {
    struct Case {
        const char* device;
        int edit;
        const char* text;
        const char* message;  // part of the reported reason
    } cases[] = {
        // 1093 minutes would wrap through 16-bit seconds to 44 seconds.
        {"NETA", 5012, "1093", "at most 1092 min"},
        {"NETA", 5004, "255.255.0", "not an address"},
        {"DENY", 5012, "3", "Ethernet: the device answered with an error (code 13)"},
    };
    for (const auto& c : cases) {
        Ethernet kept;
        ASSERT_TRUE(kept.read(Device(c.device)));
        auto* page = Open<CIpAddressTab>(c.device, page_kind::ip_address);
        ASSERT_NE(page, nullptr);
        page->Edit(c.edit)->setText(c.text);
        dialog_->OnOK();
        EXPECT_TRUE(dialog_->isVisible()) << c.text << ": the dialog stays open";
        EXPECT_TRUE(dialog_->ErrorLabel()->text().contains(c.message))
            << dialog_->ErrorLabel()->text().toStdString();
        Ethernet now;
        ASSERT_TRUE(now.read(Device(c.device)));
        EXPECT_EQ(now.key(), kept.key()) << c.text << ": nothing was written";
        dialog_->OnCancel();
    }
}

TEST_F(DevicePagesTest, SyncPageShowsRolesGpsAndPtpAndWritesThemOnOk) {
    auto& neta = Device("NETA");
    const bool yes = true, no = false;
    ASSERT_EQ(neta.write_sync(&yes, &no), 0);
    auto* page = Open<CSyncTab>("NETA", page_kind::sync);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->Sections().digital_port && page->Sections().gps && page->Sections().ptp);
    auto* master = Child<QCheckBox>(page, 6002);
    auto* slave = Child<QCheckBox>(page, 6003);
    EXPECT_TRUE(master->isChecked());
    EXPECT_FALSE(slave->isChecked());
    EXPECT_EQ(Child<QLineEdit>(page, 6011)->text(), "2");  // the device's domain
    EXPECT_TRUE(page->Polling());

    // A tick says nothing on the program's output, neither through the
    // toolkit's messages nor directly.
    static QStringList said;
    said.clear();
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { said << text; });
    ::testing::internal::CaptureStderr();
    page->Tick();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    qInstallMessageHandler(before);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
    EXPECT_EQ(Child<QLineEdit>(page, 6019)->text(), "6");
    EXPECT_TRUE(Child<QCheckBox>(page, 6006)->isChecked());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$")
                    .match(Child<QLineEdit>(page, 6005)->text())
                    .hasMatch())
        << Child<QLineEdit>(page, 6005)->text().toStdString();
    // The PPS byte of this device changes every second: the lamp lights.
    EXPECT_TRUE(velkor::testing::WaitUntil(
        [&] {
            page->Tick();
            return page->PpsIcon() == CSyncTab::kPpsOn;
        },
        std::chrono::seconds(30)));

    // The port roles exclude each other; PTP master and slave do not.
    slave->click();
    EXPECT_FALSE(master->isChecked());
    auto* ptpMaster = Child<QCheckBox>(page, 6008);
    auto* ptpSlave = Child<QCheckBox>(page, 6009);
    ptpMaster->setChecked(false);
    ptpMaster->click();
    if (!ptpSlave->isChecked())
        ptpSlave->click();
    EXPECT_TRUE(ptpMaster->isChecked() && ptpSlave->isChecked());
    EXPECT_TRUE(Child<QLineEdit>(page, 6013)->isEnabled());
    ptpMaster->click();
    EXPECT_FALSE(Child<QLineEdit>(page, 6013)->isEnabled());
    ptpMaster->click();
    // An emptied number turns into 0 at once.
    Child<QLineEdit>(page, 6011)->clear();
    EXPECT_EQ(Child<QLineEdit>(page, 6011)->text(), "0");
    Child<QLineEdit>(page, 6013)->setText("7");
    Child<QLineEdit>(page, 6015)->setText("250");

    dialog_->OnOK();
    EXPECT_FALSE(dialog_->isVisible()) << dialog_->ErrorLabel()->text().toStdString();
    bool m = true, s = false;
    neta.sync_roles(m, s);
    EXPECT_EQ(std::pair(m, s), std::pair(false, true));
    const auto ptp = neta.read_ptp_settings();
    ASSERT_TRUE(ptp.has_value());
    EXPECT_EQ(std::tuple(ptp->master, ptp->slave, ptp->domain, ptp->priority1, ptp->priority2),
              std::tuple(true, true, std::uint8_t{0}, std::uint8_t{7}, std::uint8_t{250}));
}

TEST_F(DevicePagesTest, RefusedSyncSettingsAreReportedAndAByteOutOfRangeIsNotWritten) {
    auto& deny = Device("DENY");
    const auto kept = deny.read_ptp_settings();
    ASSERT_TRUE(kept.has_value());
    auto* page = Open<CSyncTab>("DENY", page_kind::sync);
    ASSERT_NE(page, nullptr);
    Child<QCheckBox>(page, 6002)->click();
    Child<QLineEdit>(page, 6011)->setText(QString::number(kept->domain + 1));
    dialog_->OnOK();
    EXPECT_TRUE(dialog_->isVisible());
    const QString error = dialog_->ErrorLabel()->text();
    EXPECT_TRUE(error.contains("Synchronization by digital port")) << error.toStdString();
    EXPECT_TRUE(error.contains("PTP")) << error.toStdString();
    EXPECT_EQ(deny.read_ptp_settings()->domain, kept->domain);
    // The PPS byte of this device keeps its value: the lamp stays grey.
    page->Tick();
    page->Tick();
    EXPECT_EQ(page->PpsIcon(), CSyncTab::kPpsOff);
    dialog_->OnCancel();

    auto& neta = Device("NETA");
    const auto before = neta.read_ptp_settings();
    page = Open<CSyncTab>("NETA", page_kind::sync);
    ASSERT_NE(page, nullptr);
    Child<QLineEdit>(page, 6015)->setText("300");
    dialog_->OnOK();
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_TRUE(dialog_->ErrorLabel()->text().contains("0 to 255"));
    EXPECT_EQ(neta.read_ptp_settings()->priority2, before->priority2);
    dialog_->OnCancel();
}

TEST_F(DevicePagesTest, PtpOnlyPageMovesItsGroupUpAndWritesNoUnreadSettings) {
    LanguageScope scope(language::russian);
    auto* page = Open<CSyncTab>("PTPO", page_kind::sync);
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->Sections().digital_port);
    EXPECT_FALSE(page->Sections().gps);
    EXPECT_TRUE(page->Sections().ptp);
    EXPECT_TRUE(page->Control(6001)->isHidden());
    EXPECT_TRUE(page->Control(6017)->isHidden());
    EXPECT_FALSE(page->Control(6005)->isHidden());  // PTP keeps the device time row
    CSyncTab fresh;
    EXPECT_EQ(fresh.Control(6007)->y() - page->Control(6007)->y(),
              CSyncTab::SectionMove(52 + 51, page->font()));
    EXPECT_TRUE(page->Polling());
    Shot("device-page-sync-ptp-only-ru.png");
    dialog_->OnCancel();

    // A device whose PTP settings could not be read: OK writes none back (a
    // write would be refused and reported), and it does not poll.
    CSyncTab bare;
    bare.Fill(Device("BARE"));
    EXPECT_TRUE(bare.Control(6007)->isHidden());
    EXPECT_TRUE(bare.Apply().ok());
    bare.Activate();
    EXPECT_FALSE(bare.Polling());
}

}  // namespace
