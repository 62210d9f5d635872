#include "serviceapp/settings/SettingsFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "velkor/platform/clock.h"
#include "velkor/platform/file_settle.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/PausedWriter.h"
#include "velkor/testing/TempDir.h"

namespace {

// A file that is no settings file is waited for until it stops changing: on
// this clock, the wait passes at once.
class SettleAtOnce : public ::testing::Environment {
public:
    void SetUp() override { use_ = std::make_unique<velkor::platform::ScopedClock>(clock_); }
    void TearDown() override { use_.reset(); }

private:
    velkor::platform::VirtualClock clock_;
    std::unique_ptr<velkor::platform::ScopedClock> use_;
};
const auto* const kSettleAtOnce = ::testing::AddGlobalTestEnvironment(new SettleAtOnce);

using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

std::string Config(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\n<Config>" + inner + "</Config>\n";
}

TEST(SettingsFile, PathIsTheProgramNameInTheWorkFolder) {
    EXPECT_EQ(SettingsFilePath("/home/u/.local/share/velkor/KivNxxxServiceWork/"),
              "/home/u/.local/share/velkor/KivNxxxServiceWork/KivNxxxServiceWork.cfg");
    EXPECT_EQ(SettingsFilePath("/w"), "/w/KivNxxxServiceWork.cfg");
    EXPECT_EQ(SettingsFilePath(""), "");
}

TEST(SettingsFile, RoundTripKeepsEverySettingAndFlag) {
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    ServiceSettings saved = DefaultServiceSettings();
    saved.UpdatePath = "/srv/прошивки/";
    saved.OpcConfiguration = "/home/u/теги.kopc";
    saved.StartAsOpcServer = 1;
    saved.HiddenProtocolBaudRate = 57600;
    saved.UsbCanWork = 0;
    saved.EthernetCanWork = 0;
    saved.UpdateServerUrl = "http://127.0.0.1:8080/";
    const ConnectFlags flags{
        {{1000, 21}, false}, {{8, 0xFFFFFFFFFFFFFFFFull}, true}, {{-3, 7}, true}};
    ASSERT_TRUE(SaveSettings(file, saved, flags));

    ServiceSettings loaded = DefaultServiceSettings();
    ConnectFlags loadedFlags;
    EXPECT_TRUE(LoadSettings(file, loaded, loadedFlags).empty());
    EXPECT_EQ(loaded, saved);
    EXPECT_EQ(loadedFlags, flags);

    // The elements in their order, the masters in identity order.
    const std::string text = ReadFile(file);
    const char* order[] = {"<UpdatePath>",
                           "<OpcConfiguration>",
                           "<StartAsOpcServer>1<",
                           "<HiddenProtocolBaudRate>57600<",
                           "<MasterWorks>",
                           "<UsbRs485Work>1<",
                           "<UsbCanWork>0<",
                           "<EthernetRs485Work>1<",
                           "<EthernetCanWork>0<",
                           "<ComPortWork>1<",
                           "<Masters>",
                           "type=\"-3\" serial=\"7\" connect=\"true\"",
                           "type=\"8\" serial=\"18446744073709551615\" connect=\"true\"",
                           "type=\"1000\" serial=\"21\" connect=\"false\""};
    std::size_t at = 0;
    for (const char* piece : order) {
        const std::size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << text;
        at = found;
    }
}

TEST(SettingsFile, MissingElementsLeaveTheFieldsAndEmptyElementsGiveEmptyTexts) {
    TempDir dir;
    const std::string file = dir / "a.cfg";
    WriteFile(file, Config("<OpcConfiguration/><MasterWorks><UsbCanWork>0</UsbCanWork>"
                           "</MasterWorks><Masters><Other/><Master type=\"1000\"/></Masters>"));
    ServiceSettings s = DefaultServiceSettings();
    s.OpcConfiguration = "/x.kopc";
    ConnectFlags flags{{{1000, 0}, true}};
    EXPECT_TRUE(LoadSettings(file, s, flags).empty());

    ServiceSettings expected = DefaultServiceSettings();
    expected.UsbCanWork = 0;
    EXPECT_EQ(s, expected);
    // Missing attributes read as 0 and false, replacing the earlier flag.
    EXPECT_EQ(flags, (ConnectFlags{{{1000, 0}, false}}));
}

struct BadFile {
    const char* name;
    std::string content;
    const char* messagePart;  // nullptr: no message
};

class SettingsFileBad : public ::testing::TestWithParam<BadFile> {};

TEST_P(SettingsFileBad, KeepsTheDefaultsAndSaysWhy) {
    TempDir dir;
    const std::string file = dir / "KivNxxxServiceWork.cfg";
    WriteFile(file, GetParam().content);
    ServiceSettings s = DefaultServiceSettings();
    ConnectFlags flags;
    const auto messages = LoadSettings(file, s, flags);
    EXPECT_EQ(s, DefaultServiceSettings());
    EXPECT_TRUE(flags.empty());
    if (GetParam().messagePart == nullptr) {
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(GetParam().messagePart), std::string::npos) << messages[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileBad,
    ::testing::Values(
        BadFile{"Truncated",
                "<?xml version=\"1.0\"?>\n<Config><UpdatePath>/srv/</UpdatePath><Master",
                "Файл настроек не прочитан"},
        BadFile{"Empty", "", "Файл настроек не прочитан"},
        BadFile{"NotXml", "\x01\x02 binary", "Файл настроек не прочитан"},
        BadFile{"OtherRoot", "<Settings><UpdatePath>/x/</UpdatePath></Settings>", "Config"},
        BadFile{"BaudNotANumber", Config("<HiddenProtocolBaudRate>fast</HiddenProtocolBaudRate>"),
                "HiddenProtocolBaudRate"},
        BadFile{"SwitchNotANumber",
                Config("<MasterWorks><UsbCanWork>да</UsbCanWork></MasterWorks>"), "UsbCanWork"},
        BadFile{"OpcNotANumber", Config("<StartAsOpcServer/>"), "StartAsOpcServer"},
        BadFile{"TooLongPath", Config("<UpdatePath>/" + std::string(300, 'a') + "/</UpdatePath>"),
                "259"}),
    [](const auto& p) { return std::string(p.param.name); });

// The parser's reason in Russian, like the rest of the line, and where it
// stopped.
TEST(SettingsFile, AFileThatIsNoXmlIsDescribedInRussian) {
    TempDir dir;
    const std::string file = dir / "KivNxxxServiceWork.cfg";
    struct Case {
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {"", "в файле нет ни одного элемента, позиция 0"},
        {"<Config>< /Config>", "не удалось определить тип тега, позиция 9"},
        {"<Config><!- x --></Config>", "ошибка в комментарии, позиция 11"},
        {"<Config a=1/>", "ошибка в атрибуте, позиция 10"},
        {"<Config></Conf>", "закрывающий тег не соответствует открывающему, позиция 10"},
    };
    for (const Case& c : cases) {
        WriteFile(file, c.content);
        ServiceSettings s = DefaultServiceSettings();
        ConnectFlags flags;
        const auto messages = LoadSettings(file, s, flags);
        ASSERT_EQ(messages.size(), 1u) << c.content;
        EXPECT_EQ(messages[0], "Файл настроек не прочитан (" + c.reason +
                                   "), используются значения по умолчанию: " + file);
    }
}

TEST(SettingsFile, APathThatIsNoFileKeepsTheDefaultsAndSaysWhy) {
    TempDir dir;
    const std::string folder = dir / "KivNxxxServiceWork.cfg";
    std::filesystem::create_directory(folder);
    const std::string fifo = dir / "fifo.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each named for what it is.
    const std::pair<std::string, const char*> cases[] = {
        {folder, "(это папка, а не обычный файл)"},
        {fifo, "(это канал FIFO, а не обычный файл)"},
        {"/dev/zero", "(это устройство, а не обычный файл)"}};
    for (const auto& [path, what] : cases) {
        ServiceSettings s = DefaultServiceSettings();
        ConnectFlags flags;
        const auto messages = LoadSettings(path, s, flags);
        EXPECT_EQ(s, DefaultServiceSettings()) << path;
        ASSERT_EQ(messages.size(), 1u) << path;
        EXPECT_NE(messages[0].find(what), std::string::npos) << messages[0];
        EXPECT_NE(messages[0].find(path), std::string::npos) << messages[0];
    }
}

// What a read found decides what may become of the file: a damaged one gets
// a copy kept aside, one that could not be looked into is left alone.
TEST(SettingsFile, TheStateTellsADamagedFileFromOneLeftAlone) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        SettingsFileState state;
    };
    const auto content = [](std::string bytes) {
        return [bytes](const std::string& path) { WriteFile(path, bytes); };
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, SettingsFileState::Missing},
        {"read", content(Config("<HiddenProtocolBaudRate>57600</HiddenProtocolBaudRate>")),
         SettingsFileState::Read},
        {"a value that is no number", content(Config("<StartAsOpcServer>да</StartAsOpcServer>")),
         SettingsFileState::Read},
        {"truncated", content("<?xml version=\"1.0\"?>\n<Config><MasterWorks>"),
         SettingsFileState::Damaged},
        {"another root", content("<Settings/>"), SettingsFileState::Damaged},
        {"20 MB", content(Config(std::string(20u << 20, ' '))), SettingsFileState::Damaged},
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
         SettingsFileState::Untouched},
        {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
         SettingsFileState::Untouched},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = dir / ("s" + std::to_string(n++) + ".cfg");
        c.make(file);
        ServiceSettings s = DefaultServiceSettings();
        ConnectFlags flags;
        SettingsFileState state = SettingsFileState::Read;
        LoadSettings(file, s, flags, &state);
        EXPECT_EQ(state, c.state) << c.name;
    }
}

