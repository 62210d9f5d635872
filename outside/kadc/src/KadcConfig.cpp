#include "KadcConfig.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>

#include "velkor/platform/file_read.h"
#include "velkor/platform/text.h"

namespace velkor::kadc {

namespace {

namespace pt = boost::property_tree;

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

std::optional<std::vector<double>> ParseList(std::string_view text) {
    std::vector<double> values;
    while (!platform::TrimBlanks(text).empty()) {
        const auto comma = text.find(',');
        const auto item = ParseNumber<double>(text.substr(0, comma));
        if (!item || !(*item > 0))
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

// Reads the keys of one section; a key whose value does not parse is an error.
class Section {
public:
    Section(const pt::ptree& tree, std::string name, std::string* error)
        : tree_(tree), name_(std::move(name)), error_(error) {}

    template <class T>
    void Number(const char* key, T& out) {
        if (auto text = tree_.get_optional<std::string>(key)) {
            if (auto value = ParseNumber<T>(*text))
                out = *value;
            else
                Fail(key);
        }
    }
    template <class T>
    void Bounded(const char* key, T& out, T low, T high) {
        if (!tree_.get_optional<std::string>(key))
            return;
        T value = out;
        Number(key, value);
        if (value < low || value > high)
            Fail(key);
        else
            out = value;
    }
    void Flag(const char* key, bool& out) {
        int value = out ? 1 : 0;
        Bounded(key, value, 0, 1);
        out = value != 0;
    }
    void List(const char* key, std::vector<double>& out) {
        if (auto text = tree_.get_optional<std::string>(key)) {
            if (auto values = ParseList(*text))
                out = *values;
            else
                Fail(key);
        }
    }
    // Dotted or dashed bytes: "192.168.0.1", "00-1A-2B-3C-4D-5E" (hex).
    template <std::size_t N>
    void Bytes(const char* key, std::array<std::uint8_t, N>& out, char separator, int base) {
        auto text = tree_.get_optional<std::string>(key);
        if (!text)
            return;
        std::array<std::uint8_t, N> value{};
        std::string_view rest = platform::TrimBlanks(*text);
        for (std::size_t i = 0; i < N; ++i) {
            const auto end = i + 1 < N ? rest.find(separator) : rest.size();
            if (end == std::string_view::npos || end == 0)
                return Fail(key);
            unsigned byte = 0;
            const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, byte, base);
            if (ec != std::errc() || ptr != rest.data() + end || byte > 255)
                return Fail(key);
            value[i] = static_cast<std::uint8_t>(byte);
            rest.remove_prefix(i + 1 < N ? end + 1 : end);
        }
        out = value;
    }
    // A comma list of names, each one bit of `names`.
    void Names(const char* key, std::uint32_t& out,
               std::initializer_list<std::pair<std::string_view, std::uint32_t>> names) {
        auto text = tree_.get_optional<std::string>(key);
        if (!text)
            return;
        std::uint32_t bits = 0;
        std::string_view rest = *text;
        while (!platform::TrimBlanks(rest).empty()) {
            const auto comma = rest.find(',');
            const std::string_view item = platform::TrimBlanks(rest.substr(0, comma));
            bool known = false;
            for (const auto& [name, bit] : names)
                if (item == name) {
                    bits |= bit;
                    known = true;
                }
            if (!known)
                return Fail(key);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        out = bits;
    }
    // The simulated recorder's keys, parsed by the recorder's own rules.
    void Recorder(::sim::recorder::RecorderConfig& out) {
        for (const auto& [key, node] : tree_) {
            std::string problem;
            const std::string value(platform::TrimBlanks(node.data()));
            if (!::sim::recorder::ApplyRecorderKey(out, key, value, &problem) && !problem.empty() &&
                error_ != nullptr && error_->empty())
                *error_ = "[" + name_ + "] " + problem;
        }
    }
    void Text(const char* key, std::string& out) {
        if (auto text = tree_.get_optional<std::string>(key))
            out = std::string(platform::TrimBlanks(*text));
    }

    void Require(const char* key) {
        if (error_ != nullptr && error_->empty())
            *error_ = "[" + name_ + "] " + key + ": missing";
    }

private:
    void Fail(const char* key) {
        if (error_ != nullptr && error_->empty())
            *error_ = "[" + name_ + "] " + key + ": bad value";
    }
    const pt::ptree& tree_;
    std::string name_;
    std::string* error_;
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
    s.Number("Serial", c.Serial);
    s.Bounded("Connection", c.Connection, 0, 0xFFFF);
    s.Bounded("Channels", c.Channels, 0, 32);
    s.Bounded("Bits", c.Bits, 16, 32);
    if (c.Bits != 16 && c.Bits != 32)
        c.Bits = 16;
    // Unless told otherwise, the device's counts span a +-10 V input, so that
    // 32-bit samples are not read with a 16-bit device's volts per count.
    c.Resolution = std::ldexp(10.0, 1 - c.Bits);
    s.List("Frequencies", c.Frequencies);
    s.Number("Frequency", c.Frequency);
    s.Number("ChannelMask", c.ChannelMask);
    s.Number("Resolution", c.Resolution);
    s.List("Gains", c.Gains);
    s.List("PreGains", c.PreGains);
    s.Flag("Icp", c.Icp);
    s.Number("SignalHz", c.SignalHz);
    s.Number("SignalAmplitude", c.SignalAmplitude);
    s.Bounded("DigitalLines", c.DigitalLines, 0, 32);
    s.Flag("DigitalMode", c.DigitalMode);
    s.Number("DigitalInput", c.DigitalInput);
    s.Bounded("DacChannels", c.DacChannels, 0, 4);
    s.List("DacFrequencies", c.DacFrequencies);
    s.Number("DacFrequency", c.DacFrequency);
    s.Number("DacResolution", c.DacResolution);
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
    c.Recorder.DeviceType = type;
    s.Recorder(c.Recorder);
    if (c.Recorder.Recorder && c.Recorder.Card.empty())
        s.Require("Card");
    if (!c.Recorder.Card.empty() && c.Recorder.Card.is_relative())
        c.Recorder.Card = folder / c.Recorder.Card;
    s.Bounded("ReplyWait", c.ReplyWaitMs, 0, 600000);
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
    if (file.status == platform::FileReadStatus::NotFound)
        return text;
    if (!file) {
        text.Error = path + ": " + platform::FileReadFailureInEnglish(file);
        return text;
    }
    text.Bytes = file.bytes;
    return text;
}

Config LoadConfig(const std::string& path, std::string* error) {
    return ParseConfig(ReadConfigText(path), error);
}

Config ParseConfig(const ConfigText& text, std::string* error) {
    Config config = DefaultConfig();
    const std::string& path = text.Path;
    if (!text.Error.empty()) {
        if (error != nullptr)
            *error = text.Error;
        return config;
    }
    pt::ptree tree;
    try {
        std::istringstream in(text.Bytes);
        pt::read_ini(in, tree);
    } catch (const pt::ini_parser_error& e) {
        if (error != nullptr)
            *error = path + "(" + std::to_string(e.line()) + "): " + e.message();
        return config;
    }
    for (const auto& [name, section] : tree) {
        Section s(section, name, error);
        if (name == "Drivers") {
            s.Text("Folder", config.DriverFolder);
        } else if (name.rfind("Type", 0) == 0) {
            const auto type = ParseNumber<int>(std::string_view(name).substr(4));
            if (!type || *type < 0 || *type >= kTypes) {
                if (error != nullptr && error->empty())
                    *error = "[" + name + "]: no such type";
                continue;
            }
            TypeConfig& t = config.Types[*type];
            std::string backend = t.Kind == TypeConfig::Backend::Knet ? "knet" : "none";
            s.Text("Backend", backend);
            t.Kind = backend == "knet" ? TypeConfig::Backend::Knet : TypeConfig::Backend::None;
            s.Text("Library", t.Library);
            s.Text("Family", t.Family);
            s.List("Frequencies", t.Frequencies);
            s.List("DacFrequencies", t.DacFrequencies);
            s.List("Gains", t.Gains);
        } else if (auto key = DeviceKey(name, "Sim")) {
            // Unless told, devices of one type differ by serial, as real ones
            // do: the data server knows a device by its type and serial.
            const auto [sim, made] = config.Sims.try_emplace(*key);
            if (made)
                sim->second.Serial = key->second + 1;
            ReadSim(s, sim->second, key->first, std::filesystem::path(path).parent_path());
        } else if (auto module = DeviceKey(name, "Module")) {
            NetModuleConfig& m = config.Modules[*module];
            m.Index = module->second - kFirstNetworkNumber;
            s.Text("Address", m.Address);
            s.Bounded("Port", m.Port, 1, 65535);
            s.Bounded("Index", m.Index, 0, 137);
            s.Bounded("ConnectTimeout", m.ConnectTimeout, 0, 600000);
            s.Bounded("ReplyTimeout", m.ReplyTimeout, 0, 600000);
            s.Number("Serial", m.Serial);
        } else if (error != nullptr && error->empty()) {
            *error = "[" + name + "]: unknown section";
        }
    }
    return config;
}

}  // namespace velkor::kadc
