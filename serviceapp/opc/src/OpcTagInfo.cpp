#include "serviceapp/opc/OpcTagInfo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "shared/XmlKeep.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_settle.h"

using namespace velkor::opckit;

VARTYPE ToVarType(std::int32_t valueType) {
    switch (valueType) {
        case 1:
        case 9:
            return VT_BSTR;
        case 2:
            return VT_I2;
        case 3:
        case 8:
        case 10:
        case 12:
        case 17:
            return VT_I4;
        case 4:
            return VT_UI2;
        case 5:
            return VT_UI4;
        case 6:
        case 7:
            return VT_R4;
        case 11:
            return VT_DATE;
        case 13:
        case 14:
            return VT_I8;
        default:
            return VT_EMPTY;
    }
}

namespace {

// The number forms of the file: optional leading white space and minus sign,
// then decimal, or hexadecimal after 0x/0X. A missing attribute is 0.
// Nothing when the text is no such number or does not fit in [min, max].
std::optional<std::int64_t> ParseNumberText(std::string_view s, std::int64_t min, std::uint64_t max,
                                            std::uint64_t* wide = nullptr) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    if (negative) {
        if (magnitude == 0)
            return 0;
        if (min >= 0 || magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1)
            return std::nullopt;
        return -static_cast<std::int64_t>(magnitude - 1) - 1;
    }
    if (magnitude > max)
        return std::nullopt;
    if (wide != nullptr)
        *wide = magnitude;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        magnitude, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

std::optional<std::int64_t> ParseNumber(const pugi::xml_node& element, const char* attribute,
                                        std::int64_t min, std::uint64_t max,
                                        std::uint64_t* wide = nullptr) {
    const pugi::xml_attribute a = element.attribute(attribute);
    if (!a)
        return 0;
    return ParseNumberText(a.value(), min, max, wide);
}

// The records under `parent` in document order; with `elements`, the element
// of each record taken.
void LoadChildren(const pugi::xml_node& parent, std::vector<OpcTagInfo>& tags,
                  std::vector<std::string>* problems,
                  std::vector<pugi::xml_node>* elements = nullptr) {
    for (const pugi::xml_node& e : parent.children()) {
        if (e.type() != pugi::node_element)
            continue;
        const std::string kind = e.name();
        if (kind != "node" && kind != "tag")
            continue;
        OpcTagInfo t;
        t.fullName = e.attribute("fullName").value();
        t.name = e.attribute("name").value();
        t.fullParentName = e.attribute("fullParentName").value();
        t.parentName = e.attribute("parentName").value();
        t.isTag = kind == "tag";
        bool usable = true;
        if (t.isTag) {
            constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
            constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
            std::uint64_t serial = 0;
            const auto lifeTime = ParseNumber(e, "lifeTime", 0, 0xFFFFFFFFu);
            const auto masterType = ParseNumber(e, "masterType", kI32Min, kI32Max);
            const auto masterSerial = ParseNumber(
                e, "masterSerial", 0, std::numeric_limits<std::uint64_t>::max(), &serial);
            const auto address = ParseNumber(e, "address", 0, 0xFF);
            const auto reg = ParseNumber(e, "register", 0, 0xFFFF);
            const auto type = ParseNumber(e, "type", kI32Min, kI32Max);
            const auto size = ParseNumber(e, "size", 0, 0xFFFF);
            std::uint64_t deviceSerial = 0;
            const auto deviceType = ParseNumber(e, "deviceType", kI32Min, kI32Max);
            const auto deviceSerialOk = ParseNumber(
                e, "deviceSerial", 0, std::numeric_limits<std::uint64_t>::max(), &deviceSerial);
            const auto addressIndex = ParseNumber(e, "addressIndex", 0, 0xFFFF);
            const std::pair<const char*, bool> checks[] = {
                {"lifeTime", lifeTime.has_value()},
                {"masterType", masterType.has_value()},
                {"masterSerial", masterSerial.has_value()},
                {"address", address.has_value()},
                {"register", reg.has_value()},
                {"type", type.has_value()},
                {"size", size.has_value()},
                {"deviceType", deviceType.has_value()},
                {"deviceSerial", deviceSerialOk.has_value()},
                {"addressIndex", addressIndex.has_value()}};
            for (const auto& [attribute, ok] : checks) {
                if (!ok && problems != nullptr) {
                    problems->push_back("Тег " + t.fullName + " пропущен: недопустимое значение " +
                                        attribute + "=\"" + e.attribute(attribute).value() + "\"");
                }
                usable = usable && ok;
            }
            if (usable) {
                t.lifeTime = static_cast<std::uint32_t>(*lifeTime);
                t.master = {static_cast<std::int32_t>(*masterType), serial};
                t.address = static_cast<std::uint8_t>(*address);
                t.reg = static_cast<std::uint16_t>(*reg);
                t.type = static_cast<std::int32_t>(*type);
                t.size = static_cast<std::uint16_t>(*size);
                t.device = {static_cast<std::int32_t>(*deviceType), deviceSerial};
                t.addressIndex = static_cast<std::uint16_t>(*addressIndex);
            }
        }
        const bool isNode = !t.isTag;
        if (usable) {
            tags.push_back(std::move(t));
            if (elements != nullptr)
                elements->push_back(e);
        }
        if (isNode)
            LoadChildren(e, tags, problems, elements);
    }
}

// A record's values as the file writes them: the attribute, its text, and
// whether a text of the file says the same value.
struct TagValue {
    const char* attribute;
    std::string text;
    std::function<bool(const char*)> same;
};

std::vector<TagValue> TagValues(const OpcTagInfo& t) {
    const auto name = [](const char* attribute, const std::string& text) {
        return TagValue{attribute, text, [text](const char* held) { return text == held; }};
    };
    std::vector<TagValue> values = {name("fullName", t.fullName), name("name", t.name),
                                    name("fullParentName", t.fullParentName),
                                    name("parentName", t.parentName)};
    if (!t.isTag)
        return values;
    // "%u", "%d", "%llu" and "%d" of the fields: plain decimal digits. A text
    // the reader takes as the same number ("0x1F" for 31) says the same.
    const auto number = [](const char* attribute, auto value, std::int64_t min, std::uint64_t max) {
        const std::uint64_t bits = static_cast<std::uint64_t>(value);
        const bool negative = value < 0;
        return TagValue{attribute, std::to_string(value), [=](const char* held) {
                            std::uint64_t wide = 0;
                            const auto read = ParseNumberText(held, min, max, &wide);
                            if (!read)
                                return false;
                            return negative ? *read == static_cast<std::int64_t>(bits)
                                            : *read >= 0 && wide == bits;
                        }};
    };
    constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
    constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
    values.push_back(number("lifeTime", t.lifeTime, 0, 0xFFFFFFFFu));
    values.push_back(number("masterType", t.master.type, kI32Min, kI32Max));
    values.push_back(
        number("masterSerial", t.master.serial, 0, std::numeric_limits<std::uint64_t>::max()));
    values.push_back(number("address", static_cast<int>(t.address), 0, 0xFF));
    values.push_back(number("register", static_cast<int>(t.reg), 0, 0xFFFF));
    values.push_back(number("type", t.type, kI32Min, kI32Max));
    values.push_back(number("size", static_cast<int>(t.size), 0, 0xFFFF));
    // A tag of a known device names it; one of no device is written as before.
    if (t.HasDevice()) {
        values.push_back(number("deviceType", t.device.type, kI32Min, kI32Max));
        values.push_back(
            number("deviceSerial", t.device.serial, 0, std::numeric_limits<std::uint64_t>::max()));
        values.push_back(number("addressIndex", static_cast<int>(t.addressIndex), 0, 0xFFFF));
    }
    return values;
}

void FillTag(pugi::xml_node e, const OpcTagInfo& t) {
    for (const TagValue& v : TagValues(t))
        e.append_attribute(v.attribute) = v.text.c_str();
}

void SaveChildren(pugi::xml_node element, const std::string& parent,
                  const std::vector<OpcTagInfo>& tags, int depth) {
    // A node listed as its own ancestor would recurse for ever; the depth a
    // name of the address space can have is the limit.
    if (depth > 512)
        return;
    for (const OpcTagInfo& t : tags) {
        if (t.fullParentName != parent)
            continue;
        pugi::xml_node e = element.append_child(t.isTag ? "tag" : "node");
        FillTag(e, t);
        if (!t.isTag)
            SaveChildren(e, t.fullName, tags, depth + 1);
    }
}

// A record's place in a list for matching it with the same record of another:
// its kind, its full name and which of the records of that name it is.
using TagKey = std::tuple<bool, std::string, int>;

std::vector<TagKey> TagKeys(const std::vector<OpcTagInfo>& tags) {
    std::map<std::pair<bool, std::string>, int> seen;
    std::vector<TagKey> keys;
    keys.reserve(tags.size());
    for (const OpcTagInfo& t : tags)
        keys.emplace_back(t.isTag, t.fullName, seen[{t.isTag, t.fullName}]++);
    return keys;
}

template <typename T>
std::map<TagKey, T> ByKey(const std::vector<OpcTagInfo>& tags, const std::vector<T>& values) {
    const std::vector<TagKey> keys = TagKeys(tags);
    std::map<TagKey, T> out;
    for (std::size_t i = 0; i < keys.size(); ++i)
        out.emplace(keys[i], values[i]);
    return out;
}

// The list merged into the file's records as they are now (`held`, with their
// `elements`), where `asRead` is the list a read of the file gave.
void MergeTags(pugi::xml_node root, const std::vector<OpcTagInfo>& tags,
               const std::vector<OpcTagInfo>& asRead, const std::vector<OpcTagInfo>& held,
               const std::vector<pugi::xml_node>& elements) {
    std::map<TagKey, pugi::xml_node> inFile = ByKey(held, elements);
    // Known by the names the reader gave them (as `held` is), with the values
    // the file had: a name the reader escaped is a change written in place.
    std::vector<OpcTagInfo> named = asRead;
    EscapeJoinedNames(named);
    const std::map<TagKey, OpcTagInfo> before = ByKey(named, asRead);
    const std::vector<TagKey> keys = TagKeys(tags);
    std::set<TagKey> listed(keys.begin(), keys.end());

    // A record the caller dropped goes, unless its element holds elements;
    // from the last read back, so that a node's records go before it.
    const std::vector<TagKey> readKeys = TagKeys(named);
    for (auto key = readKeys.rbegin(); key != readKeys.rend(); ++key) {
        const auto e = inFile.find(*key);
        if (listed.count(*key) != 0 || e == inFile.end())
            continue;
        const bool holds = static_cast<bool>(
            e->second.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }));
        if (!holds) {
            velkor::xmlkeep::RemoveElement(e->second);
            inFile.erase(e);
        }
    }
    // A record the file holds gets what the caller changed in it.
    std::set<TagKey> added;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto e = inFile.find(keys[i]);
        const auto was = before.find(keys[i]);
        if (e == inFile.end()) {
            // One that another writer removed meanwhile stays removed.
            if (was == before.end() || !(was->second == tags[i]))
                added.insert(keys[i]);
            continue;
        }
        const std::vector<TagValue> now = TagValues(tags[i]);
        const std::vector<TagValue> then =
            was != before.end() ? TagValues(was->second) : std::vector<TagValue>{};
        // A tag that came to know its device has more values than it was read with.
        for (std::size_t v = 0; v < now.size(); ++v)
            if (v >= then.size() || then[v].text != now[v].text)
                velkor::xmlkeep::SetAttributeUnlessSame(e->second, now[v].attribute, now[v].text,
                                                        now[v].same);
    }
    // New records under their parent's element, as a new file places them.
    const std::function<void(pugi::xml_node, const std::string&, int)> add =
        [&](pugi::xml_node parent, const std::string& name, int depth) {
            if (depth > 512)
                return;
            for (std::size_t i = 0; i < tags.size(); ++i) {
                const OpcTagInfo& t = tags[i];
                if (t.fullParentName != name)
                    continue;
                pugi::xml_node e;
                if (added.count(keys[i]) != 0) {
                    e = velkor::xmlkeep::InsertElement(parent, t.isTag ? "tag" : "node");
                    FillTag(e, t);
                    inFile[keys[i]] = e;
                } else if (const auto found = inFile.find(keys[i]); found != inFile.end()) {
                    e = found->second;
                }
                if (e && !t.isTag && t.fullName != name)
                    add(e, t.fullName, depth + 1);
            }
        };
    add(root, std::string(), 0);
}

