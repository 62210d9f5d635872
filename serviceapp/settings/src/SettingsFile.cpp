#include "serviceapp/settings/SettingsFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <type_traits>

#include <sys/stat.h>

#include "shared/XmlKeep.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_settle.h"
#include "velkor/platform/file_write.h"

namespace {

constexpr const char* kFileStem = "KivNxxxServiceWork";

// A decimal integer that is the whole text (blanks around it allowed, a sign
// before it); anything else, "12345xyz" or "0x1" included, is not one.
struct WholeInteger {
    bool found = false;
    bool negative = false;
    bool overflow = false;  // more than 64 bits of magnitude
    std::uint64_t magnitude = 0;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

WholeInteger ParseWholeInteger(const char* text) {
    WholeInteger v;
    const char* p = text;
    while (IsBlank(*p))
        ++p;
    if (*p == '-' || *p == '+')
        v.negative = *p++ == '-';
    bool digits = false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        digits = true;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (v.magnitude > (kMax - digit) / 10)
            v.overflow = true;
        else
            v.magnitude = v.magnitude * 10 + digit;
    }
    while (IsBlank(*p))
        ++p;
    v.found = digits && *p == '\0';
    if (v.magnitude == 0 && !v.overflow)
        v.negative = false;
    return v;
}

// The value in T, or none when it lies outside T's range.
template <typename T>
std::optional<T> InRange(const WholeInteger& v) {
    constexpr T hi = std::numeric_limits<T>::max();
    if (v.overflow)
        return std::nullopt;
    if (v.negative) {
        // |lo|, which is 0 for unsigned types.
        const std::uint64_t limit = std::is_signed_v<T> ? static_cast<std::uint64_t>(hi) + 1 : 0;
        if (v.magnitude > limit)
            return std::nullopt;
        if (v.magnitude == limit)
            return std::numeric_limits<T>::min();
        return static_cast<T>(-static_cast<std::int64_t>(v.magnitude));
    }
    if (v.magnitude > static_cast<std::uint64_t>(hi))
        return std::nullopt;
    return static_cast<T>(v.magnitude);
}

// A number of the file: the whole text in T's range, or the reason (in the
// message's words) why it is refused.
template <typename T>
std::optional<T> ReadNumber(const char* text, const char*& refusal) {
    const WholeInteger v = ParseWholeInteger(text);
    if (!v.found) {
        refusal = "не является целым числом";
        return std::nullopt;
    }
    std::optional<T> value = InRange<T>(v);
    if (!value)
        refusal = "вне допустимого диапазона";
    return value;
}

// The connect flag as the program writes it ("true", "false"), or as 1 and 0.
std::optional<bool> ReadSwitchWord(const char* text) {
    std::string word = text;
    while (!word.empty() && IsBlank(word.back()))
        word.pop_back();
    std::size_t first = 0;
    while (first < word.size() && IsBlank(word[first]))
        ++first;
    word.erase(0, first);
    if (word == "true" || word == "1")
        return true;
    if (word == "false" || word == "0")
        return false;
    return std::nullopt;
}

std::string Refusal(const std::string& what, const char* refusal, const char* text,
                    const char* outcome = "оставлено прежнее значение") {
    return "Файл настроек: " + what + " " + refusal + ": \"" + text + "\", " + outcome;
}

class Reader {
public:
    explicit Reader(std::vector<std::string>& messages) : messages_(messages) {}

    // A number element: the whole text as a number in T's range; anything else
    // leaves `out` as it was and gives a message naming the element.
    template <typename T>
    bool Number(const pugi::xml_node& node, const char* name, T& out) {
        const char* text = node.text().get();
        const char* refusal = "";
        const std::optional<T> value = ReadNumber<T>(text, refusal);
        if (!value) {
            messages_.push_back(Refusal(std::string("значение ") + name, refusal, text));
            return false;
        }
        out = *value;
        return true;
    }

    // A switch: on for any non-zero number.
    void Switch(const pugi::xml_node& parent, const char* name, std::uint8_t& out) {
        const pugi::xml_node node = parent.child(name);
        std::int64_t value = 0;
        if (node && Number(node, name, value))
            out = value != 0 ? 1 : 0;
    }

