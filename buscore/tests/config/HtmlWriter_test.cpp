/*
 * Tests HtmlWriter, which collects HTML as a list of lines, one or more per operation, and saves
 * them as a document. Each table case runs one operation on a fresh writer and compares its lines,
 * which shows which attributes are written and which are left out. Saving adds a byte order mark,
 * an <HTML> wrapper and CRLF line ends, and failures return an errno value with an optional
 * message.
 */
#include "buscore/config/HtmlWriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>

#include "velkor/testing/TempDir.h"

namespace {

TEST(HtmlWriter, OperationsAppendTheirLines) {
    struct Case {
        std::function<void(HtmlWriter&)> op;
        std::vector<std::string> lines;
    };
    // Out-of-range heading levels become H5, and unknown align and valign codes (7, 5, 4) add no
    // attribute. A border, width or height of -1 is left out while 0 is written, as are colspan
    // and rowspan of 0. A table width gets % unless the last flag is false, and cell text such as
    // %d is copied as it stands.
    const Case cases[] = {
        {[](HtmlWriter& h) { h.Head("T"); }, {"<HEAD>\n", "\t<title>T</title>\n", "</HEAD>\n"}},
        {[](HtmlWriter& h) { h.Heading("x", 1, HtmlAlign::Left); },
         {"<H1 ALIGN=\"left\">x</H1>\n"}},
        {[](HtmlWriter& h) { h.Heading("x", 4, 0); }, {"<H4>x</H4>\n"}},
        {[](HtmlWriter& h) { h.Heading("x", 9, 7); }, {"<H5>x</H5>\n"}},
        {[](HtmlWriter& h) { h.Heading("x", 0, HtmlAlign::Justify); },
         {"<H5 ALIGN=\"justify\">x</H5>\n"}},
        {[](HtmlWriter& h) { h.Paragraph("a\nb\nc", HtmlAlign::Right); },
         {"<P ALIGN=\"right\">a<BR>b<BR>c</P>\n"}},
        {[](HtmlWriter& h) { h.Paragraph("", 0); }, {"<P></P>\n"}},
        {[](HtmlWriter& h) { h.LineBreak(); }, {"<BR>\n"}},
        {[](HtmlWriter& h) { h.BeginTable("", HtmlAlign::Center, HtmlVAlign::Top, 1, 95); },
         {"<TABLE ALIGN=\"center\" VALIGN=\"top\" BORDER=1 WIDTH=95%>\n"}},
        {[](HtmlWriter& h) { h.BeginTable("Cap", 0, 0, -1, 950, false); },
         {"<TABLE WIDTH=950>\n", "<CAPTION>Cap</CAPTION>\n"}},
        {[](HtmlWriter& h) { h.BeginTable("", 5, 4, 0, -1); }, {"<TABLE BORDER=0>\n"}},
        {[](HtmlWriter& h) { h.EndTable(); }, {"</TABLE>\n"}},
        {[](HtmlWriter& h) { h.BeginRow(HtmlAlign::Left); }, {"\t<TR ALIGN=\"left\">\n"}},
        {[](HtmlWriter& h) { h.EndRow(); }, {"\t</TR>\n"}},
        {[](HtmlWriter& h) { h.Cell("v", HtmlAlign::Center, HtmlVAlign::Bottom, 2, 3, 100, 20); },
         {"\t\t<TD ALIGN=\"center\" VALIGN=\"bottom\" COLSPAN=2 ROWSPAN=3 WIDTH=100 "
          "HEIGHT=20>v</TD>\n"}},
        {[](HtmlWriter& h) { h.Cell("v", 0, HtmlVAlign::Middle, 0, 0, 0, -1); },
         {"\t\t<TD VALIGN=\"middle\" WIDTH=0>v</TD>\n"}},
        {[](HtmlWriter& h) { h.HeaderCell("%d", 0, 0, 1, 1, -1, -1); },
         {"\t\t<TH COLSPAN=1 ROWSPAN=1>%d</TH>\n"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A new writer for each case, so every case sees only its own lines.
        HtmlWriter h;
        cases[i].op(h);
        EXPECT_EQ(h.Lines(), cases[i].lines) << i;
    }
}

TEST(HtmlWriter, SavesUtf8WithBomAndCrLf) {
    velkor::testing::TempDir dir;
    HtmlWriter h;
    h.Paragraph("Привет\nмир", 0);
    ASSERT_EQ(h.Save(dir / "a.html"), 0);
    EXPECT_EQ(velkor::testing::ReadFile(dir / "a.html"),
              "\xEF\xBB\xBF<HTML>\r\n<P>Привет<BR>мир</P>\r\n</HTML>\r\n");
    // Document() gives exactly the bytes that Save writes.
    EXPECT_EQ(h.Document(), velkor::testing::ReadFile(dir / "a.html"));
    // A missing directory comes back as the errno value ENOENT.
    EXPECT_EQ(h.Save(dir / "no/such/a.html"), ENOENT);
}

// A report that cannot be written whole is no success. A limit on the size
// of files stands in for a full disk: the write that reaches it fails.
TEST(HtmlWriter, AFullDiskIsNoSuccess) {
    velkor::testing::TempDir dir;
    HtmlWriter h;
    h.Paragraph(std::string(100000, 'x'), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    // SIGXFSZ is ignored so that crossing the limit makes the write fail with EFBIG instead of
    // ending the test process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string why;
    const int result = h.Save(dir / "a.html", &why);
    // The limit and handler are restored right after the save, before any check runs.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, EFBIG);
    EXPECT_EQ(why, "Файл " + dir / "a.html" + " не записан: файл слишком велик");
}

TEST(HtmlWriter, EscapesMarkupCharacters) {
    // The apostrophe passes unescaped, and non-ASCII text is left as it is.
    EXPECT_EQ(HtmlEscape("a<b>&\"c\"'"), "a&lt;b&gt;&amp;&quot;c&quot;'");
    EXPECT_EQ(HtmlEscape("Канал"), "Канал");
}

}  // namespace