// Ten thousand tags take about 2 MB; anything far larger is not a tag file.
constexpr std::size_t kMaxTagFileBytes = 64u << 20;

bool IsXml(const std::string& bytes) {
    pugi::xml_document doc;
    return static_cast<bool>(doc.load_buffer(bytes.data(), bytes.size()));
}

bool IsTagFile(const std::string& bytes) {
    pugi::xml_document doc;
    return doc.load_buffer(bytes.data(), bytes.size()) && doc.child("Config");
}

}  // namespace

TagFileResult LoadTagFile(const std::string& path, std::vector<OpcTagInfo>& tags,
                          std::vector<std::string>* problems) {
    tags.clear();
    // A file that does not parse may be one another program is still writing:
    // read again until it stops changing.
    const velkor::platform::FileReadResult file =
        velkor::platform::ReadSettledFile(path, kMaxTagFileBytes, IsXml).File;
    if (!file) {
        if (problems && file.status != velkor::platform::FileReadStatus::NotFound)
            problems->push_back("Файл тегов OPC " + path + " не прочитан: " +
                                velkor::platform::DescribeFileReadFailure(file, kMaxTagFileBytes));
        return TagFileResult::Unusable;
    }
    pugi::xml_document doc;
    if (const pugi::xml_parse_result parsed = doc.load_buffer(file.bytes.data(), file.bytes.size());
        !parsed) {
        if (problems)
            problems->push_back("Файл тегов OPC " + path + " не прочитан (" +
                                velkor::xmlkeep::DescribeParseFailure(parsed) + ")");
        return TagFileResult::Unusable;
    }
    const pugi::xml_node root = doc.child("Config");
    if (!root)
        return TagFileResult::NoConfig;
    LoadChildren(root, tags, problems);
    return TagFileResult::Loaded;
}

