/*
 * Tests the recorder settings dialog and its data-handling dialog by driving their widgets with
 * simulated mouse and key input, then checking the saved settings file, the bytes written through
 * an in-memory exchange link, and the messages the dialog reported. Each fixture test registers a
 * scripted data server with three channels, one of them belonging to another device type. It then
 * opens the dialog on a fresh temp directory that holds the settings file and the DAC file.
 * Widgets are located by control id, and screenshots in both languages are saved to a
 * build-configured directory.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../../tests/LanguageScope.h"
#include "../../../tests/QtTestApp.h"
#include "../../../tests/ScriptedServer.h"
#include "controls/ControlRegistry.h"
#include "velkor/devicemanager/recorder/SRDataPropDlg.h"
#include "velkor/devicemanager/recorder/SRWritePropDlg.h"
#include "velkor/testing/TempDir.h"

namespace {

using namespace velkor::recorder;
using devicemanager_test::LanguageScope;
using velkor::strings::language;
using velkor::testing::TempDir;
using D = CSRWritePropDlg;

QString ScreenshotPath(const QString& name) {
    // The directory is created on every call so that grab().save never fails for lack of a folder.
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// Returns the first child of type W whose control id matches, or null when there is none; most
// callers dereference the result directly.
template <class W>
W* Control(QWidget& window, int id) {
    for (W* w : window.findChildren<W*>())
        if (velkor::qt::control_id(w) == id)
            return w;
    return nullptr;
}

// A click where a user clicks: on the box of a check box or radio button
// (their label may be shorter than the widget), in the middle of a button.
void Click(QAbstractButton* w) {
    // An ASSERT in a void helper returns only from Click, so the calling test goes on after a null
    // widget.
    ASSERT_NE(w, nullptr);
    if (w->isCheckable())
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
    else
        QTest::mouseClick(w, Qt::LeftButton);
}

// A data server whose channels also have sampling frequencies.
class Server : public velkor::testing::ScriptedServer {
public:
    std::vector<float> rates;
    // Channels past the end of rates report 0 Hz instead of indexing out of range; for example, c
    // = 3 with three rates gives 0.
    float GetFrequency(std::int32_t c) override {
        return c >= 0 && c < static_cast<int>(rates.size()) ? rates[c] : 0.f;
    }
};

// In-memory recorder link: settings live in stored, and readOk and writeOk choose whether each
// read or write succeeds.
struct FakeExchanges : IRecorderExchanges {
    bool readOk = true, writeOk = true;
    settings_bytes stored{};
    int writes = 0;
    bool ReadSettings(settings_bytes& out) override {
        // A failed read hands back empty bytes, so the dialog cannot pick up stored values from a
        // read it was told failed.
        out = readOk ? stored : settings_bytes{};
        return readOk;
    }
    bool WriteSettings(const settings_bytes& in) override {
        // Attempts are counted even when they fail, and a failed write leaves stored unchanged.
        ++writes;
        if (writeOk)
            stored = in;
        return writeOk;
    }
    // Profile exchanges always fail.
    bool ReadProfile(int, int, profile_bytes&) override { return false; }
    bool WriteProfile(int, int, const profile_bytes&) override { return false; }
};

class WritePropDlgTest : public ::testing::Test {
protected:
    // The factory lambda captures this and reads zeroRange_ and recorderType_ only when a server
    // is built, so a test sets them before calling Open.
    void SetUp() override {
        devicemanager_test::App();
        factory_ = std::make_unique<velkor::controls::ScopedControlFactory>(
            velkor::controls::kDataServerControlClass, [this] {
                auto s = std::make_unique<Server>();
                velkor::testing::ScriptedChannel a, b, other;
                a.name = "Ch A";
                a.type = b.type = 14;
                a.device = b.device = 3;
                a.range = 10;
                b.name = "Ch B";
                b.index = 1;
                b.range = 5;
                b.unit = "мВ";
                other.type = 10;  // another device's channel
                other.name = "Other";
                // Order matters: rates and range edits index by position, so Other gets 500 Hz,
                // while Ch A (index 1) and Ch B (index 2) get 1000 Hz.
                s->channels = {other, a, b};
                s->rates = {500, 1000, 1000};
                // Bits 2 and 3 are enabled; the monitoring list shows them one-based as "3" and
                // "4", which is why a monitor_bit of 3 appears as "4".
                s->enables = 0b1100;
                // Index 1 is Ch A, so only its range becomes zero.
                if (zeroRange_)
                    s->channels[1].range = 0;
                // Only the recorder's channels follow recorderType_; Other stays type 10 and is
                // never offered as an input.
                for (auto& c : s->channels)
                    c.type = c.type == 14 ? recorderType_ : c.type;
                return s;
            });
    }

    // With a null record no temp.par is written to the fresh directory, so the dialog's own file
    // read fails.
    std::unique_ptr<D> Open(int type, const config_record* r) {
        if (r) {
            EXPECT_TRUE(write_config_file(dir_ / "temp.par", *r));
        }
        auto d = std::make_unique<D>(type, 0, dir_ / "temp.par", dir_ / "DAC.dat", 1000);
        d->SetExchanges(&link_);
        // Only message titles are kept; Said searches them.
        d->SetMessageHandler(
            [this](const std::string& t, const std::string&) { messages_.push_back(t); });
        d->SetDigitalBitsReader([] { return 4; });
        d->SetDacReader([](dac_params& p) {
            // The 50000 here is the F in the generator test's lowest frequency, 50000 / 6000.
            p = {0.5, 50000, 16};
            return true;
        });
        d->show();
        // Waiting for exposure gives the widgets real geometry before Click aims at fixed offsets
        // inside them.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }

    // Matches a substring of any collected message title.
    bool Said(const std::string& part) const {
        for (const auto& m : messages_)
            if (m.find(part) != std::string::npos)
                return true;
        return false;
    }

    config_record ReadBack() {
        config_record r;
        // EXPECT rather than ASSERT: a failed read marks the test failed but still returns a
        // default record.
        EXPECT_EQ(read_config_file(dir_ / "temp.par", r), config_read::ok);
        return r;
    }

    TempDir dir_;
    FakeExchanges link_;
    std::vector<std::string> messages_;
    // zeroRange_ and recorderType_ are read by the factory when each server is created.
    bool zeroRange_ = false;
    int recorderType_ = 14;  // the device type of the recorder's channels
    std::unique_ptr<velkor::controls::ScopedControlFactory> factory_;
};

// Checks that a record with an analog start, generator and monitoring loads into the widgets the
// same way in each language.
TEST_F(WritePropDlgTest, BothLanguagesWithPictures) {
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(1);
    r.set_start_threshold(16384);
    r.set_generator(1);
    r.set_generator_frequency(1000);
    r.set_monitoring(1);
    r.set_monitor_bit(3);
    struct Case {
        language lang;
        const char* title;
        const char* save;
        const char* analog;
        const char* png;
    } cases[] = {
        {language::neutral, "Registration settings", "Save", "External analog signal",
         "recorder_settings_neutral.png"},
        {language::russian, "Параметры регистрации", "Сохранить", "Внешний аналоговый сигнал",
         "recorder_settings_russian.png"},
    };
    for (const auto& c : cases) {
        // The dialog is opened inside the scope, so its texts are built in that iteration's
        // language.
        LanguageScope lang(c.lang);
        auto d = Open(14, &r);
        EXPECT_EQ(d->windowTitle().toStdString(), c.title);
        EXPECT_EQ(Control<QPushButton>(*d, D::kSave)->text().toStdString(), c.save);
        auto* analog = Control<QRadioButton>(*d, D::kAnalog);
        EXPECT_EQ(analog->text().toStdString(), c.analog);
        EXPECT_TRUE(analog->isChecked());
        // Only the recorder's channels, the enabled output bits, the kind's groups.
        EXPECT_EQ(Control<QComboBox>(*d, D::kInput)->count(), 2);
        EXPECT_EQ(Control<QComboBox>(*d, D::kInput)->itemText(1).toStdString(), "Ch B");
        EXPECT_EQ(Control<QComboBox>(*d, D::kMonBit)->currentText().toStdString(), "4");
        EXPECT_TRUE(Control<QLineEdit>(*d, D::kFrequency)->isVisible());
        EXPECT_FALSE(Control<QLineEdit>(*d, D::kDelay)->isVisible());  // type 14
        EXPECT_FALSE(Control<QPushButton>(*d, D::kDataButton)->isVisible());
        EXPECT_GT(Control<QListWidget>(*d, D::kInfo)->count(), 5);
        EXPECT_TRUE(d->grab().save(ScreenshotPath(c.png)));
    }
}

// Covers both the refused save with no file and the clamping of a typed duration.
TEST_F(WritePropDlgTest, NinetyMinutesTypedAreSavedAsSeconds) {
    auto d = Open(14, nullptr);
    // No settings file: nothing was read, so nothing may be saved.
    EXPECT_TRUE(Said("could not be read"));
    auto* save = Control<QPushButton>(*d, D::kSave);
    EXPECT_FALSE(save->isEnabled());
    Click(save);
    // The missing file shows that the disabled Save wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "temp.par"));
    // The first dialog is destroyed before the second opens on a newly written file.
    d.reset();

    config_record empty;
    d = Open(14, &empty);
    auto* duration = Control<QLineEdit>(*d, D::kDuration);
    duration->clear();
    QTest::keyClicks(duration, "90");
    auto* unit = Control<QComboBox>(*d, D::kDurationUnit);
    unit->setFocus();
    QTest::keyClick(unit, Qt::Key_Down);  // seconds -> minutes
    ASSERT_EQ(unit->currentIndex(), 1);
    Click(Control<QPushButton>(*d, D::kSave));
    EXPECT_EQ(d->Result(), write_prop_result::saved);
    EXPECT_FALSE(d->isVisible());
    // 1000 KB free at 1 kHz on two channels: 250 s at most.
    EXPECT_EQ(ReadBack().duration(), 250);
    EXPECT_TRUE(Said("too much time"));
}

// Opened and saved with nothing touched, through the widgets: the file is
// byte for byte as read (hidden lists, GPS 0, a start time, reserved bytes).
TEST_F(WritePropDlgTest, AnUntouchedSaveKeepsEveryByte) {
    struct Case {
        int type;
        void (*set)(config_record&);
    } cases[] = {
        {14, [](config_record&) {}},
        {18, [](config_record& r) { r.set_gps(0); }},
        {18,
         [](config_record& r) {
             r.set_start_by_event(1);
             r.set_start_source(2);
             r.set_start_time(1'900'000'000);
         }},
        {17,
         [](config_record& r) {
             r.set_start_by_event(1);
             r.set_start_source(0);
             r.set_start_input(3);
             r.set_start_edge(1);
         }},
    };
    for (const auto& c : cases) {
        // Set before Open, so the server built for this dialog carries the case's type.
        recorderType_ = c.type;
        config_record r;
        // Each byte gets a distinct value so that any overwritten or shifted byte shows up; the
        // cast wraps, so i = 200 gives 0x148, stored as 0x48.
        for (std::size_t i = 0; i < r.bytes.size(); ++i)
            r.bytes[i] = static_cast<std::uint8_t>(0x80 + i);
        // The fields the dialog shows are then set to values its widgets can represent, while
        // every other byte keeps its pattern.
        r.set_start_by_event(0);
        r.set_start_input(2);
        r.set_start_edge(1);
        r.set_monitoring(0);
        r.set_duration(100);
        r.set_generator(0);
        r.set_start_time(0);
        r.set_gps(-1);
        r.set_data_flags(0);
        r.set_multiple(0);
        c.set(r);
        auto d = Open(c.type, &r);
        Click(Control<QPushButton>(*d, D::kSave));
        EXPECT_EQ(d->Result(), write_prop_result::saved) << c.type;
        const config_record back = ReadBack();
        for (std::size_t i = 0; i < r.bytes.size(); ++i)
            EXPECT_EQ(back.bytes[i], r.bytes[i]) << "type " << c.type << ", byte " << i;
    }
}

// Each step goes through a widget and checks which other widgets appear, hide or change as a
// result.
TEST_F(WritePropDlgTest, ControlsActThroughTheirWidgets) {
    recorderType_ = 18;
    config_record r;
    r.set_data_flags(data_flag::copy_usb);
    auto d = Open(18, &r);  // type 18 shows the timer and the monitoring
    auto* byEvent = Control<QCheckBox>(*d, D::kByEvent);
    auto* digital = Control<QRadioButton>(*d, D::kDigital);
    EXPECT_FALSE(digital->isVisible());
    Click(byEvent);
    // The digital start option is only visible once starting by event is checked.
    EXPECT_TRUE(digital->isVisible());
    Click(digital);
    auto* input = Control<QComboBox>(*d, D::kInput);
    EXPECT_EQ(input->count(), 4);
    EXPECT_FALSE(Control<QLineEdit>(*d, D::kThreshold)->isVisible());
    Click(Control<QRadioButton>(*d, D::kTimer));
    // Choosing the timer unchecks the digital source and hides the input list.
    EXPECT_FALSE(digital->isChecked());
    EXPECT_FALSE(input->isVisible());
    auto* info = Control<QListWidget>(*d, D::kInfo);
    const int lines = info->count();
    Click(Control<QPushButton>(*d, D::kAddTime));
    EXPECT_EQ(info->count(), lines + 1);
    Click(Control<QPushButton>(*d, D::kClearTimes));
    EXPECT_EQ(info->item(info->count() - 1)->text().toStdString(),
              "List of runs by time has been cleared");

    auto* monitoring = Control<QCheckBox>(*d, D::kMonitoring);
    Click(monitoring);
    auto* bits = Control<QComboBox>(*d, D::kMonBit);
    ASSERT_TRUE(bits->isVisible());
    EXPECT_EQ(bits->count(), 2);
    // Index 1 holds bit 3, which is why the saved monitor_bit is 3.
    bits->setCurrentIndex(1);  // "4"

    // The data-handling dialog opens on the record's flags; split by hours.
    QTimer::singleShot(0, [] {
        auto* data = dynamic_cast<CSRDataPropDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(data, nullptr);
        // 18005 is checked because the record carries copy_usb; clicking 18011 adds split_hours,
        // as the read-back confirms.
        EXPECT_TRUE(Control<QRadioButton>(*data, 18005)->isChecked());
        Click(Control<QRadioButton>(*data, 18011));
        Click(Control<QPushButton>(*data, CSRDataPropDlg::kSave));
    });
    Click(Control<QPushButton>(*d, D::kDataButton));
    Click(Control<QPushButton>(*d, D::kSave));
    ASSERT_EQ(d->Result(), write_prop_result::saved);
    const auto back = ReadBack();
    EXPECT_EQ(back.data_flags(), data_flag::copy_usb | data_flag::split_hours);
    // Choosing the timer saves start_source 2.
    EXPECT_EQ(back.start_source(), 2);
    EXPECT_EQ(back.monitor_bit(), 3);
}

TEST_F(WritePropDlgTest, RefusedEntriesKeepTheDialogOpen) {
    zeroRange_ = true;
    config_record r;
    r.set_start_by_event(1);
    r.set_start_source(1);
    auto d = Open(14, &r);
    Control<QLineEdit>(*d, D::kThreshold)->setText("1");  // a new value needs the range
    Click(Control<QPushButton>(*d, D::kSave));
    EXPECT_TRUE(Said("range is zero"));
    EXPECT_TRUE(d->isVisible());
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->Result(), write_prop_result::cancelled);
    // No DAC file exists because nothing was saved before Escape cancelled.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "DAC.dat"));
}

// A frequency of 0 typed for the generator is saved as the lowest one the
// DAC plays (F / 6000): the table's clamp, no refusal.
TEST_F(WritePropDlgTest, AGeneratorFrequencyOfZeroIsSavedAsTheLowest) {
    config_record r;
    auto d = Open(14, &r);
    Click(Control<QCheckBox>(*d, D::kGenerator));
    auto* frequency = Control<QLineEdit>(*d, D::kFrequency);
    frequency->clear();
    QTest::keyClicks(frequency, "0");
    Click(Control<QPushButton>(*d, D::kSave));
    EXPECT_EQ(d->Result(), write_prop_result::saved);
    // The stored value is 50000 / 6000, about 8.33 Hz.
    EXPECT_FLOAT_EQ(ReadBack().generator_frequency(), 50000.0F / 6000.0F);
    // The table holds 6000 samples of 2 bytes each.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "DAC.dat"), 6000u * 2);
}

// Type 12 reads and writes its settings over the link, so no settings file is written.
TEST_F(WritePropDlgTest, Type12WritesItsBlockAndReportsAFailedWrite) {
    recorderType_ = 12;
    settings_block b;
    b.set_duration(30);
    b.set_delay(5);
    // Seeds the link so that ReadSettings returns this block to the dialog.
    link_.stored = b.bytes;
    {
        auto d = Open(12, nullptr);
        EXPECT_TRUE(Control<QLineEdit>(*d, D::kDelay)->isVisible());
        EXPECT_FALSE(Control<QCheckBox>(*d, D::kGenerator)->isVisible());
        auto* delay = Control<QLineEdit>(*d, D::kDelay);
        // Selecting all first makes the typing replace the 5 instead of appending to it.
        delay->selectAll();
        QTest::keyClicks(delay, "42");
        Click(Control<QCheckBox>(*d, D::kSecondary));
        Click(Control<QPushButton>(*d, D::kSave));
        EXPECT_EQ(d->Result(), write_prop_result::saved);
        settings_block out;
        out.bytes = link_.stored;
        EXPECT_EQ(out.delay(), 42);
        // The secondary check box sets recorded_parameters to 1, while duration keeps its read
        // value of 30.
        EXPECT_EQ(out.recorded_parameters(), 1);
        EXPECT_EQ(out.duration(), 30);
    }
    // The second dialog's write fails; it still closes, with save_failed and a message.
    link_.writeOk = false;
    auto d = Open(12, nullptr);
    Click(Control<QPushButton>(*d, D::kSave));
    EXPECT_EQ(d->Result(), write_prop_result::save_failed);
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(Said("could not be written"));
}

// Runs the data-handling dialog modally; `drive` acts on it once it is open.
int RunData(CSRDataPropDlg& dlg, std::function<void(CSRDataPropDlg&)> drive) {
    // The timer fires once exec has started its loop; dlg is captured by reference, which works
    // because exec blocks until the dialog ends.
    QTimer::singleShot(0, [&dlg, drive] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        drive(dlg);
    });
    return dlg.exec();
}

TEST(DataPropDlg, ValuesInAndOut) {
    devicemanager_test::App();
    {
        // Split mode 3 has no button: none checked, and Save (Enter) keeps it.
        CSRDataPropDlg dlg(1, 3, 1, 0);
        // The constructed values show up as 18005 and 18007 checked, and they come back unchanged
        // after Return.
        const int r = RunData(dlg, [](CSRDataPropDlg& d) {
            for (int id : {18010, 18011, 18012})
                EXPECT_FALSE(Control<QRadioButton>(d, id)->isChecked()) << id;
            EXPECT_TRUE(Control<QRadioButton>(d, 18005)->isChecked());
            EXPECT_TRUE(Control<QCheckBox>(d, 18007)->isChecked());
            QTest::keyClick(&d, Qt::Key_Return);
        });
        EXPECT_EQ(r, CSRDataPropDlg::kSave);
        EXPECT_EQ(dlg.m_splitMode, 3);
        EXPECT_EQ(dlg.m_copyMode, 1);
    }
    {
        CSRDataPropDlg dlg(0, 0, 0, 0);
        const int r = RunData(dlg, [](CSRDataPropDlg& d) {
            Click(Control<QRadioButton>(d, 18006));
            Click(Control<QRadioButton>(d, 18010));
            Click(Control<QCheckBox>(d, 18008));
            Click(Control<QPushButton>(d, CSRDataPropDlg::kCancel));
        });
        EXPECT_EQ(r, CSRDataPropDlg::kCancel);
        EXPECT_EQ(dlg.m_copyMode, 2);  // the caller takes them only after Save
        EXPECT_EQ(dlg.m_splitMode, 1);
        EXPECT_EQ(dlg.m_continuous, 1);
    }
    {
        CSRDataPropDlg dlg(0, 0, 0, 0);
        // Escape ends exec with the code 2.
        EXPECT_EQ(RunData(dlg, [](CSRDataPropDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }), 2);
    }
    struct Case {
        language lang;
        const char* title;
        const char* usb;
        const char* png;
    } cases[] = {
        {language::neutral, "Set the operation of data", "via USB", "recorder_data_neutral.png"},
        {language::russian, "Настройка работы с данными", "по USB", "recorder_data_russian.png"}};
    for (const auto& c : cases) {
        LanguageScope lang(c.lang);
        CSRDataPropDlg dlg(1, 2, 0, 1);
        // Shown modeless so it can be grabbed while the loop goes on.
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        EXPECT_EQ(dlg.windowTitle().toStdString(), c.title);
        EXPECT_EQ(Control<QRadioButton>(dlg, 18005)->text().toStdString(), c.usb);
        EXPECT_TRUE(dlg.grab().save(ScreenshotPath(c.png)));
    }
}

}  // namespace
