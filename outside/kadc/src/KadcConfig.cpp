#include "KadcConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace velkor::kadc {

namespace {

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
    text = platform::TrimBlanks(text);
    T value{};
    int base = 10;
    if constexpr (std::is_integral_v<T>) {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            text.remove_prefix(2);
            base = 16;
        }
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        if (ec != std::errc() || ptr != text.data() + text.size())
            return std::nullopt;
    } else {
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size())
            return std::nullopt;
    }
    return value;
}

// Numbers above 0 and at most `most`, separated by commas: "inf" or "nan"
// is no rate, gain or step a device can take.
std::optional<std::vector<double>> ParseList(std::string_view text, double most) {
    std::vector<double> values;
    while (!platform::TrimBlanks(text).empty()) {
        const auto comma = text.find(',');
        const auto item = ParseNumber<double>(text.substr(0, comma));
        if (!item || !(*item > 0) || !(*item <= most))
            return std::nullopt;
        values.push_back(*item);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    if (values.empty())
        return std::nullopt;
    return values;
}

// A value as a line of the file would give it: whole numbers in full
// (100000, not 1e+05).
std::string Shown(double value) {
    return platform::NumberText(value);
}

template <class T>
std::string Shown(const T& value) {
    return std::to_string(+value);
}

std::string Shown(const std::vector<double>& values) {
    std::string out;
    for (double v : values)
        out += (out.empty() ? "" : ",") + Shown(v);
    return out;
}

// The entry of `list` nearest to `wanted`, as a device takes a rate.
double NearestOf(const std::vector<double>& list, double wanted) {
    double best = list.empty() ? wanted : list.front();
    for (double v : list)
        if (std::fabs(v - wanted) < std::fabs(best - wanted))
            best = v;
    return best;
}

// Blanks around a line or a part of one, as the format has them.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\f\v") - first + 1);
}

// A text of the file as a problem shows it: control characters escaped,
// and each byte that is no part of UTF-8 (a file written in another code
// page) as \xNN, so that a terminal or a log reader gets valid text only.
std::string Escaped(std::string_view text) {
    return platform::PrintableBytes(text);
}

