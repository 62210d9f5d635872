// Saving an XML file of the suite into the document as it was read, so that a
// save keeps what its program does not know: the declaration, comments,
// processing instructions, elements and attributes of a newer version or of
// the user, the white space between elements, and the text of a value that
// says what the program holds ("057600" for 57600). pugixml's indented
// writer gives such a document back byte for byte where nothing was changed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace velkor::xmlkeep {

// Parses `bytes` into `doc`, keeping all of the above as nodes, and an empty
// element written with an end tag ("<a></a>") as one with an empty text, so
// it is written back so. The encoding is found as pugixml's readers find it;
// a file in another than UTF-8 loses the declaration's `encoding`, since it
// is written back in UTF-8.
pugi::xml_parse_result LoadKept(pugi::xml_document& doc, std::string_view bytes);

// The part of LoadKept that gives an empty element written with an end tag an
// empty text, for a document parsed from `bytes` with other flags.
void KeepEndTags(pugi::xml_document& doc, std::string_view bytes);

// The document as the suite's writers lay it out: pugixml's indented output
// with `indent` per level, UTF-8, a byte-order mark when `bytes` (what was
// read) began with one.
std::string Format(const pugi::xml_document& doc, const char* indent, unsigned flags,
                   std::string_view bytes = {});

// An element's text as pugixml's default parse gives it, which drops text
// nodes of white space alone: its first CDATA or text child that holds more
// than white space. None when it has no such child.
pugi::xml_node TextNode(pugi::xml_node element);
const char* TextOf(pugi::xml_node element);

// Sets the element's text so that a reader finds `text` there: the text node
// TextNode finds gets it; an element without one drops its white space and
// gets a text child.
void SetText(pugi::xml_node element, const std::string& text);

// Whether a text a file holds says the same value as the program's.
using SameValue = std::function<bool(const char* held)>;

// Sets the element's text unless what it holds says the same value; true
// when it was set.
bool SetTextUnlessSame(pugi::xml_node element, const std::string& text, const SameValue& same);
// The same for an attribute, which is appended when missing.
bool SetAttributeUnlessSame(pugi::xml_node element, const char* name, const std::string& text,
                            const SameValue& same);

// A new element `name` in `parent`: right after the element child `after`,
// or before the element child `before` when `after` is none, or after the
// last element child when neither is given. It gets the white space that
// goes before its siblings, so it stands on a line of its own as they do.
pugi::xml_node InsertElement(pugi::xml_node parent, const char* name, pugi::xml_node after = {},
                             pugi::xml_node before = {});

// A new element `name` in `parent` at its place in `order` (the names of the
// parent's elements as their writer lays them out): after the nearest
// earlier one there, else before the nearest later one, else at the end.
pugi::xml_node PlaceElement(pugi::xml_node parent, const char* name,
                            std::initializer_list<const char*> order);

// Removes an element with the white space that went before it, so that no
// empty line stays in its place.
void RemoveElement(pugi::xml_node element);

// Keeps a file its program could not read beside it without replacing
// anything: copied to "<path><suffix>", or "<suffix>-2" ... when that is
// taken, with the file's permissions, the file itself left where it is (its
// writer may still be at it); one larger than kMaxCopiedBytes is moved there
// instead. Of a file that is a symbolic link, the file it names is kept
// (beside itself); the link stays. The new path, or empty with `error` set to
// the errno (EEXIST when a hundred names are taken).
inline constexpr std::size_t kMaxCopiedBytes = std::size_t{256} << 20;
std::string KeepFileAside(const std::string& path, const std::string& suffix, int* error = nullptr);

// Why the parser refused a file, in Russian, with the byte where it stopped:
// "не удалось определить тип тега, позиция 9".
std::string DescribeParseFailure(const pugi::xml_parse_result& result);

}  // namespace velkor::xmlkeep
