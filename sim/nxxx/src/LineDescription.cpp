/*
 * Reads a simulated RS-485 line from XML: a <line> root with line faults, and <device> elements
 * with their own faults and moving registers. It also applies the --device and --fault options to
 * the same structures, and then turns each description into a SimDevice and the whole into a
 * SimLine. Each reader writes into one shared error string and stops once that string is set, so
 * only the first problem is reported. Unknown attribute and element names are refused. BuildLine
 * calls BuildDevice for each device in order and refuses two devices that would answer at the same
 * address, including the extra address the master gives to named channels.
 */
#include "sim/nxxx/LineDescription.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <span>

#include "buscore/config/ConfigFile.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/records/DeviceTypeNames.h"
#include "velkor/platform/file_read.h"

namespace velkor::sim {

namespace {

// The search asks addresses 1 to 63 only: a device elsewhere would never be found.
constexpr std::uint64_t kMaxAddress = 63;
constexpr const char* kAddressRange = "1..63, the addresses a search asks";

// A ".dat" image, configuration or descriptors alike (the same word format),
// named by its attribute in a refusal: `image="…"` or `descriptors="…"`.
bool LoadDat(const char* attribute, const std::string& path, std::vector<std::uint16_t>& words,
             std::string& error) {
    std::string why;
    // A zero return counts as success. Any other return puts the reason that LoadConfigImage
    // filled in into the refusal.
    if (LoadConfigImage(path, words, &why) == 0)
        return true;
    error = "<device> " + std::string(attribute) + "=\"" + path + "\" cannot be read: " + why;
    return false;
}

std::string Resolve(const std::string& baseDir, const std::string& file) {
    // An empty name stays empty, so an unset path stays unset. Absolute names, and any name when
    // no folder is known, are used as given. Otherwise the name is joined to the folder: "cfg" and
    // "a.dat" give "cfg/a.dat".
    if (file.empty() || baseDir.empty() || std::filesystem::path(file).is_absolute())
        return file;
    return (std::filesystem::path(baseDir) / file).string();
}

// Reads attributes into fields and remembers the first problem.
class Reader {
public:
    // error_ is a reference to the caller's string, so the Reader must not outlive it. Every
    // reader below leaves the field untouched when the attribute is absent, so defaults set by the
    // caller stand.
    Reader(const pugi::xml_node& node, std::string& error) : node_(node), error_(error) {}

    // `valid` says what the attribute takes; by default 0..max.
    template <typename T>
    void Number(const char* name, T& out, std::uint64_t max, const std::string& valid = {}) {
        const auto attr = node_.attribute(name);
        // After an earlier failure nothing more is read, which keeps the first message.
        if (!attr || !ok())
            return;
        // ParseNumber takes decimal or 0x-hex up to max. With max 255, "0xFF" gives 255 and
        // "0x1FF" fails with "0..255".
        if (auto v = ParseNumber(attr.value(), max)) {
            out = static_cast<T>(*v);
        } else {
            Fail(name, attr.value(), valid.empty() ? "0.." + std::to_string(max) : valid);
        }
    }
    void Real(const char* name, double& out) {
        const auto attr = node_.attribute(name);
        if (!attr || !ok())
            return;
        const std::string_view text = attr.value();
        double v = 0;
        // from_chars must consume the whole text: "12ms" stops at 'm' and is refused, and so is an
        // empty value.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Written so that a "nan" fails too.
        if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0 && v <= 60000)) {
            Fail(name, attr.value(), "0..60000 ms");
            return;
        }
        out = v;
    }
    void Flag(const char* name, bool& out) {
        const auto attr = node_.attribute(name);
        if (!attr || !ok())
            return;
        const std::string_view v = attr.value();
        // Only these six spellings are taken, and case matters, so "True" is refused.
        if (v == "1" || v == "true" || v == "yes") {
            out = true;
        } else if (v == "0" || v == "false" || v == "no") {
            out = false;
        } else {
            Fail(name, attr.value(), "1/0, true/false or yes/no");
        }
    }
    // Text never fails: any value is taken, the empty one included.
    void Text(const char* name, std::string& out) {
        if (const auto attr = node_.attribute(name))
            out = attr.value();
    }
    // Only the first failure is kept, and later calls leave it. The message reads like <device>
    // delay="x" is not valid (0..60000 ms). ApplyFaultOption searches this text for "is not
    // valid", so that wording must stay.
    void Fail(const char* name, const std::string& value, const std::string& valid) {
        if (ok())
            error_ = std::string("<") + node_.name() + "> " + name + "=\"" + value +
                     "\" is not valid (" + valid + ")";
    }
    bool ok() const { return error_.empty(); }

private:
    pugi::xml_node node_;
    std::string& error_;
};

