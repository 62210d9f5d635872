// The bus-sensor configuration and calibration pages offscreen, in the
// properties dialog against the stand-in server in this process: editors by
// parameter type, marks while typing, leaving a page drops its edits, Save
// hands the edits to the server, lists store an index or a text, the
// calibration table and its curve, scrolling. Texts in both languages; PNGs.
#include <gtest/gtest.h>
#include <unistd.h>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include "velkor/testing/QtWait.h"

#include <cstring>

#include "LanguageScope.h"
#include "QtTestApp.h"
#include "buscore/config/ImageBuilder.h"
#include "qtcontrols/GridControl.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/crawler.h"
#include "velkor/devicemanager/properties/calibration_tab.h"
#include "velkor/devicemanager/properties/nxxx_tab.h"
#include "velkor/devicemanager/properties/properties_dialog.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/nxxxserver/NxxxServer.h"

namespace {

using devicemanager_test::LanguageScope;
using velkor::object;
using velkor::strings::language;
using namespace std::chrono_literals;
using B = ImageBuilder;
using config_param = velkor::properties::config_param;

// Bounds every VELKOR_QT_WAIT_TRUE here: the arrival of a sensor's configuration in Open, and the
// end of a save after OnOK.
constexpr int kWaitMs = 30000;  // generous: the machine may be busy

// Gives each test process its own shared-memory names, because the prefix carries this process's
// pid. setenv's last argument 1 replaces any prefix already in the environment.
class ShmPrefix : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("dmnxpages" + std::to_string(getpid()) + "-").c_str(), 1);
    }
};
// The static initializer registers the environment before main runs the tests. gtest takes
// ownership of the pointer and calls SetUp once, before the first test. The variable itself is
// never read.
const auto* const kPrefix = ::testing::AddGlobalTestEnvironment(new ShmPrefix);

