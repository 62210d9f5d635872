// Every text of every dialog shows whole, in both languages, at the DPI of
// this run's screen (CTest runs the program at 96 and at 144 DPI): each page
// of the properties dialog of a standard device with every page (a 14-line
// digital port, Ethernet, all three synchronisation sections), of a
// standalone recorder, of a channel, of two bus sensors (configuration and
// calibration pages), of an N104 recorder; the settings dialog, the sensor
// database editor and the set-up wizard's pages. A label, check box, button,
// caption or edit smaller than its text, cut by its parent or covered by
// another text, a tab title behind scroll buttons or a column caption cut
// fails the test, named with its place. Each page is saved as a PNG
// (screenshots/texts-<dpi>-<language>-<dialog>-<page>.png).
#include <gtest/gtest.h>
#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWizard>
#include "velkor/testing/QtWait.h"

#include <functional>

#include "LanguageScope.h"
#include "ScreenTestApp.h"
#include "buscore/config/ImageBuilder.h"
#include "shared/ProgressCtrlEx.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/crawler.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/devicemanager/qt/sensors_dialog.h"
#include "velkor/devicemanager/qt/text_room.h"
#include "velkor/devicemanager/recorder/SRWritePropDlg.h"
#include "velkor/devicemanager/recorder/registrator_tab.h"
#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/devicemanager/wizard/wizard_sheet.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/nxxxserver/NxxxServer.h"
// Before the pages: it needs the standard library unshadowed.
#include "ServedDevices.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/std/device.h"

namespace {

using devicemanager_test::LanguageScope;
using devicemanager_test::ServedDevices;
using velkor::object;
using velkor::strings::language;
using velkor::testing::WriteFile;
using namespace std::chrono_literals;

constexpr int kWaitMs = 60000;  // generous: the machine may be busy

// FULL has every page and every synchronisation section and a port of 14
// lines; REC12 is a standalone recorder of the kind with profiles.
constexpr const char* kDevices =
    "[Type14]\nBackend=none\n"
    "[Sim14.0]\nName=FULL\nSerial=1401\nChannels=2\nFrequencies=1000,2000,5000\n"
    "Frequency=2000\nDacChannels=1\nDacFrequencies=1000,10000\nDacFrequency=1000\n"
    "DigitalLines=14\nDigitalInput=0x2405\nEthernet=1\nIp=10.1.2.3\nIpPort=6001\n"
    "Mac=02-11-22-33-44-55\nIpTimeout=150\nFullDuplex=1\nSpeed100=1\nPtp=1\nPtpDomain=2\n"
    "Gps=1\nGpsSatellites=6\n"
    "[Sim12.0]\nName=REC12\nSerial=1201\nChannels=2\nRecorder=1\nCard=card\n";

const char* const kSensors =
    "<Sensors><Sensor name=\"Accelerometer AP2037-100, axis X\" unit=\"g\">"
    "<Sense>0.0123456</Sense><Amplify>1</Amplify><Preamplifier>2</Preamplifier>"
    "<Reference>3e-05</Reference><Shift>0</Shift><AFCH>ap2037.afc</AFCH></Sensor>"
    "<Sensor name=\"Датчик давления ДД-10\" unit=\"кПа\"><Sense>1</Sense><Amplify>10</Amplify>"
    "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>-0.5</Shift><AFCH></AFCH>"
    "</Sensor></Sensors>";

// A sensor with a calibration page and a page longer than the list.
velkor::nxxxserver::PublishedDevice CalibratedDevice(std::uint64_t id) {
    using B = ImageBuilder;
    ImageBuilder b;
    b.Identification(19, id, 1'700'000'000, 2);
    b.Structure(273, "Калибровка", "Калибровочные точки")
        .Param(ParamType::FloatPair, 1, true, "Точка 1", B::Bytes(3.0f, 300.0f))
        .Param(ParamType::FloatPair, 1, true, "Точка 2", B::Bytes(1.0f, 100.0f));
    b.Structure(700, "Длинная", "Много параметров");
    for (int i = 0; i < 30; ++i)
        b.Param(ParamType::Int32, 1, true, "Параметр номер " + std::to_string(i),
                B::Bytes(std::int32_t(i)));
    velkor::nxxxserver::PublishedDevice d;
    d.name = "KivN128 калибр";
    d.id = id;
    d.configuration = b.Configuration();
    d.descriptors = b.Descriptors();
    return d;
}

QString Tag(language lang) {
    return lang == language::russian ? QStringLiteral("ru") : QStringLiteral("en");
}

// Fails with every cut text of the window, and saves its picture.
void ExpectWhole(QWidget& window, const QString& name) {
    QApplication::processEvents();
    const auto cuts = velkor::qt::cut_texts(window);
    for (const auto& cut : cuts)
        ADD_FAILURE() << name.toStdString() << ": \"" << cut.text.toStdString() << "\" "
                      << cut.why.toStdString() << "\n    at " << cut.where.toStdString();
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString file =
        QStringLiteral("%1/texts-%2-%3.png").arg(dir).arg(devicemanager_test::TestDpi()).arg(name);
    EXPECT_TRUE(window.grab().save(file, "PNG")) << file.toStdString();
}

// The button with control id `id` among `window`'s widgets.
QPushButton* Button(QWidget& window, int id) {
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (velkor::qt::control_id(b) == id)
            return b;
    return nullptr;
}

// Presses `button`, which opens a modal dialog (now or once a worker is
// done); checks that dialog's texts, lets `inside` act on it, and closes it.
void CheckModal(QPushButton* button, const QString& name,
                const std::function<void(QDialog&)>& inside = {}) {
    ASSERT_NE(button, nullptr) << name.toStdString();
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    QWidget* below = QApplication::activeModalWidget();
    bool checked = false;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog == below || !dialog->isVisible())
            return;
        timer.stop();
        ExpectWhole(*dialog, name);
        if (inside)
            inside(*dialog);
        checked = true;
        dialog->reject();
    });
    timer.start();
    button->click();
    VELKOR_QT_WAIT_TRUE(checked, kWaitMs);
    timer.stop();
    QApplication::processEvents();
}