// Another program writes the settings file in place in two pieces with a
// pause (a copy over a network share) while the program starts: the settings
// are read whole, whatever the pause; only a file that stays cut is damaged
// (and so kept aside by the window).
TEST(SettingsFile, AFileWrittenInTwoPiecesIsReadWholeAndOnlyAStillOneIsDamaged) {
    using namespace std::chrono_literals;
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    const std::string text = Config(
        "<HiddenProtocolBaudRate>57600</HiddenProtocolBaudRate><UpdateServerUrl>http://"
        "update.lab</UpdateServerUrl>");
    for (const velkor::platform::Nanoseconds pause :
         {velkor::platform::Nanoseconds{200ms}, velkor::platform::Nanoseconds{1s},
          velkor::platform::Nanoseconds{3s}, velkor::platform::Nanoseconds::max()}) {
        const bool stays = pause == velkor::platform::Nanoseconds::max();
        SCOPED_TRACE(std::to_string(pause.count()));
        velkor::platform::VirtualClock clock(velkor::platform::VirtualClock::Mode::Manual);
        velkor::platform::ScopedClock use(clock);
        ServiceSettings s = DefaultServiceSettings();
        ConnectFlags flags;
        SettingsFileState state = SettingsFileState::Missing;
        std::vector<std::string> messages;
        const auto waited = velkor::testing::ReadWhileWrittenInTwoPieces(
            clock, file, text, 50, pause, [&] { messages = LoadSettings(file, s, flags, &state); });
        EXPECT_EQ(state, stays ? SettingsFileState::Damaged : SettingsFileState::Read);
        EXPECT_EQ(s.HiddenProtocolBaudRate,
                  stays ? DefaultServiceSettings().HiddenProtocolBaudRate : 57600u);
        EXPECT_EQ(messages.empty(), !stays);
        if (stays) {
            EXPECT_GE(waited, velkor::platform::kFileSettleTime);
        }
    }
}

