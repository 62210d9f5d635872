#include "velkor/dataserver/DevicesConfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "velkor/platform/atomic_file.h"
#include "velkor/platform/text.h"

namespace velkor::dataserver {

namespace {

constexpr double kListVersion = 1.2;
constexpr int kSavedCodes = 32;
constexpr int kSavedAtten = 4;

bool ParseUnsigned(const char* text, std::uint64_t max, std::uint64_t* value) {
    std::int64_t v = 0;
    if (!ParseListInteger(text, &v) || v < 0 || static_cast<std::uint64_t>(v) > max)
        return false;
    *value = static_cast<std::uint64_t>(v);
    return true;
}

bool ParseDouble(const char* text, double* value) {
    std::string_view s(text);
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return false;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
    return ec == std::errc() && ptr == s.data() + s.size();
}

std::string Codes(const std::uint16_t* codes, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(codes[i]);
    }
    return text;
}

// Sets the text of a child element, creating it at the end when missing.
void SetChild(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node child = parent.child(name);
    if (!child)
        child = parent.append_child(name);
    child.text().set(text.c_str());
}

bool Matches(pugi::xml_node device, std::int32_t type, std::int32_t serial) {
    std::int64_t t = 0, s = 0;
    const pugi::xml_attribute ta = device.attribute("type");
    const pugi::xml_attribute sa = device.attribute("serial");
    return ta && sa && ParseListInteger(ta.value(), &t) && ParseListInteger(sa.value(), &s) &&
           t == type && s == serial;
}

pugi::xml_node FindEntry(pugi::xml_node root, std::int32_t type, std::int32_t serial) {
    for (pugi::xml_node d : root.children("Device"))
        if (Matches(d, type, serial))
            return d;
    return {};
}

pugi::xml_node FirstElement(const pugi::xml_document& doc) {
    for (pugi::xml_node n : doc.children())
        if (n.type() == pugi::node_element)
            return n;
    return {};
}

void Tell(const ListLog& log, const std::string& text) {
    if (log)
        log(text);
}

std::string FileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<list>.unreadable-<UTC time>", with a number when that name is taken.
std::string AsideName(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = path + ".unreadable-" + stamp;
    std::string name = base;
    struct stat st {};
    for (int n = 1; lstat(name.c_str(), &st) == 0 && n < 1000; ++n)
        name = base + "-" + std::to_string(n);
    return name;
}

template <class T>
ListValue ReadUnsigned(pugi::xml_node device, const char* element, std::uint64_t max, T* out) {
    const pugi::xml_node child = device ? device.child(element) : pugi::xml_node();
    if (!child)
        return ListValue::Missing;
    std::uint64_t v = 0;
    if (!ParseUnsigned(child.text().get(), max, &v))
        return ListValue::Unreadable;
    *out = static_cast<T>(v);
    return ListValue::Read;
}

}  // namespace

CListFileLock::CListFileLock(const std::string& listPath, bool exclusive, int limitMs) {
    const std::string path = listPath + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        fd_ = -1;
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
            close(fd_);
            fd_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CListFileLock::~CListFileLock() {
    if (fd_ >= 0)
        close(fd_);
}

ListLoad LoadDeviceList(const std::string& path, pugi::xml_document& doc, bool exclusive,
                        const ListLog& log) {
    doc.reset();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return ListLoad::Missing;
        Tell(log, "KivServer: " + path + " cannot be read: " + std::strerror(errno));
        return ListLoad::NotAFile;
    }
    if (!S_ISREG(st.st_mode)) {
        Tell(log, "KivServer: " + path + " is not a regular file; left alone");
        return ListLoad::NotAFile;
    }
    std::string why;
    if (st.st_size > CDevicesConfig::kMaxBytes) {
        why = "it holds " + std::to_string(st.st_size) + " bytes, more than " +
              std::to_string(CDevicesConfig::kMaxBytes);
    } else {
        // Taken as UTF-8 whatever the declaration says.
        const pugi::xml_parse_result result =
            doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_utf8);
        if (result)
            return ListLoad::Loaded;
        if (result.status == pugi::status_file_not_found)
            return ListLoad::Missing;
        doc.reset();
        why = std::string(result.description()) + " at byte " + std::to_string(result.offset);
    }
    if (!exclusive)
        return ListLoad::Unreadable;
    const std::string aside = AsideName(path);
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        Tell(log, "KivServer: " + path + " does not parse (" + why +
                      ") and cannot be kept aside: " + std::strerror(errno));
        return ListLoad::NotAFile;
    }
    Tell(log, "KivServer: " + path + " does not parse (" + why + "); kept as " + FileName(aside) +
                  ", its entries are not rewritten");
    return ListLoad::KeptAside;
}

