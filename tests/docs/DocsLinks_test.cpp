// The documentation as a reader follows it: every relative link of README.md and
// of the pages in docs/ leads to a file that exists and, with an anchor, to a
// heading of that page; every page of docs/ is reached from README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using velkor::testing::ReadFile;
using velkor::testing::TempDir;
using velkor::testing::WriteFile;

// One link as found: the 1-based line it is reported on, and its destination text as written,
// before any percent decoding or split at "#".
struct Link {
    int line = 0;
    std::string target;
};

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A fence line (``` or ~~~, at most three blanks before it): its marker, else empty.
std::string_view FenceMarker(std::string_view line) {
    // Up to three leading spaces are skipped; with a fourth, line[0] is still a space and the line
    // is no fence.
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ')
        ++i;
    line.remove_prefix(i);
    if (line.empty() || (line[0] != '`' && line[0] != '~'))
        return {};
    // The marker is the whole run of the first character, so "````md" gives "````" and "``x" gives
    // an empty view.
    std::size_t n = 0;
    while (n < line.size() && line[n] == line[0])
        ++n;
    return n >= 3 ? line.substr(0, n) : std::string_view{};
}

// Splits on '\n' into views of `text`, which must outlive them; a final newline adds no empty
// line, so "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The lines outside fenced code; the lines of code blocks come back empty, so
// numbers stay those of the file.
std::vector<std::string_view> ProseLines(std::string_view text) {
    std::vector<std::string_view> lines = Lines(text);
    // The marker of the fence now open; empty while outside code.
    std::string_view open;
    for (std::string_view& line : lines) {
        const std::string_view marker = FenceMarker(line);
        if (open.empty() && !marker.empty()) {
            open = marker;
            line = {};
        } else if (!open.empty()) {
            // Only a run of the same character at least as long as the opening one closes the
            // block, so inside a "````" block a "```" line stays code; the opening and closing
            // lines are blanked too.
            if (marker.size() >= open.size() && marker[0] == open[0])
                open = {};
            line = {};
        }
    }
    return lines;
}

// The destination of an inline link whose "(" is at text[open].
std::string Destination(std::string_view text, std::size_t open, std::size_t* end) {
    std::size_t i = open + 1;
    std::string dest;
    // The angle-bracket form takes everything up to ">" verbatim, blanks included, so "<docs/a
    // b.md>" gives "docs/a b.md"; with no ">" the destination is empty and `end` is the text's
    // end.
    if (i < text.size() && text[i] == '<') {
        const std::size_t close = text.find('>', i);
        if (close == std::string_view::npos)
            return *end = text.size(), std::string{};
        dest = std::string(text.substr(i + 1, close - i - 1));
        i = close + 1;
    } else {
        // Balanced parentheses stay in the destination: "(a(b).md)" gives "a(b).md", since only a
        // ")" at depth 0 ends it.
        int depth = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            // A backslash drops itself and takes the next character literally.
            if (c == '\\' && i + 1 < text.size()) {
                dest += text[++i];
                continue;
            }
            // A blank ends the destination; what follows it is a title.
            if (c == ' ' || c == '\t' || c == '\n' || (c == ')' && depth == 0))
                break;
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            dest += c;
        }
    }
    // `end` goes past the next ")", so a title is skipped: `(docs/page.md "title")` yields
    // "docs/page.md" with `end` just after the closing ")"; with no ")" at all, `end` is the
    // text's end.
    const std::size_t close = text.find(')', i);
    *end = close == std::string_view::npos ? text.size() : close + 1;
    return dest;
}