// A line of the file as a problem shows it: quoted, cut when long, escaped.
std::string Quoted(std::string_view text) {
    constexpr std::size_t kShown = 100;
    if (text.size() <= kShown)
        return "\"" + Escaped(text) + "\"";
    // Cut before a character, not inside a UTF-8 sequence.
    std::size_t cut = kShown;
    while (cut > kShown - 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return "\"" + Escaped(text.substr(0, cut)) + "...\"";
}

// The problems of one configuration text, each naming the file and the line,
// given in the order of their lines. A text full of them (not a
// configuration at all) is named up to a bound.
class Problems {
public:
    explicit Problems(const std::string& path)
        : where_(path.empty() ? std::string("the KADC configuration") : path) {}

    void At(int line, std::string_view text, const std::string& why) {
        said_.push_back({line, where_ + ", line " + std::to_string(line) + ": " + Quoted(text) +
                                   ": " + Escaped(why)});
    }
    // Every problem, into `out`.
    void Give(std::vector<std::string>* out) {
        if (out == nullptr)
            return;
        std::stable_sort(said_.begin(), said_.end(),
                         [](const Said& a, const Said& b) { return a.Line < b.Line; });
        for (std::size_t i = 0; i < said_.size() && i < kNamed; ++i)
            out->push_back(std::move(said_[i].Text));
        if (said_.size() > kNamed) {
            const std::size_t more = said_.size() - kNamed;
            out->push_back(where_ + ": " + std::to_string(more) + " more line" +
                           (more == 1 ? "" : "s") + " cannot be used either");
        }
        said_.clear();
    }

private:
    struct Said {
        int Line;
        std::string Text;
    };
    static constexpr std::size_t kNamed = 50;
    std::string where_;
    std::vector<Said> said_;
};

// A "key=value" line of a section, as the format gives it.
struct IniEntry {
    std::string Key;
    std::string Value;
    int Line = 0;
    std::string Text;
    bool Taken = false;  // read by the section's reader, or refused by it
};

struct IniSection {
    std::string Name;
    int Line = 0;      // its header
    int LastLine = 0;  // its last line
    std::string Text;  // its header line
    std::vector<IniEntry> Entries;
};

// "; the section is not used (lines 5 to 9)": what a refused section costs.
std::string SectionNotUsed(int first, int last) {
    return last > first ? "; the section is not used (lines " + std::to_string(first) + " to " +
                              std::to_string(last) + ")"
                        : "; the section is not used";
}

// The sections of a text. A line is a section header ("[Name]", what
// follows the "]" ignored), a "key=value" line, a comment (";" or "#" first)
// or blank; blanks around names, keys and values do not count. What is none
// of these, a key before any header, a section or key given a second time,
// and the lines that follow a header that cannot be read, up to the next
// header, are named and not used.
std::vector<IniSection> ReadSections(const std::string& bytes, Problems& problems) {
    std::vector<IniSection> sections;
    // A header that was refused, with its lines up to the next header.
    struct Refused {
        int Line = 0;
        std::string Text;
        std::string Why;
        int LastLine = 0;
    };
    std::optional<Refused> refused;
    const auto endRefused = [&] {
        if (refused)
            problems.At(refused->Line, refused->Text,
                        refused->Why + SectionNotUsed(refused->Line, refused->LastLine));
        refused.reset();
    };
    IniSection* current = nullptr;
    int number = 0;
    // A byte-order mark that an editor put first is no part of the first line.
    const std::size_t first = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (std::size_t at = first; at < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
        const std::string_view raw(bytes.data() + at, end - at);
        at = end + 1;
        ++number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            endRefused();
            current = nullptr;
            const auto close = line.find(']');
            if (close == std::string_view::npos) {
                refused = Refused{number, std::string(line),
                                  "a section header needs its closing \"]\"", number};
                continue;
            }
            const std::string name(Trim(line.substr(1, close - 1)));
            const auto twice = std::find_if(sections.begin(), sections.end(),
                                            [&](const IniSection& s) { return s.Name == name; });
            if (twice != sections.end()) {
                refused = Refused{
                    number, std::string(line),
                    "[" + name + "] is given already at line " + std::to_string(twice->Line),
                    number};
                continue;
            }
            sections.push_back({name, number, number, std::string(line), {}});
            current = &sections.back();
            continue;
        }
        if (refused) {
            refused->LastLine = number;
            continue;
        }
        const auto eq = line.find('=');
        const std::string key(Trim(line.substr(0, eq == std::string_view::npos ? 0 : eq)));
        if (current == nullptr) {
            problems.At(number, line, "a line before any section header is not used");
            continue;
        }
        current->LastLine = number;
        if (eq == std::string_view::npos) {
            problems.At(number, line, "no \"key=value\" line; it is not used");
            continue;
        }
        if (key.empty()) {
            problems.At(number, line, "no key before \"=\"; it is not used");
            continue;
        }
        const auto twice = std::find_if(current->Entries.begin(), current->Entries.end(),
                                        [&](const IniEntry& e) { return e.Key == key; });
        if (twice != current->Entries.end()) {
            problems.At(number, line,
                        key + " of [" + current->Name + "] is given already at line " +
                            std::to_string(twice->Line) + "; this one is not used");
            continue;
        }
        current->Entries.push_back(
            {key, std::string(Trim(line.substr(eq + 1))), number, std::string(line), false});
    }
    endRefused();
    return sections;
}

// Reads the keys of one section. A value that cannot be taken is named with
// what the key takes, and the setting keeps what it had; a key that no
// reader takes is named as unknown (Finish).
class Section {
public:
    Section(IniSection& section, Problems& problems) : section_(section), problems_(problems) {}