// Makes the screenshot directory on each call (mkpath also succeeds when it already exists) and
// joins the file name onto it.
QString ScreenshotPath(const QString& name) {
    const QString dir = QStringLiteral(DM_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// Looks the sensor up while the result of lock() is kept in `held` until the return. It returns
// the owning pointer that the object's parent keeps among its children under the same id. It
// returns nullptr when the id is unknown or the object has no parent.
object::ptr Shared(velkor::factory& registry, const std::string& id) {
    const auto held = registry.lock();
    object* obj = registry.find(id);
    if (obj == nullptr || obj->parent() == nullptr)
        return nullptr;
    return obj->parent()->children().at(id);
}

// A sensor with a calibration page: points out of order, one read-only, and
// a parameter of another type among them; and a page too long for the list.
velkor::nxxxserver::PublishedDevice CalibratedDevice(std::uint64_t id) {
    ImageBuilder b;
    b.Identification(19, id, 1'700'000'000, 2);
    // The points come with x = 3, 1, 2, so the curve test can see them drawn sorted. The Int32
    // parameter between them sits on the page but gets no table row. The last point is the only
    // one whose writable flag is false, which the table shows as a read-only third row.
    b.Structure(273, "Калибровка", "Калибровочные точки")
        .Param(ParamType::FloatPair, 1, true, "Точка 1", B::Bytes(3.0f, 300.0f))
        .Param(ParamType::Int32, 1, true, "Число", B::Bytes(std::int32_t(7)))
        .Param(ParamType::FloatPair, 1, true, "Точка 2", B::Bytes(1.0f, 100.0f))
        .Param(ParamType::FloatPair, 1, false, "Точка 3", B::Bytes(2.0f, 200.0f));
    // 1234 is neither item of the list {9600, 19200}, so its combo has no item to show.
    b.Structure(701, "Списки", "Значения вне списков")
        .Param(ParamType::Int32List, 1, true, "Скорость", B::Bytes(std::int32_t(1234)),
               B::List::Integers({9600, 19200}));
    b.Structure(700, "Длинная", "Много параметров");
    // The 40 Int32 parameters p0 to p39 each hold their own index and go to the page begun last.
    // That is enough rows that the list must scroll in the scrolling test.
    for (int i = 0; i < 40; ++i)
        b.Param(ParamType::Int32, 1, true, "p" + std::to_string(i), B::Bytes(std::int32_t(i)));
    velkor::nxxxserver::PublishedDevice d;
    // The same name and id that Open gives BusSensor for record 1, so the registry's sensor and
    // this published device match.
    d.name = "KivN128 калибр";
    d.id = id;
    d.configuration = b.Configuration();
    d.descriptors = b.Descriptors();
    return d;
}

// Each test gets a fresh registry, a backend publishing two devices and a server on that backend.
// Open builds the dialog against them, so the backend's count of applies starts at zero in every
// test.
class NxxxPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes sure the application object the widgets need exists before anything is built.
        devicemanager_test::App();
        server_ = std::make_unique<velkor::nxxxserver::NxxxServer>(backend_);
        std::string error;
        // An ASSERT in SetUp stops the test before its body when the server does not start, and
        // prints the server's reason.
        ASSERT_EQ(server_->Start(&error), 0) << error;
    }
    void TearDown() override {
        // The dialog goes first, since it holds a sensor object from the registry; the server goes
        // last.
        dialog_.reset();
        registry_.reset();
        server_.reset();
        // Removes the block the server published under this process's prefix, so it does not
        // outlive the test.
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
    }

    // Registers a bus sensor under the key make_id gives for its name and id, then returns the
    // registry's shared pointer to it. Record 0 and 1 are the positions of the two devices in
    // backend_. The 30 s answer limit matches the apply wait Open sets.
    object::ptr BusSensor(const std::string& name, std::uint64_t id, int record) {
        const std::string key = velkor::nxxx::crawler::make_id(name, id);
        registry_->add(key, object::kind_nxxx_device, [record](object* o) {
            o->nxxx_device()->set_record_index(record);
            o->nxxx_device()->set_answer_limit(30s);
            return true;
        });
        return Shared(*registry_, key);
    }

    // Opens the properties dialog on record 0 or 1 and waits until one more configuration has
    // arrived than the dialog counted right after show. Assigning dialog_ destroys any dialog
    // already open once the new one is built, so a test may call Open again to read back what the
    // server now holds.
    void Open(int record) {
        auto services = CPropertiesDlg::RealServices();
        services.apply_wait = 30s;
        object::ptr sensor = record == 0 ? BusSensor("KivN128 один", 0x1000, 0)
                                         : BusSensor("KivN128 калибр", 0x2000, 1);
        dialog_ = std::make_unique<CPropertiesDlg>(std::move(sensor), nullptr, services);
        dialog_->resize(640, 420);
        dialog_->show();
        const int before = dialog_->ConfigsArrived();
        VELKOR_QT_WAIT_TRUE(dialog_->ConfigsArrived() > before, kWaitMs);
        // Lets the pages built from the arrived configuration lay out before the test reads them.
        QApplication::processEvents();
    }

    // The configuration page named `name` and its tab.
    CNxxxTab* Page(const QString& name, int* index = nullptr) {
        // Tabs that are not CNxxxTab fail the dynamic_cast and are passed over. The first page
        // with the name wins, and `index` is written only when one is found.
        for (int i = 0; i < dialog_->Tabs()->count(); ++i) {
            auto* page = dynamic_cast<CNxxxTab*>(dialog_->Tabs()->Page(i));
            if (page && QString::fromStdString(page->ConfigPage()->name) == name) {
                if (index)
                    *index = i;
                return page;
            }
        }
        return nullptr;
    }
    // Finds the first row whose label starts with the name and a colon. So "float" matches
    // "float:" and a marked "float:*", but not "float из списка:". Returns -1 when no row has the
    // name.
    int Row(const CParamsList& list, const QString& name) {
        for (int r = 0; r < list.RowCount(); ++r)
            if (list.RowText(r, 0).startsWith(name + ":"))
                return r;
        return -1;
    }
    // Selecting a page and running the events this posts is what leaving a page means in these
    // tests: going to another page and back is expected to drop that page's edits.
    void Show(int index) {
        dialog_->Tabs()->SelectPage(index);
        QApplication::processEvents();
    }
    // Types into a line edit as the user does.
    static void Type(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        // Selecting the whole text makes the first key replace it. keyClicks then sends one key at
        // a time, so the list sees every prefix as its own edit: for "70000" that is "7", "70",
        // "700", "7000", "70000".
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QApplication::processEvents();
    }

    // A whole text at once, as a paste gives it.
    static void Paste(QLineEdit* edit, const QString& text) {
        // setText does not emit textEdited, which only user edits raise, so the signal is sent by
        // hand with the whole text. The list then judges the text once, with no shorter prefix
        // taken first.
        edit->setText(text);
        emit edit->textEdited(text);
        QApplication::processEvents();
    }

    // Built anew for each test, so the sensors one test's Open adds are gone in the next.
    std::unique_ptr<velkor::factory> registry_ = std::make_unique<velkor::factory>();
    // The order fixes the record numbers: the all-types device is record 0, the calibrated one
    // record 1.
    velkor::nxxxserver::ScriptedBackend backend_{
        {velkor::nxxxserver::ScriptedBackend::AllTypesDevice("KivN128 один", 0x1000),
         CalibratedDevice(0x2000)}};
    // Declared after backend_, which it is given in SetUp and which must outlive it; TearDown
    // resets it before the members are destroyed.
    std::unique_ptr<velkor::nxxxserver::NxxxServer> server_;
    std::unique_ptr<CPropertiesDlg> dialog_;
};

TEST_F(NxxxPagesTest, EachParameterGetsTheEditorOfItsTypeInBothLanguages) {
    // Each pass opens its own dialog and resets it at the end, so the second language's Open
    // starts without one.
    for (const auto lang : {language::russian, language::neutral}) {
        LanguageScope scope(lang);
        Open(0);
        int index = -1;
        CNxxxTab* page = Page("Все типы", &index);
        ASSERT_NE(page, nullptr);
        Show(index);
        // The description comes from the device, so it reads the same in both languages.
        EXPECT_EQ(page->Description()->text(), "Параметры всех типов");
        EXPECT_TRUE(page->Description()->font().bold());
        CParamsList* list = page->List();
        // Fitted while the page laid out, the list still paints afterwards.
        dialog_->resize(700, 460);
        QApplication::processEvents();
        EXPECT_TRUE(list->updatesEnabled());
        EXPECT_TRUE(list->viewport()->updatesEnabled());
        // The all-types page has ten parameters; six of them are checked below by name.
        ASSERT_EQ(list->RowCount(), 10);
        struct Case {
            const char* name;
            const char* shown;
            bool combo;
        };
        // `shown` is what the editor displays: list parameters get a combo showing the current
        // item's text, the others a line edit holding the value.
        const Case cases[] = {
            {"Текст", "Датчик", false},
            {"int32", "-100000", false},
            {"float из списка", "2.5", true},
            {"int из списка", "9600", true},
            {"текст из списка", "медленно", true},
            {"режим", "вкл", true},
        };
        for (const auto& c : cases) {
            const int row = Row(*list, c.name);
            ASSERT_GE(row, 0) << c.name;
            EXPECT_EQ(list->RowText(row, 0), QString(c.name) + ":");
            QWidget* editor = list->Editor(row);
            // Control ids count from 1 by row, so row 0 has id 1.
            EXPECT_EQ(velkor::qt::control_id(editor), row + 1);
            if (c.combo) {
                auto* combo = qobject_cast<QComboBox*>(editor);
                ASSERT_NE(combo, nullptr) << c.name;
                EXPECT_EQ(combo->currentText(), c.shown) << c.name;
                EXPECT_TRUE(combo->isEnabled());
            } else {
                auto* edit = qobject_cast<QLineEdit*>(editor);
                ASSERT_NE(edit, nullptr) << c.name;
                EXPECT_EQ(edit->text(), c.shown) << c.name;
                EXPECT_FALSE(edit->isReadOnly());
            }
        }
        // The address field: four fields, the first from the highest byte,
        // as nxxx-devices shows it; a point both its numbers.
        CNxxxTab* time = Page("Время", &index);
        ASSERT_NE(time, nullptr);
        const int address = Row(*time->List(), "адрес");
        ASSERT_GE(address, 0);
        EXPECT_EQ(qobject_cast<QLineEdit*>(time->List()->Editor(address))->text(), "127.0.0.1");
        const int point = Row(*time->List(), "точка");
        ASSERT_GE(point, 0);
        EXPECT_EQ(qobject_cast<QLineEdit*>(time->List()->Editor(point))->text(), "1 | 2");
        Show(index);
        EXPECT_TRUE(dialog_->grab().save(
            ScreenshotPath(
                QString("nxxx-page-%1.png").arg(lang == language::russian ? "ru" : "en")),
            "PNG"));
        // Returns to the all-types page before checking OK; if it is not found, the first tab is
        // taken.
        Show(Page("Все типы", &index) ? index : 0);
        EXPECT_FALSE(dialog_->OkButton()->isEnabled()) << "nothing edited yet";
        dialog_.reset();
    }
}

TEST_F(NxxxPagesTest, TypingMarksTheRowTheTabAndSaveAndLeavingTheTabDropsTheEdit) {
    Open(0);
    int index = -1;
    CNxxxTab* page = Page("Все типы", &index);
    ASSERT_NE(page, nullptr);
    Show(index);
    CParamsList* list = page->List();
    const int row = Row(*list, "int32");
    auto* edit = qobject_cast<QLineEdit*>(list->Editor(row));
    // Replaces "-100000" with "5". The row's label gains "*", its tab's text ends in "*" and OK
    // turns on.
    Type(edit, "5");
    EXPECT_EQ(list->RowText(row, 0), "int32:*");
    EXPECT_TRUE(dialog_->Tabs()->tabText(index).endsWith("*"));
    EXPECT_TRUE(dialog_->OkButton()->isEnabled());

    // A text the type cannot take: the value stays, the mark shows.
    Type(edit, "five");
    // Typed key by key, "f" is already refused, so the parameter keeps the 5 it last took while
    // the row keeps its mark.
    EXPECT_EQ(list->RowText(row, 0), "int32:*");
    EXPECT_EQ(list->Param(row)->text(), "5");

    // Goes to another tab and back: tab 2 when this page is tab 1, else tab 1, so it always leaves
    // the page.
    Show(index == 1 ? 2 : 1);
    Show(index);
    // The edit is dropped: the editor shows the device's value again, and the marks and OK clear.
    EXPECT_EQ(edit->text(), "-100000");
    EXPECT_EQ(list->RowText(row, 0), "int32:");
    EXPECT_FALSE(dialog_->Tabs()->tabText(index).endsWith("*"));
    EXPECT_FALSE(dialog_->OkButton()->isEnabled());
}

TEST_F(NxxxPagesTest, ATypeTenListStoresTheIndexOtherListsTheText) {
    Open(0);
    int index = -1;
    CNxxxTab* page = Page("Все типы", &index);
    ASSERT_NE(page, nullptr);
    Show(index);
    CParamsList* list = page->List();
    struct Case {
        const char* name;
        int choice;
        const char* stored;  // what the parameter reads back
    };
    const Case cases[] = {
        {"режим", 0, "выкл"},
        {"режим", 2, "авто"},
        {"текст из списка", 0, "быстро"},
        {"int из списка", 2, "19200"},
    };
    for (const auto& c : cases) {
        const int row = Row(*list, c.name);
        auto* combo = qobject_cast<QComboBox*>(list->Editor(row));
        ASSERT_NE(combo, nullptr) << c.name;
        // setCurrentIndex does not emit activated, which Qt raises only for the user's choice, so
        // it is emitted by hand as a click would.
        combo->setCurrentIndex(c.choice);
        emit combo->activated(c.choice);
        EXPECT_EQ(list->Param(row)->text(), c.stored) << c.name;
        // Every choice marks its row as edited, whichever list kind it is.
        EXPECT_EQ(list->RowText(row, 0), QString(c.name) + ":*");
    }
    // Type 10 keeps the index in its value.
    const int mode = Row(*list, "режим");
    std::uint32_t raw = 99;
    // The last "режим" case chose item 2, so the first four bytes of its value hold the index 2
    // while its text reads "авто".
    std::memcpy(&raw, list->Param(mode)->value, 4);
    EXPECT_EQ(raw, 2u);
}

TEST_F(NxxxPagesTest, SaveHandsTheEditsToTheServer) {
    Open(0);
    int index = -1;
    CNxxxTab* page = Page("Все типы", &index);
    ASSERT_NE(page, nullptr);
    Show(index);
    const int row = Row(*page->List(), "int32");
    Type(qobject_cast<QLineEdit*>(page->List()->Editor(row)), "5");
    // OnOK starts the save. The wait ends when the dialog stops saving, and the fixture's backend
    // then counts one apply.
    dialog_->OnOK();
    VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kWaitMs);
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);
    EXPECT_EQ(backend_.Applies(), 1);

    // A new dialog reads the sensor back from the server: the saved 5 shows with no edit mark.
    // `row` from the first dialog still fits, because the page's rows are the same.
    Open(0);
    page = Page("Все типы", &index);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(qobject_cast<QLineEdit*>(page->List()->Editor(row))->text(), "5");
    EXPECT_EQ(page->List()->RowText(row, 0), "int32:");
}