// A misspelt name would silently drop what the user asked for.
bool KnownNames(const pugi::xml_node& node, std::span<const std::string_view> attributes,
                std::span<const std::string_view> children, std::string& error) {
    // A linear search is used, since the name lists are short.
    const auto known = [](std::span<const std::string_view> names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const auto& a : node.attributes()) {
        if (!known(attributes, a.name())) {
            error = std::string("<") + node.name() + "> has no attribute " + a.name();
            return false;
        }
    }
    for (const auto& c : node.children()) {
        // Only element children are checked; text and comment nodes pass.
        if (c.type() == pugi::node_element && !known(children, c.name())) {
            error = std::string("<") + node.name() + "> has no element <" + c.name() + ">";
            return false;
        }
    }
    return true;
}

// These names are both the attributes a <faults> element takes and the names --fault offers.
constexpr std::string_view kFaultNames[] = {"silent",    "corrupt-crc", "split",
                                            "split-gap", "trailing",    "garbage",
                                            "late",      "after",       "remaining"};

void ReadFaults(const pugi::xml_node& node, DeviceFaults& f, std::string& error) {
    static constexpr std::string_view kChildren[] = {"exception"};
    // A missing <faults> element is a null node and leaves the faults as they were. Attributes
    // that are absent keep the values already in f, which ApplyFaultOption relies on to change a
    // single fault.
    if (!node || !KnownNames(node, kFaultNames, kChildren, error))
        return;
    Reader r(node, error);
    r.Flag("silent", f.silent);
    r.Flag("corrupt-crc", f.corruptCrc);
    r.Number("split", f.splitChunk, 255, "1..255 bytes, 0 for whole answers");
    r.Real("split-gap", f.splitGapMs);
    r.Number("trailing", f.trailingBytes, 255);
    r.Number("garbage", f.garbageBytes, 255);
    r.Real("late", f.lateMs);
    r.Number("after", f.after, 1'000'000);
    // "-1" is matched before Number because ParseNumber takes no sign. Any other negative value,
    // such as "-2", goes on to Number and is refused.
    if (const auto attr = node.attribute("remaining"); attr && r.ok()) {
        const std::string_view v = attr.value();
        if (v == "-1") {
            f.remaining = -1;
        } else {
            r.Number("remaining", f.remaining, 1'000'000, "-1 for ever, or 0..1000000");
        }
    }
    // Each <exception> maps a function to a code. A function given twice keeps the last code.
    for (const auto& e : node.children("exception")) {
        static constexpr std::string_view kAttributes[] = {"function", "code"};
        if (!KnownNames(e, kAttributes, {}, error))
            return;
        Reader er(e, error);
        std::uint8_t function = 0;
        std::uint8_t code = 0;
        er.Number("function", function, 127);
        er.Number("code", code, 255);
        // The values are checked before their presence, so a bad value is reported even when the
        // other attribute is missing.
        if (!er.ok())
            return;
        if (!e.attribute("function") || !e.attribute("code")) {
            error = "<exception> needs function and code";
            return;
        }
        f.exceptions[function] = code;
    }
}