    template <class T>
    void Number(const char* key, T& out) {
        if (IniEntry* e = Take(key)) {
            const auto value = ParseNumber<T>(e->Value);
            // "nan" and "inf" read as numbers, but no setting can use them.
            if (value && std::isfinite(static_cast<double>(*value)))
                out = *value;
            else
                Refuse(*e, std::is_integral_v<T> ? "a whole number" : "a finite number",
                       Shown(out));
        }
    }
    // A finite number above 0 (volts per count: 0 would make every sample 0).
    void Positive(const char* key, double& out) {
        if (IniEntry* e = Take(key)) {
            const auto value = ParseNumber<double>(e->Value);
            if (value && std::isfinite(*value) && *value > 0)
                out = *value;
            else
                Refuse(*e, "a finite number above 0", Shown(out));
        }
    }
    // One of the rates of `list`: a device runs at one of its own rates, so
    // any other would be replaced by one without a word.
    void OneOf(const char* key, double& out, const std::vector<double>& list, const char* listKey) {
        IniEntry* e = Take(key);
        if (e == nullptr)
            return;
        const auto value = ParseNumber<double>(e->Value);
        if (value && std::find(list.begin(), list.end(), *value) != list.end()) {
            out = *value;
            return;
        }
        std::string rule;
        for (std::size_t i = 0; i < list.size(); ++i)
            rule += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + Shown(list[i]);
        out = NearestOf(list, out);
        Refuse(*e, std::string("one of the rates of ") + listKey + " (" + rule + ")", Shown(out));
    }
    template <class T>
    void Bounded(const char* key, T& out, T low, T high) {
        if (IniEntry* e = Take(key)) {
            const auto value = ParseNumber<T>(e->Value);
            if (value && *value >= low && *value <= high)
                out = *value;
            else
                Refuse(*e, "a whole number from " + Shown(low) + " to " + Shown(high), Shown(out));
        }
    }
    // One of `allowed`.
    void Choice(const char* key, int& out, std::initializer_list<int> allowed) {
        if (IniEntry* e = Take(key)) {
            const auto value = ParseNumber<int>(e->Value);
            if (value && std::find(allowed.begin(), allowed.end(), *value) != allowed.end()) {
                out = *value;
                return;
            }
            std::string rule;
            for (int a : allowed)
                rule += (rule.empty() ? "" : " or ") + std::to_string(a);
            Refuse(*e, rule, Shown(out));
        }
    }
    void Word(const char* key, std::string& out, std::initializer_list<const char*> allowed) {
        if (IniEntry* e = Take(key)) {
            std::string rule;
            for (const char* a : allowed) {
                if (e->Value == a) {
                    out = a;
                    return;
                }
                rule += (rule.empty() ? "" : " or ") + std::string(a);
            }
            Refuse(*e, rule, out);
        }
    }
    void Flag(const char* key, bool& out) {
        if (IniEntry* e = Take(key)) {
            const auto value = ParseNumber<int>(e->Value);
            if (value && (*value == 0 || *value == 1))
                out = *value != 0;
            else
                Refuse(*e, "0 or 1", out ? "1" : "0");
        }
    }
    void List(const char* key, std::vector<double>& out,
              double most = std::numeric_limits<double>::max()) {
        if (IniEntry* e = Take(key)) {
            if (auto values = ParseList(e->Value, most))
                out = *values;
            else
                Refuse(*e,
                       most < std::numeric_limits<double>::max()
                           ? "a list of numbers above 0 and up to " + Shown(most) +
                                 " separated by commas"
                           : std::string("a list of finite numbers above 0 separated by commas"),
                       Shown(out));
        }
    }
    // Dotted or dashed bytes: "192.168.0.1", "00-1A-2B-3C-4D-5E" (hex).
    template <std::size_t N>
    void Bytes(const char* key, std::array<std::uint8_t, N>& out, char separator, int base) {
        IniEntry* e = Take(key);
        if (e == nullptr)
            return;
        const auto shown = [&](const std::array<std::uint8_t, N>& bytes) {
            std::string text;
            for (std::size_t i = 0; i < N; ++i) {
                char part[4];
                std::snprintf(part, sizeof part, base == 16 ? "%02X" : "%u", bytes[i]);
                text += (i == 0 ? "" : std::string(1, separator)) + part;
            }
            return text;
        };
        const auto refuse = [&] {
            Refuse(*e,
                   std::to_string(N) + (base == 16 ? " hexadecimal bytes" : " numbers 0 to 255") +
                       " separated by \"" + separator + "\"",
                   shown(out));
        };
        std::array<std::uint8_t, N> value{};
        std::string_view rest = platform::TrimBlanks(e->Value);
        for (std::size_t i = 0; i < N; ++i) {
            const auto end = i + 1 < N ? rest.find(separator) : rest.size();
            if (end == std::string_view::npos || end == 0)
                return refuse();
            unsigned byte = 0;
            const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, byte, base);
            if (ec != std::errc() || ptr != rest.data() + end || byte > 255)
                return refuse();
            value[i] = static_cast<std::uint8_t>(byte);
            rest.remove_prefix(i + 1 < N ? end + 1 : end);
        }
        out = value;
    }
    // A comma list of names, each one bit of `names`.
    void Names(const char* key, std::uint32_t& out,
               std::initializer_list<std::pair<std::string_view, std::uint32_t>> names) {
        IniEntry* e = Take(key);
        if (e == nullptr)
            return;
        std::uint32_t bits = 0;
        std::string_view rest = e->Value;
        while (!platform::TrimBlanks(rest).empty()) {
            const auto comma = rest.find(',');
            const std::string_view item = platform::TrimBlanks(rest.substr(0, comma));
            bool known = false;
            for (const auto& [name, bit] : names)
                if (item == name) {
                    bits |= bit;
                    known = true;
                }
            if (!known) {
                std::string rule, kept;
                for (const auto& [name, bit] : names) {
                    rule += (rule.empty() ? "" : ", ") + std::string(name);
                    if ((out & bit) != 0)
                        kept += (kept.empty() ? "" : ",") + std::string(name);
                }
                return Refuse(*e, "a list of " + rule + " separated by commas", kept);
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        out = bits;
    }
    // The simulated recorder's keys, parsed by the recorder's own rules; a
    // value it refuses changes nothing.
    void Recorder(::sim::recorder::RecorderConfig& out) {
        for (IniEntry& e : section_.Entries) {
            if (e.Taken)
                continue;
            ::sim::recorder::RecorderConfig tried = out;
            std::string problem;
            if (::sim::recorder::ApplyRecorderKey(tried, e.Key, e.Value, &problem)) {
                out = tried;
                e.Taken = true;
            } else if (!problem.empty()) {
                e.Taken = true;
                const std::string said = e.Key + "=" + e.Value + ": ";
                if (problem.rfind(said, 0) == 0)
                    problem.erase(0, said.size());
                problems_.At(e.Line, e.Text, problem + "; it is not used");
            }
        }
    }
    void Text(const char* key, std::string& out) {
        if (IniEntry* e = Take(key))
            out = e->Value;
    }

    // A section-wide problem, named at the header.
    void Say(const std::string& why) { problems_.At(section_.Line, section_.Text, why); }

    // Every key no reader took.
    void Finish() {
        for (const IniEntry& e : section_.Entries)
            if (!e.Taken)
                problems_.At(e.Line, e.Text,
                             "[" + section_.Name + "] has no key " + e.Key + "; it is not used");
    }

private:
    IniEntry* Take(const char* key) {
        for (IniEntry& e : section_.Entries)
            if (e.Key == key) {
                e.Taken = true;
                return &e;
            }
        return nullptr;
    }
    void Refuse(const IniEntry& e, const std::string& rule, const std::string& kept) {
        problems_.At(e.Line, e.Text,
                     e.Key + " is " + rule +
                         (kept.empty() ? std::string("; it is not used") : "; it stays " + kept));
    }

    IniSection& section_;
    Problems& problems_;
};

// "Sim8.0" -> (8, 0) for prefix "Sim".
std::optional<std::pair<int, int>> DeviceKey(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const auto type = ParseNumber<int>(name.substr(0, dot));
    const auto number = ParseNumber<int>(name.substr(dot + 1));
    if (!type || !number || *type < 0 || *type >= kTypes || *number < 0 || *number >= kNumbers)
        return std::nullopt;
    return std::make_pair(*type, *number);
}

void ReadSim(Section& s, SimDeviceConfig& c, int type, const std::filesystem::path& folder) {
    s.Text("Name", c.Name);
    s.Bounded("Serial", c.Serial, 0, std::numeric_limits<std::int32_t>::max());
    s.Bounded("Connection", c.Connection, 0, 0xFFFF);
    s.Bounded("Channels", c.Channels, 0, 32);
    s.Choice("Bits", c.Bits, {16, 32});
    // Unless told otherwise, the device's counts span a +-10 V input, so that
    // 32-bit samples are not read with a 16-bit device's volts per count.
    c.Resolution = std::ldexp(10.0, 1 - c.Bits);
    s.List("Frequencies", c.Frequencies, kMaxRate);
    s.OneOf("Frequency", c.Frequency, c.Frequencies, "Frequencies");
    s.Number("ChannelMask", c.ChannelMask);
    s.Positive("Resolution", c.Resolution);
    s.List("Gains", c.Gains);
    s.List("PreGains", c.PreGains);
    s.Flag("Icp", c.Icp);
    s.Number("SignalHz", c.SignalHz);
    s.Number("SignalAmplitude", c.SignalAmplitude);
    s.Bounded("DigitalLines", c.DigitalLines, 0, 32);
    s.Flag("DigitalMode", c.DigitalMode);
    s.Number("DigitalInput", c.DigitalInput);
    s.Bounded("DacChannels", c.DacChannels, 0, 4);
    s.List("DacFrequencies", c.DacFrequencies, kMaxRate);
    s.OneOf("DacFrequency", c.DacFrequency, c.DacFrequencies, "DacFrequencies");
    s.Positive("DacResolution", c.DacResolution);
    s.Bounded("DacLoopback", c.DacLoopback, -1, 31);
    s.Bounded("RingWords", c.RingWords, 64u, 1u << 24);
    s.Bounded("DacRingWords", c.DacRingWords, 64u, 1u << 24);
    s.Flag("Ethernet", c.Ethernet);
    s.Bytes("Ip", c.Ip, '.', 10);
    s.Bytes("Mask", c.Mask, '.', 10);
    s.Bytes("Gateway", c.Gateway, '.', 10);
    s.Bounded("IpPort", c.IpPort, std::uint16_t{0}, std::uint16_t{65535});
    s.Bytes("Mac", c.Mac, '-', 16);
    s.Bounded("IpTimeout", c.IpTimeout, std::uint16_t{0}, std::uint16_t{65535});
    s.Flag("FullDuplex", c.FullDuplex);
    s.Flag("Speed100", c.Speed100);
    s.Number("EthernetExtra", c.EthernetExtra);
    s.Flag("Ptp", c.Ptp);
    s.Flag("PtpMaster", c.PtpMaster);
    s.Flag("PtpSlave", c.PtpSlave);
    s.Bounded("PtpDomain", c.PtpDomain, std::uint8_t{0}, std::uint8_t{255});
    s.Bounded("PtpPriority1", c.PtpPriority1, std::uint8_t{0}, std::uint8_t{255});
    s.Bounded("PtpPriority2", c.PtpPriority2, std::uint8_t{0}, std::uint8_t{255});
    s.Flag("Gps", c.Gps);
    s.Number("GpsOffset", c.GpsOffset);
    s.Flag("GpsSynchronized", c.GpsSynchronized);
    s.Bounded("GpsSatellites", c.GpsSatellites, std::uint8_t{0}, std::uint8_t{255});
    s.Flag("GpsPps", c.GpsPps);
    s.Names("Refuse", c.Refuse,
            {{"Ethernet", kRefuseEthernet},
             {"Ptp", kRefusePtp},
             {"Frequency", kRefuseFrequency},
             {"Digital", kRefuseDigital},
             {"Sync", kRefuseSync}});
    s.Bounded("ReplyWait", c.ReplyWaitMs, 0, 600000);
    c.Recorder.DeviceType = type;
    s.Recorder(c.Recorder);
    if (c.Recorder.Recorder && c.Recorder.Card.empty())
        s.Say("a recorder (Recorder=1) needs Card=, its card folder; it has none");
    if (!c.Recorder.Card.empty() && c.Recorder.Card.is_relative())
        c.Recorder.Card = folder / c.Recorder.Card;
}

}  // namespace