std::size_t EscapeJoinedNames(std::vector<OpcTagInfo>& tags, std::string* example) {
    std::map<std::string, std::pair<std::string, std::string>> renamed;  // full: full, name
    std::size_t count = 0;
    for (OpcTagInfo& t : tags) {
        const std::string join =
            t.fullParentName.empty() ? t.name : t.fullParentName + "." + t.name;
        const auto parent = renamed.find(t.fullParentName);
        const std::string newParent =
            parent != renamed.end() ? parent->second.first : t.fullParentName;
        if (t.fullName != join) {
            // Named its own way: only the link to a renamed parent follows it.
            if (parent != renamed.end()) {
                t.fullParentName = newParent;
                t.parentName = parent->second.second;
            }
            continue;
        }
        const std::size_t start = LastElementStart(t.fullName);
        const std::size_t expected = t.fullParentName.empty() ? 0 : t.fullParentName.size() + 1;
        const bool element =
            start == expected && std::none_of(t.name.begin(), t.name.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
            });
        const std::string name = element ? t.name : EscapeNameElement(t.name);
        const std::string full = newParent.empty() ? name : newParent + "." + name;
        if (full == t.fullName)
            continue;
        if (!element && ++count == 1 && example != nullptr)
            *example = "«" + t.name + "» как " + full;
        renamed[t.fullName] = {full, name};
        t.fullName = full;
        t.name = name;
        if (parent != renamed.end()) {
            t.fullParentName = newParent;
            t.parentName = parent->second.second;
        }
    }
    return count;
}