// The registry's shared pointer of an object (the dialog holds it so).
object::ptr Shared(velkor::factory& registry, const std::string& id) {
    const auto held = registry.lock();
    object* obj = registry.find(id);
    if (obj == nullptr || obj->parent() == nullptr)
        return nullptr;
    return obj->parent()->children().at(id);
}

class DialogTextsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        devicemanager_test::ScreenApp();
        served_ = std::make_unique<ServedDevices>(kDevices, "dmtexts",
                                                  std::initializer_list{"DirSignal"});
        QDir().mkpath(QString::fromStdString(served_->Dir() / "card"));
        WriteFile(served_->Dir() / "sensors.cfg", kSensors);
        served_->Start(KIVSERVER);
        served_->CrawlUntil([] { return served_->Has({"FULL", "REC12"}); });
    }
    static void TearDownTestSuite() { served_.reset(); }

    void SetUp() override { ASSERT_TRUE(served_->Started()); }
    void TearDown() override {
        dialog_.reset();
        if (nxxx_) {
            nxxx_.reset();
            velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
        }
    }

    // Opens the dialog of `obj` and checks each of its pages.
    void CheckPages(object::ptr obj, const QString& name, int configs = 0) {
        ASSERT_TRUE(obj) << name.toStdString();
        dialog_ = std::make_unique<CPropertiesDlg>(std::move(obj));
        dialog_->show();
        QApplication::processEvents();
        if (configs > 0)
            VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() >= configs, kWaitMs);
        ASSERT_GT(dialog_->Tabs()->count(), 0) << name.toStdString();
        for (int i = 0; i < dialog_->Tabs()->count(); ++i) {
            dialog_->Tabs()->SelectPage(i);
            QApplication::processEvents();
            ExpectWhole(*dialog_, QStringLiteral("%1-%2").arg(name).arg(i));
        }
        // Made larger by the user, the pages stay whole too.
        const QSize first = dialog_->size();
        dialog_->resize(first + QSize(first.width() / 3, first.height() / 4));
        for (int i = 0; i < dialog_->Tabs()->count(); ++i) {
            dialog_->Tabs()->SelectPage(i);
            QApplication::processEvents();
            ExpectWhole(*dialog_, QStringLiteral("%1-%2-larger").arg(name).arg(i));
        }
        dialog_->OnCancel();
        dialog_.reset();
    }

    object::ptr Device(const char* name) { return Shared(served_->Registry(), name); }
    object::ptr FirstChannel(const char* device) {
        const auto held = served_->Registry().lock();
        object* obj = served_->Registry().find(device);
        if (obj == nullptr)
            return nullptr;
        for (const auto& [id, child] : obj->children())
            if (child->kind() == object::kind_std_channel)
                return child;
        return nullptr;
    }

    object::ptr BusSensor(velkor::factory& registry, const std::string& name, std::uint64_t id,
                          int record) {
        const std::string key = velkor::nxxx::crawler::make_id(name, id);
        registry.add(key, object::kind_nxxx_device, [record](object* o) {
            o->nxxx_device()->set_record_index(record);
            o->nxxx_device()->set_answer_limit(30s);
            return true;
        });
        return Shared(registry, key);
    }

    inline static std::unique_ptr<ServedDevices> served_;
    std::unique_ptr<CPropertiesDlg> dialog_;
    std::unique_ptr<velkor::nxxxserver::NxxxServer> nxxx_;
};

TEST_F(DialogTextsTest, PagesOfStandardDevicesAndChannels) {
    for (const language lang : {language::neutral, language::russian}) {
        LanguageScope scope(lang);
        CheckPages(Device("FULL"), Tag(lang) + "-device");
        CheckPages(Device("REC12"), Tag(lang) + "-recorder");
        CheckPages(FirstChannel("FULL"), Tag(lang) + "-channel");
    }
}