void ReadLive(const pugi::xml_node& node, DeviceDescription::Live& l, std::string& error) {
    static constexpr std::string_view kAttributes[] = {"register", "channel",   "kind",
                                                       "words",    "period-ms", "amplitude"};
    if (!KnownNames(node, kAttributes, {}, error))
        return;
    Reader r(node, error);
    // The kind is read first and defaults to counter when it is absent. An unknown kind is
    // therefore the error reported, ahead of any bad number.
    const std::string_view kind = node.attribute("kind").as_string("counter");
    if (kind == "counter") {
        l.live.kind = LiveRegisters::Kind::Counter;
    } else if (kind == "sine") {
        l.live.kind = LiveRegisters::Kind::Sine;
    } else if (kind == "float-sine") {
        l.live.kind = LiveRegisters::Kind::FloatSine;
    } else if (kind == "unix-time") {
        l.live.kind = LiveRegisters::Kind::UnixTime;
    } else {
        r.Fail("kind", std::string(kind), "counter, sine, float-sine or unix-time");
        return;
    }
    r.Number("register", l.live.reg, 0xFFFF);
    r.Number("channel", l.channel, 64, "1..64, the channel structure whose value moves");
    // Number lets 0 and 3 through, so the next test narrows the value to 1, 2 or 4.
    r.Number("words", l.live.words, 4, "1, 2 or 4");
    if (r.ok() && l.live.words != 1 && l.live.words != 2 && l.live.words != 4)
        r.Fail("words", node.attribute("words").value(), "1, 2 or 4");
    if (const auto period = node.attribute("period-ms"); period && r.ok()) {
        // The period is whole milliseconds. ParseNumber allows 0, so zero is refused separately.
        const auto v = ParseNumber(period.value(), 86'400'000);
        if (v && *v > 0) {
            l.live.periodMs = static_cast<double>(*v);
        } else {
            r.Fail("period-ms", period.value(), "1..86400000");
        }
    }
    if (const auto amplitude = node.attribute("amplitude"); amplitude && r.ok()) {
        const std::string_view text = amplitude.value();
        double v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Written as !(abs <= 1e6) so that a NaN fails as well.
        if (ec != std::errc() || end != text.data() + text.size() || !(std::abs(v) <= 1e6)) {
            r.Fail("amplitude", amplitude.value(), "-1000000..1000000");
            return;
        }
        l.live.amplitude = v;
    }
    // Register and channel exclude each other. A channel is later turned into a register by
    // BuildDevice, using the device's channel list.
    if (r.ok() && node.attribute("register") && node.attribute("channel"))
        error = "<live> takes register or channel, not both";
    if (r.ok() && !node.attribute("register") && !node.attribute("channel"))
        error = "<live> needs register or channel";
    // Number accepts channel="0", so it is refused here because channels count from 1.
    if (r.ok() && node.attribute("channel") && l.channel == 0)
        r.Fail("channel", "0", "1..64, the channel structure whose value moves");
}

// "5,40.5,90": moments in ms, each 0..60000.
bool ParseMoments(std::string_view text, std::vector<double>& out) {
    // "5,40.5,90" gives {5, 40.5, 90}. An empty item such as the middle one in "5,,9", a value
    // outside 0..60000, or a 65th moment makes the whole list fail, and out keeps the items read
    // so far.
    out.clear();
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        double v = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
            !(v >= 0 && v <= 60000) || out.size() >= 64)
            return false;
        out.push_back(v);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return !out.empty();
}

// Each address must be 1..63, in decimal or 0x-hex, so "3,0x10" gives {3, 16}. A zero or an empty
// item fails the whole list.
bool ParseAddresses(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto v = ParseNumber(text.substr(0, comma), kMaxAddress);
        if (!v || *v == 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(*v));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return !out.empty();
}

