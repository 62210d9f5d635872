/*
 * Tests cover ToVarType's mapping of value-type codes and three tag-file calls. SaveTagFile writes
 * a tab-indented <Config> tree of node and tag elements. LoadTagFile reads the file back,
 * optionally reporting refused records, and MergeTagFile rewrites only what changed in an existing
 * file. The Node and Tag helpers build OpcTagInfo records whose full names join parent and name
 * with dots. A save followed by a load gives back the same records, except that nodes lose their
 * master. A merge keeps comments, foreign elements and attributes, the original spelling of
 * numbers, and records the reader refused. Virtual clocks control the wait for a file to stop
 * changing, which load and merge both go through.
 */
#include <gtest/gtest.h>

#include "serviceapp/opc/OpcTagInfo.h"
#include "velkor/platform/clock.h"
#include "velkor/platform/file_settle.h"
#include "velkor/testing/PausedWriter.h"
#include "velkor/testing/TempDir.h"

using namespace velkor::opckit;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

namespace {

// parentName is the last dot segment of parent. For example, parent "A_7f.B_10" has rfind('.') of
// 4, so substr(5) gives "B_10". A parent with no dot is taken whole, and "" stays "".
OpcTagInfo Node(std::string parent, std::string name, DeviceIdentity master = {}) {
    OpcTagInfo n;
    n.fullName = parent.empty() ? name : parent + "." + name;
    n.name = name;
    n.fullParentName = parent;
    n.parentName =
        parent.substr(parent.rfind('.') == std::string::npos ? 0 : parent.rfind('.') + 1);
    n.master = master;
    return n;
}

// Every Tag gets master {1000, 0x7F}, size 2, address 5 and lifeTime 30, which appear in the saved
// text as masterType="1000" masterSerial="127" address="5" lifeTime="30" size="2".
OpcTagInfo Tag(std::string parent, std::string name, std::uint16_t reg, std::int32_t type) {
    OpcTagInfo t = Node(std::move(parent), std::move(name), {1000, 0x7F});
    t.isTag = true;
    t.reg = reg;
    t.size = 2;
    t.type = type;
    t.address = 5;
    t.lifeTime = 30;
    return t;
}

// Codes outside the mapped set, including 0, 15, 16, 18 and -1, all give VT_EMPTY.
TEST(ToVarType, MapsEveryValueType) {
    const std::pair<std::int32_t, VARTYPE> cases[] = {
        {1, VT_BSTR},  {9, VT_BSTR},   {2, VT_I2},     {3, VT_I4},     {8, VT_I4},
        {10, VT_I4},   {12, VT_I4},    {17, VT_I4},    {4, VT_UI2},    {5, VT_UI4},
        {6, VT_R4},    {7, VT_R4},     {11, VT_DATE},  {13, VT_I8},    {14, VT_I8},
        {0, VT_EMPTY}, {15, VT_EMPTY}, {16, VT_EMPTY}, {18, VT_EMPTY}, {-1, VT_EMPTY}};
    for (const auto& [type, vt] : cases)
        EXPECT_EQ(ToVarType(type), vt) << type;
}

TEST(TagFile, RoundTripKeepsRecordsAndOrderButNodesLoseTheirMaster) {
    TempDir dir;
    // The second tag's name mixes non-ASCII letters, guillemets, an ampersand and angle brackets,
    // so the round trip also checks attribute escaping and decoding.
    const std::vector<OpcTagInfo> tags = {Node("", "A_7f", {1000, 0x7F}),
                                          Node("A_7f", "B_10"),
                                          Tag("A_7f.B_10", "T1", 100, 6),
                                          Tag("A_7f.B_10", "Т2 «кавычки» & <>", 0xFFFF, 11),
                                          Node("", "C"),
                                          Tag("C", "x", 7, 13)};
    const std::string path = dir / "tags.kopc";
    ASSERT_TRUE(SaveTagFile(path, tags));
    const std::string text = ReadFile(path);
    // The file starts with the XML declaration and <Config>, and each nesting level adds one tab:
    // a tag two levels down sits behind three tabs.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<Config>\n\t<node fullName=\"A_7f\"", 0), 0u)
        << text;
    EXPECT_NE(text.find("\t\t\t<tag fullName=\"A_7f.B_10.T1\" name=\"T1\" "
                        "fullParentName=\"A_7f.B_10\" parentName=\"B_10\" lifeTime=\"30\" "
                        "masterType=\"1000\" masterSerial=\"127\" address=\"5\" "
                        "register=\"100\" type=\"6\" size=\"2\" />"),
              std::string::npos)
        << text;

    std::vector<OpcTagInfo> loaded;
    ASSERT_EQ(LoadTagFile(path, loaded), TagFileResult::Loaded);
    std::vector<OpcTagInfo> expected = tags;
    // Only the node's master is lost; the tags keep theirs, as the masterType and masterSerial
    // attributes above show.
    expected[0].master = {};
    EXPECT_EQ(loaded, expected);
}

// A tag of a known device names it; a tag of an earlier file that came to
// know its device gets the three values added to its element, nothing else.
TEST(TagFile, ATagNamesItsDevice) {
    TempDir dir;
    const std::string path = dir / "tags.kopc";
    std::vector<OpcTagInfo> tags = {Node("", "A"), Tag("A", "T1", 100, 6), Tag("A", "T2", 102, 6)};
    // Only T1 gets a device, so only its element carries deviceType, deviceSerial and
    // addressIndex; 0x20c4 is written in decimal as 8388.
    tags[1].device = {13, 0x20c4};
    tags[1].addressIndex = 1;
    ASSERT_TRUE(SaveTagFile(path, tags));
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("type=\"6\" size=\"2\" deviceType=\"13\" deviceSerial=\"8388\" "
                        "addressIndex=\"1\" />\n\t\t<tag fullName=\"A.T2\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("deviceType", text.find("A.T2")), std::string::npos) << text;
    std::vector<OpcTagInfo> loaded;
    ASSERT_EQ(LoadTagFile(path, loaded), TagFileResult::Loaded);
    EXPECT_EQ(loaded, tags);

    // Giving T2 a device later makes the merge append the three attributes after its existing
    // ones, with serial 0x20c5 written as 8389 and the default addressIndex written as 0.
    std::vector<OpcTagInfo> bound = loaded;
    bound[2].device = {13, 0x20c5};
    ASSERT_EQ(MergeTagFile(path, bound, loaded), TagFileMerge::Written);
    const std::string merged = ReadFile(path);
    EXPECT_NE(merged.find("<tag fullName=\"A.T2\" name=\"T2\" fullParentName=\"A\" "
                          "parentName=\"A\" lifeTime=\"30\" masterType=\"1000\" "
                          "masterSerial=\"127\" address=\"5\" register=\"102\" type=\"6\" "
                          "size=\"2\" deviceType=\"13\" deviceSerial=\"8389\" "
                          "addressIndex=\"0\" />"),
              std::string::npos)
        << merged;
    ASSERT_EQ(LoadTagFile(path, loaded), TagFileResult::Loaded);
    EXPECT_EQ(loaded, bound);
}

TEST(TagFile, RecordsOutsideTheTreeAreNotWritten) {
    TempDir dir;
    const std::string path = dir / "t.kopc";
    // "Z" is no node in the list, so its tag is dropped on save, while Node("A", "A") becomes
    // "A.A" under the existing "A".
    ASSERT_TRUE(SaveTagFile(path, {Node("", "A"), Tag("Z", "lost", 1, 6), Node("A", "A")}));
    std::vector<OpcTagInfo> loaded;
    ASSERT_EQ(LoadTagFile(path, loaded), TagFileResult::Loaded);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].fullName, "A.A");
}