    void Path(const pugi::xml_node& parent, const char* name, std::string& out) {
        const pugi::xml_node node = parent.child(name);
        if (!node)
            return;
        std::string value = node.text().get();
        if (auto refusal = CheckSettingsPath(name, value)) {
            messages_.push_back(*refusal);
            return;
        }
        out = std::move(value);
    }

private:
    std::vector<std::string>& messages_;
};

// A `Master` element as the reader takes it: the line and its flag, or the
// attribute that is refused (its name, text and the reason).
struct MasterEntry {
    std::optional<ConnectFlags::value_type> entry;
    const char* name = "";
    const char* text = "";
    const char* refusal = "";
};

MasterEntry ReadMasterEntry(const pugi::xml_node& master) {
    // A missing attribute reads as 0 or false; one that holds anything but a
    // whole value leaves that line's flag out.
    const auto attribute = [&](const char* name) {
        const pugi::xml_attribute a = master.attribute(name);
        return a ? a.value() : nullptr;
    };
    const char* typeText = attribute("type");
    const char* serialText = attribute("serial");
    const char* connectText = attribute("connect");
    MasterEntry read;
    const std::optional<std::int32_t> type =
        typeText != nullptr ? ReadNumber<std::int32_t>(typeText, read.refusal) : 0;
    const std::optional<std::uint64_t> serial =
        !type                   ? std::nullopt
        : serialText != nullptr ? ReadNumber<std::uint64_t>(serialText, read.refusal)
                                : 0;
    const std::optional<bool> connect =
        connectText != nullptr ? ReadSwitchWord(connectText) : false;
    if (!connect)
        read.refusal = "не является значением true или false";
    if (!type || !serial || !connect) {
        read.name = !type ? "type" : !serial ? "serial" : "connect";
        read.text = !type ? typeText : !serial ? serialText : connectText;
        return read;
    }
    read.entry.emplace(DeviceIdentity{*type, *serial}, *connect);
    return read;
}

void AddText(pugi::xml_node& parent, const char* name, const std::string& text) {
    parent.append_child(name).text().set(text.c_str());
}

}  // namespace

std::string SettingsFilePath(const std::string& workFolder) {
    if (workFolder.empty())
        return {};
    std::string file = workFolder;
    if (file.back() != '/')
        file += '/';
    return file + kFileStem + ".cfg";
}