// A typed value the parameter does not take is not saved by passing over it:
// OK names it in the window's language and sends nothing, not even the other
// edits; once it is corrected, OK saves.
TEST_F(NxxxPagesTest, ATypedValueTheSensorDoesNotTakeIsNamedAndNothingIsSent) {
    struct Case {
        language lang;
        const char* shown;
        const char* other;  // another edit, left unsent with it
        const char* good;
    };
    // The cases' values differ (5 and 6, 7000 and 6000), so the second case still changes both
    // values after the first case's save.
    const Case cases[] = {
        {language::neutral,
         "Nothing was sent to the sensor: Все типы: int16: it does not take \"70000\"", "5",
         "7000"},
        {language::russian,
         "Датчику ничего не отправлено: Все типы: int16: недопустимое значение \"70000\"", "6",
         "6000"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        Open(0);
        int index = -1;
        CNxxxTab* page = Page("Все типы", &index);
        ASSERT_NE(page, nullptr);
        Show(index);
        CParamsList* list = page->List();
        // Applies are counted from here, because the first case's save already raised the count.
        const int applies = backend_.Applies();
        Type(qobject_cast<QLineEdit*>(list->Editor(Row(*list, "int32"))), c.other);
        auto* small = qobject_cast<QLineEdit*>(list->Editor(Row(*list, "int16")));
        // Typed key by key, 7 to 7000 fit an int16 and are taken, but 70000 is past its 32767. So
        // 70000 is the refused text OK names.
        Type(small, "70000");
        // With a refused text on a page, OK starts no save. The error label names the page, the
        // parameter and the text; the dialog stays open and not accepted; and even the valid int32
        // edit is not applied.
        dialog_->OnOK();
        QApplication::processEvents();
        EXPECT_FALSE(dialog_->Saving());
        EXPECT_EQ(dialog_->ErrorLabel()->text().toStdString(), c.shown);
        EXPECT_FALSE(dialog_->ErrorLabel()->isHidden());
        EXPECT_EQ(dialog_->result(), QDialog::Rejected);
        EXPECT_TRUE(dialog_->isVisible());
        EXPECT_EQ(backend_.Applies(), applies);

        // Correcting the text clears the refusal, and the same OK now sends both edits in one
        // apply.
        Type(small, c.good);
        dialog_->OnOK();
        VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kWaitMs);
        EXPECT_EQ(dialog_->result(), QDialog::Accepted)
            << dialog_->ErrorLabel()->text().toStdString();
        EXPECT_EQ(backend_.Applies(), applies + 1);
    }
}

