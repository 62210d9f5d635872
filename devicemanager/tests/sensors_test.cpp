/*
 * Tests for the sensors database. load fills a database of shared records from an XML file,
 * skipping any record whose numbers are not wholly valid. When given a file_image, it also records
 * where each record came from and which records it left unread. save writes afresh without an
 * image; with one, it merges the records into the file as it was read, keeping unknown content and
 * the text of untouched numbers. Before writing, save takes a lock on the database path plus
 * ".lock", and it leaves a damaged file in place with a copy beside it. The virtual clock lets the
 * wait for a file to settle pass without real time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "LanguageScope.h"
#include "velkor/devicemanager/sensors.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_read.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/TempDir.h"

namespace {

namespace sensors = velkor::sensors;
using devicemanager_test::LanguageScope;
using velkor::strings::language;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// Returns the file's bytes, reading at most 1 << 20 = 1048576 bytes, which is ample for the small
// files written here.
std::string Read(const std::string& path) {
    return velkor::platform::ReadRegularFile(path, 1 << 20).bytes;
}

// Builds one record named "s" whose Sense text is given verbatim, so a case can put malformed text
// there. Passing "" for pre drops the Preamplifier element entirely.
std::string One(const std::string& sense,
                const std::string& pre = "<Preamplifier>2</Preamplifier>") {
    return "<Sensor name=\"s\" unit=\"u\"><Sense>" + sense + "</Sense><Amplify>1</Amplify>" + pre +
           "<Reference>1</Reference><Shift>0</Shift><AFCH>f</AFCH></Sensor>";
}

// Each case puts the record under test before a valid One("7"), so load itself always succeeds.
// The size is then 2 if the record was taken and 1 if it was skipped. Sense must be the whole
// text: there may be no blanks, comma or "inf", and it may not be empty. A single leading plus is
// accepted, but not before a minus, alone, doubled or followed by a blank. Preamplifier must be
// present and a whole number.
TEST(Sensors, OnlyRecordsWithWholeNumbersLoad) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string sensor;
        bool loads;
    };
    const Case cases[] = {
        {"plain", One("0.5"), true},
        {"exponent and sign", One("-1.25e-3"), true},
        {"decimal comma", One("0,5"), false},
        {"blank before", One(" 0.5"), false},
        {"blank after", One("0.5 "), false},
        {"not finite", One("inf"), false},
        {"empty", One(""), false},
        {"no preamplifier", One("0.5", ""), false},
        {"fractional preamplifier", One("0.5", "<Preamplifier>1.5</Preamplifier>"), false},
        {"plus sign", One("+0.5"), true},
        {"plus sign on the preamplifier", One("0.5", "<Preamplifier>+2</Preamplifier>"), true},
        {"plus before a point", One("+.5"), true},
        {"plus before minus", One("+-0.5"), false},
        {"plus alone", One("+"), false},
        {"plus and a blank", One("+ 0.5"), false},
        {"two plus signs", One("++0.5"), false},
    };
    for (const Case& c : cases) {
        // The same file is rewritten for every case, so no earlier case leaks into the next.
        WriteFile(dir / "sensors.cfg", "<Sensors>" + c.sensor + One("7") + "</Sensors>");
        sensors::database db;
        ASSERT_TRUE(sensors::load(db, dir / "sensors.cfg")) << c.what;
        EXPECT_EQ(db.size(), c.loads ? 2u : 1u) << c.what;
        // The valid record after a skipped one still loads, so one bad record does not end the
        // read.
        EXPECT_EQ(db.back()->sense, 7.0) << c.what;
    }
}

// Written afresh (no file read before), a database holds only its records.
TEST(Sensors, ASavedDatabaseLoadsBackInOrderAndLosesOtherElements) {
    // The root and record tags here are not Sensors and Sensor, yet both records load, and
    // Preamplifier -3 shows a negative whole number is taken. The Extra element has no field to
    // hold it.
    TempDir dir;
    WriteFile(dir / "in.cfg",
              "<Root><Anything name=\"Датчик\" unit=\"мВ\"><Sense>0.1</Sense><Amplify>2</Amplify>"
              "<Preamplifier>-3</Preamplifier><Reference>1e-6</Reference><Shift>0.3</Shift>"
              "<AFCH>АЧХ</AFCH><Extra>x</Extra></Anything>" +
                  One("1") + "</Root>");
    sensors::database db;
    ASSERT_TRUE(sensors::load(db, dir / "in.cfg"));
    ASSERT_EQ(db.size(), 2u);
    EXPECT_EQ(db[0]->name, "Датчик");
    EXPECT_EQ(db[0]->preamplifier, -3);
    EXPECT_EQ(db[0]->afch, "АЧХ");
    // Without a file_image, save writes afresh: an XML header, a Sensors root and tab indents.
    // Anything the records do not hold is lost.
    ASSERT_TRUE(sensors::save(db, dir / "sensors.cfg"));
    const std::string text = Read(dir / "sensors.cfg");
    // rfind(prefix, 0) can only match at position 0, so comparing with 0 checks that the text
    // starts with the prefix.
    EXPECT_EQ(
        text.rfind("<?xml version=\"1.0\"?>\n<Sensors>\n\t<Sensor name=\"Датчик\" unit=\"мВ\">\n"
                   "\t\t<Sense>0.1</Sense>",
                   0),
        0u)
        << text;
    EXPECT_EQ(text.find("Extra"), std::string::npos);
    sensors::database back;
    ASSERT_TRUE(sensors::load(back, dir / "sensors.cfg"));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->sense, 0.1);
    EXPECT_EQ(back[0]->reference, 1e-6);
    EXPECT_EQ(back[1]->name, "s");
    // Saving the loaded database again gives the same file.
    ASSERT_TRUE(sensors::save(back, dir / "sensors.cfg"));
    // Output is deterministic: saving what was loaded back reproduces the same bytes.
    EXPECT_EQ(Read(dir / "sensors.cfg"), text);
}

// A lab's database: a record with a decimal comma the program cannot take,
// one with an attribute and an element it does not know, a comment, and
// numbers written as a person writes them.
const char* const kLab =
    "<?xml version=\"1.0\"?>\n"
    "<Sensors>\n"
    "\t<!-- my lab's sensors -->\n"
    "\t<Sensor name=\"Comma\" unit=\"g\">\n"
    "\t\t<Sense>0,5</Sense>\n"
    "\t\t<Amplify>1</Amplify>\n"
    "\t\t<Preamplifier>0</Preamplifier>\n"
    "\t\t<Reference>1</Reference>\n"
    "\t\t<Shift>0</Shift>\n"
    "\t\t<AFCH></AFCH>\n"
    "\t</Sensor>\n"
    "\t<Sensor name=\"Serial\" unit=\"mV\" serial=\"A-17\">\n"
    "\t\t<Sense>2e-05</Sense>\n"
    "\t\t<Amplify>1</Amplify>\n"
    "\t\t<Preamplifier>2</Preamplifier>\n"
    "\t\t<Reference>3.3e-07</Reference>\n"
    "\t\t<Shift>0</Shift>\n"
    "\t\t<AFCH></AFCH>\n"
    "\t\t<Calibrated>2024-01-01</Calibrated>\n"
    "\t</Sensor>\n"
    "\t<Sensor name=\"Plain\" unit=\"V\">\n"
    "\t\t<Sense>0.1</Sense>\n"
    "\t\t<Amplify>1</Amplify>\n"
    "\t\t<Preamplifier>0</Preamplifier>\n"
    "\t\t<Reference>1e-6</Reference>\n"
    "\t\t<Shift>0</Shift>\n"
    "\t\t<AFCH>a.afc</AFCH>\n"
    "\t</Sensor>\n"
    "</Sensors>\n";

// A record the program cannot take is listed, left out of the records and
// kept in the file; a save merges the records into the file as it was read.
TEST(Sensors, ASaveKeepsWhatTheProgramDoesNotKnowAndTheTextsOfUntouchedNumbers) {
    TempDir dir;
    const std::string path = dir / "sensors.cfg";
    WriteFile(path, kLab);
    sensors::database db;
    sensors::file_image image;
    ASSERT_TRUE(sensors::load(db, path, &image));
    ASSERT_EQ(db.size(), 2u);
    // origin is the record's index among the file's records: Comma is 0 but unread, so Serial,
    // which the list holds first, has origin 1.
    EXPECT_EQ(db[0]->name, "Serial");
    EXPECT_EQ(db[0]->origin, 1u);
    // unread keeps the skipped record's name, the field that failed and that field's exact text.
    ASSERT_EQ(image.unread.size(), 1u);
    EXPECT_EQ(image.unread[0].origin, 0u);
    EXPECT_EQ(image.unread[0].name, "Comma");
    EXPECT_EQ(image.unread[0].field, "Sense");
    EXPECT_EQ(image.unread[0].text, "0,5");

    // Saved as read: the same file.
    ASSERT_TRUE(sensors::save(db, path, &image));
    // Nothing changed, so the merge reproduces the file byte for byte, including its comment, the
    // serial attribute and the Calibrated element.
    EXPECT_EQ(Read(path), kLab);

    // Changed values get the shortest text that reads back the same; the
    // others keep theirs.
    db[1]->sense = 0.25;
    db[1]->reference = 0.1;
    // A changed value is written as the shortest text that reads back the same: 1e-7 gives "1e-07"
    // and 0.1 gives "0.1". Serial's Sense keeps "2e-05" because it was not touched.
    db[0]->amplify = 1e-7;
    ASSERT_TRUE(sensors::save(db, path, &image));
    std::string expected = kLab;
    auto replace = [&](const std::string& from, const std::string& to) {
        const auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("<Sense>0.1</Sense>", "<Sense>0.25</Sense>");
    replace("<Reference>1e-6</Reference>", "<Reference>0.1</Reference>");
    // Every record has "<Amplify>1</Amplify>", so a plain find would hit Comma's. Anchoring on
    // Serial's Sense line picks Serial's Amplify.
    replace("<Sense>2e-05</Sense>\n\t\t<Amplify>1</Amplify>",
            "<Sense>2e-05</Sense>\n\t\t<Amplify>1e-07</Amplify>");
    EXPECT_EQ(Read(path), expected);

    // A deleted record goes, a new one follows the last record; the record
    // that could not be read stays whatever the list holds.
    ASSERT_TRUE(sensors::load(db, path, &image));
    auto added = std::make_shared<sensors::_sensor>();
    added->name = "New";
    added->sense = 0.1;
    // Serial is dropped by leaving it out of the list. The new record has an empty unit, so it is
    // written as unit="".
    db = {db[1], added};
    ASSERT_TRUE(sensors::save(db, path, &image));
    const std::string text = Read(path);
    EXPECT_NE(text.find("<!-- my lab's sensors -->"), std::string::npos) << text;
    EXPECT_NE(text.find("<Sense>0,5</Sense>"), std::string::npos) << text;
    EXPECT_EQ(text.find("Serial"), std::string::npos) << text;
    EXPECT_EQ(text.find("Calibrated"), std::string::npos) << text;
    EXPECT_NE(text.find("<Sensor name=\"New\" unit=\"\">\n\t\t<Sense>0.1</Sense>"),
              std::string::npos)
        << text;
    // The added record goes after the last kept record and before the closing root tag.
    EXPECT_LT(text.find("Plain"), text.find("New"));
    EXPECT_LT(text.find("New"), text.find("</Sensors>"));
    sensors::database back;
    ASSERT_TRUE(sensors::load(back, path, &image));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1]->name, "New");
    // Comma, which was never in the list, survives both saves and is still reported unread.
    EXPECT_EQ(image.unread.size(), 1u);
}

// A failed load keeps the database as it was: the single default record remains after each failing
// case.
TEST(Sensors, AnUnreadableFileLeavesTheListAsItWas) {
    TempDir dir;
    sensors::database db{std::make_shared<sensors::_sensor>()};
    WriteFile(dir / "bad.cfg", "<Sensors><Sensor>");
    // A folder under a .cfg name exists but is not a regular file, which load reports as
    // unreadable rather than missing.
    mkdir((dir / "folder.cfg").c_str(), 0700);
    const std::pair<const char*, sensors::status> cases[] = {
        {"missing.cfg", sensors::status::missing},
        {"bad.cfg", sensors::status::malformed},
        {"folder.cfg", sensors::status::unreadable},
    };
    // Each case returns a non-empty message alongside its status.
    for (const auto& [name, code] : cases) {
        const auto r = sensors::load(db, dir / name);
        EXPECT_EQ(r.code, code) << name;
        EXPECT_FALSE(r.message.empty()) << name;
        EXPECT_EQ(db.size(), 1u) << name;
    }
}

// A database that does not parse and has stopped changing is damaged: it
// stays where it is, as private as it was, a copy of it is kept beside it
// under a free name and named, and nothing is written over it. A save again
// names the same copy and keeps no second one; a copy that cannot be made is
// said with why, and the file stays all the same.
TEST(Sensors, ADamagedDatabaseStaysInPlaceWithACopyAndNothingIsWritten) {
    velkor::platform::VirtualClock clock;  // the wait for it to settle
    velkor::platform::ScopedClock use(clock);
    LanguageScope lang(language::neutral);
    const std::string broken = "<Sensors><Sensor>";
    struct Case {
        const char* what;
        const char* before;  // a file already at "sensors.cfg.damaged"; null: none
        bool closed;         // the folder takes no new file
        bool full;           // every free name is taken (by other bytes)
        const char* kept;    // the copy named; empty: none could be made
        std::size_t files;   // in the folder after two saves, besides the lock
    };
    const Case cases[] = {
        {"a free name", nullptr, false, false, "sensors.cfg.damaged", 2},
        {"an older copy of other bytes", "an older one", false, false, "sensors.cfg.damaged-2", 3},
        {"a copy of these bytes", "<Sensors><Sensor>", false, false, "sensors.cfg.damaged", 2},
        {"a folder closed to new files", nullptr, true, false, "", 1},
        {"no free name", "an older one", false, true, "", 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "sensors.cfg";
        WriteFile(path, broken);
        // Mode 0640 is set so the checks below can show the file keeps its mode and the copy gets
        // the same one.
        chmod(path.c_str(), 0640);
        if (c.before != nullptr) {
            WriteFile(dir / "sensors.cfg.damaged", c.before);
            chmod((dir / "sensors.cfg.damaged").c_str(), 0640);
        }
        // Names .damaged-2 to .damaged-100 are filled with other bytes, so with .damaged also
        // taken no free name is left. That leaves 1 + 1 + 99 = 101 files.
        for (int n = 2; c.full && n <= 100; ++n)
            WriteFile(dir / ("sensors.cfg.damaged-" + std::to_string(n)), "an older one");
        // Open again before the folder is removed, whatever fails.
        const struct Reopen {
            std::string folder;
            // The destructor gives the folder back its write bit, so TempDir can remove it even
            // when an assertion leaves the loop early.
            ~Reopen() { chmod(folder.c_str(), 0700); }
        } reopen{dir.Path()};
        // The lock file is made before the folder loses its write bit, so taking the lock needs no
        // new folder entry, while the copy still cannot be created.
        if (c.closed) {
            WriteFile(path + ".lock", "");
            chmod(dir.Path().c_str(), 0500);
            // With write access still there, as for root, the closed-folder case cannot be shown
            // and is skipped.
            if (access(dir.Path().c_str(), W_OK) == 0)  // root writes anyway
                continue;
        }
        sensors::database db{std::make_shared<sensors::_sensor>()};
        const std::string why = path + " does not parse (Start-end tags mismatch at byte 16)";
        // A full set of names is reported as the range of names tried, and a closed folder by the
        // system's text for EACCES.
        const std::string noCopy =
            c.full ? "every name from " + path + ".damaged to " + path + ".damaged-100 is taken"
                   : std::strerror(EACCES);
        // The second round must name the same copy as the first, or none again, without making a
        // new one; the file count below checks this.
        for (int round = 0; round < 2; ++round) {
            const auto r = sensors::save(db, path);
            EXPECT_EQ(r.code, sensors::status::malformed);
            EXPECT_EQ(Read(path), broken) << "the database stays as it is";
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
            // An empty kept name means no copy was expected, so only the message telling why is
            // checked.
            if (*c.kept == 0) {
                EXPECT_EQ(r.kept_as, "");
                EXPECT_EQ(r.message, why +
                                         " and has stopped changing: it is damaged. It is left as "
                                         "it is, and no copy of it could be kept (" +
                                         noCopy +
                                         "). Nothing was written: mend the database (or remove "
                                         "it) and press OK again. The list keeps your changes "
                                         "until then");
                continue;
            }
            const std::string kept = dir / c.kept;
            EXPECT_EQ(r.kept_as, kept);
            EXPECT_EQ(r.message, why +
                                     " and has stopped changing: it is damaged. It is left as it "
                                     "is, and a copy is kept as " +
                                     kept +
                                     ". Nothing was written: mend the database (or remove it) and "
                                     "press OK again. The list keeps your changes until then");
            EXPECT_EQ(Read(kept), broken);
            ASSERT_EQ(stat(kept.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << "the copy is as private as the database";
        }
        // The lock file is left out of the count. In the "older copy" case this counts the
        // database, .damaged and .damaged-2, which makes 3.
        std::size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            files += e.path().filename() != "sensors.cfg.lock";
        EXPECT_EQ(files, c.files) << "one copy, the second save kept none";
    }
}

// A database that is a symbolic link stays a link: the file it names gets
// the new database, and a damaged one stays in place with a copy beside
// that file.
TEST(Sensors, ADatabaseThatIsALinkStaysALink) {
    // This makes the settle wait for the damaged case pass at once.
    velkor::platform::VirtualClock clock;  // the wait for it to settle
    velkor::platform::ScopedClock use(clock);
    // An empty "before" leaves the link dangling, so save must create the target through it. A
    // broken one must be kept with its copy in the shared folder, not beside the link.
    for (const char* before : {"", "<Sensors><Sensor>"}) {
        SCOPED_TRACE(before);
        TempDir dir;
        std::filesystem::create_directory(dir / "shared");
        std::filesystem::create_symlink(dir / "shared/sensors.cfg", dir / "sensors.cfg");
        if (*before != 0)
            WriteFile(dir / "shared/sensors.cfg", before);
        // The link must still be a link afterwards, not replaced by a regular file.
        const auto r = sensors::save({std::make_shared<sensors::_sensor>()}, dir / "sensors.cfg");
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "sensors.cfg"));
        if (*before != 0) {
            EXPECT_EQ(r.code, sensors::status::malformed);
            EXPECT_EQ(r.kept_as, dir / "shared/sensors.cfg.damaged");
            EXPECT_EQ(Read(dir / "shared/sensors.cfg.damaged"), before);
            EXPECT_EQ(Read(dir / "shared/sensors.cfg"), before);
            continue;
        }
        ASSERT_TRUE(r) << r.message;
        sensors::database back;
        ASSERT_TRUE(sensors::load(back, dir / "shared/sensors.cfg"));
        EXPECT_EQ(back.size(), 1u);
    }
}

TEST(Sensors, AWriterHoldingTheLockKeepsTheFileUnchanged) {
    TempDir dir;
    WriteFile(dir / "sensors.cfg", "<Sensors/>");
    // flock locks on separate open file descriptions conflict even within one process, so this
    // lock blocks the save below.
    const int fd = open((dir / "sensors.cfg.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const auto r = sensors::save({std::make_shared<sensors::_sensor>()}, dir / "sensors.cfg");
    // The lock is released only after save has returned.
    close(fd);
    EXPECT_EQ(r.code, sensors::status::locked);
    EXPECT_EQ(Read(dir / "sensors.cfg"), "<Sensors/>");
}

// Why a save wrote nothing, in the window's language.
TEST(Sensors, ASaveThatFailsSaysWhyInTheWindowsLanguage) {
    TempDir dir;
    // Each path sets up one kind of failure, and the messages follow the language the scope sets.
    const std::string locked = dir / "locked.cfg";
    WriteFile(locked, "<Sensors/>");
    const int fd = open((locked + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string folder = dir / "folder.cfg";
    std::filesystem::create_directory(folder);
    const std::string nowhere = dir / "missing/sensors.cfg";
    // A folder, or a link, where the lock file goes.
    const std::string lockFolder = dir / "lock-folder.cfg";
    WriteFile(lockFolder, "<Sensors/>");
    // A folder in place of the lock file makes the lock fail, and the message names the lock file
    // rather than the database.
    std::filesystem::create_directory(lockFolder + ".lock");
    const std::string lockLink = dir / "lock-link.cfg";
    WriteFile(lockLink, "<Sensors/>");
    // The lock path is a link to a name that does not exist, and the message says the lock does
    // not follow links.
    std::filesystem::create_symlink(dir / "elsewhere", lockLink + ".lock");
    const std::string full = dir / "full.cfg";
    WriteFile(full, "<Sensors/>");
    struct Case {
        std::string path;
        language lang;
        std::string message;
        bool diskFull = false;
    };
    const Case cases[] = {
        // The earlier database stays whole.
        {full, language::neutral, full + ": could not be written: File too large", true},
        {full, language::russian, full + ": не удалось записать: файл слишком велик", true},
        {locked, language::neutral, locked + ": another program keeps the database locked"},
        {locked, language::russian, locked + ": база заблокирована другой программой"},
        {folder, language::neutral, folder + ": not a regular file, left alone"},
        {folder, language::russian, folder + ": не обычный файл, оставлен как есть"},
        // Not "locked": the folder is gone; the system's reason in the window's
        // language too.
        {nowhere, language::neutral, nowhere + ": No such file or directory"},
        {nowhere, language::russian, nowhere + ": нет такого файла или папки"},
        // The lock is named, not the database.
        {lockFolder, language::neutral,
         lockFolder + ".lock, the lock file of the database, cannot be opened: it is a folder, "
                      "not a file: remove or rename it. Nothing was written"},
        {lockFolder, language::russian,
         lockFolder + ".lock, файл блокировки базы, не открывается: это папка, а не файл: "
                      "удалите или переименуйте её. Ничего не записано"},
        {lockLink, language::neutral,
         lockLink + ".lock, the lock file of the database, cannot be opened: it is a symbolic "
                    "link, which the lock does not follow: remove it. Nothing was written"},
    };
    for (const Case& c : cases) {
        LanguageScope scope(c.lang);
        std::optional<velkor::testing::FileSizeLimit> limit;
        // An 8-byte size limit makes the write fail with "File too large". Resetting it right
        // after the save keeps later cases and reads free of it.
        if (c.diskFull)
            limit.emplace(8);
        const auto r = sensors::save({std::make_shared<sensors::_sensor>()}, c.path);
        limit.reset();
        // Every case fails, and the message is the whole text: the path, then the reason in the
        // chosen language.
        EXPECT_FALSE(r);
        EXPECT_EQ(r.message, c.message);
    }
    // The lock was held through all the cases, so both locked cases met it.
    close(fd);
    // After every failed save, the earlier content of these databases is still whole.
    for (const std::string& kept : {full, lockFolder, lockLink})
        EXPECT_EQ(Read(kept), "<Sensors/>");
}

TEST(Sensors, TheTemplateSeedsAMissingDatabaseOnly) {
    TempDir dir;
    // SENSORS_TEMPLATE names the shipped template, which must itself load all its records.
    const std::string tmpl = SENSORS_TEMPLATE;
    sensors::database db;
    ASSERT_TRUE(sensors::load(db, tmpl));
    EXPECT_EQ(db.size(), 2u);  // the shipped template loads whole

    // With no database in the folder, the template's bytes are copied in as sensors.cfg.
    ASSERT_TRUE(velkor::EnsureSensorsConfig(dir.Path(), tmpl));
    EXPECT_EQ(Read(dir / "sensors.cfg"), Read(tmpl));
    WriteFile(dir / "sensors.cfg", "<Sensors/>");
    // An existing database counts as success and is left untouched, even if it holds fewer records
    // than the template.
    ASSERT_TRUE(velkor::EnsureSensorsConfig(dir.Path(), tmpl));
    EXPECT_EQ(Read(dir / "sensors.cfg"), "<Sensors/>");  // never overwritten

    TempDir other;
    // A missing template is reported as missing, and no database is created.
    EXPECT_EQ(velkor::EnsureSensorsConfig(other.Path(), other / "none.cfg").code,
              sensors::status::missing);
    EXPECT_FALSE(velkor::platform::ReadRegularFile(other / "sensors.cfg", 1 << 20));
}

// The template comes from the installation folder the path control names;
// the one installed beside the program is the fall-back.
TEST(Sensors, TheTemplateComesFromTheInstallationFolderElseBesideTheProgram) {
    // template_file takes the installation folder and the program's path. The fall-back is the
    // share/velkor/template folder under the parent of the program's bin folder.
    TempDir install, prefix;
    const std::string program = prefix / "bin/KivDeviceManager";
    const std::string installed = install / "template/sensors.cfg";
    const std::string beside = prefix / "share/velkor/template/sensors.cfg";
    struct Case {
        const char* what;
        bool in_install, beside_program;
        std::string install_location, expected;
    };
    const Case cases[] = {
        {"both", true, true, install.Path(), installed},
        {"both, folder with a slash", true, true, install.Path() + "/", installed},
        {"only beside the program", false, true, install.Path(), beside},
        {"no installation folder", true, true, "", beside},
        {"neither: the installation folder's is named", false, false, install.Path(), installed},
    };
    auto put = [](const std::string& file) {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        WriteFile(file, "<Sensors/>");
    };
    // Each case clears both template folders first, so only that case's files exist.
    for (const Case& c : cases) {
        std::filesystem::remove_all(install / "template");
        std::filesystem::remove_all(prefix / "share");
        if (c.in_install)
            put(installed);
        if (c.beside_program)
            put(beside);
        // Paths are normalised before comparing, so a trailing slash or a "bin/.." step in the
        // returned path does not count as a difference.
        EXPECT_EQ(std::filesystem::path(sensors::template_file(c.install_location, program))
                      .lexically_normal(),
                  std::filesystem::path(c.expected).lexically_normal())
            << c.what;
    }
}

}  // namespace
