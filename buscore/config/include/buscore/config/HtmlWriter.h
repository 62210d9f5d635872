// A small HTML document writer: an ordered list of body lines, saved as UTF-8
// with a byte-order mark and CR LF line ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform {
class FileReplacement;
}

// Horizontal alignment codes; any other code writes no attribute.
namespace HtmlAlign {
inline constexpr int None = 0;
inline constexpr int Left = 1;
inline constexpr int Center = 2;
inline constexpr int Right = 3;
inline constexpr int Justify = 4;
}  // namespace HtmlAlign

// Vertical alignment codes; any other code writes no attribute.
namespace HtmlVAlign {
inline constexpr int None = 0;
inline constexpr int Top = 1;
inline constexpr int Middle = 2;
inline constexpr int Bottom = 3;
}  // namespace HtmlVAlign

// Texts are written as given: callers escape what must not become markup.
class HtmlWriter {
public:
    void Head(std::string_view title);
    void Heading(std::string_view text, int level, int align);
    void Paragraph(std::string_view text, int align);
    void LineBreak();
    // border < 0 and width < 0 leave their attributes out; the width is in
    // per cent unless `widthInPercent` is false (then in pixels).
    void BeginTable(std::string_view caption, int align, int valign, int border, int width,
                    bool widthInPercent = true);
    void EndTable();
    void BeginRow(int align);
    void EndRow();
    // colspan/rowspan are written when > 0, width/height when >= 0.
    void Cell(std::string_view text, int align, int valign, int colspan, int rowspan, int width,
              int height);
    void HeaderCell(std::string_view text, int align, int valign, int colspan, int rowspan,
                    int width, int height);

    const std::vector<std::string>& Lines() const { return lines_; }

    // The bytes Save writes: byte-order mark, "<HTML>", the lines, "</HTML>",
    // every "\n" written as CR LF.
    std::string Document() const;
    // 0; the error number when the file cannot be written (-1 when something
    // other than a regular file is there). The document is written as a new
    // file beside `path` and put in its place only when whole, so a failure
    // keeps the earlier file; only a regular file, or nothing yet, is
    // replaced, and nothing waits. `why`, when given, gets one line naming
    // the file and the cause on failure.
    int Save(const std::string& path, std::string* why = nullptr) const;
    // The same into a replacement of `path` the caller already started.
    int SaveTo(velkor::platform::FileReplacement& file, const std::string& path,
               std::string* why = nullptr) const;

    static std::string AlignAttribute(int align);
    static std::string VAlignAttribute(int valign);

private:
    void AddCell(std::string_view tag, std::string_view text, int align, int valign, int colspan,
                 int rowspan, int width, int height);

    std::vector<std::string> lines_;
};

// & < > " as character references.
std::string HtmlEscape(std::string_view text);