void ReadDevice(const pugi::xml_node& node, const std::string& baseDir, DeviceDescription& d,
                std::string& error) {
    static constexpr std::string_view kAttributes[] = {
        "address", "addresses",   "type",   "serial",     "registers",   "channels",
        "inputs",  "build-time",  "delay",  "name",       "board",       "version",
        "image",   "descriptors", "errors", "restart-ms", "power-cycle", "discovery-answers"};
    static constexpr std::string_view kChildren[] = {"faults", "live"};
    if (!KnownNames(node, kAttributes, kChildren, error))
        return;
    Reader r(node, error);
    std::uint8_t address = 0;
    // A single address is optional when an addresses list is given.
    r.Number("address", address, kMaxAddress, kAddressRange);
    // The list, when present, supplies the addresses. A lone address becomes a one-item list.
    if (const auto list = node.attribute("addresses"); list && r.ok()) {
        if (!ParseAddresses(list.value(), d.addresses))
            r.Fail("addresses", list.value(), std::string(kAddressRange) + ", comma-separated");
    } else if (r.ok()) {
        if (address == 0) {
            error = std::string("<device> needs an address (") + kAddressRange + ")";
            return;
        }
        d.addresses = {address};
    }
    // When both are given, the single address is moved to the front, because the front is the
    // device's main address for identification and for BuildLine. For example, address="5"
    // addresses="3,5,7" gives {5, 3, 7}, and address="9" addresses="3" gives {9, 3}. front() is
    // only reached after the list was filled, since r.ok() holds.
    if (address != 0 && r.ok() && d.addresses.front() != address) {
        d.addresses.erase(std::remove(d.addresses.begin(), d.addresses.end(), address),
                          d.addresses.end());
        d.addresses.insert(d.addresses.begin(), address);
    }
    r.Number("type", d.type, 0x7FFFFFFF);
    r.Number("serial", d.serial, UINT64_MAX);
    r.Number("registers", d.registers, 0xFFFF);
    r.Number("channels", d.channels, 64);
    r.Number("inputs", d.inputs, 0xFFFF);
    r.Number("build-time", d.buildTime, 0x7FFFFFFF);
    r.Real("delay", d.delayMs);
    r.Number("errors", d.errors, 2048);
    r.Real("restart-ms", d.restartMs);
    r.Flag("power-cycle", d.powerCycle);
    r.Text("name", d.name);
    r.Text("board", d.board);
    // "2" gives 2.0 and "2.7" gives 2.7. "2." fails, because its empty minor part does not parse.
    if (const auto v = node.attribute("version"); v && r.ok()) {
        const std::string_view text = v.value();
        const auto dot = text.find('.');
        const auto major = ParseNumber(text.substr(0, dot), 0xFFFF);
        const auto minor = dot == std::string_view::npos
                               ? std::optional<std::uint64_t>(0)
                               : ParseNumber(text.substr(dot + 1), 0xFFFF);
        if (major && minor) {
            d.versionMajor = static_cast<std::uint16_t>(*major);
            d.versionMinor = static_cast<std::uint16_t>(*minor);
        } else {
            r.Fail("version", v.value(), "MAJOR.MINOR, each 0..65535");
        }
    }
    r.Text("image", d.imagePath);
    r.Text("descriptors", d.descriptorsPath);
    // Relative .dat names are resolved against baseDir, the folder of the description file.
    d.imagePath = Resolve(baseDir, d.imagePath);
    d.descriptorsPath = Resolve(baseDir, d.descriptorsPath);
    // A built image without them names no device the master would take.
    if (r.ok() && d.type == 0 && d.imagePath.empty())
        error = "<device> needs a nonzero type";
    if (r.ok() && d.serial == 0 && d.imagePath.empty())
        error = "<device> needs a nonzero serial";
    // The moments are read only while no error is set, and after the type and serial checks.
    if (const auto moments = node.attribute("discovery-answers"); moments && r.ok()) {
        if (!ParseMoments(moments.value(), d.discoveryAnswersMs))
            r.Fail("discovery-answers", moments.value(),
                   "ms after the discovery, each 0..60000, comma-separated, at most 64");
    }
    // Faults are read only when every device attribute passed.
    if (r.ok())
        ReadFaults(node.child("faults"), d.faults, error);
    // A Live is pushed even when its reading failed. The error left set makes the loop stop and
    // the whole parse return -1.
    for (const auto& live : node.children("live")) {
        if (!error.empty())
            break;
        DeviceDescription::Live l;
        ReadLive(live, l, error);
        d.live.push_back(l);
    }
}

}  // namespace

