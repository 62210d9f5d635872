/*
 * Tests AddressSpace on its own. Names are added only under existing branches and must follow the
 * element rules, and browse and subtree reads return entries in the order they were added. Leaves
 * keep a value converted to their canonical type, together with a quality and a time stamp, and
 * name elements escape and unescape without loss. The fixture installs a virtual clock before
 * building the space, so time stamps move only when a test advances it. The last tests check that
 * nothing works before FinalConstruct and that readers never see a partly written value while one
 * thread writes.
 */
#include "velkor/opckit/AddressSpace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velkor/platform/clock.h"

namespace velkor::opckit {
namespace {

class AddressSpaceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(space.FinalConstruct('.'), kSpaceOk); }
    // clock is declared before scoped, which refers to it, and both come before space. The virtual
    // clock is therefore in place for the space's whole life and is destroyed after it.
    platform::VirtualClock clock;
    platform::ScopedClock scoped{clock};
    AddressSpace space;
};

TEST_F(AddressSpaceTest, NamesAreAddedUnderExistingBranchesOnly) {
    struct Step {
        bool branch;
        const char* name;
        int rc;
    };
    // The steps run in order and each depends on the ones before. A.x fails before branch A exists
    // and succeeds after it, and adding an existing name again fails whether it is added as a leaf
    // or a branch.
    const Step steps[] = {
        {false, "A.x", kSpaceNoParent},
        {true, "A", kSpaceOk},
        {false, "A.x", kSpaceOk},
        {false, "A.x", kSpaceExists},
        {true, "A.x", kSpaceExists},
        {false, "A", kSpaceExists},
        {true, "A.B", kSpaceOk},
        {false, "A.B.y", kSpaceOk},
        {false, "A.x.z", kSpaceNoParent},  // a leaf holds nothing
        {true, "", kSpaceInvalidName},
        {true, "A..C", kSpaceInvalidName},
        {true, ".A", kSpaceInvalidName},
        {true, "A.", kSpaceInvalidName},
        {false, "A.t\tb", kSpaceInvalidName},
        {false, "A.n\nb", kSpaceInvalidName},
        {false, "A.Датчик 1", kSpaceOk},
    };
    for (const Step& s : steps)
        EXPECT_EQ(s.branch ? space.AddBranch(s.name) : space.AddLeaf(s.name), s.rc) << s.name;
    // One byte over kMaxNameBytes is enough to refuse a name.
    EXPECT_EQ(space.AddLeaf(std::string(kMaxNameBytes + 1, 'a')), kSpaceInvalidName);

    std::vector<BrowseEntry> children;
    // Children come in the order they were added: leaf x, branch B, then the Cyrillic leaf.
    // Browsing a leaf is refused.
    ASSERT_EQ(space.Browse("A", children), kSpaceOk);
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].fullName, "A.x");
    EXPECT_TRUE(children[0].isLeaf);
    EXPECT_EQ(children[1].name, "B");
    EXPECT_FALSE(children[1].isLeaf);
    EXPECT_EQ(children[2].name, "Датчик 1");
    EXPECT_EQ(space.Browse("A.x", children), kSpaceNoBranch);

    std::vector<std::pair<std::string, LeafState>> leaves;
    // An empty name reads leaves from the whole tree.
    ASSERT_EQ(space.ReadSubtree("", leaves), kSpaceOk);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0].first, "A.x");
    EXPECT_EQ(leaves[1].first, "A.B.y") << "depth first, in the order of adding";
    EXPECT_EQ(leaves[2].first, "A.Датчик 1");
}

TEST_F(AddressSpaceTest, LeavesKeepValueQualityAndTimeStamp) {
    // Taken before any advance, so it equals the stamp a leaf gets when it is created under the
    // virtual clock.
    const platform::FILETIME created = FileTimeNow();
    ASSERT_EQ(space.AddBranch("A"), kSpaceOk);
    ASSERT_EQ(space.AddLeaf("A.t"), kSpaceOk);
    ASSERT_EQ(space.SetCanonicalType("A.t", VT_R4), kSpaceOk);
    LeafState leaf;
    ASSERT_EQ(space.ReadLeaf("A.t", leaf), kSpaceOk);
    EXPECT_EQ(leaf.value, Variant::R4(0.0f));
    EXPECT_EQ(leaf.quality, kQualityGood);
    EXPECT_EQ(leaf.timeStamp, created);

    clock.Advance(std::chrono::seconds(5));
    ASSERT_EQ(space.WriteValue("A.t", Variant::I4(3)), kSpaceOk);
    ASSERT_EQ(space.SetQuality("A.t", kQualityNotConnected), kSpaceOk);
    ASSERT_EQ(space.ReadLeaf("A.t", leaf), kSpaceOk);
    EXPECT_EQ(leaf.value, Variant::R4(3.0f)) << "kept in the canonical type";
    EXPECT_EQ(leaf.quality, kQualityNotConnected);
    // FILETIME counts 100 ns ticks, so the 5 s advance is 5 × 10,000,000 = 50,000,000.
    EXPECT_EQ(platform::ToU64(leaf.timeStamp) - platform::ToU64(created), 50'000'000u);

    // Text that is not a number cannot take the R4 canonical type. Names that are not leaves are
    // refused for both value writes and quality writes.
    EXPECT_EQ(space.WriteValue("A.t", Variant::Text("x")), kSpaceBadType);
    EXPECT_EQ(space.WriteValue("A.none", Variant::I4(1)), kSpaceNoLeaf);
    EXPECT_EQ(space.SetQuality("A", kQualityBad), kSpaceNoLeaf);
}