TagFileMerge MergeTagFile(const std::string& path, const std::vector<OpcTagInfo>& tags,
                          const std::vector<OpcTagInfo>& asRead) {
    // What is no tag file is read again until it stops changing: only then
    // is it one to keep aside.
    const velkor::platform::SettledRead settled =
        velkor::platform::ReadSettledFile(path, kMaxTagFileBytes, IsTagFile);
    if (settled.State == velkor::platform::Settling::Changing)
        return TagFileMerge::Changing;
    const velkor::platform::FileReadResult& file = settled.File;
    if (file.status == velkor::platform::FileReadStatus::NotFound && file.error == ENOENT)
        return SaveTagFile(path, tags) ? TagFileMerge::Written : TagFileMerge::Failed;
    pugi::xml_document doc;
    if (!file || !velkor::xmlkeep::LoadKept(doc, file.bytes) || !doc.child("Config"))
        return TagFileMerge::NotATagFile;
    const pugi::xml_node root = doc.child("Config");
    std::vector<OpcTagInfo> held;
    std::vector<pugi::xml_node> elements;
    LoadChildren(root, held, nullptr, &elements);
    // The records are known by the names the reader gave them, so that one an
    // earlier version named as it stood is written in its place.
    EscapeJoinedNames(held);
    const std::string before = velkor::xmlkeep::Format(doc, "\t", pugi::format_default, file.bytes);
    MergeTags(root, tags, asRead, held, elements);
    const std::string text = velkor::xmlkeep::Format(doc, "\t", pugi::format_default, file.bytes);
    // A file that says what it said is left as it is, byte for byte.
    if (text == before)
        return TagFileMerge::Unchanged;
    return velkor::platform::WriteFileAtomically(path, text) ? TagFileMerge::Written
                                                             : TagFileMerge::Failed;
}

bool SaveTagFile(const std::string& path, const std::vector<OpcTagInfo>& tags) {
    pugi::xml_document doc;
    SaveChildren(doc.append_child("Config"), std::string(), tags, 0);
    std::ostringstream text;
    doc.save(text, "\t", pugi::format_default, pugi::encoding_utf8);
    // Written beside the old file and put in its place when complete, so a
    // failed write never leaves half a file.
    return velkor::platform::WriteFileAtomically(path, text.str(), 0644);
}

std::string DefaultTagFilePath(const std::string& workFolder) {
    std::string path = workFolder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + "KivNxxxServiceWork.kopc";
}
