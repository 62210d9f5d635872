#include "shared/XmlKeep.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"

namespace velkor::xmlkeep {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool AllBlank(const char* text) {
    for (; *text != 0; ++text)
        if (!IsBlank(*text))
            return false;
    return true;
}

// White space alone between elements (or an empty text).
bool IsSpacing(pugi::xml_node node) {
    return node.type() == pugi::node_pcdata && AllBlank(node.value());
}

// The white space right before an element, when there is such.
pugi::xml_node SpacingBefore(pugi::xml_node element) {
    const pugi::xml_node previous = element.previous_sibling();
    return IsSpacing(previous) && *previous.value() != 0 ? previous : pugi::xml_node();
}

// The white space that goes before the parent's elements: the one before
// `element` where it has one, else the one before any of its siblings.
pugi::xml_node SiblingSpacing(pugi::xml_node parent, pugi::xml_node element) {
    if (element)
        if (const pugi::xml_node own = SpacingBefore(element))
            return own;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_element)
            if (const pugi::xml_node own = SpacingBefore(n))
                return own;
    return {};
}

pugi::xml_node LastElement(pugi::xml_node parent) {
    for (pugi::xml_node n = parent.last_child(); n; n = n.previous_sibling())
        if (n.type() == pugi::node_element)
            return n;
    return {};
}

}  // namespace

pugi::xml_parse_result LoadKept(pugi::xml_document& doc, std::string_view bytes) {
    constexpr unsigned kFlags = pugi::parse_default | pugi::parse_declaration |
                                pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype |
                                pugi::parse_ws_pcdata;
    // The encoding found as the readers of the files find it.
    const pugi::xml_parse_result result =
        doc.load_buffer(bytes.data(), bytes.size(), kFlags, pugi::encoding_auto);
    if (!result)
        return result;
    if (result.encoding == pugi::encoding_utf8) {
        KeepEndTags(doc, bytes);
    } else {
        // Written back as UTF-8: the declaration must not say otherwise.
        for (pugi::xml_node n : doc.children())
            if (n.type() == pugi::node_declaration)
                n.remove_attribute("encoding");
    }
    return result;
}

void KeepEndTags(pugi::xml_document& doc, std::string_view bytes) {
    struct Walker : pugi::xml_tree_walker {
        std::string_view source;
        explicit Walker(std::string_view text) : source(text) {}
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element || node.first_child())
                return true;
            const std::ptrdiff_t at = node.offset_debug();
            if (at < 0 || static_cast<std::size_t>(at) >= source.size())
                return true;
            char quote = 0;
            for (std::size_t i = static_cast<std::size_t>(at); i < source.size(); ++i) {
                const char c = source[i];
                if (quote != 0) {
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    if (source[i - 1] != '/')
                        node.append_child(pugi::node_pcdata);
                    break;
                }
            }
            return true;
        }
    } walker(bytes);
    doc.traverse(walker);
}

std::string Format(const pugi::xml_document& doc, const char* indent, unsigned flags,
                   std::string_view bytes) {
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, std::size_t size) override {
            text.append(static_cast<const char*>(data), size);
        }
    } writer;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        flags |= pugi::format_write_bom;
    doc.save(writer, indent, flags, pugi::encoding_utf8);
    return std::move(writer.text);
}

pugi::xml_node TextNode(pugi::xml_node element) {
    for (pugi::xml_node n = element.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_cdata || (n.type() == pugi::node_pcdata && !AllBlank(n.value())))
            return n;
    }
    return {};
}

const char* TextOf(pugi::xml_node element) {
    const pugi::xml_node text = TextNode(element);
    return text ? text.value() : "";
}

void SetText(pugi::xml_node element, const std::string& text) {
    if (pugi::xml_node held = TextNode(element)) {
        // A CDATA section cannot hold "]]>": such a text goes in as text.
        if (held.type() == pugi::node_cdata && text.find("]]>") != std::string::npos) {
            const pugi::xml_node section = held;
            held = element.insert_child_before(pugi::node_pcdata, section);
            element.remove_child(section);
        }
        held.set_value(text.c_str());
        return;
    }
    // Kept white space would run into the new text and be read with it.
    for (pugi::xml_node n = element.first_child(); n;) {
        const pugi::xml_node next = n.next_sibling();
        if (IsSpacing(n))
            element.remove_child(n);
        n = next;
    }
    element.append_child(pugi::node_pcdata).set_value(text.c_str());
}

bool SetTextUnlessSame(pugi::xml_node element, const std::string& text, const SameValue& same) {
    if (same(TextOf(element)))
        return false;
    SetText(element, text);
    return true;
}