// A damaged file stays where it is (its writer may still be at it); what was
// judged is copied aside under a free name, with the file's permissions.
TEST(SettingsFile, ADamagedFileStaysAndACopyIsKeptUnderAFreeName) {
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    WriteFile(file, "first and more");
    chmod(file.c_str(), 0640);
    EXPECT_EQ(KeepSettingsFileAside(file, "first"), file + ".damaged");
    EXPECT_EQ(KeepSettingsFileAside(file, "second"), file + ".damaged-2");
    EXPECT_EQ(ReadFile(file + ".damaged"), "first");
    EXPECT_EQ(ReadFile(file + ".damaged-2"), "second");
    EXPECT_EQ(std::filesystem::status(file + ".damaged").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_EQ(ReadFile(file), "first and more");
    // Its reason in Russian, as the line it goes into.
    std::string error;
    EXPECT_EQ(KeepSettingsFileAside(dir / "none/KivNxxxServiceWork.cfg", "x", &error), "");
    EXPECT_FALSE(error.empty());
}

// A settings file that is a symbolic link stays a link: a save writes the
// file it names, and a damaged one is kept aside beside that file.
TEST(SettingsFile, ASettingsFileThatIsALinkStaysALink) {
    TempDir dir;
    std::filesystem::create_directory(dir / "elsewhere");
    const std::string target = dir / "elsewhere/settings.cfg";
    const std::string file = SettingsFilePath(dir.Path());
    std::filesystem::create_symlink(target, file);
    ServiceSettings saved = DefaultServiceSettings();
    saved.HiddenProtocolBaudRate = 57600;
    ASSERT_TRUE(SaveSettings(file, saved, {}));
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    ServiceSettings back = DefaultServiceSettings();
    ConnectFlags flags;
    EXPECT_TRUE(LoadSettings(target, back, flags).empty());
    EXPECT_EQ(back, saved);

    WriteFile(target, "damaged");
    EXPECT_EQ(KeepSettingsFileAside(file, "damaged"), target + ".damaged");
    EXPECT_EQ(ReadFile(target + ".damaged"), "damaged");
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    std::filesystem::remove(target);  // mended by the user: removed
    ASSERT_TRUE(SaveSettings(file, saved, {}));
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_TRUE(LoadSettings(target, back, flags).empty());
}

// Kept aside through a relative link, the file is named as it is found:
// no "config/../" in the name the user is given.
TEST(SettingsFile, AFileKeptAsideThroughARelativeLinkIsNamedPlainly) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config");
    std::filesystem::create_directory(dir / "else");
    const std::string target = dir / "else/real.cfg";
    WriteFile(target, "damaged");
    const std::string file = SettingsFilePath(dir / "config");
    std::filesystem::create_symlink("../else/real.cfg", file);
    EXPECT_EQ(KeepSettingsFileAside(file, "damaged"), target + ".damaged");
    EXPECT_EQ(ReadFile(target + ".damaged"), "damaged");
}