namespace {

// Whether a file's bytes are a settings file: XML with a Config element.
bool IsSettingsText(const std::string& bytes) {
    pugi::xml_document doc;
    return doc.load_buffer(bytes.data(), bytes.size()) && doc.child("Config");
}

std::vector<std::string> LoadSettingsFile(const std::string& file, ServiceSettings& settings,
                                          ConnectFlags& flags, SettingsFileState& state,
                                          std::string& damagedBytes) {
    std::vector<std::string> messages;
    state = SettingsFileState::Missing;
    if (file.empty())
        return messages;
    // A settings file is a few kilobytes; a folder, a device or a huge file is
    // refused before the parser sees it.
    constexpr std::size_t kMaxSettingsBytes = 16u << 20;
    // A file that is no settings file may be one another program is still
    // writing: it is read again until it stops changing before it is damaged.
    const velkor::platform::SettledRead settled =
        velkor::platform::ReadSettledFile(file, kMaxSettingsBytes, IsSettingsText);
    const velkor::platform::FileReadResult& bytes = settled.File;
    if (bytes.status == velkor::platform::FileReadStatus::NotFound)
        return messages;
    if (settled.State == velkor::platform::Settling::Changing) {
        state = SettingsFileState::Untouched;
        messages.push_back(
            "Файл настроек ещё меняется (его записывает другая программа), используются "
            "значения по умолчанию: " +
            file);
        return messages;
    }
    if (!bytes) {
        state = bytes.status == velkor::platform::FileReadStatus::TooLarge
                    ? SettingsFileState::Damaged
                    : SettingsFileState::Untouched;
        messages.push_back("Файл настроек не прочитан (" +
                           velkor::platform::DescribeFileReadFailure(bytes, kMaxSettingsBytes) +
                           "), используются значения по умолчанию: " + file);
        return messages;
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(bytes.bytes.data(), bytes.bytes.size());
    if (!parsed) {
        state = SettingsFileState::Damaged;
        damagedBytes = bytes.bytes;
        std::ostringstream text;
        text << "Файл настроек не прочитан (" << velkor::xmlkeep::DescribeParseFailure(parsed)
             << "), используются значения по умолчанию: " << file;
        messages.push_back(text.str());
        return messages;
    }
    const pugi::xml_node config = doc.child("Config");
    if (!config) {
        state = SettingsFileState::Damaged;
        damagedBytes = bytes.bytes;
        messages.push_back(
            "Файл настроек без элемента Config, используются значения по "
            "умолчанию: " +
            file);
        return messages;
    }

    state = SettingsFileState::Read;
    Reader read(messages);
    read.Path(config, "UpdatePath", settings.UpdatePath);
    read.Path(config, "OpcConfiguration", settings.OpcConfiguration);
    if (const pugi::xml_node node = config.child("StartAsOpcServer")) {
        std::int64_t value = 0;
        if (read.Number(node, "StartAsOpcServer", value))
            settings.StartAsOpcServer = value != 0 ? 1 : 0;
    }
    if (const pugi::xml_node node = config.child("HiddenProtocolBaudRate"))
        read.Number(node, "HiddenProtocolBaudRate", settings.HiddenProtocolBaudRate);
    if (const pugi::xml_node works = config.child("MasterWorks")) {
        read.Switch(works, "UsbRs485Work", settings.UsbRs485Work);
        read.Switch(works, "UsbCanWork", settings.UsbCanWork);
        read.Switch(works, "EthernetRs485Work", settings.EthernetRs485Work);
        read.Switch(works, "EthernetCanWork", settings.EthernetCanWork);
        read.Switch(works, "ComPortWork", settings.ComPortWork);
    }
    if (const pugi::xml_node masters = config.child("Masters")) {
        for (const pugi::xml_node master : masters.children("Master")) {
            const MasterEntry entry = ReadMasterEntry(master);
            if (!entry.entry) {
                messages.push_back(
                    Refusal(std::string("атрибут ") + entry.name + " элемента Master",
                            entry.refusal, entry.text, "элемент пропущен"));
                continue;
            }
            flags[entry.entry->first] = entry.entry->second;
        }
    }
    if (const pugi::xml_node node = config.child("UpdateServerUrl"))
        settings.UpdateServerUrl = node.text().get();
    return messages;
}

}  // namespace

std::vector<std::string> LoadSettings(const std::string& file, ServiceSettings& settings,
                                      ConnectFlags& flags, SettingsFileState* state,
                                      std::string* damagedBytes) {
    SettingsFileState found = SettingsFileState::Missing;
    std::string bytes;
    std::vector<std::string> messages = LoadSettingsFile(file, settings, flags, found, bytes);
    if (state != nullptr)
        *state = found;
    if (damagedBytes != nullptr)
        *damagedBytes = std::move(bytes);
    return messages;
}

std::string KeepSettingsFileAside(const std::string& name, std::string_view bytes,
                                  std::string* error) {
    // A file that is a link stays one: the copy goes beside the file it names.
    std::string file = velkor::platform::FileBehindLinks(name);
    if (file.empty())
        file = name;
    struct stat st {};
    const mode_t mode = stat(file.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
    std::string aside = velkor::platform::CopyToFreeName(file, ".damaged", bytes, mode);
    if (aside.empty() && error != nullptr) {
        const int failure = errno;
        *error = failure == EEXIST ? "все имена от .damaged до .damaged-100 заняты"
                                   : velkor::platform::WriteErrorInRussian(failure);
    }
    return aside;
}

namespace {

void FillMasterEntry(pugi::xml_node master, const ConnectFlags::value_type& entry) {
    master.append_attribute("type").set_value(static_cast<long long>(entry.first.type));
    master.append_attribute("serial").set_value(
        static_cast<unsigned long long>(entry.first.serial));
    master.append_attribute("connect").set_value(entry.second);
}

// The whole file from the settings, as the program writes a new one.
std::string FreshSettingsFile(const ServiceSettings& settings, const ConnectFlags& flags) {
    pugi::xml_document doc;
    pugi::xml_node config = doc.append_child("Config");
    AddText(config, "UpdatePath", settings.UpdatePath);
    AddText(config, "OpcConfiguration", settings.OpcConfiguration);
    AddText(config, "StartAsOpcServer", std::to_string(settings.StartAsOpcServer));
    AddText(config, "HiddenProtocolBaudRate", std::to_string(settings.HiddenProtocolBaudRate));
    pugi::xml_node works = config.append_child("MasterWorks");
    AddText(works, "UsbRs485Work", std::to_string(settings.UsbRs485Work));
    AddText(works, "UsbCanWork", std::to_string(settings.UsbCanWork));
    AddText(works, "EthernetRs485Work", std::to_string(settings.EthernetRs485Work));
    AddText(works, "EthernetCanWork", std::to_string(settings.EthernetCanWork));
    AddText(works, "ComPortWork", std::to_string(settings.ComPortWork));
    pugi::xml_node masters = config.append_child("Masters");
    for (const auto& entry : flags)
        SaveMasterEntry(masters, entry);
    AddText(config, "UpdateServerUrl", settings.UpdateServerUrl);

    std::ostringstream out;
    doc.save(out);
    return out.str();
}

using velkor::xmlkeep::SameValue;

SameValue SameText(const std::string& text) {
    return [text](const char* held) { return text == held; };
}

// A switch reads as on for any non-zero number.
SameValue SameSwitch(bool on) {
    return [on](const char* held) {
        const char* refusal = "";
        const std::optional<std::int64_t> v = ReadNumber<std::int64_t>(held, refusal);
        return v && (*v != 0) == on;
    };
}

// The settings and flags merged into the file's `Config` as it was read: a
// value the user changed (every value without `asRead`) is written unless
// its text says it already; one the user left keeps what the file holds.
void MergeSettings(pugi::xml_node config, const ServiceSettings& s, const ConnectFlags& flags,
                   const SettingsAsRead* asRead) {
    using velkor::xmlkeep::PlaceElement;
    const auto configOrder = {
        "UpdatePath",  "OpcConfiguration", "StartAsOpcServer", "HiddenProtocolBaudRate",
        "MasterWorks", "Masters",          "UpdateServerUrl"};
    const auto worksOrder = {"UsbRs485Work", "UsbCanWork", "EthernetRs485Work", "EthernetCanWork",
                             "ComPortWork"};
    const auto container = [](pugi::xml_node parent, const char* name, const auto& order) {
        const pugi::xml_node held = parent.child(name);
        return held ? held : PlaceElement(parent, name, order);
    };
    // A value the file lacks is added at its place whether changed or not.
    const auto value = [](pugi::xml_node parent, const char* name, const auto& order,
                          const std::string& text, bool changed, const SameValue& same) {
        if (pugi::xml_node held = parent.child(name)) {
            if (changed)
                velkor::xmlkeep::SetTextUnlessSame(held, text, same);
        } else {
            velkor::xmlkeep::SetText(PlaceElement(parent, name, order), text);
        }
    };
    const ServiceSettings* was = asRead != nullptr ? &asRead->settings : nullptr;
    const auto changed = [was, &s](auto field) {
        return was == nullptr || s.*field != was->*field;
    };

    value(config, "UpdatePath", configOrder, s.UpdatePath, changed(&ServiceSettings::UpdatePath),
          SameText(s.UpdatePath));
    value(config, "OpcConfiguration", configOrder, s.OpcConfiguration,
          changed(&ServiceSettings::OpcConfiguration), SameText(s.OpcConfiguration));
    value(config, "StartAsOpcServer", configOrder, std::to_string(s.StartAsOpcServer),
          changed(&ServiceSettings::StartAsOpcServer), SameSwitch(s.StartAsOpcServer != 0));
    const std::uint32_t baud = s.HiddenProtocolBaudRate;
    value(config, "HiddenProtocolBaudRate", configOrder, std::to_string(baud),
          changed(&ServiceSettings::HiddenProtocolBaudRate), [baud](const char* held) {
              const char* refusal = "";
              return ReadNumber<std::uint32_t>(held, refusal) == baud;
          });
    const pugi::xml_node works = container(config, "MasterWorks", configOrder);
    const std::pair<const char*, std::uint8_t ServiceSettings::*> switches[] = {
        {"UsbRs485Work", &ServiceSettings::UsbRs485Work},
        {"UsbCanWork", &ServiceSettings::UsbCanWork},
        {"EthernetRs485Work", &ServiceSettings::EthernetRs485Work},
        {"EthernetCanWork", &ServiceSettings::EthernetCanWork},
        {"ComPortWork", &ServiceSettings::ComPortWork}};
    for (const auto& [name, field] : switches)
        value(works, name, worksOrder, std::to_string(s.*field), changed(field),
              SameSwitch(s.*field != 0));

    // The entries as the reader takes them, in the file's order; the last
    // one of a line is the one it keeps.
    const pugi::xml_node masters = container(config, "Masters", configOrder);
    std::vector<std::pair<DeviceIdentity, pugi::xml_node>> entries;
    pugi::xml_node lastMaster;
    for (const pugi::xml_node master : masters.children("Master")) {
        lastMaster = master;
        if (const MasterEntry read = ReadMasterEntry(master); read.entry)
            entries.emplace_back(read.entry->first, master);
    }
    for (const auto& entry : flags) {
        const DeviceIdentity& line = entry.first;
        const bool connect = entry.second;
        auto held = std::find_if(entries.rbegin(), entries.rend(),
                                 [&line](const auto& e) { return e.first == line; });
        if (held != entries.rend()) {
            const auto wasFlag = asRead != nullptr ? asRead->flags.find(line) : flags.end();
            if (asRead == nullptr || wasFlag == asRead->flags.end() || wasFlag->second != connect)
                velkor::xmlkeep::SetAttributeUnlessSame(
                    held->second, "connect", connect ? "true" : "false",
                    [connect](const char* text) { return ReadSwitchWord(text) == connect; });
            continue;
        }
        // A new line goes before the first entry of a later one, as the
        // program orders them, else after the last entry.
        auto later = std::find_if(entries.begin(), entries.end(),
                                  [&line](const auto& e) { return line < e.first; });
        pugi::xml_node added =
            later != entries.end()
                ? velkor::xmlkeep::InsertElement(masters, "Master", {}, later->second)
                : velkor::xmlkeep::InsertElement(masters, "Master", lastMaster);
        FillMasterEntry(added, entry);
        if (later == entries.end())
            lastMaster = added;
        entries.emplace(later, line, added);
    }
    value(config, "UpdateServerUrl", configOrder, s.UpdateServerUrl,
          changed(&ServiceSettings::UpdateServerUrl), SameText(s.UpdateServerUrl));
}

}  // namespace

void SaveMasterEntry(pugi::xml_node& masters, const ConnectFlags::value_type& entry) {
    FillMasterEntry(masters.append_child("Master"), entry);
}

bool SaveSettings(const std::string& file, const ServiceSettings& settings,
                  const ConnectFlags& flags, std::string* why, const SettingsAsRead* asRead,
                  std::string* keptAside) {
    if (file.empty()) {
        if (why != nullptr)
            *why = "нет рабочей папки";
        return false;
    }
    // Saved into the file as it is now: what it holds that the program does
    // not know, or that the user did not change, stays as it is.
    constexpr std::size_t kMaxSettingsBytes = 16u << 20;
    // One that is no settings file is read again until it stops changing:
    // another program may be writing it.
    const velkor::platform::SettledRead settled =
        velkor::platform::ReadSettledFile(file, kMaxSettingsBytes, IsSettingsText);
    const velkor::platform::FileReadResult& bytes = settled.File;
    if (settled.State == velkor::platform::Settling::Changing) {
        if (why != nullptr)
            *why = "файл ещё меняется: его записывает другая программа";
        return false;
    }
    pugi::xml_document doc;
    pugi::xml_node config;
    if (bytes && velkor::xmlkeep::LoadKept(doc, bytes.bytes))
        config = doc.child("Config");
    const bool damaged =
        bytes.status == velkor::platform::FileReadStatus::TooLarge || (bytes && !config);
    if (!bytes && !damaged && bytes.status != velkor::platform::FileReadStatus::NotFound) {
        // A folder, a device or a file without read permission: what is
        // there cannot be kept, so nothing is written over it.
        if (why != nullptr)
            *why = velkor::platform::DescribeFileReadFailure(bytes, kMaxSettingsBytes);
        return false;
    }
    if (damaged) {
        // Never written over, nor rewritten from a part of it: it stays for
        // the user to mend (a writer still at it finishes there), with a copy
        // of what was judged kept beside it.
        std::string copy;
        std::string error;
        const bool tooLarge = bytes.status == velkor::platform::FileReadStatus::TooLarge;
        const bool keptBefore = asRead != nullptr && !tooLarge && asRead->keptBytes == bytes.bytes;
        if (!tooLarge && !keptBefore) {
            copy = KeepSettingsFileAside(file, bytes.bytes, &error);
            if (keptAside != nullptr)
                *keptAside = copy;
        }
        if (why != nullptr) {
            *why = std::string("файл повреждён (") +
                   (tooLarge ? "больше 16 МиБ" : "не XML или без элемента Config") +
                   ") и оставлен как есть" +
                   (copy.empty() && !tooLarge && !keptBefore
                        ? " (копию сохранить не удалось: " + error + ")"
                        : "") +
                   "; исправьте или удалите его, чтобы настройки сохранялись";
        }
        return false;
    }
    std::string text;
    if (config) {
        const std::string before =
            velkor::xmlkeep::Format(doc, "\t", pugi::format_default, bytes.bytes);
        MergeSettings(config, settings, flags, asRead);
        text = velkor::xmlkeep::Format(doc, "\t", pugi::format_default, bytes.bytes);
        // A file that says what it said is left as it is, byte for byte.
        if (text == before)
            return true;
    } else {
        text = FreshSettingsFile(settings, flags);
    }
    if (velkor::platform::WriteFileAtomically(file, text))
        return true;
    if (why != nullptr)
        *why = velkor::platform::WriteErrorInRussian(errno);
    return false;
}