bool SetAttributeUnlessSame(pugi::xml_node element, const char* name, const std::string& text,
                            const SameValue& same) {
    pugi::xml_attribute attribute = element.attribute(name);
    if (attribute && same(attribute.value()))
        return false;
    if (!attribute)
        attribute = element.append_attribute(name);
    attribute.set_value(text.c_str());
    return true;
}

pugi::xml_node InsertElement(pugi::xml_node parent, const char* name, pugi::xml_node after,
                             pugi::xml_node before) {
    if (!after && !before)
        after = LastElement(parent);
    const pugi::xml_node spacing = SiblingSpacing(parent, after ? after : before);
    pugi::xml_node element;
    if (after) {
        // `after`, the spacing, the new element.
        const pugi::xml_node at = spacing ? parent.insert_copy_after(spacing, after) : after;
        element = parent.insert_child_after(name, at);
    } else if (before) {
        // The spacing that went before `before` now goes before the new
        // element, and a copy of it between the two.
        const bool spaced = static_cast<bool>(SpacingBefore(before));
        element = parent.insert_child_before(name, before);
        if (spacing)
            parent.insert_copy_before(spacing, spaced ? before : element);
    } else if (IsSpacing(parent.last_child())) {
        // Before the white space that closes the parent: pugixml indents it.
        element = parent.insert_child_before(name, parent.last_child());
    } else {
        element = parent.append_child(name);
    }
    return element;
}

pugi::xml_node PlaceElement(pugi::xml_node parent, const char* name,
                            std::initializer_list<const char*> order) {
    const char* const* at = order.begin();
    while (at != order.end() && std::strcmp(*at, name) != 0)
        ++at;
    for (const char* const* p = at; p != order.begin();) {
        --p;
        if (const pugi::xml_node earlier = parent.child(*p))
            return InsertElement(parent, name, earlier);
    }
    for (const char* const* p = at; p != order.end(); ++p) {
        if (p == at)
            continue;
        if (const pugi::xml_node later = parent.child(*p))
            return InsertElement(parent, name, {}, later);
    }
    return InsertElement(parent, name);
}

void RemoveElement(pugi::xml_node element) {
    pugi::xml_node parent = element.parent();
    if (const pugi::xml_node spacing = SpacingBefore(element))
        parent.remove_child(spacing);
    parent.remove_child(element);
}

namespace {

// The parser's reason in Russian.
std::string DescribeStatus(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_unrecognized_tag:
            return "не удалось определить тип тега";
        case pugi::status_bad_pi:
            return "ошибка в объявлении XML или инструкции обработки";
        case pugi::status_bad_comment:
            return "ошибка в комментарии";
        case pugi::status_bad_cdata:
            return "ошибка в разделе CDATA";
        case pugi::status_bad_doctype:
            return "ошибка в объявлении типа документа";
        case pugi::status_bad_pcdata:
            return "ошибка в тексте элемента";
        case pugi::status_bad_start_element:
            return "ошибка в открывающем теге";
        case pugi::status_bad_attribute:
            return "ошибка в атрибуте";
        case pugi::status_bad_end_element:
            return "ошибка в закрывающем теге";
        case pugi::status_end_element_mismatch:
            return "закрывающий тег не соответствует открывающему";
        case pugi::status_no_document_element:
            return "в файле нет ни одного элемента";
        case pugi::status_out_of_memory:
            return "не хватило памяти";
        default:
            return "ошибка разбора XML, код " + std::to_string(static_cast<int>(status));
    }
}

}  // namespace

std::string DescribeParseFailure(const pugi::xml_parse_result& result) {
    return DescribeStatus(result.status) + ", позиция " + std::to_string(result.offset);
}

std::string KeepFileAside(const std::string& path, const std::string& suffix, int* error) {
    // A file that is a link stays one: the file it names is kept aside, and
    // the next save writes there again.
    std::string file = platform::FileBehindLinks(path);
    if (file.empty())
        file = path;
    // A copy, so that the file stays where it is until its writer (another
    // program may still be at it) and the caller's save are done with it. Only
    // a file too large to read whole is moved.
    std::string aside;
    const platform::FileReadResult read = platform::ReadRegularFile(file, kMaxCopiedBytes);
    if (read.status == platform::FileReadStatus::Ok) {
        struct stat st {};
        const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
        aside = platform::CopyToFreeName(file, suffix, read.bytes, mode);
    } else {
        aside = platform::RenameToFreeName(file, suffix);
    }
    if (aside.empty() && error != nullptr)
        *error = errno;
    return aside;
}

}  // namespace velkor::xmlkeep