// "0x" counts as a prefix only when at least one digit follows it, so "0x" alone is parsed as
// decimal and fails at 'x'. from_chars on an unsigned type takes no sign, so "-1" fails. Example:
// "0x3F" with max 63 gives 63, and "64" with max 63 gives nullopt.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max)
        return std::nullopt;
    return v;
}

// The returned codes 0, 1 and 2 are what settings.parity stores.
std::optional<std::uint8_t> ParseParity(std::string_view text) {
    if (text == "none")
        return 0;
    if (text == "odd")
        return 1;
    if (text == "even")
        return 2;
    return std::nullopt;
}

int ParseLineDescription(std::string_view xml, const std::string& baseDir,
                         LineDescription& description, std::string& error) {
    // The error string is cleared first, because every step below treats an empty error as "no
    // problem yet".
    error.clear();
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        const auto at = static_cast<std::size_t>(std::max<std::ptrdiff_t>(parsed.offset, 0));
        const std::string_view before = xml.substr(0, std::min(at, xml.size()));
        const auto lineStart = before.rfind('\n');
        const std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t column =
            1 +
            (lineStart == std::string_view::npos ? before.size() : before.size() - lineStart - 1);
        error = std::string("XML: ") + parsed.description() + " at line " + std::to_string(line) +
                ", column " + std::to_string(column);
        return -1;
    }
    // Only the first top-level <line> is read.
    const auto root = doc.child("line");
    if (!root) {
        error = "the root element must be <line>";
        return -1;
    }
    static constexpr std::string_view kAttributes[] = {"com", "baud", "parity"};
    static constexpr std::string_view kChildren[] = {"faults", "device"};
    if (!KnownNames(root, kAttributes, kChildren, error))
        return -1;
    Reader r(root, error);
    // com 0 is allowed and, as its refusal text says, stands for the first free number.
    r.Number("com", description.com, 255, "1..255, or 0 for the first free number");
    r.Number("baud", description.settings.baud, 4'000'000, "1..4000000");
    if (const auto p = root.attribute("parity"); p && r.ok()) {
        if (auto parity = ParseParity(p.value())) {
            description.settings.parity = *parity;
        } else {
            r.Fail("parity", p.value(), "none, odd or even");
        }
    }
    // Number accepts 0, so a zero baud is refused here.
    if (r.ok() && description.settings.baud == 0)
        r.Fail("baud", "0", "1..4000000");
    if (r.ok())
        ReadFaults(root.child("faults"), description.faults, error);
    // Devices are read in document order, and reading stops at the first error. A device that
    // failed is still appended, but the call then returns -1.
    for (const auto& node : root.children("device")) {
        if (!error.empty())
            break;
        DeviceDescription d;
        ReadDevice(node, baseDir, d, error);
        description.devices.push_back(std::move(d));
    }
    return error.empty() ? 0 : -1;
}