// Every link of a Markdown text: inline links and images, and reference
// definitions. Nothing inside code (fenced blocks, code spans) is a link.
std::vector<Link> FindLinks(std::string_view text) {
    std::vector<Link> links;
    // Fenced lines arrive blank, so they also end a paragraph, and the line numbers stay those of
    // the file.
    std::vector<std::string_view> lines = ProseLines(text);
    // Code spans may run over line ends, so a paragraph is read as a whole.
    std::string block;
    std::vector<int> lineOf;  // line number of each byte of `block`
    // Scans the gathered paragraph, appends its inline links in order and empties both buffers; it
    // runs at each blank line, before each reference definition and at the end, so links come out
    // in line order.
    auto flush = [&]() {
        for (std::size_t i = 0; i < block.size();) {
            const char c = block[i];
            // An escaped character is skipped with its backslash, so "\](" never starts a link.
            if (c == '\\') {
                i += 2;
            } else if (c == '`') {
                // n is the length of the opening backtick run; the span closes only at a run of
                // exactly n.
                std::size_t n = 0;
                while (i + n < block.size() && block[i + n] == '`')
                    ++n;
                std::size_t j = i + n;
                std::size_t close = std::string::npos;
                while ((j = block.find(std::string(n, '`'), j)) != std::string::npos) {
                    // A longer run is no closer; the inner loop skips it whole and the search goes
                    // on after it.
                    if (j + n >= block.size() || block[j + n] != '`') {
                        close = j;
                        break;
                    }
                    while (j < block.size() && block[j] == '`')
                        ++j;
                }
                // With no closer the run is plain text and scanning resumes after it; with one,
                // the whole span is skipped, so "``[c](`gone.md`)``" holds no link.
                i = close == std::string::npos ? i + n : close + n;
            } else if (c == ']' && i + 1 < block.size() && block[i + 1] == '(') {
                std::size_t end = 0;
                links.push_back({lineOf[i], Destination(block, i + 1, &end)});
                i = end;
            } else {
                ++i;
            }
        }
        block.clear();
        lineOf.clear();
    };
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view line = lines[k];
        const int number = static_cast<int>(k) + 1;
        // A blank or whitespace-only line, a blanked code line included, ends the paragraph.
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            flush();
            continue;
        }
        // [label]: destination
        const std::size_t lead = line.find_first_not_of(' ');
        // Blank lines were handled above, so `lead` is a real index; a definition may be indented
        // by at most three spaces.
        if (lead <= 3 && line[lead] == '[') {
            const std::size_t colon = line.find("]:", lead);
            // A second "[" before "]:" means the line is no lone label, so "[a][b]: x" stays
            // prose.
            if (colon != std::string_view::npos && line.find('[', lead + 1) > colon) {
                std::string_view rest = line.substr(colon + 2);
                // min() keeps an all-blank remainder from asking to remove npos characters.
                rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
                // Only the first word is the destination; a title after it is dropped.
                std::string_view dest = rest.substr(0, rest.find_first_of(" \t"));
                if (StartsWith(dest, "<") && dest.size() >= 2 && dest.back() == '>')
                    dest = dest.substr(1, dest.size() - 2);
                // The pending paragraph is scanned first so that its links come before this one.
                flush();
                links.push_back({number, std::string(dest)});
                continue;
            }
        }
        block += line;
        block += '\n';
        // The bytes of the line and of its newline all get this line's number.
        lineOf.resize(block.size(), number);
    }
    flush();
    return links;
}