TEST(SettingsFile, AMissingFileIsNoError) {
    TempDir dir;
    ServiceSettings s = DefaultServiceSettings();
    ConnectFlags flags;
    EXPECT_TRUE(LoadSettings(dir / "none.cfg", s, flags).empty());
    EXPECT_EQ(s, DefaultServiceSettings());
}

// Every number of the file is taken whole or not at all: a text with more
// than the number, or a number the field cannot hold, keeps the value the
// field had and gives one message naming the element.
struct NumberCase {
    const char* name;
    std::string inner;                            // inside Config
    std::function<void(ServiceSettings&)> taken;  // what a taken value changes
    const char* messagePart;                      // nullptr: no message
};

TEST(SettingsFile, NumbersAreTakenWholeOrRefused) {
    const auto baud = [](const char* text) {
        return std::string("<HiddenProtocolBaudRate>") + text + "</HiddenProtocolBaudRate>";
    };
    const auto works = [](const char* name, const char* text) {
        return std::string("<MasterWorks><") + name + ">" + text + "</" + name + "></MasterWorks>";
    };
    const auto none = [](ServiceSettings&) {};
    const NumberCase cases[] = {
        {"a rate", baud("38400"), [](ServiceSettings& s) { s.HiddenProtocolBaudRate = 38400; },
         nullptr},
        {"blanks around", baud(" 57600\n"),
         [](ServiceSettings& s) { s.HiddenProtocolBaudRate = 57600; }, nullptr},
        {"the largest", baud("4294967295"),
         [](ServiceSettings& s) { s.HiddenProtocolBaudRate = 4294967295u; }, nullptr},
        {"trailing letters", baud("12345xyz"), none, "HiddenProtocolBaudRate"},
        {"a trailing word", baud("57600 baud"), none, "HiddenProtocolBaudRate"},
        {"a fraction", baud("19200.5"), none, "HiddenProtocolBaudRate"},
        {"hexadecimal", baud("0xE100"), none, "HiddenProtocolBaudRate"},
        {"a sign alone", baud("-"), none, "HiddenProtocolBaudRate"},
        {"negative", baud("-1"), none, "HiddenProtocolBaudRate"},
        {"one too many", baud("4294967296"), none, "HiddenProtocolBaudRate"},
        {"beyond 64 bits", baud("99999999999999999999999"), none, "HiddenProtocolBaudRate"},
        {"a switch off", works("UsbCanWork", "0"), [](ServiceSettings& s) { s.UsbCanWork = 0; },
         nullptr},
        {"a switch with letters", works("UsbCanWork", "0x1"), none, "UsbCanWork"},
        {"a switch of a fraction", works("ComPortWork", "0.0"), none, "ComPortWork"},
        {"the OPC start with letters", "<StartAsOpcServer>1 да</StartAsOpcServer>", none,
         "StartAsOpcServer"},
    };
    TempDir dir;
    for (const NumberCase& c : cases) {
        const std::string file = dir / "n.cfg";
        WriteFile(file, Config(c.inner));
        ServiceSettings s = DefaultServiceSettings();
        ConnectFlags flags;
        const auto messages = LoadSettings(file, s, flags);
        ServiceSettings expected = DefaultServiceSettings();
        c.taken(expected);
        EXPECT_EQ(s, expected) << c.name;
        if (c.messagePart == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.name;
        } else {
            ASSERT_EQ(messages.size(), 1u) << c.name;
            EXPECT_NE(messages[0].find(c.messagePart), std::string::npos) << messages[0];
            EXPECT_NE(messages[0].find("оставлено прежнее значение"), std::string::npos)
                << messages[0];
        }
    }
}