bool ParseListInteger(const char* text, std::int64_t* value) {
    if (text == nullptr)
        return false;
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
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
    if (s.empty() || s.front() == '-' || s.front() == '+')
        return false;
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || ptr != s.data() + s.size() ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    *value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

std::string FormatListDouble(double value) {
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
    return std::string(text, result.ptr);
}

bool CDevicesConfig::FindDevice(const std::string& path, std::int32_t type, std::int32_t serial,
                                const ListLog& log) {
    device_ = {};
    version_ = 0;
    log_ = log;
    where_ = "device type " + std::to_string(type) + " serial " + std::to_string(serial);
    ListLoad loaded = ListLoad::Missing;
    {
        CListFileLock lock(path, false);
        loaded = LoadDeviceList(path, doc_, false, log);
    }
    if (loaded == ListLoad::Unreadable) {
        // Kept aside under the writers' lock, unless a writer mended it meanwhile.
        CListFileLock lock(path, true);
        if (!lock.Held())
            return false;
        loaded = LoadDeviceList(path, doc_, true, log);
    }
    if (loaded != ListLoad::Loaded)
        return false;
    const pugi::xml_node root = FirstElement(doc_);
    double version = 0;
    if (ParseDouble(root.attribute("version").value(), &version))
        version_ = version;
    device_ = FindEntry(root, type, serial);
    return static_cast<bool>(device_);
}

ListValue CDevicesConfig::ReadUint32(const char* element, std::uint32_t* value) const {
    return ReadUnsigned(device_, element, 0xFFFFFFFFu, value);
}

ListValue CDevicesConfig::ReadUint16(const char* element, std::uint16_t* value) const {
    return ReadUnsigned(device_, element, 0xFFFF, value);
}

ListValue CDevicesConfig::ReadDouble(const char* element, double* value) const {
    const pugi::xml_node child = device_ ? device_.child(element) : pugi::xml_node();
    if (!child)
        return ListValue::Missing;
    double v = 0;
    if (!ParseDouble(child.text().get(), &v))
        return ListValue::Unreadable;
    *value = v;
    return ListValue::Read;
}

std::uint32_t CDevicesConfig::GetUint32(const char* element) const {
    std::uint64_t v = 0;
    if (!device_ || !ParseUnsigned(device_.child(element).text().get(), 0xFFFFFFFFu, &v))
        return 0;
    return static_cast<std::uint32_t>(v);
}

std::uint16_t CDevicesConfig::GetUint16(const char* element) const {
    std::uint64_t v = 0;
    if (!device_ || !ParseUnsigned(device_.child(element).text().get(), 0xFFFF, &v))
        return 0;
    return static_cast<std::uint16_t>(v);
}

double CDevicesConfig::GetDouble(const char* element) const {
    double v = 0;
    if (!device_ || !ParseDouble(device_.child(element).text().get(), &v))
        return 0;
    return v;
}

std::string CDevicesConfig::GetText(const char* element) const {
    return device_ ? device_.child(element).text().get() : std::string();
}

int CDevicesConfig::ReadChannels(std::vector<ChannelRecord>& channels) const {
    channels.clear();
    if (!device_)
        return 0;
    for (pugi::xml_node c : device_.child("Channels").children()) {
        if (c.type() != pugi::node_element)
            continue;
        ChannelRecord r;
        r.Name = c.attribute("name").value();
        r.Units = c.attribute("units").value();
        r.Enabled = c.attribute("enabled").as_bool();
        // A missing or unreadable calibration value keeps the channel default:
        // a sensitivity or gain of 0 would make the channel's scale infinite.
        // One that is there but cannot be used is reported.
        const int index = static_cast<int>(channels.size());
        auto refused = [&](const char* element) {
            if (c.child(element))
                Tell(log_, "KivServer: devices.cfg, " + where_ + ", channel " +
                               std::to_string(index) + ": <" + element + "> \"" +
                               c.child(element).text().get() +
                               "\" is not a usable value; the channel keeps its default");
        };
        double v = 0;
        if (ParseDouble(c.child("Sense").text().get(), &v) && v != 0 && std::isfinite(v))
            r.Sense = v;
        else
            refused("Sense");
        if (ParseDouble(c.child("Amplify").text().get(), &v) && v != 0 && std::isfinite(v))
            r.Amplify = v;
        else
            refused("Amplify");
        std::int64_t p = 0;
        if (ParseListInteger(c.child("Preamplifier").text().get(), &p) && p >= INT32_MIN &&
            p <= INT32_MAX)
            r.Preamplifier = static_cast<std::int32_t>(p);
        else
            refused("Preamplifier");
        if (ParseDouble(c.child("Reference").text().get(), &v) && std::isfinite(v))
            r.Reference = v;
        else
            refused("Reference");
        if (ParseDouble(c.child("Shift").text().get(), &v) && std::isfinite(v))
            r.Shift = v;
        else
            refused("Shift");
        r.Afch = c.child("AFCH").text().get();
        channels.push_back(std::move(r));
    }
    return static_cast<int>(channels.size());
}

bool CDevicesConfig::Save(const std::string& path, const knet::AdcInfo& b, double extFreqDac,
                          std::int32_t masterSync, std::int32_t type, std::int32_t serial,
                          int firstChannel, const SrvChanParam* params, int paramCount,
                          const ListLog& log) {
    CListFileLock lock(path, true);
    if (!lock.Held()) {
        Tell(log, "KivServer: " + path + " is locked by another program; not written");
        return false;
    }
    // A list that is kept aside leaves its permissions to the new one.
    std::optional<mode_t> mode;
    if (struct stat st{}; stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    pugi::xml_document doc;
    const ListLoad loaded = LoadDeviceList(path, doc, true, log);
    if (loaded == ListLoad::NotAFile)
        return false;
    if (loaded != ListLoad::KeptAside)
        mode.reset();
    pugi::xml_node root = FirstElement(doc);
    double version = 0;
    if (root &&
        (!ParseDouble(root.attribute("version").value(), &version) || version < kListVersion)) {
        doc.remove_child(root);
        root = {};
    }
    if (!root)
        root = doc.append_child("Config");
    if (!root.attribute("version"))
        root.append_attribute("version");
    root.attribute("version").set_value("1.2");

    pugi::xml_node device = FindEntry(root, type, serial);
    if (!device)
        device = root.append_child("Device");
    for (const char* a : {"name", "type", "serial"})
        if (!device.attribute(a))
            device.append_attribute(a);
    device.attribute("name").set_value(platform::Cp1251FieldToUtf8(b.Name, sizeof b.Name).c_str());
    device.attribute("type").set_value(std::to_string(type).c_str());
    device.attribute("serial").set_value(std::to_string(serial).c_str());

    SetChild(device, "typeADC", std::to_string(b.typeADC));
    SetChild(device, "Channel", std::to_string(b.Channel));
    SetChild(device, "ChannelDAC", std::to_string(b.ChannelDAC));
    SetChild(device, "HCPChannel", std::to_string(b.HCPChannel));
    SetChild(device, "ModaADC", std::to_string(b.ModaADC));
    SetChild(device, "Rate", std::to_string(b.Rate));
    SetChild(device, "RateDAC", std::to_string(b.RateDAC));
    SetChild(device, "sizeInterrupt", std::to_string(b.sizeInterrupt));
    SetChild(device, "sizeInterruptDAC", std::to_string(b.sizeInterruptDAC));
    SetChild(device, "KodAmplify", Codes(b.KodAmplify, kSavedCodes));
    SetChild(device, "PRUS", Codes(b.PRUS, kSavedCodes));
    SetChild(device, "Atten", Codes(b.Atten, kSavedAtten));
    SetChild(device, "EnaExtFreq", std::to_string(b.EnaExtFreq));
    SetChild(device, "EnaExtStart", std::to_string(b.EnaExtStart));
    SetChild(device, "ExtOporFreq", FormatListDouble(b.ExtOporFreq));
    SetChild(device, "ChannelDiff", std::to_string(b.ChannelDiff));
    SetChild(device, "DigitalInput", std::to_string(b.DigitalInput));
    SetChild(device, "DigitalOutput", std::to_string(b.DigitalOutput));
    SetChild(device, "DigitalOutEnable", std::to_string(b.DigitalOutEnable));
    SetChild(device, "EnaExtFreqDAC", std::to_string(b.EnaExtFreqDAC));
    SetChild(device, "EnaExtStartDAC", std::to_string(b.EnaExtStartDAC));
    SetChild(device, "ExtFreqDAC", FormatListDouble(extFreqDac));
    SetChild(device, "MasterSync", std::to_string(masterSync));
    pugi::xml_node channels = device.child("Channels");
    if (!channels)
        channels = device.append_child("Channels");

    const int count = std::min<int>(32, b.QuantityChannelADC);
    for (int i = 0; i < count; ++i) {
        const int p = firstChannel + i;
        if (params == nullptr || p < 0 || p >= paramCount)
            break;
        const SrvChanParam& param = params[p];
        const std::string id = std::to_string(i);
        pugi::xml_node ch;
        for (pugi::xml_node c : channels.children("Channel"))
            if (std::strcmp(c.attribute("id").value(), id.c_str()) == 0) {
                ch = c;
                break;
            }
        if (!ch)
            ch = channels.append_child("Channel");
        for (const char* a : {"id", "name", "units", "enabled"})
            if (!ch.attribute(a))
                ch.append_attribute(a);
        ch.attribute("id").set_value(id.c_str());
        ch.attribute("name").set_value(platform::Utf16FieldToUtf8(param.Name, 400).c_str());
        ch.attribute("units").set_value(platform::Utf16FieldToUtf8(param.Units, 200).c_str());
        ch.attribute("enabled").set_value("true");
        SetChild(ch, "Sense", FormatListDouble(param.Sense));
        SetChild(ch, "Amplify", FormatListDouble(param.Amplify));
        SetChild(ch, "Preamplifier", std::to_string(param.Preamplifier));
        SetChild(ch, "Reference", FormatListDouble(param.Reference));
        SetChild(ch, "Shift", FormatListDouble(param.Shift));
        SetChild(ch, "AFCH", platform::Cp1251FieldToUtf8(param.Text, sizeof param.Text));
    }

    // The declaration: version 1.0, no encoding attribute.
    for (pugi::xml_node n = doc.first_child(); n;) {
        pugi::xml_node next = n.next_sibling();
        if (n.type() == pugi::node_declaration)
            doc.remove_child(n);
        n = next;
    }
    pugi::xml_node declaration = doc.prepend_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    std::ostringstream out;
    doc.save(out, "    ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return platform::WriteFileAtomically(path, out.str(), mode);
}

}  // namespace velkor::dataserver