// A value its field cannot hold whole is named under the tabs, and nothing
// is sent; what the fields can hold is saved and shown back as typed.
TEST_F(NxxxPagesTest, AValueItsFieldCannotHoldIsNamedAndNothingIsSent) {
    // Only the neutral language: the expected messages below are the English ones.
    LanguageScope scope(language::neutral);
    // Seventeen copies of U+042F, which the case below expects not to fit in the text field.
    const QString ya(17, QChar(0x042F));
    struct Case {
        const char* page;
        const char* name;
        QString text;
        std::string shown;
    };
    // `shown` is what follows "Nothing was sent to the sensor: ". The address needs four fields,
    // the point two numbers and the bus address 1 to 63; float takes neither NaN nor an infinity.
    const Case cases[] = {
        {"Все типы", "Текст", ya,
         "Все типы: Текст: \"" + ya.toStdString() + "\" does not fit in its field"},
        {"Все типы", "float", "nan", "Все типы: float: it does not take \"nan\""},
        {"Все типы", "float", "-inf", "Все типы: float: it does not take \"-inf\""},
        {"Время", "адрес", "10.0", "Время: адрес: it does not take \"10.0\""},
        {"Время", "точка", "5", "Время: точка: it does not take \"5\""},
        {"Идентиф.", "Адрес на шине", "300",
         "Идентиф.: Адрес на шине: \"300\" is not a bus address (1 to 63)"},
        {"Канал", "Название канала", QString(33, QLatin1Char('k')),
         "Канал: Название канала: \"" + std::string(33, 'k') + "\" does not fit in its field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Open(0);
        int index = -1;
        CNxxxTab* page = Page(c.page, &index);
        ASSERT_NE(page, nullptr);
        Show(index);
        const int applies = backend_.Applies();
        const int row = Row(*page->List(), c.name);
        ASSERT_GE(row, 0);
        // The value before the paste, which the refused paste must leave as it is.
        const std::string before = page->List()->Param(row)->text();
        // Pasted whole, so no prefix is taken first, as typing "300" would first give "3" and
        // "30", both of them bus addresses.
        Paste(qobject_cast<QLineEdit*>(page->List()->Editor(row)), c.text);
        EXPECT_EQ(page->List()->Param(row)->text(), before);
        dialog_->OnOK();
        QApplication::processEvents();
        EXPECT_FALSE(dialog_->Saving());
        EXPECT_EQ(dialog_->ErrorLabel()->text().toStdString(),
                  "Nothing was sent to the sensor: " + c.shown);
        EXPECT_TRUE(dialog_->isVisible());
        EXPECT_EQ(backend_.Applies(), applies);
        // Each case opens its own dialog.
        dialog_.reset();
    }

    // Whole values are saved: a text that fills its field, a point, an address.
    Open(0);
    int index = -1;
    CNxxxTab* page = Page("Время", &index);
    ASSERT_NE(page, nullptr);
    Show(index);
    CParamsList* list = page->List();
    Paste(qobject_cast<QLineEdit*>(list->Editor(Row(*list, "точка"))), "3 | 0.1");
    Paste(qobject_cast<QLineEdit*>(list->Editor(Row(*list, "адрес"))), "10.0.0.2");
    // Page only looks the page up and does not select it, so the time page stays shown and its
    // edits are kept; leaving it would drop them.
    CNxxxTab* channel = Page("Канал", &index);
    ASSERT_NE(channel, nullptr);
    // Thirty-two letters, one fewer than the refused channel name, fill the field.
    const QString full(32, QChar(0x0436));
    Paste(
        qobject_cast<QLineEdit*>(channel->List()->Editor(Row(*channel->List(), "Название канала"))),
        full);
    dialog_->OnOK();
    VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kWaitMs);
    ASSERT_EQ(dialog_->result(), QDialog::Accepted) << dialog_->ErrorLabel()->text().toStdString();
    // Reopened, the dialog reads back all three values as they were typed.
    Open(0);
    page = Page("Время", &index);
    list = page->List();
    EXPECT_EQ(qobject_cast<QLineEdit*>(list->Editor(Row(*list, "точка")))->text(), "3 | 0.1");
    EXPECT_EQ(qobject_cast<QLineEdit*>(list->Editor(Row(*list, "адрес")))->text(), "10.0.0.2");
    channel = Page("Канал", &index);
    EXPECT_EQ(
        qobject_cast<QLineEdit*>(channel->List()->Editor(Row(*channel->List(), "Название канала")))
            ->text(),
        full);
}