TEST(SettingsFile, TheRefusedRateIsNamedWithItsText) {
    TempDir dir;
    const std::string file = dir / "r.cfg";
    WriteFile(file, Config("<HiddenProtocolBaudRate>12345xyz</HiddenProtocolBaudRate>"));
    ServiceSettings s = DefaultServiceSettings();
    ConnectFlags flags;
    EXPECT_EQ(LoadSettings(file, s, flags),
              std::vector<std::string>{"Файл настроек: значение HiddenProtocolBaudRate не "
                                       "является целым числом: \"12345xyz\", оставлено "
                                       "прежнее значение"});
    EXPECT_EQ(s.HiddenProtocolBaudRate, 19200u);
}

TEST(SettingsFile, SwitchesAreOnForAnyNonZeroNumber) {
    TempDir dir;
    const std::string file = dir / "s.cfg";
    // 256 is on: a switch never takes the low byte of a larger number.
    WriteFile(file, Config("<StartAsOpcServer>7</StartAsOpcServer><MasterWorks>"
                           "<UsbRs485Work>0</UsbRs485Work><UsbCanWork>256</UsbCanWork>"
                           "<EthernetRs485Work>-1</EthernetRs485Work>"
                           "<EthernetCanWork>0</EthernetCanWork></MasterWorks>"));
    ServiceSettings s = DefaultServiceSettings();
    ConnectFlags flags;
    EXPECT_TRUE(LoadSettings(file, s, flags).empty());
    EXPECT_EQ(s.StartAsOpcServer, 1);
    EXPECT_EQ(s.UsbRs485Work, 0);
    EXPECT_EQ(s.UsbCanWork, 1);
    EXPECT_EQ(s.EthernetRs485Work, 1);
    EXPECT_EQ(s.EthernetCanWork, 0);
    EXPECT_EQ(s.ComPortWork, 1);
}