// Returns -1 when the file cannot be read, -2 when its contents are refused, and 0 otherwise.
// Parse messages are prefixed with the path.
int LoadLineDescription(const std::string& path, LineDescription& description, std::string& error) {
    // A folder, a pipe or a huge file is no description; read with plain
    // calls, so that a read error is a message and never an exception.
    constexpr std::size_t kMaxDescriptionBytes = 16u << 20;
    const platform::FileReadResult file = platform::ReadRegularFile(path, kMaxDescriptionBytes);
    if (!file) {
        // A status that is not NotRegular or TooLarge reports errno, or EIO when no errno was
        // given.
        error =
            "cannot read " + path + ": " +
            (file.status == platform::FileReadStatus::NotRegular
                 ? std::string(file.error == 0 ? "not a regular file" : std::strerror(file.error))
             : file.status == platform::FileReadStatus::TooLarge
                 ? "larger than 16 MiB"
                 : std::string(std::strerror(file.error != 0 ? file.error : EIO)));
        return -1;
    }
    const std::string& text = file.bytes;
    // For a bare name like "line.xml" the parent is empty, so Resolve leaves relative .dat names
    // as they are, relative to the working folder.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (ParseLineDescription(text, dir, description, error) != 0) {
        error = path + ": " + error;
        return -2;
    }
    return 0;
}

// "5:1001:42" sets address 5, type 1001, serial 42 and registers 0, and "5:1001:42:200" sets
// registers to 200. Fields the option does not carry keep the device's values.
int ParseDeviceOption(std::string_view text, DeviceDescription& device, std::string& error) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const auto colon = text.find(':', at);
        // Empty parts are kept, so "5::42" fails on its empty type instead of shifting the fields.
        parts.push_back(text.substr(at, colon == std::string_view::npos ? colon : colon - at));
        if (colon == std::string_view::npos)
            break;
        at = colon + 1;
    }
    const auto refuse = [&] {
        error = "--device " + std::string(text) +
                ": expected address:type:serial[:registers] (address 1..63, type and serial "
                "not 0, registers 0..65535)";
        return -1;
    };
    if (parts.size() < 3 || parts.size() > 4)
        return refuse();
    const auto address = ParseNumber(parts[0], kMaxAddress);
    const auto type = ParseNumber(parts[1], 0x7FFFFFFF);
    const auto serial = ParseNumber(parts[2], UINT64_MAX);
    const auto registers =
        parts.size() == 4 ? ParseNumber(parts[3], 0xFFFF) : std::optional<std::uint64_t>(0);
    if (!address || *address == 0 || !type || *type == 0 || !serial || *serial == 0 || !registers)
        return refuse();
    device.addresses = {static_cast<std::uint8_t>(*address)};
    device.type = static_cast<std::int32_t>(*type);
    device.serial = *serial;
    device.registers = static_cast<std::uint16_t>(*registers);
    return 0;
}

// Target "line" or a device address, then a fault name and an optional value defaulting to "1".
// For example, "7:silent" silences the device at 7, "line:late=20" delays the line, and
// "3:exception=3/2" makes the device at 3 answer function 3 with code 2.
int ApplyFaultOption(std::string_view text, LineDescription& description, std::string& error) {
    const auto fail = [&] {
        std::string names;
        for (const std::string_view n : kFaultNames)
            names += std::string(n) + ", ";
        error = "--fault " + std::string(text) +
                ": expected line|address:name[=value], name one of " + names +
                "exception=FUNCTION/CODE";
        return -1;
    };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return fail();
    const std::string_view target = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    const auto eq = rest.find('=');
    const std::string name(rest.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? "1" : rest.substr(eq + 1));

    DeviceFaults* faults = nullptr;
    if (target == "line") {
        faults = &description.faults;
    } else if (const auto address = ParseNumber(target, kMaxAddress)) {
        // Every device is scanned, so if two devices list the address, the last one gets the
        // fault.
        for (auto& d : description.devices) {
            if (std::find(d.addresses.begin(), d.addresses.end(), *address) != d.addresses.end())
                faults = &d.faults;
        }
    }
    // This separates a valid address with no device on it from a target that is neither "line" nor
    // an address.
    if (faults == nullptr && target != "line" && ParseNumber(target, kMaxAddress)) {
        error = "--fault " + std::string(text) + ": no device at address " + std::string(target);
        return -1;
    }
    if (faults == nullptr || name.empty())
        return fail();

    // The option becomes the XML element it stands for, so both read alike.
    pugi::xml_document doc;
    auto node = doc.append_child("faults");
    if (name == "exception") {
        const auto slash = value.find('/');
        if (slash == std::string::npos)
            return fail();
        auto e = node.append_child("exception");
        e.append_attribute("function") = value.substr(0, slash).c_str();
        e.append_attribute("code") = value.substr(slash + 1).c_str();
    } else {
        if (std::find(std::begin(kFaultNames), std::end(kFaultNames), name) ==
            std::end(kFaultNames))
            return fail();
        node.append_attribute(name.c_str()) = value.c_str();
    }
    // The error is cleared because ReadFaults reads nothing once an error is set.
    error.clear();
    ReadFaults(node, *faults, error);
    if (error.empty())
        return 0;
    // The attribute's own refusal says which values it takes.
    const auto why = error.find("is not valid");
    // "is " is cut from the refusal. For example, "<faults> split="x" is not valid (1..255 …)"
    // becomes "--fault 3:split=x: not valid (1..255 …)".
    error = "--fault " + std::string(text) + ": " +
            (why == std::string::npos ? std::string("bad value") : error.substr(why + 3));
    return -1;
}