std::string ConfigPath() {
    if (const char* env = std::getenv("VELKOR_KADC_CONFIG"); env != nullptr && *env != 0)
        return env;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return std::string(xdg) + "/velkor/kadc.ini";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return std::string(home) + "/.config/velkor/kadc.ini";
    return {};
}

Config DefaultConfig() {
    Config config;
    TypeConfig e622;
    e622.Kind = TypeConfig::Backend::Knet;
    e622.Library = "libKnetE622.so";
    e622.Family = "E622";
    e622.Frequencies = {1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000};
    e622.DacFrequencies = {1000, 10000, 100000};
    e622.Gains = {1, 4, 16, 64};
    TypeConfig e611 = e622;
    e611.Library = "libKnetE611.so";
    e611.Family = "E611";
    e611.Gains = {1, 2, 4, 8, 16, 32, 64, 128};
    config.Types[14] = e622;
    config.Types[19] = e611;
    return config;
}

ConfigText ReadConfigText(const std::string& path) {
    ConfigText text;
    text.Path = path;
    if (path.empty())
        return text;
    // The name comes from the environment: a FIFO or a device there is
    // refused at once instead of holding the caller (a server in its start-up).
    const platform::FileReadResult file = platform::ReadRegularFile(path, kMaxConfigBytes);
    if (file.status == platform::FileReadStatus::NotFound) {
        text.Missing = true;
        return text;
    }
    if (!file) {
        text.Error = path + ": " + platform::FileReadFailureInEnglish(file);
        return text;
    }
    text.Bytes = file.bytes;
    return text;
}