// A value the sensor holds off its list shows as no item, not as the first
// one; untouched, it goes nowhere, and Save sends nothing of it.
TEST_F(NxxxPagesTest, AValueOffItsListShowsAsNoItem) {
    Open(1);
    int index = -1;
    CNxxxTab* page = Page("Списки", &index);
    ASSERT_NE(page, nullptr);
    Show(index);
    auto* combo = qobject_cast<QComboBox*>(page->List()->Editor(Row(*page->List(), "Скорость")));
    ASSERT_NE(combo, nullptr);
    // 1234 is not an item, so no item is current, rather than the first one.
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(combo->currentText(), "");
    combo->setCurrentIndex(1);
    emit combo->activated(1);
    // Скорость is the page's only parameter, so it is row 0.
    EXPECT_EQ(page->List()->Param(0)->text(), "19200");
    // Leaves the page (for tab 1 when it is tab 0, else tab 0) and returns. The choice is dropped
    // and the off-list value comes back, still shown as no item.
    Show(index == 0 ? 1 : 0);
    Show(index);
    EXPECT_EQ(page->List()->Param(0)->text(), "1234");
    EXPECT_EQ(combo->currentIndex(), -1);
}

TEST_F(NxxxPagesTest, ReadOnlyParametersShowReadOnlyEditors) {
    Open(0);
    // The status page's values are the device's to set.
    bool seen = false;
    for (int i = 0; i < dialog_->Tabs()->count(); ++i) {
        auto* page = dynamic_cast<CNxxxTab*>(dialog_->Tabs()->Page(i));
        if (page == nullptr)
            continue;
        CParamsList* list = page->List();
        for (int r = 0; r < list->RowCount(); ++r) {
            // Only parameters not marked writable are checked.
            if (list->Param(r)->writable)
                continue;
            seen = true;
            QWidget* editor = list->Editor(r);
            // A line edit may be either read-only or disabled; any other editor must be disabled.
            if (auto* edit = qobject_cast<QLineEdit*>(editor))
                EXPECT_TRUE(edit->isReadOnly() || !edit->isEnabled());
            else
                EXPECT_FALSE(editor->isEnabled());
            // A change notification is ignored.
            const std::string before = list->Param(r)->text();
            // Calls the change handler directly, as if the editor had changed.
            list->OnEdit(r);
            EXPECT_FALSE(list->Param(r)->modified);
            EXPECT_EQ(list->Param(r)->text(), before);
        }
    }
    // Fails when the loop met no read-only parameter, since then none of the checks above ran.
    EXPECT_TRUE(seen) << "the fixture has read-only parameters";
}