// An image is always built from the description first. Files named by image or descriptors then
// replace the built words, and live channels, the name address, flash error records and input
// registers are added on top.
std::optional<SimDevice> BuildDevice(const DeviceDescription& description, const LineSettings& line,
                                     std::string& error) {
    if (description.addresses.empty()) {
        error = "a device needs an address";
        return std::nullopt;
    }
    SimDevice device(description.type, description.serial, description.addresses);
    device.version.major = description.versionMajor;
    device.version.minor = description.versionMinor;
    // Without a board, the board name falls back to the name DeviceTypeNames gives the type.
    device.version.board =
        description.board.empty() ? DeviceTypeNames::NameOr(description.type) : description.board;
    device.answerDelayMs = description.delayMs;
    device.faults = description.faults;

    ImageBuilder builder;
    // The identification structure carries the main address, the front of the list, and the
    // interface carries the line's baud and parity.
    builder
        .Identification(description.type, description.serial, description.buildTime,
                        description.addresses.front())
        .Rs485Interface(line.baud, line.parity);
    if (!description.name.empty())
        builder.Name(description.name);
    // One channel structure is added for each channel, numbered from 1.
    for (unsigned i = 1; i <= description.channels; ++i)
        builder.Channel("Канал " + std::to_string(i), static_cast<float>(i), 1.0f, 0.0f, 1000);
    builder.Status({50.0f, 50.0f, 1, 1, 1, 0, 25.0f});
    builder.PadTo(description.registers);
    device.configuration = builder.Configuration();
    device.descriptors = builder.Descriptors();

    // A loaded image replaces the built configuration. The built descriptors are dropped, so the
    // device has none unless a descriptors file is also given.
    if (!description.imagePath.empty()) {
        if (!LoadDat("image", description.imagePath, device.configuration, error))
            return std::nullopt;
        // The built descriptors describe the built image, not this one.
        device.descriptors.clear();
    }
    if (!description.descriptorsPath.empty() &&
        !LoadDat("descriptors", description.descriptorsPath, device.descriptors, error))
        return std::nullopt;

    // Channel registers come from the final configuration, so a live channel also refers to a
    // loaded image. For example, channel=2 uses channelRegisters[1], and channel=5 on a
    // three-channel image is refused.
    const std::vector<std::uint16_t> channelRegisters =
        CollectChannelRegisters(device.configuration);
    for (const DeviceDescription::Live& l : description.live) {
        LiveRegisters live = l.live;
        if (l.channel != 0) {
            if (l.channel > channelRegisters.size()) {
                error = "<live> channel=\"" + std::to_string(l.channel) + "\": the device has " +
                        std::to_string(channelRegisters.size()) + " channels";
                return std::nullopt;
            }
            live.reg = channelRegisters[l.channel - 1];
        }
        device.live.push_back(live);
    }
    device.discoveryAnswersMs = description.discoveryAnswersMs;
    // The master reads the named channels of a device with a name structure at
    // the address behind its last one.
    if (!CollectNames(device.configuration).empty() && device.Addresses().back() < kMaxAddress)
        device.registerAddress = static_cast<std::uint8_t>(device.Addresses().back() + 1);

    device.restart = {description.restartMs, description.powerCycle};
    std::vector<std::array<std::uint8_t, FlashLayout::kErrorRecordSize>> records;
    // For errors=2, entries 1 and 2 are written with second values 101 and 102 and times
    // buildTime+60 and buildTime+120.
    for (std::uint32_t entry = 1; entry <= description.errors; ++entry) {
        records.push_back(
            ErrorRecordBytes(entry, 100 + entry, "Ошибка " + std::to_string(entry),
                             static_cast<std::uint32_t>(description.buildTime) + 60 * entry));
    }
    // The two regions touch: a long log runs on into the second.
    WriteErrorRecords(device.flash, FlashLayout::kErrorLogFirst, records);

    // Each input register holds the main address in its high byte plus its index: for address 5
    // the values are 0x0500, 0x0501 and onward. The sum is cut to 16 bits.
    device.inputRegisters.resize(description.inputs);
    for (std::size_t i = 0; i < device.inputRegisters.size(); ++i)
        device.inputRegisters[i] =
            static_cast<std::uint16_t>((description.addresses.front() << 8) + i);
    return device;
}

