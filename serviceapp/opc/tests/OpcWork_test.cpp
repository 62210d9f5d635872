// The bridge without a line: publishing, the tag file's cases, the list walks,
// the display texts, and the qualities of tags that cannot be read, on a
// virtual clock.
#include "serviceapp/opc/OpcWork.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <filesystem>

#include "velkor/opckit/Client.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"

using namespace velkor::opckit;
using velkor::testing::ReadFile;
using velkor::testing::WriteFile;

namespace {

const char* kTwoDevices = R"(<?xml version="1.0"?>
<Config>
	<node fullName="L" name="L" fullParentName="" parentName="">
		<node fullName="L.D1" name="D1" fullParentName="L" parentName="L">
			<tag fullName="L.D1.T" name="T" fullParentName="L.D1" parentName="D1" lifeTime="30" masterType="1000" masterSerial="7" address="5" register="100" type="6" size="2" />
			<tag fullName="L.D1.S" name="S" fullParentName="L.D1" parentName="D1" lifeTime="30" masterType="1000" masterSerial="7" address="5" register="110" type="15" size="1" />
		</node>
		<node fullName="L.D2" name="D2" fullParentName="L" parentName="L">
			<tag fullName="L.D2.T" name="T" fullParentName="L.D2" parentName="D2" lifeTime="30" masterType="1000" masterSerial="7" address="6" register="100" type="11" size="2" />
		</node>
	</node>
</Config>
)";

class OpcWorkTest : public ::testing::Test {
protected:
    using Mode = velkor::platform::VirtualClock::Mode;
    explicit OpcWorkTest(Mode mode = Mode::Manual) : clock{mode} {}