TEST(TagFile, ReadsOnlyNodesAndTagsAndRefusesNumbersOutOfRange) {
    TempDir dir;
    const std::string path = dir / "t.kopc";
    // Only node and tag elements reached from <Config> are read: the tag inside <group> and the
    // tag nested in a tag are skipped. Tags that fail to parse are dropped and reported.
    WriteFile(path, R"(<?xml version="1.0"?>
<Config>
  <group><tag fullName="hidden"/></group>
  <node fullName="N" name="N">
    <tag fullName="N.a" fullParentName="N" register=" 0x1F" address="0xff" masterSerial="0xFFFFFFFFFFFFFFFF" type="-3" lifeTime="4294967295">
      <tag fullName="N.a.inner"/>
    </tag>
    <tag fullName="N.big" register="65537"/>
    <tag fullName="N.addr" address="256"/>
    <tag fullName="N.text" size="ten"/>
    <tag fullName="N.empty"/>
  </node>
  <tag fullName="top" fullParentName="elsewhere"/>
</Config>)");
    std::vector<OpcTagInfo> loaded;
    std::vector<std::string> problems;
    ASSERT_EQ(LoadTagFile(path, loaded, &problems), TagFileResult::Loaded);
    std::vector<std::string> names;
    for (const auto& t : loaded)
        names.push_back(t.fullName);
    EXPECT_EQ(names, (std::vector<std::string>{"N", "N.a", "N.empty", "top"}));
    // Numbers may carry a leading space and a 0x prefix.
    EXPECT_EQ(loaded[1].reg, 0x1F);
    EXPECT_EQ(loaded[1].address, 0xFF);
    // masterSerial takes the full 64-bit range, type may be negative, and lifeTime goes up to
    // 4294967295.
    EXPECT_EQ(loaded[1].master.serial, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(loaded[1].type, -3);
    EXPECT_EQ(loaded[1].lifeTime, 4294967295u);
    // "top" sits directly under Config yet keeps the parent named in its attribute, which names no
    // loaded node; unlike SaveTagFile, the loader drops no such record.
    EXPECT_EQ(loaded[3].fullParentName, "elsewhere") << "links come from the attributes";
    // A tag element with only fullName loads with isTag true and every other field at its default.
    EXPECT_EQ(loaded[2], (OpcTagInfo{"N.empty", "", "", "", 0, true, {}, 0, 0, 0, 0, {}, 0}));
    // The three problems are register 65537, address 256 and size "ten"; address 0xff passes, so
    // address is held to 0 through 255.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], "Тег N.big пропущен: недопустимое значение register=\"65537\"");
}

TEST(TagFile, BadFiles) {
    // The wait for a file to stop changing passes at once.
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock use(clock);
    TempDir dir;
    std::vector<OpcTagInfo> loaded{Node("", "old")};
    // A failed load clears the vector first, so the record placed there beforehand is gone.
    EXPECT_EQ(LoadTagFile(dir / "missing.kopc", loaded), TagFileResult::Unusable);
    EXPECT_TRUE(loaded.empty());
    WriteFile(dir / "broken.kopc", "<Config><node fullName=\"A\">");
    EXPECT_EQ(LoadTagFile(dir / "broken.kopc", loaded), TagFileResult::Unusable);
    WriteFile(dir / "other.kopc", "<Settings/>");
    // Well-formed XML with another root gives NoConfig, not Unusable; an empty <Config/> loads as
    // zero records.
    EXPECT_EQ(LoadTagFile(dir / "other.kopc", loaded), TagFileResult::NoConfig);
    WriteFile(dir / "empty.kopc", "<Config/>");
    EXPECT_EQ(LoadTagFile(dir / "empty.kopc", loaded), TagFileResult::Loaded);
    EXPECT_TRUE(loaded.empty());
    // SaveTagFile does not create a missing folder; it returns false.
    EXPECT_FALSE(SaveTagFile(dir / "no-folder/t.kopc", {}));
    EXPECT_EQ(DefaultTagFilePath("/w"), "/w/KivNxxxServiceWork.kopc");
    // The separator is added only when the folder lacks a trailing slash.
    EXPECT_EQ(DefaultTagFilePath("/w/"), "/w/KivNxxxServiceWork.kopc");
}

// A tag file as a user may leave it: a comment, an element and attributes of
// their own, numbers written their own way, a record the reader refuses.
const std::string kHandEditedTags =
    "<?xml version=\"1.0\"?>\n"
    "<!-- теги стенда 3 -->\n"
    "<Config>\n"
    "\t<node fullName=\"A\" name=\"A\" fullParentName=\"\" parentName=\"\" color=\"red\">\n"
    "\t\t<tag fullName=\"A.T1\" name=\"T1\" fullParentName=\"A\" parentName=\"A\" "
    "lifeTime=\"30\" masterType=\"1000\" masterSerial=\"0x7F\" address=\"05\" "
    "register=\" 100\" type=\"6\" size=\"2\" unit=\"°C\" />\n"
    "\t\t<tag fullName=\"A.big\" name=\"big\" fullParentName=\"A\" parentName=\"A\" "
    "register=\"65537\" />\n"
    "\t\t<group>\n\t\t\t<tag fullName=\"hidden\" />\n\t\t</group>\n"
    "\t</node>\n"
    "</Config>\n";

TEST(TagFileMerge, AnUntouchedSaveLeavesAHandEditedFileByteForByte) {
    TempDir dir;
    const std::string path = dir / "t.kopc";
    WriteFile(path, kHandEditedTags);
    std::vector<OpcTagInfo> loaded;
    std::vector<std::string> problems;
    ASSERT_EQ(LoadTagFile(path, loaded, &problems), TagFileResult::Loaded);
    ASSERT_EQ(loaded.size(), 2u);
    // "0x7F" parses to 127 even though the saved form would be decimal.
    EXPECT_EQ(loaded[1].master.serial, 0x7Fu);
    EXPECT_EQ(problems.size(), 1u);
    // Merging the list that was just loaded reports Unchanged and leaves every byte, including the
    // refused A.big record, as written by hand.
    EXPECT_EQ(MergeTagFile(path, loaded, loaded), TagFileMerge::Unchanged);
    EXPECT_EQ(ReadFile(path), kHandEditedTags);
}

TEST(TagFileMerge, AChangedRecordIsWrittenInItsPlace) {
    TempDir dir;
    const std::string path = dir / "t.kopc";
    WriteFile(path, kHandEditedTags);
    std::vector<OpcTagInfo> loaded;
    ASSERT_EQ(LoadTagFile(path, loaded), TagFileResult::Loaded);
    std::vector<OpcTagInfo> tags = loaded;
    tags[1].lifeTime = 60;
    tags[1].address = 6;
    tags.push_back(Tag("A", "T2", 102, 6));
    // Only the changed values are replaced; masterSerial="0x7F", register=" 100" and unit="°C"
    // keep their hand-written form. T2 is appended as the last child of node A, after the group,
    // with the file's tab indentation.
    ASSERT_EQ(MergeTagFile(path, tags, loaded), TagFileMerge::Written);
    EXPECT_EQ(ReadFile(path),
              "<?xml version=\"1.0\"?>\n"
              "<!-- теги стенда 3 -->\n"
              "<Config>\n"
              "\t<node fullName=\"A\" name=\"A\" fullParentName=\"\" parentName=\"\" "
              "color=\"red\">\n"
              "\t\t<tag fullName=\"A.T1\" name=\"T1\" fullParentName=\"A\" parentName=\"A\" "
              "lifeTime=\"60\" masterType=\"1000\" masterSerial=\"0x7F\" address=\"6\" "
              "register=\" 100\" type=\"6\" size=\"2\" unit=\"°C\" />\n"
              "\t\t<tag fullName=\"A.big\" name=\"big\" fullParentName=\"A\" parentName=\"A\" "
              "register=\"65537\" />\n"
              "\t\t<group>\n\t\t\t<tag fullName=\"hidden\" />\n\t\t</group>\n"
              "\t\t<tag fullName=\"A.T2\" name=\"T2\" fullParentName=\"A\" parentName=\"A\" "
              "lifeTime=\"30\" masterType=\"1000\" masterSerial=\"127\" address=\"5\" "
              "register=\"102\" type=\"6\" size=\"2\" />\n"
              "\t</node>\n"
              "</Config>\n");
    std::vector<OpcTagInfo> back;
    ASSERT_EQ(LoadTagFile(path, back), TagFileResult::Loaded);
    EXPECT_EQ(back, tags);

    // A record dropped from the list goes with its line; what the reader did
    // not take stays.
    ASSERT_EQ(MergeTagFile(path, {tags[0], tags[2]}, tags), TagFileMerge::Written);
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("A.T1"), std::string::npos) << text;
    EXPECT_NE(text.find("color=\"red\">\n\t\t<tag fullName=\"A.big\""), std::string::npos) << text;
    EXPECT_NE(text.find("<group>"), std::string::npos) << text;
}

