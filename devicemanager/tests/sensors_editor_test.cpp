#include <gtest/gtest.h>
#include "LanguageScope.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velkor/devicemanager/sensors_editor.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_settle.h"
#include "velkor/testing/PausedWriter.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

namespace {

using devicemanager_test::LanguageScope;

namespace sensors = velkor::sensors;
namespace str = velkor::strings;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

std::string Read(const std::string& path) {
    return velkor::platform::ReadRegularFile(path, 1 << 20).bytes;
}

const char* const kTwo =
    "<?xml version=\"1.0\"?>\n<Sensors>"
    "<Sensor name=\"A\" unit=\"g\"><Sense>0.5</Sense><Amplify>1</Amplify>"
    "<Preamplifier>2</Preamplifier><Reference>1</Reference><Shift>0</Shift><AFCH>a.afc</AFCH></"
    "Sensor>"
    "<Sensor name=\"B\" unit=\"mV\"><Sense>10</Sense><Amplify>2</Amplify>"
    "<Preamplifier>0</Preamplifier><Reference>3</Reference><Shift>-1</Shift><AFCH></AFCH></Sensor>"
    "</Sensors>\n";

struct Fixture : ::testing::Test {
    TempDir dir;
    std::string path = dir / "sensors.cfg";
    LanguageScope lang{str::language::neutral};
    void SetUp() override { WriteFile(path, kTwo); }
};

TEST_F(Fixture, ShowsEveryRecordAsCellTexts) {
    sensors::editor ed(path);
    ASSERT_TRUE(ed.Load());
    ASSERT_EQ(ed.RowCount(), 2);
    const std::string row0[] = {"A", "0.5", "g", "ICP", "1", "1", "0", "a.afc"};
    for (int c = 0; c < sensors::column_count; ++c)
        EXPECT_EQ(ed.CellText(0, c), row0[c]) << c;
    EXPECT_EQ(ed.CellText(1, 3), "No");
    EXPECT_EQ(ed.CellText(0, 8), "");
    EXPECT_EQ(ed.CellText(2, 0), "");
    EXPECT_EQ(sensors::editor::ColumnCaption(0), "Name:");
    EXPECT_EQ(sensors::editor::ColumnCaption(3), "ICP");
    EXPECT_EQ(sensors::editor::ColumnCaption(7), "Amendment file");
}

TEST_F(Fixture, EditsStoreValidValuesAndRefuseWhatTheFieldCannotHold) {
    struct Case {
        const char* what;
        int column;
        std::string text;
        int selected;
        std::string shown;    // the cell afterwards
        std::string refusal;  // the line that says why it was not taken
    };
    const std::string number = "Sensitivity, V/unit: a number is needed";
    const Case cases[] = {
        {"name", 0, "Accel 1", -1, "Accel 1", ""},
        {"number", 1, "2.5e-3", -1, "0.0025", ""},
        {"letters in a number", 1, "abc", -1, "0.5", number},
        {"blank around a number", 4, " 3", -1, "1",
         "Gain constant of external amplifier: a number is needed"},
        {"decimal comma", 5, "1,5", -1, "1", "Reference value: a number is needed"},
        {"not finite", 6, "inf", -1, "0", "Offset: a number is needed"},
        {"beyond a double", 6, "1e400", -1, "0", "Offset: a number is needed"},
        {"empty number", 6, "", -1, "0", "Offset: a number is needed"},
        {"negative offset", 6, "-0.25", -1, "-0.25", ""},
        {"plus sign", 4, "+2", -1, "2", ""},
        {"plus before minus", 4, "+-2", -1, "1",
         "Gain constant of external amplifier: a number is needed"},
        {"unit typed", 2, "kgf", -1, "kgf", ""},
        {"name a channel cannot hold", 0, std::string(65, 'n'), -1, "A",
         "Name: at most 64 characters fit"},
        {"unit a channel cannot hold", 2, std::string(65, 'u'), -1, "g",
         "Unit: at most 64 characters fit"},
        {"preamplifier DP", 3, "DP", 1, "DP", ""},
        {"preamplifier without selection", 3, "", -1, "ICP", ""},
        {"amendment file", 7, "x.afc", -1, "x.afc", ""},
    };
    for (const auto& c : cases) {
        sensors::editor ed(path);
        ASSERT_TRUE(ed.Load());
        ASSERT_NE(ed.BeginEdit(0, c.column).kind, sensors::editor_kind::none) << c.what;
        ed.EndEdit(c.text, c.selected);
        EXPECT_FALSE(ed.Editing()) << c.what;
        EXPECT_EQ(ed.CellText(0, c.column), c.shown) << c.what;
        EXPECT_EQ(ed.Refusal(), c.refusal) << c.what;
    }
}

// A cell opened and confirmed keeps its exact value; a long name is shown
// cut between characters and edited whole.
TEST_F(Fixture, AConfirmedCellKeepsItsExactValue) {
    std::string name = "a";
    for (int i = 0; i < 199; ++i)
        name += "ж";
    WriteFile(path, "<?xml version=\"1.0\"?>\n<Sensors><Sensor name=\"" + name +
                        "\" unit=\"g\"><Sense>0.010197162129779282</Sense><Amplify>1</Amplify>"
                        "<Preamplifier>0</Preamplifier><Reference>3.3e-7</Reference>"
                        "<Shift>0</Shift><AFCH></AFCH></Sensor></Sensors>\n");
    sensors::editor ed(path);
    ASSERT_TRUE(ed.Load());
    EXPECT_EQ(ed.CellText(0, 1), "0.0101972");          // shown short
    EXPECT_EQ(ed.CellText(0, 0), name.substr(0, 259));  // 1 + 129 letters, none split

    for (int column : {0, 1, 5}) {
        const auto request = ed.BeginEdit(0, column);
        EXPECT_FALSE(ed.EndEdit(request.text)) << column;
        EXPECT_EQ(ed.Refusal(), "") << column;
    }
    EXPECT_EQ(ed.BeginEdit(0, 1).text, "0.010197162129779282");
    EXPECT_FALSE(ed.EndEdit("0.0101971621297792820"));  // typed again: the same value
    EXPECT_EQ(ed.Records()[0]->sense, 0.010197162129779282);
    EXPECT_EQ(ed.Records()[0]->name, name);
    EXPECT_EQ(ed.Records()[0]->reference, 3.3e-7);

    // The desktop's decimal comma is a separator where it is the desktop's.
    ed.SetDecimalPoint(",");
    ed.BeginEdit(0, 6);
    EXPECT_TRUE(ed.EndEdit("0,25"));
    EXPECT_EQ(ed.Records()[0]->shift, 0.25);
}

TEST_F(Fixture, BeginEditOffersTheRightEditor) {
    sensors::editor ed(path);
    ASSERT_TRUE(ed.Load());
    EXPECT_EQ(ed.BeginEdit(-1, 0).kind, sensors::editor_kind::none);
    EXPECT_FALSE(ed.Editing());
    EXPECT_EQ(ed.BeginEdit(5, 0).kind, sensors::editor_kind::none);

    auto text = ed.BeginEdit(1, 1);
    EXPECT_EQ(text.kind, sensors::editor_kind::text);
    EXPECT_EQ(text.text, "10");

    auto unit = ed.BeginEdit(1, 2);
    EXPECT_EQ(unit.kind, sensors::editor_kind::unit_combo);
    ASSERT_EQ(unit.items.size(), 16u);
    EXPECT_EQ(unit.items[1], "mV");
    EXPECT_EQ(unit.items[9], "");  // the neutral table lacks that unit
    EXPECT_EQ(unit.text, "mV");

    auto pre = ed.BeginEdit(0, 3);
    EXPECT_EQ(pre.kind, sensors::editor_kind::preamp_list);
    EXPECT_EQ(pre.items, (std::vector<std::string>{"No", "DP", "ICP"}));
    EXPECT_EQ(pre.selected, 2);
    // Choosing ICP stores 2.
    ed.BeginEdit(1, 3);
    ed.EndEdit("ICP", 2);
    EXPECT_EQ(ed.Records()[1]->preamplifier, 2);
    EXPECT_EQ(ed.CellText(1, 3), "ICP");
}

TEST_F(Fixture, RussianTexts) {
    LanguageScope ru(str::language::russian);
    sensors::editor ed(path);
    ASSERT_TRUE(ed.Load());
    EXPECT_EQ(ed.CellText(1, 3), "Нет");
    EXPECT_EQ(sensors::editor::ColumnCaption(7), "Файл поправки");
    EXPECT_EQ(ed.BeginEdit(0, 2).items[9], "МПа");
    ed.Add();
    EXPECT_EQ(ed.CellText(2, 0), "Безымянный");
    sensors::result failed{sensors::status::failed, "disk full", ""};
    EXPECT_EQ(sensors::editor::FailureText(failed),
              "Не удалось сохранить базу датчиков: disk full");
}

TEST_F(Fixture, AddAndDeleteThenOkWritesListOrder) {
    sensors::editor ed(path);
    ASSERT_TRUE(ed.Load());
    EXPECT_FALSE(ed.Delete(-1));  // no selection: nothing
    EXPECT_FALSE(ed.Delete(2));
    EXPECT_EQ(ed.Add(), 2);
    EXPECT_EQ(ed.CellText(2, 0), "Unnamed");
    EXPECT_EQ(ed.CellText(2, 1), "0");
    EXPECT_TRUE(ed.Delete(0));  // the following records move up
    ASSERT_TRUE(ed.Ok());

    sensors::database back;
    ASSERT_TRUE(sensors::load(back, path));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->name, "B");
    EXPECT_EQ(back[1]->name, "Unnamed");
    EXPECT_EQ(back[1]->sense, 0);
}

