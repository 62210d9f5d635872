/*
 * Builds an HTML page as a list of ready-made text lines and writes it to disk. Each element
 * method appends its lines to lines_ in call order, and nothing checks nesting, so callers must
 * pair BeginTable with EndTable and BeginRow with EndRow themselves. Document joins the lines
 * inside an HTML element, turns every line feed into CR LF and puts three fixed bytes in front.
 * Save and SaveTo pass that text to a FileReplacement and turn its outcome into an error code and
 * an optional message.
 */
#include "buscore/config/HtmlWriter.h"

#include <cstdio>

#include "velkor/platform/file_write.h"
#include "velkor/platform/replace_file.h"

void HtmlWriter::Head(std::string_view title) {
    lines_.emplace_back("<HEAD>\n");
    lines_.push_back("\t<title>" + std::string(title) + "</title>\n");
    lines_.emplace_back("</HEAD>\n");
}

void HtmlWriter::Heading(std::string_view text, int level, int align) {
    // Levels 1 through 4 give H1 to H4. Any other value, such as 0 or 7, falls back to H5.
    const char digit = level >= 1 && level <= 4 ? static_cast<char>('0' + level) : '5';
    const std::string tag = std::string("H") + digit;
    lines_.push_back("<" + tag + AlignAttribute(align) + ">" + std::string(text) + "</" + tag +
                     ">\n");
}

// Each line feed in text becomes <BR> inside one P element, so "a\nb" yields <P>a<BR>b</P>. The
// text goes in as given; HtmlEscape is not applied here.
void HtmlWriter::Paragraph(std::string_view text, int align) {
    std::string line = "<P" + AlignAttribute(align) + ">";
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        line.append(text.substr(start, nl - start));
        line += "<BR>";
    }
    line.append(text.substr(start));
    line += "</P>\n";
    lines_.push_back(std::move(line));
}

void HtmlWriter::LineBreak() {
    lines_.emplace_back("<BR>\n");
}

void HtmlWriter::BeginTable(std::string_view caption, int align, int valign, int border, int width,
                            bool widthInPercent) {
    std::string line = "<TABLE" + AlignAttribute(align) + VAlignAttribute(valign);
    // A negative border or width leaves the attribute out, while zero is written. With width 50
    // and widthInPercent, the tag gets WIDTH=50%.
    if (border >= 0)
        line += " BORDER=" + std::to_string(border);
    if (width >= 0)
        line += " WIDTH=" + std::to_string(width) + (widthInPercent ? "%" : "");
    line += ">\n";
    lines_.push_back(std::move(line));
    // An empty caption adds no CAPTION line at all.
    if (!caption.empty())
        lines_.push_back("<CAPTION>" + std::string(caption) + "</CAPTION>\n");
}

void HtmlWriter::EndTable() {
    lines_.emplace_back("</TABLE>\n");
}

void HtmlWriter::BeginRow(int align) {
    lines_.push_back("\t<TR" + AlignAttribute(align) + ">\n");
}

void HtmlWriter::EndRow() {
    lines_.emplace_back("\t</TR>\n");
}

void HtmlWriter::Cell(std::string_view text, int align, int valign, int colspan, int rowspan,
                      int width, int height) {
    AddCell("TD", text, align, valign, colspan, rowspan, width, height);
}

void HtmlWriter::HeaderCell(std::string_view text, int align, int valign, int colspan, int rowspan,
                            int width, int height) {
    AddCell("TH", text, align, valign, colspan, rowspan, width, height);
}

void HtmlWriter::AddCell(std::string_view tag, std::string_view text, int align, int valign,
                         int colspan, int rowspan, int width, int height) {
    std::string line = "\t\t<" + std::string(tag) + AlignAttribute(align) + VAlignAttribute(valign);
    // Spans are written only when positive, and sizes whenever they are non-negative. A width of 0
    // gives WIDTH=0, but a colspan of 0 is left out.
    if (colspan > 0)
        line += " COLSPAN=" + std::to_string(colspan);
    if (rowspan > 0)
        line += " ROWSPAN=" + std::to_string(rowspan);
    if (width >= 0)
        line += " WIDTH=" + std::to_string(width);
    if (height >= 0)
        line += " HEIGHT=" + std::to_string(height);
    line += ">";
    line += text;
    line += "</" + std::string(tag) + ">\n";
    lines_.push_back(std::move(line));
}

std::string HtmlWriter::Document() const {
    std::string body = "<HTML>\n";
    for (const std::string& line : lines_)
        body += line;
    body += "</HTML>\n";
    std::string out = "\xEF\xBB\xBF";
    // The reserve leaves room for the body, one extra tenth for inserted carriage returns and the
    // 3 prefix bytes. A body with more line feeds than that only makes the string grow again.
    out.reserve(body.size() * 11 / 10 + 3);
    // The prefix bytes are placed before the loop, so only the body's line feeds gain a carriage
    // return.
    for (char c : body) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

int HtmlWriter::Save(const std::string& path, std::string* why) const {
    velkor::platform::FileReplacement file(path);
    return SaveTo(file, path, why);
}

int HtmlWriter::SaveTo(velkor::platform::FileReplacement& file, const std::string& path,
                       std::string* why) const {
    using namespace velkor::platform;
    // Written beside the report's place and put there only when whole: a full
    // disk keeps the earlier report. Never waits on a FIFO there.
    if (file) {
        // When file tests false nothing is written, and the result comes from Failure() alone.
        file.Write(Document());
        file.Commit();
    }
    const WritableFile& failure = file.Failure();
    // A true Failure() value means the write and commit succeeded. This is the only path that
    // returns 0.
    if (failure)
        return 0;
    if (why != nullptr)
        *why = "Файл " + path + " не записан: " + DescribeFileWriteFailure(failure);
    // A failure without an error code still returns non-zero, as -1.
    return failure.error != 0 ? failure.error : -1;
}

// The attribute comes back with its leading space, so callers can concatenate it right after the
// tag name. Unknown values give an empty string and no attribute.
std::string HtmlWriter::AlignAttribute(int align) {
    switch (align) {
        case HtmlAlign::Left:
            return " ALIGN=\"left\"";
        case HtmlAlign::Center:
            return " ALIGN=\"center\"";
        case HtmlAlign::Right:
            return " ALIGN=\"right\"";
        case HtmlAlign::Justify:
            return " ALIGN=\"justify\"";
        default:
            return {};
    }
}

std::string HtmlWriter::VAlignAttribute(int valign) {
    switch (valign) {
        case HtmlVAlign::Top:
            return " VALIGN=\"top\"";
        case HtmlVAlign::Middle:
            return " VALIGN=\"middle\"";
        case HtmlVAlign::Bottom:
            return " VALIGN=\"bottom\"";
        default:
            return {};
    }
}

// Replaces &, <, > and double quotes with entities and copies every other byte unchanged. Single
// quotes and multibyte UTF-8 sequences therefore pass through. The reserve is only a lower bound.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