// A line entry with an attribute that is not whole is left out (the line then
// keeps the flag it would have without the file); the others are taken.
TEST(SettingsFile, LineEntriesWithValuesNotWholeAreLeftOut) {
    TempDir dir;
    const std::string file = dir / "m.cfg";
    WriteFile(file, Config("<Masters>"
                           "<Master type=\"99999999999\" serial=\"1\" connect=\"true\"/>"
                           "<Master type=\"8\" serial=\"-5\" connect=\"true\"/>"
                           "<Master type=\"8x\" serial=\"6\" connect=\"true\"/>"
                           "<Master type=\"8\" serial=\"7 \" connect=\"yes\"/>"
                           "<Master type=\"8\" serial=\"8\" connect=\"1\"/>"
                           "<Master type=\"1000\" serial=\"21\" connect=\"false\"/>"
                           "</Masters>"));
    ServiceSettings s = DefaultServiceSettings();
    ConnectFlags flags;
    const auto messages = LoadSettings(file, s, flags);
    ASSERT_EQ(messages.size(), 4u);
    const char* named[] = {"type", "serial", "type", "connect"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(messages[i].find(std::string("атрибут ") + named[i] + " элемента Master"),
                  std::string::npos)
            << messages[i];
        EXPECT_NE(messages[i].find("элемент пропущен"), std::string::npos) << messages[i];
    }
    EXPECT_EQ(flags, (ConnectFlags{{{8, 8}, true}, {{1000, 21}, false}}));
}