// No file there is written whole; what is there but no tag file is left alone.
TEST(TagFileMerge, AFileThatIsNoTagFileIsLeftAlone) {
    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock use(clock);
    TempDir dir;
    const std::vector<OpcTagInfo> tags = {Node("", "A"), Tag("A", "T", 1, 6)};
    // With no file at the path, the merge output is byte-identical to a plain SaveTagFile.
    ASSERT_EQ(MergeTagFile(dir / "new.kopc", tags, {}), TagFileMerge::Written);
    ASSERT_TRUE(SaveTagFile(dir / "fresh.kopc", tags));
    EXPECT_EQ(ReadFile(dir / "new.kopc"), ReadFile(dir / "fresh.kopc"));
    for (const char* other : {"<Settings/>", "<Config><node fullName=\"A\">"}) {
        WriteFile(dir / "other.kopc", other);
        // Both a foreign root and broken XML count as NotATagFile here, and the file's bytes stay
        // as they were.
        EXPECT_EQ(MergeTagFile(dir / "other.kopc", tags, {}), TagFileMerge::NotATagFile);
        EXPECT_EQ(ReadFile(dir / "other.kopc"), other);
    }
}

// Another program writes the tag file in place in two pieces with a pause
// while the bridge reads it, or saves into it: the file is taken whole,
// whatever the pause, and a save merges into it instead of keeping it aside.
TEST(TagFile, AFileWrittenInTwoPiecesIsReadWholeAndSavedInto) {
    using namespace std::chrono_literals;
    TempDir dir;
    const std::string file = dir / "tags.kopc";
    std::vector<OpcTagInfo> tags = {Node("", "A"), Tag("A", "T", 1, 6)};
    ASSERT_TRUE(SaveTagFile(file, tags));
    const std::string text = ReadFile(file);
    for (const std::chrono::milliseconds pause : {200ms, 1000ms, 3000ms}) {
        SCOPED_TRACE(pause.count());
        // Manual mode lets ReadWhileWrittenInTwoPieces move time itself, so each pause, up to
        // three seconds, passes in the test's control.
        velkor::platform::VirtualClock clock(velkor::platform::VirtualClock::Mode::Manual);
        velkor::platform::ScopedClock use(clock);
        std::vector<OpcTagInfo> loaded;
        TagFileResult result = TagFileResult::Unusable;
        velkor::testing::ReadWhileWrittenInTwoPieces(clock, file, text, 40, pause,
                                                     [&] { result = LoadTagFile(file, loaded); });
        EXPECT_EQ(result, TagFileResult::Loaded);
        EXPECT_EQ(loaded.size(), 2u);
        TagFileMerge merged = TagFileMerge::Failed;
        std::vector<OpcTagInfo> more = tags;
        more.push_back(Tag("A", "U", 2, 6));
        velkor::testing::ReadWhileWrittenInTwoPieces(
            clock, file, text, 40, pause, [&] { merged = MergeTagFile(file, more, tags); });
        EXPECT_EQ(merged, TagFileMerge::Written);
        // Three records show the merge worked on the finished file and added U into it.
        ASSERT_EQ(LoadTagFile(file, loaded), TagFileResult::Loaded);
        EXPECT_EQ(loaded.size(), 3u);
        // The two-record file is saved again so the next pause starts from the same contents as
        // text.
        ASSERT_TRUE(SaveTagFile(file, tags));
    }
}

}  // namespace