TEST_F(NxxxPagesTest, ScrollingHidesTheEditorsOfRowsAboveTheTopAndMovesTheOthers) {
    Open(1);
    int index = -1;
    CNxxxTab* page = Page("Длинная", &index);
    ASSERT_NE(page, nullptr);
    Show(index);
    CParamsList* list = page->List();
    ASSERT_EQ(list->RowCount(), 40);
    EXPECT_TRUE(list->Editor(0)->isVisible());
    list->scrollToBottom();
    // The editors are moved after the scroll in the event loop.
    QApplication::processEvents();
    EXPECT_FALSE(list->Editor(0)->isVisible());
    QWidget* last = list->Editor(39);
    EXPECT_TRUE(last->isVisible());
    const QRect cell = list->visualItemRect(list->topLevelItem(39));
    // The last editor's centre lies in its row's rect, so it moved with the scroll.
    EXPECT_TRUE(cell.contains(last->geometry().center())) << "the editor moved with its cell";
}

TEST_F(NxxxPagesTest, TheCalibrationTableHasThePointsAndTheCurveDrawsThemSorted) {
    for (const auto lang : {language::russian, language::neutral}) {
        LanguageScope scope(lang);
        Open(1);
        // The calibration page is reached through the dialog's own accessor, and its tab through
        // indexOf.
        auto* calibration = dynamic_cast<CCalibrationTab*>(dialog_->CalibrationPage());
        ASSERT_NE(calibration, nullptr);
        const int index = dialog_->Tabs()->indexOf(calibration);
        EXPECT_FALSE(dialog_->Tabs()->tabText(index).endsWith("*")) << "nothing typed yet";
        Show(index);
        CTable* table = calibration->Table();
        // The three FloatPair parameters get rows; the Int32 "Число" gets none.
        ASSERT_EQ(table->RowCount(), 3) << "only the points have rows";
        EXPECT_EQ(table->headerItem()->text(0), lang == language::russian ? "Точка" : "Point");
        EXPECT_EQ(table->RowText(0, 0), "Точка 1");
        // Rows come in page order, with x = 3 first, although the curve sorts.
        EXPECT_EQ(table->RowText(1, 0), "Точка 2") << "the table keeps the page's order";
        EXPECT_EQ(table->Editor(0, 1)->text(), "3");
        EXPECT_EQ(table->Editor(0, 2)->text(), "300");
        // Two ids per row, counting from 1: row 0's x and y are 1 and 2, row 1's are 3 and 4.
        EXPECT_EQ(velkor::qt::control_id(table->Editor(1, 1)), 3);
        EXPECT_EQ(velkor::qt::control_id(table->Editor(1, 2)), 4);
        // Точка 3, built not writable, is row 2.
        EXPECT_TRUE(table->Editor(2, 1)->isReadOnly());
        EXPECT_FALSE(table->Editor(0, 1)->isReadOnly());

        auto* grid =
            dynamic_cast<velkor::controls::GridControl*>(calibration->Holder()->Grid().Control());
        ASSERT_NE(grid, nullptr);
        // Every parameter of the page is a point; the one without values at 0.
        const QList<QPointF> expected{{0, 0}, {1, 100}, {2, 200}, {3, 300}};
        // Sorted by x, although the page gives the points as 3, 1, 2.
        EXPECT_EQ(grid->Points(), expected);
        EXPECT_TRUE(dialog_->grab().save(
            ScreenshotPath(
                QString("nxxx-calibration-%1.png").arg(lang == language::russian ? "ru" : "en")),
            "PNG"));
        dialog_.reset();
    }
}