// One code point of UTF-8 at text[i]; `size` gets its length (1 for a broken byte).
std::uint32_t DecodeUtf8(std::string_view text, std::size_t i, std::size_t* size) {
    // b(k) is the k-th byte from text[i], read as unsigned.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    // A multi-byte form is taken only when all its bytes lie within the text; a lead byte whose
    // sequence runs past the end falls through to a one-byte result.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size())
        return *size = 2, ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    if (c >= 0xE0 && c < 0xF0 && i + 2 < text.size())
        return *size = 3, ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (c >= 0xF0 && i + 3 < text.size())
        return *size = 4, ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                              (b(3) & 0x3Fu);
    // ASCII bytes and any byte not taken above come back as their own value with size 1.
    return *size = 1, c;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    // Slug passes only values below 0x500 here, so at most two bytes are written for it.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The anchor a heading gets where Markdown is shown (lower case; letters, digits,
// "-" and "_" kept; blanks become "-"; other signs dropped). Letters beyond
// ASCII are those of Latin-1, Greek and Cyrillic, which is what these pages use.
std::string Slug(std::string_view heading) {
    // An empty or all-blank heading gives an empty anchor.
    const std::size_t first = heading.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // Surrounding blanks are trimmed first, so "  Trimmed  " gives "trimmed" with no "-" at either
    // end.
    heading = heading.substr(first, heading.find_last_not_of(" \t") - first + 1);
    std::string slug;
    for (std::size_t i = 0; i < heading.size();) {
        std::size_t size = 1;
        std::uint32_t cp = DecodeUtf8(heading, i, &size);
        i += size;
        if (cp < 0x80) {
            const char c = static_cast<char>(cp);
            // Example: "A × B — C" gives "a", "-", nothing for "×", "-", "b", "-", nothing for
            // "—", "-", "c", so "a--b--c": each dropped sign leaves the blanks around it.
            if (std::isalnum(static_cast<unsigned char>(c)))
                slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else if (c == ' ')
                slug += '-';
            else if (c == '-' || c == '_')
                slug += c;
            continue;
        }
        // Latin-1 letters and Latin Extended-A and -B, without the signs × (0xD7) and ÷ (0xF7).
        const bool latin = cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7;
        const bool greekCyrillic = cp >= 0x370 && cp <= 0x4FF;
        if (!latin && !greekCyrillic)
            continue;
        // Only these three ranges of capitals are lowered, each by a fixed offset to its small
        // letters; every other letter is kept as it is.
        if (cp >= 0x410 && cp <= 0x42F)
            cp += 0x20;  // А-Я
        else if (cp >= 0x400 && cp <= 0x40F)
            cp += 0x50;  // Ѐ-Џ
        else if (cp >= 0xC0 && cp <= 0xDE)
            cp += 0x20;  // À-Þ
        AppendUtf8(slug, cp);
    }
    return slug;
}

// The anchors of a page's headings (ATX headings; a repeated one gets -1, -2 ...).
std::set<std::string> Anchors(std::string_view text) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    // ProseLines blanks fenced code, so a "#" line inside a code block is no heading.
    for (std::string_view line : ProseLines(text)) {
        const std::size_t lead = line.find_first_not_of(' ');
        if (lead == std::string_view::npos || lead > 3 || line[lead] != '#')
            continue;
        std::size_t level = 0;
        while (lead + level < line.size() && line[lead + level] == '#')
            ++level;
        // More than six "#", or anything but a blank right after them, means no heading: "#Top" is
        // prose, while a bare "##" is a heading with an empty anchor.
        if (level > 6 || (lead + level < line.size() && line[lead + level] != ' '))
            continue;
        std::string_view title = line.substr(lead + level);
        // A closing run of "#" is not part of the title.
        const std::size_t last = title.find_last_not_of(" #");
        // The run is cut only where a blank precedes it: "## Part two ##" loses " ##", but "## C#"
        // keeps its "#".
        if (last != std::string_view::npos && last + 1 < title.size() && title[last + 1] == ' ')
            title = title.substr(0, last + 1);
        const std::string base = Slug(title);
        // The count before the increment numbers the repeats: two "## Part two" headings give
        // "part-two" and "part-two-1".
        const int n = seen[base]++;
        anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
    }
    return anchors;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only "%" with two hex digits after it is decoded: "a%20b.md" gives "a b.md", while "%zz"
        // stays as written.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool HasScheme(std::string_view target) {
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(target[0])))
        return false;
    return std::all_of(target.begin(), target.begin() + static_cast<long>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
    });
}

struct PageCheck {
    std::vector<std::string> problems;  // "page:line: target: why"
    std::set<fs::path> reached;         // files the page's relative links lead to
};