    void SetUp() override {
        setenv("VELKOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
        bridge = std::make_unique<COpcWork>(&facade);
    }
    void TearDown() override {
        bridge.reset();
        unsetenv("VELKOR_RUNTIME_DIR");
    }
    // Loads a file, then stops the worker's passes so that the test runs them.
    void Load(const std::string& xml, const std::string& name = "tags.kopc") {
        WriteFile(dir / name, xml);
        bridge->SetTagFile(dir / name);
        bridge->LoadTags();
        EXPECT_TRUE(bridge->IsPublishing());
        bridge->StopPublishing();
    }
    std::vector<std::string> Names(const std::vector<OpcTagInfo>& tags) {
        std::vector<std::string> names;
        for (const auto& t : tags)
            names.push_back(t.fullName);
        return names;
    }
    std::string Text(void (COpcWork::*format)(const OpcTagInfo&, std::string*) const,
                     const std::string& name) {
        OpcTagInfo tag;
        tag.fullName = name;
        std::string text;
        (bridge.get()->*format)(tag, &text);
        return text;
    }

    velkor::testing::TempDir dir;
    // Set before the bridge's threads start and kept until they are gone.
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped{clock};
    CModbusWork facade;  // not started: no masters, every getter fails
    std::unique_ptr<COpcWork> bridge;
};

// Files that cannot be used: the clock moves on by itself, so the wait for
// such a file to stop changing passes at once.
class OpcWorkFileTest : public OpcWorkTest {
protected:
    OpcWorkFileTest() : OpcWorkTest(Mode::AutoAdvance) {}
};

TEST_F(OpcWorkTest, PublishesTheFileAndWalksTheList) {
    Load(kTwoDevices);
    COpcServerHost& host = *bridge->Host();
    EXPECT_TRUE(host.AddressSpace().IsBranch("L.D2"));
    EXPECT_TRUE(host.AddressSpace().IsLeaf("L.D1.S"));
    EXPECT_EQ(host.AddressSpace().LeafCount(), 3u);

    std::vector<OpcTagInfo> out;
    bridge->CollectChildren("L", &out);
    EXPECT_EQ(Names(out), (std::vector<std::string>{"L.D1", "L.D2"}));
    out.clear();
    bridge->CollectSubtree("", &out);
    EXPECT_EQ(Names(out),
              (std::vector<std::string>{"L", "L.D1", "L.D1.T", "L.D1.S", "L.D2", "L.D2.T"}));
    OpcTagInfo found;
    bridge->FindTag("L.D2.T", &found);
    EXPECT_EQ(found.type, 11);
    EXPECT_EQ(found.address, 6);
    OpcTagInfo untouched;
    untouched.name = "x";
    bridge->FindTag("L.none", &untouched);
    EXPECT_EQ(untouched.name, "x");

    // Before the first pass: the zero of the type, uncertain, created now.
    EXPECT_EQ(Text(&COpcWork::FormatTagValue, "L.D1.T"), "0.000000");
    EXPECT_EQ(Text(&COpcWork::FormatTagValue, "L.D2.T"), "") << "dates show no value";
    EXPECT_EQ(Text(&COpcWork::FormatTagTime, "L.D2.T"), "14.11.2023 22:13:20");
    EXPECT_EQ(Text(&COpcWork::FormatTagQuality, "L.D1.T"), "UNCERTAIN");
    // A tag the server does not hold has no time and no OPC quality.
    EXPECT_EQ(Text(&COpcWork::FormatTagQuality, "L.none"), "не опубликован");
    EXPECT_EQ(Text(&COpcWork::FormatTagTime, "L.none"), "");
}

TEST_F(OpcWorkTest, FailedReadsAreBadThenNotConnectedAndNeverGood) {
    Load(kTwoDevices);
    bridge->RunTagPass();
    for (const char* name : {"L.D1.T", "L.D1.S", "L.D2.T"})
        EXPECT_EQ(Text(&COpcWork::FormatTagQuality, name), "BAD") << name;
    clock.Advance(std::chrono::seconds(30));
    bridge->RunTagPass();
    EXPECT_EQ(Text(&COpcWork::FormatTagQuality, "L.D1.T"), "BAD") << "30 s is not past 30";
    clock.Advance(std::chrono::milliseconds(1));
    bridge->RunTagPass();
    for (const char* name : {"L.D1.T", "L.D1.S", "L.D2.T"})
        EXPECT_EQ(Text(&COpcWork::FormatTagQuality, name), "NOT CONNECTED") << name;
    EXPECT_EQ(Text(&COpcWork::FormatTagTime, "L.D2.T"), "14.11.2023 22:13:20")
        << "the time of the last good value stays";
}

TEST_F(OpcWorkTest, DisplayTextsOfEveryType) {
    Load(kTwoDevices);
    COpcServerHost& host = *bridge->Host();
    host.AddTag("L", "L.v", VT_EMPTY);  // takes any type
    const std::pair<Variant, const char*> cases[] = {{Variant::I2(-5), "-5"},
                                                     {Variant::I4(-70000), "-70000"},
                                                     {Variant::R4(1.5f), "1.500000"},
                                                     {Variant::Text("Насос"), "Насос"},
                                                     {Variant::UI2(65535), "65535"},
                                                     {Variant::UI4(4000000000u), "4000000000"},
                                                     {Variant::I8(-9000000000), "-9000000000"},
                                                     {Variant::Date(42434.5), ""},
                                                     {Variant(), ""}};
    for (const auto& [value, text] : cases) {
        host.WriteValue("L.v", value);
        EXPECT_EQ(Text(&COpcWork::FormatTagValue, "L.v"), text) << TypeName(value.vt);
    }
    EXPECT_EQ(Text(&COpcWork::FormatTagQuality, "L.v"), "GOOD");
}

TEST_F(OpcWorkTest, AFileWithoutConfigKeepsTheListAndANewListOnlyAdds) {
    Load(kTwoDevices);
    bridge->Host()->WriteValue("L.D1.T", Variant::R4(4.0f));
    Load("<Other/>", "other.kopc");
    EXPECT_EQ(bridge->Tags().size(), 6u);
    Load(
        R"(<Config><node fullName="M" name="M"/><node fullName="L" name="L"><tag fullName="L.D1.T" fullParentName="L.D1" type="2"/></node></Config>)",
        "second.kopc");
    EXPECT_EQ(Names(bridge->Tags()), (std::vector<std::string>{"M", "L", "L.D1.T"}));
    EXPECT_TRUE(bridge->Host()->AddressSpace().IsBranch("M"));
    EXPECT_TRUE(bridge->Host()->AddressSpace().IsLeaf("L.D2.T")) << "nothing is removed";
    EXPECT_EQ(Text(&COpcWork::FormatTagValue, "L.D1.T"), "4.000000") << "the leaf stays as it was";
    Load("<Config/>", "empty.kopc");
    EXPECT_TRUE(bridge->Tags().empty());
}

// Bytes that are no XML at all: the line says why, and the file is kept
// beside the one the mode's end writes.
TEST_F(OpcWorkFileTest, AJunkTagFileIsNamedWithTheReasonAndKept) {
    std::string junk;
    for (int i = 0; i < 300; ++i)
        junk += static_cast<char>((i * 151 + 7) & 0xFF);
    Load(junk, "junk.kopc");
    auto log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("Файл тегов OPC " + (dir / "junk.kopc") + " не прочитан (", 0), 0u)
        << log[0];
    EXPECT_NE(log[0].find(", позиция "), std::string::npos) << log[0];
    bridge->SaveTags(dir / "junk.kopc");
    EXPECT_EQ(ReadFile(dir / "junk.kopc.bak"), junk);
}