// The recorder page once it has read its card: the gauge's text (the card's
// size, use and free space) shows whole over the gauge.
TEST_F(DialogTextsTest, RecorderPageWithItsCardRead) {
    // An empty card says so instead: one file on it.
    const std::string file = served_->Dir() / "card/REC00001.ANA";
    WriteFile(file, std::string(4096, '\0'));
    for (const language lang : {language::neutral, language::russian}) {
        LanguageScope scope(lang);
        dialog_ = std::make_unique<CPropertiesDlg>(Device("REC12"));
        dialog_->show();
        QApplication::processEvents();
        auto* page = dynamic_cast<CStandaloneRegistratorTab*>(
            dialog_->FixedPage(velkor::properties::page_kind::standalone_recorder));
        ASSERT_NE(page, nullptr);
        dialog_->Tabs()->SelectPage(dialog_->Tabs()->indexOf(page));
        const auto word = velkor::strings::find(velkor::strings::id::rpage_size_word);
        ASSERT_TRUE(word.has_value());
        const QString size = QString::fromUtf8(word->data(), static_cast<qsizetype>(word->size()));
        QElapsedTimer waited;
        waited.start();
        while (!page->Bar(16019)->Text().startsWith(size) && waited.elapsed() < kWaitMs)
            QTest::qWait(20);
        ASSERT_TRUE(page->Bar(16019)->Text().startsWith(size))
            << page->Bar(16019)->Text().toStdString();
        ExpectWhole(*dialog_, Tag(lang) + "-recorder-card");
        dialog_->OnCancel();
        dialog_.reset();
    }
    std::remove(file.c_str());
}

// The recorder page's dialogs: sensor profiles, registration settings and,
// from there, data handling.
TEST_F(DialogTextsTest, DialogsOfTheRecorderPage) {
    for (const language lang : {language::neutral, language::russian}) {
        LanguageScope scope(lang);
        dialog_ = std::make_unique<CPropertiesDlg>(Device("REC12"));
        dialog_->show();
        QApplication::processEvents();
        CTab* page = dialog_->FixedPage(velkor::properties::page_kind::standalone_recorder);
        ASSERT_NE(page, nullptr);
        dialog_->Tabs()->SelectPage(dialog_->Tabs()->indexOf(page));
        QApplication::processEvents();
        CheckModal(Button(*page, 16025), Tag(lang) + "-recorder-profiles");
        CheckModal(Button(*page, 16007), Tag(lang) + "-recorder-settings", [&](QDialog& settings) {
            CheckModal(Button(settings, CSRWritePropDlg::kDataButton),
                       Tag(lang) + "-recorder-data");
            // Starting by an event shows the event's controls in their places.
            for (const int id : {int(CSRWritePropDlg::kByEvent), int(CSRWritePropDlg::kAnalog)}) {
                for (QAbstractButton* b : settings.findChildren<QAbstractButton*>())
                    if (velkor::qt::control_id(b) == id)
                        b->click();
                ExpectWhole(settings, Tag(lang) + "-recorder-settings-" + QString::number(id));
            }
        });
        dialog_->OnCancel();
        dialog_.reset();
    }
}

TEST_F(DialogTextsTest, PagesOfBusSensorsAndAnN104Recorder) {
    velkor::nxxxserver::ScriptedBackend backend(
        {velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128 один", 0x1000),
         CalibratedDevice(0x2000)});
    nxxx_ = std::make_unique<velkor::nxxxserver::NxxxServer>(backend);
    std::string error;
    ASSERT_EQ(nxxx_->Start(&error), 0) << error;
    velkor::factory registry;
    for (const language lang : {language::neutral, language::russian}) {
        LanguageScope scope(lang);
        CheckPages(BusSensor(registry, "KivN128 один", 0x1000, 0), Tag(lang) + "-bus-sensor", 1);
        CheckPages(BusSensor(registry, "KivN128 калибр", 0x2000, 1), Tag(lang) + "-calibration", 1);
        registry.add("N104 1", object::kind_n104, nullptr);
        CheckPages(Shared(registry, "N104 1"), Tag(lang) + "-n104");
    }
}

TEST_F(DialogTextsTest, SettingsSensorDatabaseAndWizard) {
    for (const language lang : {language::neutral, language::russian}) {
        LanguageScope scope(lang);
        {
            CSettingsDlg settings;
            settings.show();
            ExpectWhole(settings, Tag(lang) + "-settings");
        }
        {
            CSensorsDlg sensors(served_->Dir() / "sensors.cfg");
            sensors.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&sensors));
            ExpectWhole(sensors, Tag(lang) + "-sensors");
            // A selected row draws the captions bold.
            sensors.List()->selectRow(0);
            ExpectWhole(sensors, Tag(lang) + "-sensors-selected");
        }
        {
            CWizardSubject subject;
            {
                const auto held = served_->Registry().lock();
                subject = CWizardSubject::Of(served_->Registry().find("FULL"));
            }
            CWizardSheet wizard(subject);
            wizard.show();
            ASSERT_NE(wizard.StartPage(), nullptr);
            ExpectWhole(wizard, Tag(lang) + "-wizard-0");
            wizard.next();
            ExpectWhole(wizard, Tag(lang) + "-wizard-1");
        }
    }
}

}  // namespace