// Line settings and faults are set before any device is added. On a failure, devices already added
// stay on the line.
int BuildLine(const LineDescription& description, SimLine& line, std::string& error) {
    line.SetSettings(description.settings);
    line.SetLineFaults(description.faults);
    // Every address the master will give each device: its own, and behind them
    // the address of named channels when the image has a name structure (the
    // master's rule). Two devices must not share any of them.
    std::map<std::uint8_t, std::pair<std::uint8_t, bool>> taken;  // -> main address, by name
    for (const auto& d : description.devices) {
        auto device = BuildDevice(d, description.settings, error);
        if (!device)
            return -1;
        const std::uint8_t main = d.addresses.front();
        std::vector<std::pair<std::uint8_t, bool>> addresses;
        for (const std::uint8_t a : device->Addresses())
            addresses.emplace_back(a, false);
        if (device->registerAddress != 0)
            addresses.emplace_back(device->registerAddress, true);
        // All of a device's addresses are checked before any is recorded, so a refused device
        // leaves nothing in taken. The check is only against earlier devices.
        for (const auto& [a, byName] : addresses) {
            const auto other = taken.find(a);
            if (other == taken.end())
                continue;
            const auto [otherMain, otherByName] = other->second;
            if (!byName && !otherByName) {
                error = "address " + std::to_string(a) + " is used twice";
            } else {
                // Example: the device at 5 has a name, so it also gets 6, while another device
                // already uses 6. The message names 5 as the named device and 6 as the plain one;
                // with the order reversed, byName swaps the roles.
                const std::uint8_t named = byName ? main : otherMain;
                const std::uint8_t plain = byName ? otherMain : main;
                error = "the device at address " + std::to_string(named) +
                        " has a name, so the master also gives it address " + std::to_string(a) +
                        ", which the device at address " + std::to_string(plain) + " uses";
            }
            return -1;
        }
        for (const auto& [a, byName] : addresses)
            taken.emplace(a, std::pair(main, byName));
        // AddDevice's own refusals are turned into messages. Any code other than the two named
        // ones is reported as a bad address.
        const int rc = line.AddDevice(std::move(*device));
        if (rc != 0) {
            const std::string address = std::to_string(main);
            error = rc == SimLine::kAddressTaken ? "address " + address + " is used twice"
                    : rc == SimLine::kLineFull   ? "more than 63 devices on the line"
                                                 : "device at " + address + ": bad address";
            return -1;
        }
    }
    return 0;
}

}  // namespace velkor::sim