TEST_F(Fixture, CancelLeavesTheFileUnchanged) {
    const std::string before = Read(path);
    {
        sensors::editor ed(path);
        ASSERT_TRUE(ed.Load());
        ed.BeginEdit(0, 0);
        ed.EndEdit("changed");
        ed.Add();
        ed.Delete(1);
        EXPECT_TRUE(ed.Modified());
    }  // the dialog ends with Cancel: nothing is written
    EXPECT_EQ(Read(path), before);
}

TEST_F(Fixture, FailedWriteIsReportedAndEditsStay) {
    int calls = 0;
    sensors::editor ed(
        path, [&](const sensors::database&, const std::string&, const sensors::file_image*) {
            ++calls;
            return sensors::result{sensors::status::locked, "another writer holds the lock", ""};
        });
    ASSERT_TRUE(ed.Load());
    ed.BeginEdit(0, 1);
    ed.EndEdit("7");
    const auto r = ed.Ok();
    EXPECT_FALSE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ed.Modified());
    EXPECT_EQ(ed.CellText(0, 1), "7");
    EXPECT_EQ(sensors::editor::FailureText(r),
              "The sensors database could not be saved: another writer holds the lock");
}

// A record the list cannot take (a decimal comma), an attribute, an element
// and a comment the program does not know.
const char* const kLab =
    "<?xml version=\"1.0\"?>\n<Sensors>\n"
    "  <!-- my lab's sensors -->\n"
    "  <Sensor name=\"Comma\" unit=\"g\"><Sense>0,5</Sense><Amplify>1</Amplify>"
    "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift><AFCH/></Sensor>\n"
    "  <Sensor name=\"Serial\" unit=\"mV\" serial=\"A-17\"><Sense>2e-05</Sense>"
    "<Amplify>1</Amplify><Preamplifier>2</Preamplifier><Reference>3.3e-07</Reference>"
    "<Shift>0</Shift><AFCH/><Calibrated>2024-01-01</Calibrated></Sensor>\n"
    "  <Sensor name=\"Plain\" unit=\"V\"><Sense>0.1</Sense><Amplify>1</Amplify>"
    "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift><AFCH/></Sensor>\n"
    "</Sensors>\n";