TEST_F(NxxxPagesTest, ACalibrationEditRedrawsTheCurveAndADecimalCommaChangesNothing) {
    Open(1);
    auto* calibration = dynamic_cast<CCalibrationTab*>(dialog_->CalibrationPage());
    ASSERT_NE(calibration, nullptr);
    const int index = dialog_->Tabs()->indexOf(calibration);
    Show(index);
    CTable* table = calibration->Table();
    auto* grid =
        dynamic_cast<velkor::controls::GridControl*>(calibration->Holder()->Grid().Control());
    ASSERT_NE(grid, nullptr);
    // The curve before any edit, to compare with after the refused paste.
    const auto before = grid->Points();

    // Pasted whole: typed, its first digit alone would read. The point keeps
    // its value and the text stays refused, for Save to name.
    Paste(table->Editor(1, 2), "1,5");
    // "1,5" with a decimal comma is refused as unreadable; the point keeps "1 | 100" and the curve
    // does not change.
    EXPECT_EQ(table->Param(1)->refused, config_param::refusal::unreadable);
    EXPECT_EQ(table->Param(1)->text(), "1 | 100");
    EXPECT_EQ(grid->Points(), before);
    // With the refusal still there, OK sends nothing: the dialog stays open, and this test's fresh
    // backend has no apply.
    dialog_->OnOK();
    QApplication::processEvents();
    EXPECT_FALSE(dialog_->Saving());
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(backend_.Applies(), 0);

    // Typing replaces the refused text; 150 is taken, so the curve gets (1, 150) and OK turns on.
    Type(table->Editor(1, 2), "150");
    EXPECT_TRUE(table->Param(1)->modified);
    EXPECT_TRUE(grid->Points().contains(QPointF(1, 150)));
    EXPECT_TRUE(dialog_->OkButton()->isEnabled());
    EXPECT_EQ(table->RowText(1, 0), "Точка 2") << "the label does not change";

    // Saved, the point reaches the server; opened again it shows.
    dialog_->OnOK();
    VELKOR_QT_WAIT_TRUE(!dialog_->Saving(), kWaitMs);
    EXPECT_EQ(backend_.Applies(), 1);
    // A new dialog reads the point back from the server as x 1, y 150.
    Open(1);
    calibration = dynamic_cast<CCalibrationTab*>(dialog_->CalibrationPage());
    ASSERT_NE(calibration, nullptr);
    EXPECT_EQ(calibration->Table()->Editor(1, 1)->text(), "1");
    EXPECT_EQ(calibration->Table()->Editor(1, 2)->text(), "150");
}

TEST_F(NxxxPagesTest, LeavingTheCalibrationPageDropsItsEdits) {
    Open(1);
    auto* calibration = dynamic_cast<CCalibrationTab*>(dialog_->CalibrationPage());
    ASSERT_NE(calibration, nullptr);
    const int index = dialog_->Tabs()->indexOf(calibration);
    Show(index);
    // Types 0.5 over Точка 1's x of 3.
    Type(calibration->Table()->Editor(0, 1), "0.5");
    EXPECT_TRUE(calibration->Table()->Param(0)->modified);
    Show(0);
    Show(index);
    // The edit is dropped: the table shows 3 again, with no mark.
    EXPECT_EQ(calibration->Table()->Editor(0, 1)->text(), "3");
    EXPECT_FALSE(calibration->Table()->Param(0)->modified);
    EXPECT_FALSE(dialog_->Tabs()->tabText(index).endsWith("*"));
}

}  // namespace