// A name that holds the delimiter, a backslash or a control character is one
// element once escaped; every other name stays as it is. Each comes back.
TEST(NameElement, EscapesOnlyWhatWouldSplitOrBreakALine) {
    const struct {
        const char* name;
        const char* element;
    } cases[] = {
        {"Канал 1", "Канал 1"},
        {"Влажность, %", "Влажность, %"},
        {"Темп.вход", "Темп\\.вход"},
        {"a\tb", "a\\tb"},
        {"a\nb", "a\\nb"},
        {"x\x01y", "x\\x01y"},
        {"C:\\data", "C:\\\\data"},
        {"...", "\\.\\.\\."},
        {"", ""},
    };
    // Each case checks both directions: escaping gives the element, and unescaping the element
    // gives the name back.
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeNameElement(c.name), c.element) << c.name;
        std::string back;
        EXPECT_TRUE(UnescapeNameElement(c.element, back)) << c.element;
        EXPECT_EQ(back, c.name);
    }
    std::string back;
    // Refused elements: a trailing lone backslash, an unescaped delimiter, and an unknown escape
    // letter.
    for (const char* broken : {"a\\", "a.b", "a\\qb"})
        EXPECT_FALSE(UnescapeNameElement(broken, back)) << broken;
    // LastElementStart skips escaped delimiters. In A.B.Темп\.вход the last element starts at byte
    // 4, just after "A.B.". With no delimiter the start is 0, and a dangling backslash gives npos.
    EXPECT_EQ(LastElementStart("A.B.Темп\\.вход"), 4u);
    EXPECT_EQ(LastElementStart("A"), 0u);
    EXPECT_EQ(LastElementStart("A.b\\"), std::string_view::npos);
}

TEST_F(AddressSpaceTest, AnEscapedDelimiterStaysInItsElement) {
    ASSERT_EQ(space.AddBranch("L"), kSpaceOk);
    ASSERT_EQ(space.AddBranch("L.D\\.1"), kSpaceOk);
    const std::string leaf = "L.D\\.1." + EscapeNameElement("Темп.вход");
    EXPECT_EQ(space.AddLeaf(leaf), kSpaceOk);
    EXPECT_EQ(space.AddLeaf("L.D\\.1." + EscapeNameElement("a\tb")), kSpaceOk);
    EXPECT_EQ(space.AddLeaf("L.x\\"), kSpaceInvalidName) << "a backslash ends no name";
    // An unescaped delimiter splits the name, so this one asks for branch L.D, which does not
    // exist.
    EXPECT_EQ(space.AddLeaf("L.D.1.y"), kSpaceNoParent) << "no branch L.D";
    std::vector<BrowseEntry> children;
    ASSERT_EQ(space.Browse("L.D\\.1", children), kSpaceOk);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].name, "Темп\\.вход");
    EXPECT_EQ(children[0].fullName, leaf);
    EXPECT_EQ(children[1].name, "a\\tb");
}

TEST(AddressSpace, NothingBeforeFinalConstruct) {
    AddressSpace space;
    // Every call before FinalConstruct is refused, and a second FinalConstruct is refused as well.
    EXPECT_EQ(space.AddBranch("A"), kSpaceNotBuilt);
    std::vector<BrowseEntry> children;
    EXPECT_EQ(space.Browse("", children), kSpaceNotBuilt);
    EXPECT_EQ(space.FinalConstruct('.'), kSpaceOk);
    EXPECT_EQ(space.FinalConstruct('.'), kSpaceExists);
}

// Readers always see a whole value: the text and the number written together
// in one write, never one from an earlier write.
TEST(AddressSpace, ReadersSeeWholeValuesWhileOneWriterUpdates) {
    AddressSpace space;
    ASSERT_EQ(space.FinalConstruct('.'), kSpaceOk);
    // Every value written is 7 × round characters long. A reader that sees a length that is not a
    // multiple of 7 has caught a mix of two writes, and length / 7 gives the round.
    constexpr int kLeaves = 50;
    for (int i = 0; i < kLeaves; ++i)
        ASSERT_EQ(space.AddLeaf("t" + std::to_string(i)), kSpaceOk);
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            std::vector<std::pair<std::string, LeafState>> all;
            int last = 0;
            // Each reader remembers the round it last saw in t0. A smaller round seen later means
            // a value went back to an older write.
            while (!done) {
                space.ReadSubtree("", all);
                for (const auto& [name, state] : all) {
                    if (state.value.vt == VT_BSTR && state.value.bstrVal.size() % 7 != 0)
                        ++faults;
                }
                LeafState one;
                space.ReadLeaf("t0", one);
                const int seen =
                    one.value.vt == VT_BSTR ? static_cast<int>(one.value.bstrVal.size() / 7) : 0;
                if (seen < last)
                    ++faults;  // a value older than one already read
                last = seen;
            }
        });
    }
    for (int round = 1; round <= 100; ++round) {
        for (int i = 0; i < kLeaves; ++i)
            ASSERT_EQ(space.WriteValue("t" + std::to_string(i),
                                       Variant::Text(std::string(7 * round, 'x'))),
                      kSpaceOk);
    }
    // Readers run until every write has finished, and they are joined before faults is checked, so
    // the count can no longer change.
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(faults, 0);
}

}  // namespace
}  // namespace velkor::opckit