TEST_F(OpcWorkFileTest, AnUnreadableFileIsKeptWhenTheTagsAreSaved) {
    const std::string broken = "<Config><node fullName=\"mine\"";
    Load(broken);
    EXPECT_TRUE(bridge->Tags().empty()) << "the default tree of no lines";
    auto log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("не прочитан"), std::string::npos);
    // The line names the file and the parser's reason.
    EXPECT_EQ(log[0], "Файл тегов OPC " + (dir / "tags.kopc") +
                          " не прочитан (ошибка в открывающем теге, позиция 28); построены теги по "
                          "умолчанию, сам файл не будет перезаписан");

    bridge->SaveTags(dir / "tags.kopc");
    EXPECT_EQ(ReadFile(dir / "tags.kopc.bak"), broken);
    EXPECT_EQ(ReadFile(dir / "tags.kopc"), "<?xml version=\"1.0\"?>\n<Config />\n");
    log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Непрочитанный файл тегов OPC сохранён как " + (dir / "tags.kopc.bak"));

    // A missing file is no user's file: it is simply written.
    bridge->SetTagFile(dir / "new.kopc");
    bridge->LoadTags();
    bridge->SaveTags(dir / "new.kopc");
    EXPECT_TRUE(bridge->TakeLog().empty());
    EXPECT_EQ(ReadFile(dir / "new.kopc"), "<?xml version=\"1.0\"?>\n<Config />\n");

    // A folder where the file should be is neither parsed nor replaced.
    const std::string folder = dir / "folder.kopc";
    std::filesystem::create_directory(folder);
    bridge->SetTagFile(folder);
    bridge->LoadTags();
    log = bridge->TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("не обычный файл"), std::string::npos) << log[0];
    bridge->SaveTags(folder);
    log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("не записан"), std::string::npos) << log[0];
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(folder + ".bak"));

    // A write that fails says why in Russian, as the rest of the line.
    const std::string nowhere = dir / "missing/tags.kopc";
    bridge->SetTagFile(nowhere);
    bridge->SaveTags(nowhere);
    log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Файл тегов OPC " + nowhere + " не записан: нет такой папки");
}

// The bridge saves the list it read into the file as it is: the record it
// refused and what it does not know stay, and the file is not written again.
// A file without "Config" is kept aside, under a name no earlier one has.
TEST_F(OpcWorkTest, ASaveKeepsWhatTheBridgeDidNotRead) {
    const std::string mine =
        std::string(kTwoDevices)
            .replace(std::string(kTwoDevices).find("\t</node>\n</Config>"), 0,
                     "\t\t<tag fullName=\"L.big\" register=\"65537\" />\n\t\t<!-- моё -->\n");
    Load(mine);
    EXPECT_EQ(bridge->Tags().size(), 6u);
    bridge->SaveTags(dir / "tags.kopc");
    EXPECT_EQ(ReadFile(dir / "tags.kopc"), mine);

    WriteFile(dir / "tags.kopc.bak", "earlier");
    Load("<Other/>");
    bridge->TakeLog();
    bridge->SaveTags(dir / "tags.kopc");
    EXPECT_EQ(ReadFile(dir / "tags.kopc.bak"), "earlier");
    EXPECT_EQ(ReadFile(dir / "tags.kopc.bak-2"), "<Other/>");
    std::vector<OpcTagInfo> saved;
    ASSERT_EQ(LoadTagFile(dir / "tags.kopc", saved), TagFileResult::Loaded);
    EXPECT_EQ(saved.size(), 6u);
}