Config LoadConfig(const std::string& path, std::vector<std::string>* problems) {
    return ParseConfig(ReadConfigText(path), problems);
}

Config ParseConfig(const ConfigText& text, std::vector<std::string>* problems) {
    Config config = DefaultConfig();
    const std::string& path = text.Path;
    if (!text.Error.empty()) {
        if (problems != nullptr)
            problems->push_back("cannot read the KADC configuration file " + text.Error);
        return config;
    }
    Problems said(path);
    std::vector<IniSection> sections = ReadSections(text.Bytes, said);
    // The simulated devices' sections, in the file's order.
    std::vector<std::pair<std::pair<int, int>, const IniSection*>> simSections;
    for (IniSection& section : sections) {
        const std::string& name = section.Name;
        Section s(section, said);
        const auto refuse = [&](const std::string& why) {
            said.At(section.Line, section.Text,
                    why + SectionNotUsed(section.Line, section.LastLine));
        };
        if (name == "Drivers") {
            s.Text("Folder", config.DriverFolder);
        } else if (name.rfind("Type", 0) == 0) {
            const auto type = ParseNumber<int>(std::string_view(name).substr(4));
            if (!type || *type < 0 || *type >= kTypes) {
                refuse("a type section is named [TypeT], T a device type from 0 to " +
                       std::to_string(kTypes - 1));
                continue;
            }
            TypeConfig& t = config.Types[*type];
            std::string backend = t.Kind == TypeConfig::Backend::Knet ? "knet" : "none";
            s.Word("Backend", backend, {"knet", "none"});
            t.Kind = backend == "knet" ? TypeConfig::Backend::Knet : TypeConfig::Backend::None;
            s.Text("Library", t.Library);
            s.Text("Family", t.Family);
            s.List("Frequencies", t.Frequencies, kMaxRate);
            s.List("DacFrequencies", t.DacFrequencies, kMaxRate);
            s.List("Gains", t.Gains);
        } else if (auto key = DeviceKey(name, "Sim")) {
            // Unless told, devices of one type differ by serial, as real ones
            // do: the data server knows a device by its type and serial.
            SimDeviceConfig& sim = config.Sims[*key];
            sim.Serial = key->second + 1;
            ReadSim(s, sim, key->first, std::filesystem::path(path).parent_path());
            simSections.emplace_back(*key, &section);
        } else if (auto module = DeviceKey(name, "Module")) {
            NetModuleConfig& m = config.Modules[*module];
            m.Index = module->second - kFirstNetworkNumber;
            s.Text("Address", m.Address);
            s.Bounded("Port", m.Port, 1, 65535);
            s.Bounded("Index", m.Index, 0, 137);
            s.Bounded("ConnectTimeout", m.ConnectTimeout, 0, 600000);
            s.Bounded("ReplyTimeout", m.ReplyTimeout, 0, 600000);
            s.Bounded("Serial", m.Serial, 0, std::numeric_limits<std::int32_t>::max());
        } else if (name.rfind("Sim", 0) == 0 || name.rfind("Module", 0) == 0) {
            refuse(
                "a device section is named [SimT.N] or [ModuleT.N], T a device type from 0 "
                "to " +
                std::to_string(kTypes - 1) + " and N a number from 0 to " +
                std::to_string(kNumbers - 1));
            continue;
        } else {
            refuse("KADC has no section [" + name +
                   "] (its sections: [Drivers], [TypeT], [SimT.N], [ModuleT.N])");
            continue;
        }
        s.Finish();
    }
    // A device is known by its type and serial (the data server's channels
    // and the device list are): a second simulated device of one type and
    // serial would be served under the first one's names. It is not made.
    for (std::size_t i = 0; i < simSections.size(); ++i) {
        const auto& [key, section] = simSections[i];
        const auto here = config.Sims.find(key);
        if (here == config.Sims.end())
            continue;
        for (std::size_t j = 0; j < i; ++j) {
            const auto& [firstKey, first] = simSections[j];
            const auto there = config.Sims.find(firstKey);
            if (firstKey.first != key.first || there == config.Sims.end() ||
                there->second.Serial != here->second.Serial)
                continue;
            said.At(section->Line, section->Text,
                    "[" + section->Name + "] has the type " + std::to_string(key.first) +
                        " and serial " + std::to_string(here->second.Serial) + " of [" +
                        first->Name + "] (line " + std::to_string(first->Line) +
                        "), and a device is known by its type and serial; give it a Serial= of "
                        "its own" +
                        SectionNotUsed(section->Line, section->LastLine));
            config.Sims.erase(here);
            break;
        }
    }
    said.Give(problems);
    return config;
}

}  // namespace velkor::kadc