// `shownAs` names the page in each problem line; relative paths resolve from the page's own
// folder.
PageCheck CheckPage(const fs::path& page, const std::string& shownAs) {
    PageCheck result;
    const std::string text = ReadFile(page.string());
    for (const Link& link : FindLinks(text)) {
        const auto problem = [&](const std::string& why) {
            result.problems.push_back(shownAs + ":" + std::to_string(link.line) + ": " +
                                      link.target + ": " + why);
        };
        // For instance "[x]()" gives an empty target.
        if (link.target.empty()) {
            problem("an empty link");
            continue;
        }
        if (HasScheme(link.target))
            continue;  // web addresses and the like are not checked here
        // The target splits at the first "#": the part before is percent-decoded as a path, the
        // part after is the anchor, decoded only when compared.
        const std::size_t hash = link.target.find('#');
        const std::string path = PercentDecoded(link.target.substr(0, hash));
        const std::string anchor =
            hash == std::string::npos ? std::string{} : link.target.substr(hash + 1);
        if (StartsWith(path, "/")) {
            problem("an absolute path, not a link within the repository");
            continue;
        }
        // An empty path means a link such as "#top" within the page, so the anchor is looked up in
        // the page itself.
        fs::path file = page;
        if (!path.empty()) {
            file = page.parent_path() / path;
            std::error_code error;
            // The error_code overload makes a path that cannot be examined count as missing
            // instead of throwing.
            if (!fs::exists(file, error)) {
                problem("no such file");
                continue;
            }
            // weakly_canonical folds "docs/../docs/page.md" and "docs/page.md" into one path,
            // which CheckDocumentation compares with the docs pages.
            result.reached.insert(fs::weakly_canonical(file));
        }
        // Anchors are checked only in Markdown files; an anchor on any other file or on a folder
        // is accepted.
        if (anchor.empty() || file.extension() != ".md" || fs::is_directory(file))
            continue;
        if (Anchors(ReadFile(file.string())).count(PercentDecoded(anchor)) == 0)
            problem("no heading with this anchor in " + file.filename().string());
    }
    return result;
}

// Only regular .md files directly in docs/; a missing docs/ gives an empty list through the error
// code instead of an exception.
std::vector<fs::path> DocsPages(const fs::path& root) {
    std::vector<fs::path> pages;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "docs", error))
        if (entry.is_regular_file() && entry.path().extension() == ".md")
            pages.push_back(entry.path());
    // Sorted so that problems come in a fixed order: "a b.md" before "page.md".
    std::sort(pages.begin(), pages.end());
    return pages;
}

// Every problem of README.md and docs/*.md under `root`, including pages of
// docs/ that README.md does not link to.
std::vector<std::string> CheckDocumentation(const fs::path& root) {
    std::vector<std::string> problems;
    const fs::path readme = root / "README.md";
    // Without a README nothing else is checked.
    if (!fs::is_regular_file(readme))
        return {"README.md: missing"};
    const PageCheck top = CheckPage(readme, "README.md");
    problems = top.problems;
    for (const fs::path& page : DocsPages(root)) {
        const std::string shown = "docs/" + page.filename().string();
        const PageCheck check = CheckPage(page, shown);
        problems.insert(problems.end(), check.problems.begin(), check.problems.end());
        // Only README.md's own links count: a page reached only from another page of docs/ is
        // still reported.
        if (top.reached.count(fs::weakly_canonical(page)) == 0)
            problems.push_back(shown + ": not linked from README.md");
    }
    return problems;
}

// One problem per line, for the failure message.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

TEST(DocsLinks, EveryRelativeLinkOfTheReadmeAndTheDocsPagesLeadsToAFileAndHeading) {
    const fs::path root = VELKOR_SOURCE_DIR;
    // An empty docs/ would let the whole check pass with nothing checked.
    ASSERT_FALSE(DocsPages(root).empty()) << "no pages in " << (root / "docs");
    const std::vector<std::string> problems = CheckDocumentation(root);
    EXPECT_TRUE(problems.empty()) << Joined(problems);
}