// A tag file the list was not read from (the default tree, when the setting
// that named it was lost) is the user's: a save keeps it beside the new one.
TEST_F(OpcWorkTest, AFileTheListWasNotReadFromIsKeptBeside) {
    const std::string path = dir / "KivNxxxServiceWork.kopc";
    WriteFile(path, kTwoDevices);
    bridge->SetTagFile(std::string());
    bridge->LoadTags();
    bridge->TakeLog();
    bridge->SaveTags(path);
    EXPECT_EQ(ReadFile(path + ".bak"), kTwoDevices);
    EXPECT_EQ(ReadFile(path), "<?xml version=\"1.0\"?>\n<Config />\n");
    const auto log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Прежний файл тегов OPC " + path + " сохранён как " + path + ".bak");

    // Read from it, the list goes into it: nothing more is kept aside.
    bridge->SetTagFile(path);
    bridge->LoadTags();
    bridge->SaveTags(path);
    EXPECT_TRUE(bridge->TakeLog().empty());
    EXPECT_FALSE(std::filesystem::exists(path + ".bak-2"));
}

// A tag file that is a symbolic link stays a link: the unreadable file it
// names is kept beside itself, and the saved tags go there.
TEST_F(OpcWorkFileTest, ATagFileThatIsALinkStaysALink) {
    const std::string broken = "<Config><node fullName=\"mine\"";
    std::filesystem::create_directory(dir / "elsewhere");
    WriteFile(dir / "elsewhere/tags.kopc", broken);
    std::filesystem::create_symlink("elsewhere/tags.kopc", dir / "tags.kopc");
    bridge->SetTagFile(dir / "tags.kopc");
    bridge->LoadTags();
    bridge->TakeLog();
    bridge->SaveTags(dir / "tags.kopc");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "tags.kopc"));
    EXPECT_EQ(ReadFile(dir / "elsewhere/tags.kopc.bak"), broken);
    EXPECT_EQ(ReadFile(dir / "elsewhere/tags.kopc"), "<?xml version=\"1.0\"?>\n<Config />\n");
    const auto log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "Непрочитанный файл тегов OPC сохранён как " + (dir / "elsewhere/tags.kopc.bak"));
}

TEST_F(OpcWorkTest, ClientsSeeThePublishedTree) {
    Load(kTwoDevices);
    Client client;
    ASSERT_EQ(client.Connect(FindServerSocket(kOpcProgId)), kClientOk);
    std::vector<BrowseEntry> children;
    ASSERT_EQ(client.Browse("L.D1", children), kClientOk);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[1].fullName, "L.D1.S");
    std::vector<ReadItem> items;
    ASSERT_EQ(client.Read("L.D1.S", items), kClientOk);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state.value.vt, VT_EMPTY);
    EXPECT_EQ(items[0].state.quality, kQualityUncertain);
}

// A record the server cannot hold is said, with why; the tag window shows it
// as not published, without a time.
TEST_F(OpcWorkTest, ARecordThatCannotBePublishedIsSaid) {
    Load(R"(<Config>
<node fullName="L" name="L">
  <tag fullName="L.T" name="T" fullParentName="L" type="6"/>
  <tag fullName="L.T" name="T" fullParentName="L" type="2"/>
  <tag fullName="L..z" name="z" fullParentName="L" type="6"/>
  <tag fullName="L.N.y" name="y" fullParentName="L" type="6"/>
</node>
<tag fullName="Q.z" name="z" fullParentName="Q" type="6"/>
</Config>)");
    EXPECT_EQ(bridge->TakeLog(),
              (std::vector<std::string>{
                  "Тег OPC L.T не опубликован: другая запись списка уже носит это имя",
                  "Тег OPC L..z не опубликован: недопустимое имя (пустая часть, управляющий "
                  "символ, \\ в конце или длиннее 1024 байт)",
                  "Тег OPC L.N.y не опубликован: нет узла «L.N», под которым стоит это имя",
                  "Тег OPC Q.z не опубликован: нет узла «Q» в списке тегов",
              }));
    EXPECT_EQ(Text(&COpcWork::FormatTagQuality, "L.N.y"), "не опубликован");
    EXPECT_EQ(Text(&COpcWork::FormatTagTime, "L.N.y"), "");
    // Each start of the mode says it again.
    bridge->PublishTags();
    EXPECT_EQ(bridge->TakeLog().size(), 4u);
}

