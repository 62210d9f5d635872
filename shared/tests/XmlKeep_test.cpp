#include "shared/XmlKeep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "velkor/testing/TempDir.h"

namespace {

using namespace velkor::xmlkeep;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

std::string RoundTrip(const std::string& bytes) {
    pugi::xml_document doc;
    EXPECT_TRUE(LoadKept(doc, bytes)) << bytes;
    return Format(doc, "\t", pugi::format_default, bytes);
}

// What a writer does not touch comes back as it was read, layout included.
TEST(XmlKeep, ADocumentComesBackAsItWasRead) {
    const std::string same[] = {
        // As the suite's writers lay a file out.
        "<?xml version=\"1.0\"?>\n<Config>\n\t<A>1</A>\n\t<Empty></Empty>\n\t<Masters>\n"
        "\t\t<Master type=\"8\" connect=\"true\" />\n\t</Masters>\n\t<None />\n</Config>\n",
        // As a user may: other indentation, comments, a note after a value,
        // a processing instruction, a document type, an encoding, a BOM.
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE Config>\n"
        "<!-- mine -->\n<Config>\n  <A> 057600 </A>  <!-- note -->\n\n  <?tool x?>\n"
        "  <B><![CDATA[<x>]]></B>\n</Config>\n",
    };
    for (const std::string& bytes : same)
        EXPECT_EQ(RoundTrip(bytes), bytes);
    // What the format itself does not hold: quotes, blanks inside a tag, lines
    // ends, blank lines outside the root, an end of line after it.
    EXPECT_EQ(RoundTrip("<Config>\r\n\t<B  x='y'/>\r\n</Config>\n\n"),
              "<?xml version=\"1.0\"?>\n<Config>\n\t<B x=\"y\" />\n</Config>\n");
}

// A file in another encoding is read as the readers read it and written in
// UTF-8, which its declaration then no longer contradicts.
TEST(XmlKeep, AnotherEncodingIsWrittenBackAsUtf8) {
    EXPECT_EQ(RoundTrip("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<C>\xE9</C>\n"),
              "<?xml version=\"1.0\"?>\n<C>\xC3\xA9</C>\n");
}

TEST(XmlKeep, TheTextIsWhatADefaultParseReads) {
    pugi::xml_document doc;
    ASSERT_TRUE(
        LoadKept(doc, "<C><A>\n  <!-- c -->\n  5\n</A><B>  </B><D></D><E><![CDATA[ ]]></E></C>"));
    const pugi::xml_node c = doc.child("C");
    EXPECT_STREQ(TextOf(c.child("A")), "\n  5\n");
    EXPECT_STREQ(TextOf(c.child("B")), "");
    EXPECT_STREQ(TextOf(c.child("D")), "");
    EXPECT_STREQ(TextOf(c.child("E")), " ");

    // Set where a reader finds it; white space alone does not run into it.
    SetText(c.child("A"), "6");
    SetText(c.child("B"), "x");
    SetText(c.child("D"), "y");
    SetText(c.child("E"), "a]]>b");
    const auto digits = [](const char* held) { return std::string(held) == "6"; };
    EXPECT_FALSE(SetTextUnlessSame(c.child("A"), "6", digits));
    EXPECT_TRUE(SetAttributeUnlessSame(c.child("B"), "n", "1", digits));
    EXPECT_FALSE(SetAttributeUnlessSame(c.child("B"), "n", "6", [](const char*) { return true; }));
    EXPECT_EQ(Format(doc, "", pugi::format_raw),
              "<?xml version=\"1.0\"?><C><A>\n  <!-- c -->6</A><B n=\"1\">x</B><D>y</D>"
              "<E>a]]&gt;b</E></C>");
    pugi::xml_document again;
    ASSERT_TRUE(again.load_string(Format(doc, "", pugi::format_raw).c_str()));
    EXPECT_STREQ(again.child("C").child("A").text().get(), "6");
}

// A new element stands on a line of its own, indented as its siblings are.
TEST(XmlKeep, ANewElementTakesItsSiblingsLayout) {
    struct Case {
        const char* name;
        std::string inner;  // the parent's content
        std::function<void(pugi::xml_node)> insert;
        std::string expected;
    };
    const std::string head = "<?xml version=\"1.0\"?>\n<Config>\n  <P>";
    const std::string tail = "</P>\n</Config>\n";
    const auto insert = [](auto where) {
        return [where](pugi::xml_node p) { where(p).append_attribute("n") = "new"; };
    };
    const Case cases[] = {
        {"at the end", "\n    <a />\n    <b />\n  ",
         insert([](pugi::xml_node p) { return InsertElement(p, "n"); }),
         "\n    <a />\n    <b />\n    <n n=\"new\" />\n  "},
        {"after one", "\n    <a />\n    <b />\n  ",
         insert([](pugi::xml_node p) { return InsertElement(p, "n", p.child("a")); }),
         "\n    <a />\n    <n n=\"new\" />\n    <b />\n  "},
        {"before the first", "\n    <a />\n  ",
         insert([](pugi::xml_node p) { return InsertElement(p, "n", {}, p.child("a")); }),
         "\n    <n n=\"new\" />\n    <a />\n  "},
        {"in its order", "\n    <a />\n    <c />\n  ", insert([](pugi::xml_node p) {
             return PlaceElement(p, "b", {"a", "b", "c"});
         }),
         "\n    <a />\n    <b n=\"new\" />\n    <c />\n  "},
        {"in its order, first", "\n    <c />\n  ", insert([](pugi::xml_node p) {
             return PlaceElement(p, "a", {"a", "b", "c"});
         }),
         "\n    <a n=\"new\" />\n    <c />\n  "},
        {"into white space alone", "\n  ",
         insert([](pugi::xml_node p) { return InsertElement(p, "n"); }),
         "\n\t\t<n n=\"new\" />\n  "},
    };
    for (const Case& c : cases) {
        pugi::xml_document doc;
        ASSERT_TRUE(LoadKept(doc, head + c.inner + tail)) << c.name;
        c.insert(doc.child("Config").child("P"));
        EXPECT_EQ(Format(doc, "\t", pugi::format_default), head + c.expected + tail) << c.name;
    }
    // An empty parent gets the writer's own indentation.
    pugi::xml_document doc;
    ASSERT_TRUE(LoadKept(doc, "<Config>\n\t<P />\n</Config>\n"));
    InsertElement(doc.child("Config").child("P"), "n");
    EXPECT_EQ(Format(doc, "\t", pugi::format_default),
              "<?xml version=\"1.0\"?>\n<Config>\n\t<P>\n\t\t<n />\n\t</P>\n</Config>\n");
}

// A copy: the file stays where it is for a writer that may still be at it.
TEST(XmlKeep, AFileIsKeptAsideUnderAFreeNameAndALinkStays) {
    TempDir dir;
    const std::string file = dir / "t.kopc";
    WriteFile(file, "first");
    std::filesystem::permissions(file, std::filesystem::perms(0640));
    EXPECT_EQ(KeepFileAside(file, ".bak"), file + ".bak");
    EXPECT_EQ(ReadFile(file), "first");
    EXPECT_EQ(std::filesystem::status(file + ".bak").permissions(), std::filesystem::perms(0640));
    WriteFile(file, "second");
    EXPECT_EQ(KeepFileAside(file, ".bak"), file + ".bak-2");
    EXPECT_EQ(ReadFile(file + ".bak"), "first");
    EXPECT_EQ(ReadFile(file + ".bak-2"), "second");

    std::filesystem::create_directory(dir / "else");
    WriteFile(dir / "else/real", "third");
    std::filesystem::create_symlink("else/real", dir / "link");
    EXPECT_EQ(KeepFileAside(dir / "link", ".bak"), dir / "else/real.bak");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));

    int error = 0;
    EXPECT_EQ(KeepFileAside(dir / "none", ".bak", &error), "");
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