TEST(SettingsFile, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    ASSERT_TRUE(SaveSettings(file, DefaultServiceSettings(), {}));
    const std::string before = ReadFile(file);

    // A folder that cannot take new files: the save fails, the file stays whole.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
    ServiceSettings changed = DefaultServiceSettings();
    changed.UpdatePath = "/elsewhere/";
    std::string why;
    const bool saved = SaveSettings(file, changed, {}, &why);
    chmod(dir.Path().c_str(), 0700);
    if (geteuid() != 0) {
        EXPECT_FALSE(saved);
        EXPECT_EQ(why, "нет прав на запись");
        EXPECT_EQ(ReadFile(file), before);
    }
    // A full disk: the reason too.
    const std::string earlier = ReadFile(file);
    changed.UpdatePath = "/further/away/";
    {
        velkor::testing::FileSizeLimit limit(before.size() / 2);
        ASSERT_TRUE(limit.Active());
        EXPECT_FALSE(SaveSettings(file, changed, {}, &why));
    }
    EXPECT_EQ(why, "файл слишком велик");
    EXPECT_EQ(ReadFile(file), earlier);
    EXPECT_FALSE(SaveSettings(dir / "missing/KivNxxxServiceWork.cfg", changed, {}, &why));
    EXPECT_EQ(why, "нет такой папки");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A file as a user may leave it: a comment, an element and an attribute of
// their own (or of a newer version), numbers written their own way.
const std::string kHandEdited =
    "<?xml version=\"1.0\"?>\n"
    "<!-- правлено вручную -->\n"
    "<Config>\n"
    "\t<UpdatePath>/srv/прошивки/</UpdatePath>\n"
    "\t<OpcConfiguration></OpcConfiguration>\n"
    "\t<StartAsOpcServer>0</StartAsOpcServer>\n"
    "\t<HiddenProtocolBaudRate> 057600 </HiddenProtocolBaudRate>\n"
    "\t<MasterWorks>\n"
    "\t\t<UsbRs485Work>+1</UsbRs485Work>\n"
    "\t\t<UsbCanWork>0</UsbCanWork>\n"
    "\t\t<EthernetRs485Work>1</EthernetRs485Work>\n"
    "\t\t<EthernetCanWork>1</EthernetCanWork>\n"
    "\t\t<ComPortWork>1</ComPortWork>\n"
    "\t\t<FutureWork>1</FutureWork>\n"
    "\t</MasterWorks>\n"
    "\t<Masters>\n"
    "\t\t<Master type=\"8\" serial=\"0012\" connect=\"false\" note=\"стенд 3\" />\n"
    "\t\t<Master type=\"1000\" serial=\" 21\" connect=\"1\" />\n"
    "\t</Masters>\n"
    "\t<UpdateServerUrl></UpdateServerUrl>\n"
    "\t<WindowPlacement x=\"10\" y=\"20\" />\n"
    "</Config>\n";

ino_t Inode(const std::string& file) {
    struct stat st {};
    stat(file.c_str(), &st);
    return st.st_ino;
}

// What the program read and the user did not change is saved as it was read:
// the file stays byte for byte and is not written again, with or without
// knowing what was read.
TEST(SettingsFileSave, AnUntouchedSaveLeavesAHandEditedFileByteForByte) {
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    for (const bool knowing : {true, false}) {
        WriteFile(file, kHandEdited);
        const ino_t before = Inode(file);
        ServiceSettings s = DefaultServiceSettings();
        ConnectFlags flags;
        ASSERT_TRUE(LoadSettings(file, s, flags).empty());
        EXPECT_EQ(s.HiddenProtocolBaudRate, 57600u);
        EXPECT_EQ(flags, (ConnectFlags{{{8, 12}, false}, {{1000, 21}, true}}));
        const SettingsAsRead asRead{s, flags};
        std::string why;
        ASSERT_TRUE(SaveSettings(file, s, flags, &why, knowing ? &asRead : nullptr)) << why;
        EXPECT_EQ(ReadFile(file), kHandEdited) << knowing;
        EXPECT_EQ(Inode(file), before) << knowing;
    }
}

TEST(SettingsFileSave, AChangedValueIsWrittenInItsPlace) {
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    WriteFile(file, kHandEdited);
    ServiceSettings s = DefaultServiceSettings();
    ConnectFlags flags;
    ASSERT_TRUE(LoadSettings(file, s, flags).empty());
    const SettingsAsRead asRead{s, flags};
    s.HiddenProtocolBaudRate = 19200;
    s.UsbCanWork = 1;
    s.OpcConfiguration = "/home/u/теги.kopc";
    flags[{8, 12}] = true;
    flags[{6, 5}] = true;  // a line seen for the first time
    flags[{1000, 22}] = false;
    ASSERT_TRUE(SaveSettings(file, s, flags, nullptr, &asRead));
    EXPECT_EQ(ReadFile(file),
              "<?xml version=\"1.0\"?>\n"
              "<!-- правлено вручную -->\n"
              "<Config>\n"
              "\t<UpdatePath>/srv/прошивки/</UpdatePath>\n"
              "\t<OpcConfiguration>/home/u/теги.kopc</OpcConfiguration>\n"
              "\t<StartAsOpcServer>0</StartAsOpcServer>\n"
              "\t<HiddenProtocolBaudRate>19200</HiddenProtocolBaudRate>\n"
              "\t<MasterWorks>\n"
              "\t\t<UsbRs485Work>+1</UsbRs485Work>\n"
              "\t\t<UsbCanWork>1</UsbCanWork>\n"
              "\t\t<EthernetRs485Work>1</EthernetRs485Work>\n"
              "\t\t<EthernetCanWork>1</EthernetCanWork>\n"
              "\t\t<ComPortWork>1</ComPortWork>\n"
              "\t\t<FutureWork>1</FutureWork>\n"
              "\t</MasterWorks>\n"
              "\t<Masters>\n"
              "\t\t<Master type=\"6\" serial=\"5\" connect=\"true\" />\n"
              "\t\t<Master type=\"8\" serial=\"0012\" connect=\"true\" note=\"стенд 3\" />\n"
              "\t\t<Master type=\"1000\" serial=\" 21\" connect=\"1\" />\n"
              "\t\t<Master type=\"1000\" serial=\"22\" connect=\"false\" />\n"
              "\t</Masters>\n"
              "\t<UpdateServerUrl></UpdateServerUrl>\n"
              "\t<WindowPlacement x=\"10\" y=\"20\" />\n"
              "</Config>\n");
    ServiceSettings back = DefaultServiceSettings();
    ConnectFlags backFlags;
    EXPECT_TRUE(LoadSettings(file, back, backFlags).empty());
    EXPECT_EQ(back, s);
    EXPECT_EQ(backFlags, flags);
}

// A value the user did not change keeps what the file holds: a text the
// reader refused, and one another writer put there meanwhile. What the file
// lacks is added where a new file has it.
TEST(SettingsFileSave, WhatTheUserDidNotChangeKeepsWhatTheFileHolds) {
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    const std::string refused = Config(
        "\n\t<HiddenProtocolBaudRate>быстро</HiddenProtocolBaudRate>\n\t<Masters>\n"
        "\t\t<Master type=\"8\" serial=\"-5\" connect=\"true\" />\n\t</Masters>\n");
    WriteFile(file, refused);
    ServiceSettings s = DefaultServiceSettings();
    ConnectFlags flags;
    EXPECT_EQ(LoadSettings(file, s, flags).size(), 2u);
    SettingsAsRead asRead{s, flags};
    ASSERT_TRUE(SaveSettings(file, s, flags, nullptr, &asRead));
    std::string text = ReadFile(file);
    EXPECT_NE(text.find("<HiddenProtocolBaudRate>быстро<"), std::string::npos) << text;
    EXPECT_NE(text.find("serial=\"-5\""), std::string::npos) << text;
    // The elements it lacked, at their places: as a new file of these
    // settings, but for the two kept.
    const std::string fresh = dir / "fresh.cfg";
    ASSERT_TRUE(SaveSettings(fresh, s, flags));
    std::string expected = ReadFile(fresh);
    expected.replace(expected.find("19200"), 5, "быстро");
    expected.replace(expected.find("\t<Masters />\n"), 13,
                     "\t<Masters>\n\t\t<Master type=\"8\" serial=\"-5\" connect=\"true\" "
                     "/>\n\t</Masters>\n");
    EXPECT_EQ(text, expected);

    // Another writer's change stays; the user's goes in beside it.
    ASSERT_TRUE(LoadSettings(file, s, flags).size() == 2u);
    asRead = {s, flags};
    text.replace(text.find("<UpdatePath>"), 12, "<UpdatePath>/mine/");
    WriteFile(file, text);
    s.UsbCanWork = 0;
    ASSERT_TRUE(SaveSettings(file, s, flags, nullptr, &asRead));
    text = ReadFile(file);
    EXPECT_NE(text.find("<UpdatePath>/mine/"), std::string::npos) << text;
    EXPECT_NE(text.find("<UsbCanWork>0<"), std::string::npos) << text;
}

// A file that no longer reads as a settings file when the program saves is
// never written over, moved or rewritten from a part of it: it stays for the
// user to mend, with a copy kept (none of bytes kept at the start already),
// or is left alone when it cannot be read.
TEST(SettingsFileSave, AFileThatIsNoSettingsFileIsNeverWrittenOver) {
    TempDir dir;
    const std::string file = SettingsFilePath(dir.Path());
    ServiceSettings s = DefaultServiceSettings();
    s.HiddenProtocolBaudRate = 57600;
    for (const char* damaged : {"<Config><Masters>", "<Settings/>"}) {
        WriteFile(file, damaged);
        std::string kept;
        std::string why;
        EXPECT_FALSE(SaveSettings(file, s, {}, &why, nullptr, &kept));
        EXPECT_EQ(ReadFile(kept), damaged);
        EXPECT_EQ(ReadFile(file), damaged);
        EXPECT_NE(why.find("оставлен как есть"), std::string::npos) << why;
    }
    EXPECT_TRUE(std::filesystem::exists(file + ".damaged-2"));
    SettingsAsRead asRead{s, {}, "<Settings/>"};
    std::string kept;
    EXPECT_FALSE(SaveSettings(file, s, {}, nullptr, &asRead, &kept));
    EXPECT_EQ(kept, "");
    EXPECT_FALSE(std::filesystem::exists(file + ".damaged-3"));

    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    std::string why;
    EXPECT_FALSE(SaveSettings(file, s, {}, &why));
    EXPECT_EQ(why, "это папка, а не обычный файл");
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