// Opened, the list says which records of the file it cannot show; OK with
// nothing changed leaves the file byte for byte; OK after an edit keeps
// what the list does not show and the text of every value left alone.
TEST(SensorsEditor, OkKeepsWhatTheListDoesNotShow) {
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    WriteFile(path, kLab);
    {
        LanguageScope lang(str::language::neutral);
        sensors::editor ed(path);
        ASSERT_TRUE(ed.Load());
        EXPECT_EQ(ed.RowCount(), 2);
        EXPECT_EQ(ed.OpeningNote(), "These records of " + path +
                                        " cannot be read and are kept in the file as they are: "
                                        "\"Comma\" (Sensitivity, V/unit: \"0,5\")");
        ASSERT_TRUE(ed.Ok());
        EXPECT_EQ(Read(path), kLab);
        // Opened and confirmed unchanged: still nothing to write.
        ed.EndEdit(ed.BeginEdit(0, 1).text);
        ASSERT_TRUE(ed.Ok());
        EXPECT_EQ(Read(path), kLab);
    }
    LanguageScope lang(str::language::russian);
    sensors::editor ed(path);
    ASSERT_TRUE(ed.Load());
    EXPECT_EQ(ed.OpeningNote(), "Эти записи " + path +
                                    " не удаётся прочитать, они остаются в файле как есть: "
                                    "\"Comma\" (Чувствительность, В/ед.изм.: \"0,5\")");
    ed.BeginEdit(1, 6);
    ASSERT_TRUE(ed.EndEdit("0.1"));
    ASSERT_TRUE(ed.Ok());
    const std::string text = Read(path);
    for (const char* kept : {"<!-- my lab's sensors -->", "<Sense>0,5</Sense>", "serial=\"A-17\"",
                             "<Calibrated>2024-01-01</Calibrated>", "<Sense>2e-05</Sense>",
                             "<Reference>3.3e-07</Reference>", "<Shift>0.1</Shift>"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_NE(text.find("<Sensor name=\"Plain\" unit=\"V\">\n\t\t<Sense>0.1</Sense>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("0.10000000000000001"), std::string::npos) << text;
}

// A file the list cannot take is said as the list opens, with why: where it
// does not parse, or the size limit. OK then writes nothing over it: the
// file stays in place, a copy of it is kept beside it and named (none of a
// file too large to read), and the list keeps the user's edits, which an OK
// writes once the user has removed the file. A missing file is no fault: it
// is made on OK.
TEST(SensorsEditor, AFileThatCannotBeReadIsSaidWhenTheListOpensAndOkLeavesItWithACopyNamed) {
    velkor::platform::VirtualClock clock;  // the wait for the file to settle
    velkor::platform::ScopedClock use(clock);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    std::string large = "<Sensors>";
    while (large.size() <= 17u << 20)
        large +=
            "<Sensor name=\"x\" unit=\"g\"><Sense>1</Sense><Amplify>1</Amplify>"
            "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift>"
            "<AFCH/></Sensor>";
    large += "</Sensors>";
    struct Case {
        str::language lang;
        std::string bytes;  // empty: no file
        std::string note;
        std::string said;  // what OK says; empty: it saves
        bool copy;         // a copy is kept
    };
    const std::string aside = path + ".damaged";
    // A tag left open (where a record was cut).
    const std::string broken = "<Sensors><Sensor name=\"A\" unit=\"g\"><Sense>1</Sense></Sensors>";
    const std::string parse = path + " does not parse (Start-end tags mismatch at byte 53)";
    const std::string size = path + " holds " + std::to_string(large.size()) +
                             " bytes, more than the 16777216 bytes the program reads";
    const std::string opening =
        "): the list starts empty. OK writes nothing over that file while it cannot be read, and "
        "keeps a copy of it aside where it can, which is then named: mend the file (or remove "
        "it) to save the list";
    const std::string nothing =
        ". Nothing was written: mend the database (or remove it) and press OK again. The list "
        "keeps your changes until then";
    const std::string parseRu =
        path + " не разбирается (закрывающий тег не совпадает с открывающим, байт 53)";
    const Case cases[] = {
        {str::language::neutral, broken,
         "The sensors database could not be read (" + parse + opening,
         parse +
             " and has stopped changing: it is damaged. It is left as it is, and a copy is "
             "kept as " +
             aside + nothing,
         true},
        {str::language::russian, broken,
         "Не удалось прочитать базу датчиков (" + parseRu +
             "): список начинается пустым. Пока тот файл не читается, OK ничего в него не "
             "запишет, а где может, сохранит его копию и назовёт её: чтобы сохранить список, "
             "исправьте файл (или удалите его)",
         parseRu +
             " и перестал меняться: он повреждён. Он оставлен как есть, а его копия "
             "сохранена как " +
             aside +
             ". Ничего не записано: исправьте базу (или удалите её) и нажмите OK ещё раз. До тех "
             "пор список хранит ваши изменения",
         true},
        {str::language::neutral, large, "The sensors database could not be read (" + size + opening,
         size + " and has stopped changing: it is damaged. It is left as it is" + nothing, false},
        {str::language::neutral, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::filesystem::remove(path);
        std::filesystem::remove(aside);
        if (!c.bytes.empty())
            WriteFile(path, c.bytes);
        LanguageScope lang(c.lang);
        sensors::editor ed(path);
        ed.Load();
        EXPECT_EQ(ed.OpeningNote(), c.note);
        ed.Add();
        if (!c.said.empty()) {
            const sensors::result r = ed.Ok();
            EXPECT_EQ(r.code, sensors::status::malformed);
            EXPECT_EQ(r.message, c.said);
            EXPECT_EQ(r.kept_as, c.copy ? aside : "");
            EXPECT_EQ(velkor::platform::ReadRegularFile(path, 32u << 20).bytes, c.bytes)
                << "the file stays as it is";
            EXPECT_EQ(std::filesystem::exists(aside), c.copy);
            if (c.copy) {
                EXPECT_EQ(Read(aside), c.bytes);
            }
            EXPECT_EQ(ed.RowCount(), 1) << "the edits stay";
            EXPECT_TRUE(ed.Modified());
            // The user removes the damaged file: OK writes the list.
            std::filesystem::remove(path);
        }
        const sensors::result r = ed.Ok();
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(ed.RowCount(), 1);
        sensors::database back;
        ASSERT_TRUE(sensors::load(back, path));
        EXPECT_EQ(back.size(), 1u);
    }
}

// Another program writes the database in place in two pieces with a pause
// (a copy over a network share, an editor) while the list opens on the
// first piece and the user adds a record and presses OK. OK waits for the
// file to stop changing and merges into the whole file. One that stays as it
// is for the settle time is damaged: it is left where it is with a copy kept
// and named, nothing is written, and the list keeps the user's record, so a
// writer that was only pausing longer still ends the user's file whole in its
// place, and OK pressed again then merges the record into it, keeping no
// second copy. One that keeps changing is left alone, with no copy.
TEST(SensorsEditor, AFileBeingWrittenIsWaitedForAndOneStillBrokenIsLeftInPlaceWithACopy) {
    using namespace std::chrono_literals;
    namespace platform = velkor::platform;
    LanguageScope lang(str::language::neutral);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    const std::string whole = kTwo;
    const auto copies = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            if (e.path().filename().string().find(".damaged") != std::string::npos)
                names.push_back(e.path());
        return names;
    };
    const auto names = [&] {
        sensors::database back;
        std::vector<std::string> out;
        if (sensors::load(back, path))
            for (const auto& s : back)
                out.push_back(s->name);
        return out;
    };
    const std::vector<std::string> merged{"A", "B", "Unnamed"};
    for (const platform::Nanoseconds pause :
         {platform::Nanoseconds{200ms}, platform::Nanoseconds{1s}, platform::Nanoseconds{3s},
          platform::Nanoseconds{6s}}) {
        const bool damaged = pause > platform::kFileSettleTime;
        SCOPED_TRACE(std::to_string(pause.count()));
        for (const std::string& name : copies())
            std::filesystem::remove(name);
        platform::VirtualClock clock(platform::VirtualClock::Mode::Manual);
        platform::ScopedClock use(clock);
        sensors::editor ed(path);
        sensors::result r;
        const platform::Nanoseconds waited =
            velkor::testing::ReadWhileWrittenInTwoPieces(clock, path, whole, 80, pause, [&] {
                ed.Load();
                ed.Add();
                r = ed.Ok();
            });
        if (!damaged) {
            ASSERT_TRUE(r) << r.message;
            EXPECT_EQ(names(), merged);
            EXPECT_TRUE(copies().empty());
            continue;
        }
        EXPECT_GE(waited, platform::kFileSettleTime);
        EXPECT_EQ(r.code, sensors::status::malformed);
        EXPECT_EQ(Read(path), whole.substr(0, 80)) << "the file stays in its place";
        ASSERT_EQ(copies(), std::vector<std::string>{path + ".damaged"});
        EXPECT_EQ(Read(path + ".damaged"), whole.substr(0, 80));
        EXPECT_EQ(r.kept_as, path + ".damaged");
        EXPECT_NE(r.message.find("a copy is kept as " + path + ".damaged. Nothing was written"),
                  std::string::npos)
            << r.message;
        EXPECT_EQ(ed.RowCount(), 1);
        // OK again on the same bytes names the same copy.
        EXPECT_EQ(ed.Ok().kept_as, path + ".damaged");
        // The writer was only pausing: it ends the user's file whole in its place.
        std::ofstream(path, std::ios::binary | std::ios::app) << whole.substr(80);
        EXPECT_EQ(Read(path), whole);
        r = ed.Ok();
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(names(), merged);
        EXPECT_EQ(copies(), std::vector<std::string>{path + ".damaged"});
    }

    // A slow writer, never done: OK gives up when the wait ends and writes
    // nothing, and keeps no copy.
    for (const std::string& name : copies())
        std::filesystem::remove(name);
    platform::VirtualClock clock(platform::VirtualClock::Mode::Manual);
    platform::ScopedClock use(clock);
    std::string text = "<Sensors>";
    WriteFile(path, text);
    sensors::editor ed(path);
    ed.Load();
    ed.Add();
    std::atomic<bool> done{false};
    sensors::result r;
    std::thread ok([&] {
        r = ed.Ok();
        done = true;
    });
    std::uint64_t seen = 0;  // OK's waits on the clock that were let go
    while (!done) {
        ASSERT_TRUE(velkor::testing::WaitUntil([&] { return clock.Sleeps() > seen || done; }));
        if (done)
            break;
        seen = clock.Sleeps();
        text += "<Sensor/>";
        WriteFile(path, text);
        clock.Advance(100ms);
    }
    ok.join();
    EXPECT_EQ(r.code, sensors::status::changing);
    EXPECT_NE(r.message.find("and it is still changing: another program is writing it. Nothing "
                             "was written: press OK again once it is done"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(Read(path), text);
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(ed.RowCount(), 1);
}

// OK merges into the file as it is when it saves: a record another program
// added while the list was open stays, and so does one it changed; what the
// user changed goes in. A file caught while another program wrote it is
// taken whole once that program is done, and nothing is kept aside.
TEST(SensorsEditor, OkMergesIntoTheFileAsItIsWhenItSaves) {
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock use(clock);
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    LanguageScope lang(str::language::neutral);
    const std::string c =
        "<Sensor name=\"C\" unit=\"V\"><Sense>7</Sense><Amplify>1</Amplify>"
        "<Preamplifier>0</Preamplifier><Reference>1</Reference><Shift>0</Shift><AFCH/></Sensor>";
    for (const bool caughtWriting : {false, true}) {
        SCOPED_TRACE(caughtWriting ? "caught while written" : "changed while open");
        const std::string two = kTwo;
        WriteFile(path, caughtWriting ? two.substr(0, 80) : two);
        sensors::editor ed(path);
        ed.Load();
        EXPECT_EQ(ed.RowCount(), caughtWriting ? 0 : 2);
        // Another program: A's sensitivity changed, C added.
        std::string now = two;
        now.replace(now.find("<Sense>0.5</Sense>"), 18, "<Sense>0.25</Sense>");
        now.insert(now.find("</Sensors>"), c);
        WriteFile(path, now);
        if (!caughtWriting) {
            ed.BeginEdit(1, 6);  // B's offset
            ASSERT_TRUE(ed.EndEdit("-2"));
        }
        ed.Add();
        const sensors::result r = ed.Ok();
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(r.kept_as, "");
        sensors::database back;
        ASSERT_TRUE(sensors::load(back, path));
        std::vector<std::string> names;
        for (const auto& s : back)
            names.push_back(s->name);
        EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "Unnamed"}));
        ASSERT_EQ(back.size(), 4u);
        EXPECT_EQ(back[0]->sense, 0.25);
        EXPECT_EQ(back[1]->shift, caughtWriting ? -1.0 : -2.0);
        EXPECT_EQ(back[2]->sense, 7.0);
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos);
    }
}

TEST(SensorsEditor, MissingFileOpensEmptyAndOkCreatesIt) {
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    sensors::editor ed(path);
    EXPECT_EQ(ed.Load().code, sensors::status::missing);
    EXPECT_EQ(ed.RowCount(), 0);
    ed.Add();
    ASSERT_TRUE(ed.Ok());
    sensors::database back;
    ASSERT_TRUE(sensors::load(back, path));
    EXPECT_EQ(back.size(), 1u);
}

TEST(SensorsEditor, RealWriteFailureIsReported) {
    TempDir dir;
    // The folder is gone: the file cannot be created (also for root).
    sensors::editor ed(dir / "gone/sensors.cfg");
    ed.Load();
    ed.Add();
    const auto r = ed.Ok();
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(ed.RowCount(), 1);
}

}  // namespace