TEST(DocsLinks, AnchorsAreMadeFromHeadingsAsTheyAreShown) {
    const struct {
        const char* heading;
        const char* anchor;
    } cases[] = {
        {"Data server (KivServer) and its outside components",
         "data-server-kivserver-and-its-outside-components"},
        {"The device manager's window and program", "the-device-managers-window-and-program"},
        {"Firmware update, address assignment and register polling",
         "firmware-update-address-assignment-and-register-polling"},
        {"`nxxx-search` on a real line", "nxxx-search-on-a-real-line"},
        {"Bus-core facade", "bus-core-facade"},
        {"The device list devices.cfg", "the-device-list-devicescfg"},
        {"snake_case names", "snake_case-names"},
        {"Поиск Устройств", "поиск-устройств"},
        {"A × B — C", "a--b--c"},
        {"  Trimmed  ", "trimmed"},
    };
    // The cases show parentheses, apostrophe and dot vanishing, "_" kept, Cyrillic capitals
    // lowered and trimmed blanks leaving no "-".
    for (const auto& c : cases)
        EXPECT_EQ(Slug(c.heading), c.anchor) << c.heading;
}

// The check itself, on small documentation trees: what it must find and what it
// must leave alone.
TEST(DocsLinks, TheCheckFindsBrokenLinksAndLeavesCodeAndWebAddressesAlone) {
    const std::string goodReadme =
        "# Top\n\nSee [the page](docs/page.md), [its part](docs/page.md#part-two) and "
        "[another](docs/a%20b.md).\n";
    // Two "Part two" headings make "part-two-1" a valid anchor, and the link back to the README's
    // "top" is valid too.
    const std::string page =
        "# Page\n\n## Part two\n\n## Part two\n\nBack to [top](../README.md#top).\n";
    const struct {
        const char* what;
        std::string readme;
        std::vector<std::string> expected;  // a part of each problem, in order
    } cases[] = {
        {"every link leads somewhere", goodReadme, {}},
        {"a missing file",
         goodReadme + "[gone](docs/gone.md)\n",
         {"README.md:4: docs/gone.md: no such file"}},
        {"a missing heading",
         goodReadme + "[x](docs/page.md#part-three)\n",
         {"README.md:4: docs/page.md#part-three: no heading"}},
        {"a repeated heading", goodReadme + "[x](docs/page.md#part-two-1)\n", {}},
        {"an anchor of the page itself",
         goodReadme + "[x](#top) [y](#bottom)\n",
         {"README.md:4: #bottom: no heading"}},
        {"a link spread over two lines",
         goodReadme + "[a\nlong text](docs/nowhere.md)\n",
         {"README.md:5: docs/nowhere.md: no such file"}},
        {"links in code are not links",
         goodReadme + "```md\n[a](gone.md)\n```\n`[b](gone.md)` and ``[c](`gone.md`)``\n"
                      "`span over\n[d](gone.md) lines`\n",
         {}},
        {"web addresses are not checked",
         goodReadme + "[w](https://example.invalid/x) [m](mailto:a@b)\n",
         {}},
        {"titles, angle brackets and escapes",
         goodReadme + "[t](docs/page.md \"title\") [u](<docs/a b.md>) [v](docs/a%20b.md)\n",
         {}},
        {"reference definitions",
         goodReadme + "\n[ref]: docs/missing.md\n",
         {"README.md:5: docs/missing.md: no such file"}},
        {"an absolute path",
         goodReadme + "[abs](/etc/passwd)\n",
         {"README.md:4: /etc/passwd: an absolute"}},
        {"a page that README.md does not reach",
         "# Top\n",
         {"docs/a b.md: not linked", "docs/page.md: not linked"}},
    };
    // Each case gets a fresh tree: only the README differs, the two pages stay the same.
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_FALSE(dir.Path().empty());
        fs::create_directory(dir / "docs");
        WriteFile(dir / "README.md", c.readme);
        WriteFile(dir / "docs/page.md", page);
        // A file name with a blank, reached through "%20" or "<...>", linking back to the README
        // so that it raises no problem of its own.
        WriteFile(dir / "docs/a b.md", "# Spaced\n\n[home](../README.md)\n");
        const std::vector<std::string> problems = CheckDocumentation(dir.Path());
        // Sizes are compared first so that extra or missing problems are listed in full.
        ASSERT_EQ(problems.size(), c.expected.size()) << c.what << "\n" << Joined(problems);
        for (std::size_t i = 0; i < problems.size(); ++i)
            EXPECT_NE(problems[i].find(c.expected[i]), std::string::npos)
                << c.what << ": " << problems[i];
    }
}

}  // namespace