// A tag file of an earlier version joined a channel's name with "." as it
// stood: "Темп.вход" and a name with a tab are served as one element each,
// the node above them too, and the save writes the names so.
TEST_F(OpcWorkTest, NamesAnEarlierVersionJoinedAsTheyStoodAreServed) {
    const std::string file = R"(<Config>
	<node fullName="L" name="L">
		<node fullName="L.D.1" name="D.1" fullParentName="L" parentName="L">
			<tag fullName="L.D.1.Темп.вход" name="Темп.вход" fullParentName="L.D.1" parentName="D.1" type="6" unit="°C"/>
			<tag fullName="L.D.1.a&#9;b" name="a&#9;b" fullParentName="L.D.1" parentName="D.1" type="6"/>
			<tag fullName="L.D.1.Канал 2" name="Канал 2" fullParentName="L.D.1" parentName="D.1" type="6"/>
		</node>
		<tag fullName="L.C:\data" name="C:\data" fullParentName="L" parentName="L" type="6"/>
	</node>
</Config>
)";
    Load(file);
    const std::vector<std::string> log = bridge->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "Записей файла тегов OPC, чьё имя содержит точку, обратную косую черту или "
              "управляющий символ: 3; они опубликованы под именами, где перед точкой и \\ стоит "
              "\\ (например, «D.1» как L.D\\.1) и будут так сохранены");
    EXPECT_EQ(Names(bridge->Tags()),
              (std::vector<std::string>{"L", "L.D\\.1", "L.D\\.1.Темп\\.вход", "L.D\\.1.a\\tb",
                                        "L.D\\.1.Канал 2", "L.C:\\data"}));
    auto& space = bridge->Host()->AddressSpace();
    for (const char* leaf :
         {"L.D\\.1.Темп\\.вход", "L.D\\.1.a\\tb", "L.D\\.1.Канал 2", "L.C:\\data"})
        EXPECT_TRUE(space.IsLeaf(leaf)) << leaf;
    bridge->SaveTags(dir / "tags.kopc");
    const std::string saved = ReadFile(dir / "tags.kopc");
    // Written in place: what the file says besides the names stays.
    EXPECT_NE(saved.find("<node fullName=\"L.D\\.1\" name=\"D\\.1\" fullParentName=\"L\" "
                         "parentName=\"L\">\n\t\t\t<tag fullName=\"L.D\\.1.Темп\\.вход\" "
                         "name=\"Темп\\.вход\" fullParentName=\"L.D\\.1\" parentName=\"D\\.1\" "
                         "type=\"6\" unit=\"°C\" />"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("<tag fullName=\"L.C:\\data\" name=\"C:\\data\""), std::string::npos)
        << "a name that was served stays: " << saved;
}

// A second program whose server's name is taken says so, naming the holder,
// and serves the name once the first one is gone.
TEST_F(OpcWorkFileTest, ASecondServerTakesTheNameOnceItIsFree) {
    auto second = std::make_unique<COpcWork>(&facade);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
    const std::string holder = "(" + self + ", процесс " + std::to_string(getpid()) + ")";
    EXPECT_EQ(second->EndpointProblem(), "имя Kiv.NxxxOPC занято другим OPC-сервером " + holder);
    const auto said = second->TakeLog();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "OPC-сервер недоступен другим программам: имя Kiv.NxxxOPC занято другим "
              "OPC-сервером " +
                  holder + "; он займёт имя, как только оно освободится");
    bridge.reset();
    std::vector<std::string> log;
    ASSERT_TRUE(velkor::testing::WaitUntil([&] {
        for (std::string& line : second->TakeLog())
            log.push_back(std::move(line));
        return !log.empty();
    }));
    EXPECT_EQ(log, (std::vector<std::string>{"OPC-сервер Kiv.NxxxOPC доступен другим программам"}));
    EXPECT_EQ(second->EndpointProblem(), "");
    Client client;
    ASSERT_EQ(client.Connect(FindServerSocket(kOpcProgId)), kClientOk);
    ServerIdentity id;
    EXPECT_EQ(client.Info(id), kClientOk);
    second.reset();
}

}  // namespace
