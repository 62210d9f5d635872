#include "serviceapp/opc/OpcTagInfo.h"

#include <charconv>
#include <limits>
#include <optional>
#include <pugixml.hpp>
#include <sstream>

#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"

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
std::optional<std::int64_t> ParseNumber(const pugi::xml_node& element, const char* attribute,
                                        std::int64_t min, std::uint64_t max,
                                        std::uint64_t* wide = nullptr) {
    const pugi::xml_attribute a = element.attribute(attribute);
    if (!a)
        return 0;
    std::string_view s = a.value();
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

void LoadChildren(const pugi::xml_node& parent, std::vector<OpcTagInfo>& tags,
                  std::vector<std::string>* problems) {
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
            const std::pair<const char*, bool> checks[] = {
                {"lifeTime", lifeTime.has_value()},
                {"masterType", masterType.has_value()},
                {"masterSerial", masterSerial.has_value()},
                {"address", address.has_value()},
                {"register", reg.has_value()},
                {"type", type.has_value()},
                {"size", size.has_value()}};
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
            }
        }
        const bool isNode = !t.isTag;
        if (usable)
            tags.push_back(std::move(t));
        if (isNode)
            LoadChildren(e, tags, problems);
    }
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
        e.append_attribute("fullName") = t.fullName.c_str();
        e.append_attribute("name") = t.name.c_str();
        e.append_attribute("fullParentName") = t.fullParentName.c_str();
        e.append_attribute("parentName") = t.parentName.c_str();
        if (t.isTag) {
            // "%u", "%d", "%llu" and "%d" of the fields: plain decimal digits.
            auto put = [&](const char* attribute, auto value) {
                e.append_attribute(attribute) = std::to_string(value).c_str();
            };
            put("lifeTime", t.lifeTime);
            put("masterType", t.master.type);
            put("masterSerial", t.master.serial);
            put("address", static_cast<int>(t.address));
            put("register", static_cast<int>(t.reg));
            put("type", t.type);
            put("size", static_cast<int>(t.size));
        } else {
            SaveChildren(e, t.fullName, tags, depth + 1);
        }
    }
}

}  // namespace

TagFileResult LoadTagFile(const std::string& path, std::vector<OpcTagInfo>& tags,
                          std::vector<std::string>* problems) {
    tags.clear();
    // Ten thousand tags take about 2 MB; anything far larger is not a tag file.
    constexpr std::size_t kMaxTagFileBytes = 64u << 20;
    const velkor::platform::FileReadResult file =
        velkor::platform::ReadRegularFile(path, kMaxTagFileBytes);
    if (!file) {
        if (problems && file.status != velkor::platform::FileReadStatus::NotFound)
            problems->push_back("Файл тегов OPC " + path + " не прочитан: " +
                                velkor::platform::DescribeFileReadFailure(file, kMaxTagFileBytes));
        return TagFileResult::Unusable;
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(file.bytes.data(), file.bytes.size()))
        return TagFileResult::Unusable;
    const pugi::xml_node root = doc.child("Config");
    if (!root)
        return TagFileResult::NoConfig;
    LoadChildren(root, tags, problems);
    return TagFileResult::Loaded;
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
