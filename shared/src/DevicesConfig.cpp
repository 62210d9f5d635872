#include "shared/DevicesConfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>

#include "shared/XmlKeep.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_settle.h"
#include "velkor/platform/text.h"

namespace velkor::devlist {

namespace {

constexpr double kListVersion = 1.2;

bool ParseUnsigned(const char* text, std::uint64_t max, std::uint64_t* value) {
    std::int64_t v = 0;
    if (!ParseListInteger(text, &v) || v < 0 || static_cast<std::uint64_t>(v) > max)
        return false;
    *value = static_cast<std::uint64_t>(v);
    return true;
}

bool Matches(pugi::xml_node device, std::int32_t type, std::int32_t serial) {
    std::int64_t t = 0, s = 0;
    const pugi::xml_attribute ta = device.attribute("type");
    const pugi::xml_attribute sa = device.attribute("serial");
    return ta && sa && ParseListIdentity(ta.value(), &t) && ParseListIdentity(sa.value(), &s) &&
           t == type && s == serial;
}

void Tell(const ListLog& log, const std::string& text) {
    if (log)
        log(text);
}

// ".unreadable-<UTC time>".
std::string AsideSuffix() {
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::Clock().WallNow());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return std::string(".unreadable-") + stamp;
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

// The attributes in the list's order when the element is new.
void EnsureAttributes(pugi::xml_node node, std::initializer_list<const char*> names) {
    for (const char* a : names)
        if (!node.attribute(a))
            node.append_attribute(a);
}

}  // namespace

CListFileLock::CListFileLock(const std::string& listPath, bool exclusive, int limitMs) {
    const std::string path = listPath + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        openError_ = errno;
        return;
    }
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

namespace {

// Where the list was kept aside stays said whatever fails after.
void Fail(ListProblem* problem, ListFailure what, std::string detail = {}, std::string parse = {},
          int error = 0) {
    if (problem != nullptr)
        *problem = {what, std::move(detail), std::move(parse), error, std::move(problem->keptAs)};
}

// What a load read of the list.
struct ListReading {
    ListLoad load = ListLoad::Missing;
    std::string bytes;          // what was read, also of a list that does not parse
    std::string why;            // why it does not parse
    platform::FileStamp stamp;  // taken before it was read
};

// LoadDeviceList, saying why it gave up in `problem`. Never moves the file.
ListReading LoadList(const std::string& path, pugi::xml_document& doc, const ListLog& log,
                     std::string_view program, ListProblem* problem) {
    const std::string who = std::string(program) + ": ";
    ListReading reading;
    doc.reset();
    reading.stamp = platform::StampFile(path);
    // Opened without waiting and looked at through the descriptor: a FIFO put
    // in the list's place never holds the caller up, whenever it came.
    platform::FileReadResult file =
        platform::ReadRegularFile(path, static_cast<std::size_t>(kMaxListBytes));
    if (file.status == platform::FileReadStatus::NotFound && file.error == ENOENT)
        return reading;
    if (file.status == platform::FileReadStatus::NotRegular) {
        Fail(problem, ListFailure::NotAFile);
        Tell(log, who + path + " is not a regular file; left alone");
        reading.load = ListLoad::NotAFile;
        return reading;
    }
    if (file.status == platform::FileReadStatus::NotFound ||
        file.status == platform::FileReadStatus::Unreadable) {
        Fail(problem, ListFailure::CannotRead, std::strerror(file.error), {}, file.error);
        Tell(log, who + path + " cannot be read: " + std::strerror(file.error));
        reading.load = ListLoad::NotAFile;
        return reading;
    }
    reading.load = ListLoad::Unreadable;
    if (file.status == platform::FileReadStatus::TooLarge) {
        reading.why = WhyListDoesNotParse({}, static_cast<std::int64_t>(file.size));
        return reading;
    }
    // Taken as UTF-8 whatever the declaration says. Comments and the like
    // are kept: a save leaves what it does not write as it was.
    const pugi::xml_parse_result result = doc.load_buffer(
        file.bytes.data(), file.bytes.size(),
        pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype,
        pugi::encoding_utf8);
    if (result) {
        // "<AFCH></AFCH>" stays so, where "<AFCH/>" stays without a text.
        xmlkeep::KeepEndTags(doc, file.bytes);
        reading.load = ListLoad::Loaded;
    } else {
        doc.reset();
        reading.why =
            std::string(result.description()) + " at byte " + std::to_string(result.offset);
    }
    reading.bytes = std::move(file.bytes);
    return reading;
}

// A list that does not parse and has stopped changing is damaged: it stays
// where it is (a writer still at it, after a long pause, goes on writing that
// very file, and the user mends it there), and a copy of what was read is
// kept beside it. A copy of these very bytes kept before (by an earlier
// save, or by the data server) stands for it. Nothing is written over it.
void KeepCopyOfList(const std::string& path, const ListReading& reading, const ListLog& log,
                    std::string_view program, ListProblem* problem) {
    const std::string who = std::string(program) + ": ";
    std::string target = platform::FileBehindLinks(path);
    if (target.empty())
        target = path;
    std::string kept;
    std::string said;
    if (reading.bytes.empty()) {
        said = "it is left as it is";  // too large to be read, so to be copied
    } else {
        const auto slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
        const std::string prefix =
            (slash == std::string::npos ? target : target.substr(slash + 1)) + ".unreadable-";
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(prefix, 0) != 0 || !it->is_regular_file(ec) ||
                it->file_size(ec) != reading.bytes.size())
                continue;
            const platform::FileReadResult copy =
                platform::ReadRegularFile(it->path().string(), reading.bytes.size());
            if (copy && copy.bytes == reading.bytes) {
                kept = it->path().string();
                break;
            }
        }
        if (kept.empty()) {
            struct stat st {};
            const mode_t mode = stat(target.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
            kept = platform::CopyToFreeName(target, AsideSuffix(), reading.bytes, mode);
        }
        said = kept.empty() ? "it is left as it is (no copy could be kept: " +
                                  std::string(std::strerror(errno)) + ")"
                            : "it is left as it is and a copy is kept as " + kept;
    }
    Fail(problem, ListFailure::DoesNotParse, {}, reading.why);
    if (problem != nullptr)
        problem->keptAs = kept;
    Tell(log, who + path + " does not parse (" + reading.why + ") and has not changed for " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(platform::kFileSettleTime)
                          .count()) +
                  " s: it is damaged; " + said +
                  ". Nothing was written: mend the list (or remove it) and save again");
}

}  // namespace

ListLoad LoadDeviceList(const std::string& path, pugi::xml_document& doc, const ListLog& log,
                        std::string_view program) {
    return LoadList(path, doc, log, program, nullptr).load;
}

std::string WhyListDoesNotParse(const std::string& bytes, std::int64_t size) {
    if (size > kMaxListBytes)
        return "it holds " + std::to_string(size) + " bytes, more than " +
               std::to_string(kMaxListBytes);
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(
        bytes.data(), bytes.size(),
        pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype,
        pugi::encoding_utf8);
    if (result)
        return {};
    return std::string(result.description()) + " at byte " + std::to_string(result.offset);
}

std::string RateText(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", hz);
    return text;
}

std::string ListAsideSuffix() {
    return AsideSuffix();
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

bool ParseListIdentity(const char* text, std::int64_t* value) {
    if (text == nullptr)
        return false;
    std::string_view s(text);
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(s[2]))) {
        base = 16;
        s.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (ec != std::errc() || ptr == s.data() ||
        magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    *value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool ParseListDouble(const char* text, double* value) {
    if (text == nullptr)
        return false;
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

std::string FormatListDouble(double value) {
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The shortest text that reads back as the same double: a value read
    // and written again keeps its text.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string FormatListFloat(double value) {
    // Beyond a float's range the narrowing itself would be undefined.
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max() ||
        static_cast<double>(static_cast<float>(value)) != value)
        return FormatListDouble(value);
    // A float widened to double is written as the float it is: 0.001f is
    // "0.001", not the widened double's seventeen digits.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, static_cast<float>(value));
    return std::string(text, result.ptr);
}

std::string ChannelTextAsHeld(const std::string& text, std::size_t units) {
    if (units == 0)
        return {};
    std::vector<char16_t> field(units);
    platform::Utf8ToUtf16Field(text, field.data(), units);
    return platform::Utf16FieldToUtf8(field.data(), units);
}

bool ReadChannelValue(ChannelValue which, const char* text, double* value) {
    double v = 0;
    if (!ParseListDouble(text, &v) || !std::isfinite(v) ||
        std::fabs(v) > std::numeric_limits<float>::max())
        return false;
    // What a client reads is the float: one that holds the value only as 0
    // says something else than the list.
    if (v != 0 && static_cast<float>(v) == 0.0f)
        return false;
    // A sensitivity or gain of 0 would make the channel's scale infinite.
    if (v == 0 && (which == kChannelSense || which == kChannelAmplify))
        return false;
    *value = v;
    return true;
}

std::string FormatListCodes(const std::uint16_t* codes, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(codes[i]);
    }
    return text;
}

pugi::xml_node ListRoot(const pugi::xml_document& doc) {
    for (pugi::xml_node n : doc.children())
        if (n.type() == pugi::node_element)
            return n;
    return {};
}

pugi::xml_node FindDeviceEntry(pugi::xml_node root, std::int32_t type, std::int32_t serial) {
    for (pugi::xml_node d : root.children("Device"))
        if (Matches(d, type, serial))
            return d;
    return {};
}

void SetListValue(pugi::xml_node parent, const char* name, const std::string& text,
                  EntryUpdate update) {
    pugi::xml_node child = parent.child(name);
    if (!child) {
        // The channels stay the entry's last element.
        const pugi::xml_node channels = parent.child("Channels");
        (channels ? parent.insert_child_before(name, channels) : parent.append_child(name))
            .text()
            .set(text.c_str());
        return;
    }
    if (update == EntryUpdate::Set) {
        child.text().set(text.c_str());
        return;
    }
    // An empty element keeps its content, also when it was written with an
    // end tag (kept as an empty text).
    pugi::xml_node first = child.first_child();
    if ((first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata) &&
        *first.value() != 0)
        first.set_value(text.c_str());
}

namespace {

// The text of a value element as a writer finds it: its first child when that
// is text; none for an empty element or one whose first child is an element.
std::optional<std::string_view> HeldText(pugi::xml_node element) {
    const pugi::xml_node first = element.first_child();
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)
        return std::nullopt;
    return std::string_view(first.value());
}

// One item of a value as a number: an integer the list's way, else a double.
struct ItemValue {
    bool integer = false;
    std::int64_t i = 0;
    double d = 0;
};
std::optional<ItemValue> ReadItem(std::string_view item) {
    const std::string text(platform::TrimBlanks(item));
    ItemValue v;
    if (ParseListInteger(text.c_str(), &v.i)) {
        v.integer = true;
        v.d = static_cast<double>(v.i);
        return v;
    }
    if (ParseListDouble(text.c_str(), &v.d))
        return v;
    return std::nullopt;
}

bool SameItem(const ItemValue& a, const ItemValue& b) {
    if (a.integer && b.integer)
        return a.i == b.i;
    return a.d == b.d || (std::isnan(a.d) && std::isnan(b.d));
}

// Every item of `held` reads as a number.
bool Readable(std::string_view held) {
    for (std::size_t at = 0; at <= held.size();) {
        const std::size_t comma = held.find(',', at);
        const std::size_t end = comma == std::string_view::npos ? held.size() : comma;
        if (!ReadItem(held.substr(at, end - at)))
            return false;
        at = end + 1;
    }
    return true;
}

// Two texts that say the same values, item by item ("0x0F" and "15", "2.50"
// and "2.5").
bool SameValues(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (true) {
        const std::size_t ca = a.find(',', i), cb = b.find(',', j);
        const std::size_t ea = ca == std::string_view::npos ? a.size() : ca;
        const std::size_t eb = cb == std::string_view::npos ? b.size() : cb;
        const auto x = ReadItem(a.substr(i, ea - i));
        const auto y = ReadItem(b.substr(j, eb - j));
        if (!x || !y || !SameItem(*x, *y))
            return false;
        if ((ca == std::string_view::npos) != (cb == std::string_view::npos))
            return false;
        if (ca == std::string_view::npos)
            return true;
        i = ca + 1;
        j = cb + 1;
    }
}

}  // namespace

std::vector<std::pair<const char*, std::string>> DeviceEntryValues(pugi::xml_node device,
                                                                   const DeviceEntry& entry,
                                                                   EntryUpdate update) {
    static const knet::AdcInfo kNone{};
    const knet::AdcInfo& b = entry.Block != nullptr ? *entry.Block : kNone;
    const auto count = [](int wanted, std::size_t room) {
        return std::clamp<int>(wanted, 0, static_cast<int>(room));
    };
    const auto text = [](auto v) { return std::to_string(v); };
    // A merge writes its own codes, and the entry's further ones as the
    // device has them now: the data server writes every code of a list. A
    // code the device holds keeps its text, and an item the reader cannot
    // take, with the ones after it, which it does not reach, stays as it is.
    const auto codes = [&](const char* name, const std::uint16_t* list, int n, int size) {
        const auto held = update == EntryUpdate::Merge && device
                              ? HeldText(device.child(name))
                              : std::optional<std::string_view>();
        if (!held || held->empty())
            return FormatListCodes(list, n);
        std::string out;
        bool readable = true;
        int i = 0;
        for (std::size_t at = 0; at <= held->size(); ++i) {
            const std::size_t comma = held->find(',', at);
            const std::size_t end = comma == std::string_view::npos ? held->size() : comma;
            const std::string_view item = held->substr(at, end - at);
            at = end + 1;
            const std::string_view digits = platform::TrimBlanks(item);
            unsigned value = 0;
            const auto [stop, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value);
            readable = readable && !digits.empty() && error == std::errc() &&
                       stop == digits.data() + digits.size() && value <= 0xFFFF;
            if (i > 0)
                out += ',';
            if (readable && i < size && value != list[i])
                out += std::to_string(list[i]);
            else
                out += item;
        }
        for (; readable && i < n; ++i)
            out += (i > 0 ? "," : "") + std::to_string(list[i]);
        return out;
    };
    const auto all = [](const auto& list) { return static_cast<int>(std::size(list)); };
    return {
        {"typeADC", text(b.typeADC)},
        {"Channel", text(b.Channel)},
        {"ChannelDAC", text(b.ChannelDAC)},
        {"HCPChannel", text(b.HCPChannel)},
        {"ModaADC", text(b.ModaADC)},
        {"Rate", text(b.Rate)},
        {"RateDAC", text(b.RateDAC)},
        {"sizeInterrupt", text(b.sizeInterrupt)},
        {"sizeInterruptDAC", text(b.sizeInterruptDAC)},
        {"KodAmplify",
         codes("KodAmplify", b.KodAmplify, count(entry.KodAmplifyCount, std::size(b.KodAmplify)),
               all(b.KodAmplify))},
        {"PRUS", codes("PRUS", b.PRUS, count(entry.PrusCount, std::size(b.PRUS)), all(b.PRUS))},
        {"Atten",
         codes("Atten", b.Atten, count(entry.AttenCount, std::size(b.Atten)), all(b.Atten))},
        {"EnaExtFreq", text(b.EnaExtFreq)},
        {"EnaExtStart", text(b.EnaExtStart)},
        {"ExtOporFreq", FormatListDouble(b.ExtOporFreq)},
        {"ChannelDiff", text(b.ChannelDiff)},
        {"DigitalInput", text(b.DigitalInput)},
        {"DigitalOutput", text(b.DigitalOutput)},
        {"DigitalOutEnable", text(b.DigitalOutEnable)},
        {"EnaExtFreqDAC", text(b.EnaExtFreqDAC)},
        {"EnaExtStartDAC", text(b.EnaExtStartDAC)},
        {"ExtFreqDAC", FormatListDouble(entry.ExtFreqDac)},
        {"MasterSync", text(entry.MasterSync)},
        // The sampling frequencies the user chose: the rate codes alone do not
        // give them.
        {"FreqADC", FormatListDouble(b.FreqADC)},
        {"FreqDAC", FormatListDouble(b.FreqDAC)},
    };
}

pugi::xml_node WriteDeviceEntry(pugi::xml_node root, const DeviceEntry& entry, EntryUpdate update,
                                const std::vector<std::string>* only) {
    pugi::xml_node device = FindDeviceEntry(root, entry.Type, entry.Serial);
    const bool fresh = !device;
    if (fresh)
        device = root.append_child("Device");
    // Of an entry that is there, only the values the caller names.
    const auto wanted = [&](const char* name) {
        return fresh || only == nullptr ||
               std::find(only->begin(), only->end(), name) != only->end();
    };
    if (fresh || only == nullptr) {
        EnsureAttributes(device, {"name", "type", "serial"});
        device.attribute("name").set_value(entry.Name.c_str());
        device.attribute("type").set_value(std::to_string(entry.Type).c_str());
        device.attribute("serial").set_value(std::to_string(entry.Serial).c_str());
    }
    for (const auto& [name, text] : DeviceEntryValues(device, entry, update)) {
        if (!wanted(name))
            continue;
        if (update == EntryUpdate::Merge && only == nullptr) {
            // A save of what the device has keeps the text of a value it has
            // as the entry says it, and a text the list's reader does not
            // understand: what the user wrote there is theirs.
            const bool list = std::strcmp(name, "KodAmplify") == 0 ||
                              std::strcmp(name, "PRUS") == 0 || std::strcmp(name, "Atten") == 0;
            if (const auto held = HeldText(device.child(name));
                held && !held->empty() && ((!list && !Readable(*held)) || SameValues(*held, text)))
                continue;
        }
        // A value the user changed is written whatever the entry held.
        SetListValue(device, name, text, only != nullptr ? EntryUpdate::Set : update);
    }
    pugi::xml_node channels = device.child("Channels");
    // A change of some values adds nothing else to the entry: a Channels
    // element comes with the first channel the caller writes into it.
    if (!channels && (fresh || only == nullptr))
        channels = device.append_child("Channels");
    return channels;
}

void WriteChannelEntry(pugi::xml_node channels, const ChannelEntry& c, EntryUpdate update) {
    const std::string id = std::to_string(c.Index);
    pugi::xml_node ch;
    for (pugi::xml_node n : channels.children()) {
        if (n.type() != pugi::node_element ||
            (update == EntryUpdate::Set && std::strcmp(n.name(), "Channel") != 0))
            continue;
        if (std::strcmp(n.attribute("id").value(), id.c_str()) == 0) {
            ch = n;
            break;
        }
    }
    if (ch && !c.Enabled) {
        if (!ch.attribute("enabled"))
            ch.append_attribute("enabled");
        ch.attribute("enabled").set_value("false");
        return;
    }
    // A new entry gets every value; one that is there only what is known.
    const unsigned known = ch ? c.Known : kAllChannelValues;
    if (!ch)
        ch = channels.append_child("Channel");
    EnsureAttributes(ch, {"id", "name", "units", "enabled"});
    ch.attribute("id").set_value(id.c_str());
    if (known & kChannelName)
        ch.attribute("name").set_value(c.Name.c_str());
    if (known & kChannelUnits)
        ch.attribute("units").set_value(c.Units.c_str());
    ch.attribute("enabled").set_value(c.Enabled ? "true" : "false");
    const auto number = [&c](double v) {
        return c.FloatValues ? FormatListFloat(v) : FormatListDouble(v);
    };
    const auto value = [&](unsigned bit, const char* name, const std::string& text) {
        if (known & bit)
            SetListValue(ch, name, text, update);
    };
    value(kChannelSense, "Sense", number(c.Sense));
    value(kChannelAmplify, "Amplify", number(c.Amplify));
    value(kChannelPreamplifier, "Preamplifier", std::to_string(c.Preamplifier));
    value(kChannelReference, "Reference", number(c.Reference));
    value(kChannelShift, "Shift", number(c.Shift));
    value(kChannelAfch, "AFCH", c.Afch);
}

std::string FormatDeviceList(pugi::xml_document& doc, std::size_t sizeHint) {
    // The declaration: version 1.0, no encoding attribute.
    for (pugi::xml_node n = doc.first_child(); n;) {
        pugi::xml_node next = n.next_sibling();
        if (n.type() == pugi::node_declaration)
            doc.remove_child(n);
        n = next;
    }
    pugi::xml_node declaration = doc.prepend_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    // Straight into one string: a stream would copy the whole list once more.
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, std::size_t size) override {
            text.append(static_cast<const char*>(data), size);
        }
    } writer;
    writer.text.reserve(sizeHint);
    doc.save(writer, "    ", pugi::format_indent | pugi::format_no_declaration,
             pugi::encoding_utf8);
    return std::move(writer.text);
}

bool UpdateDeviceList(const std::string& path, const std::function<void(pugi::xml_node)>& change,
                      const ListLog& log, std::string_view program, ListProblem* problem,
                      DamagedList damaged, platform::FileStamp* stamp) {
    if (problem != nullptr)
        *problem = {};
    const std::string who = std::string(program) + ": ";
    // A list that does not parse may be in the middle of being written by a
    // program that does not take the lock (an editor, a copy over a network
    // share): it is read again, without the lock, until it stops changing.
    platform::FileSettle settle;
    const platform::Nanoseconds end = platform::Clock().SteadyNow() + platform::kFileSettleLimit;
    platform::Nanoseconds wait{0};
    // One look under the lock: the result, or none when the list is to be
    // read again once `wait` has passed (the lock is not held meanwhile).
    const auto attempt = [&]() -> std::optional<bool> {
        CListFileLock lock(path, true);
        if (lock.OpenError() != 0) {
            // Not another program's doing: its folder is gone or closed to us.
            const std::string reason = std::strerror(lock.OpenError());
            Fail(problem, ListFailure::NotWritten, reason, {}, lock.OpenError());
            Tell(log, who + path + " cannot be written: " + reason);
            return false;
        }
        if (!lock.Held()) {
            Fail(problem, ListFailure::Locked);
            Tell(log, who + path + " is locked by another program; not written");
            return false;
        }
        std::size_t sizeHint = 4096;
        if (struct stat st{}; stat(path.c_str(), &st) == 0)
            sizeHint += static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, kMaxListBytes));
        pugi::xml_document doc;
        ListReading reading = LoadList(path, doc, log, program, problem);
        if (reading.load == ListLoad::NotAFile)
            return false;
        if (reading.load == ListLoad::Unreadable) {
            if (damaged == DamagedList::LeaveAlone) {
                Fail(problem, ListFailure::DoesNotParse, {}, reading.why);
                Tell(log, who + path + " does not parse (" + reading.why + "); not written");
                return false;
            }
            if (!settle.Settled(reading.stamp, reading.bytes)) {
                const platform::Nanoseconds now = platform::Clock().SteadyNow();
                if (now >= end) {
                    Fail(problem, ListFailure::BeingWritten, {}, reading.why);
                    Tell(log, who + path + " does not parse (" + reading.why +
                                  ") and is still changing: another program is writing it; "
                                  "not written");
                    return false;
                }
                wait = std::min({platform::Nanoseconds{std::chrono::milliseconds(100)}, end - now,
                                 std::max(settle.Left(), platform::Nanoseconds{1'000'000})});
                return std::nullopt;
            }
            KeepCopyOfList(path, reading, log, program, problem);
            return false;
        }
        pugi::xml_node root = ListRoot(doc);
        double version = 0;
        if (root && (!ParseListDouble(root.attribute("version").value(), &version) ||
                     version < kListVersion)) {
            doc.remove_child(root);
            root = {};
        }
        if (!root)
            root = doc.append_child("Config");
        if (!root.attribute("version"))
            root.append_attribute("version");
        root.attribute("version").set_value("1.2");
        if (change)
            change(root);
        const std::string text = FormatDeviceList(doc, sizeHint);
        // A list that says what it said is left as it is: its readers would
        // take a new write for a change.
        if (reading.load == ListLoad::Loaded && text == reading.bytes) {
            if (stamp != nullptr)
                *stamp = reading.stamp;
            return true;
        }
        if (!platform::WriteFileAtomically(path, text, std::nullopt, stamp)) {
            // The earlier list stays as it was; the caller and the log learn why.
            const int error = errno;
            const std::string reason = std::strerror(error);
            Fail(problem, ListFailure::NotWritten, reason, {}, error);
            Tell(log, who + path + " cannot be written: " + reason);
            return false;
        }
        return true;
    };
    for (;;) {
        if (const std::optional<bool> done = attempt())
            return *done;
        platform::Clock().SleepFor(wait);
    }
}

bool CDevicesConfig::FindDevice(const std::string& path, std::int32_t type, std::int32_t serial,
                                const ListLog& log) {
    auto doc = std::make_shared<pugi::xml_document>();
    {
        CListFileLock lock(path, false);
        loaded_ = LoadDeviceList(path, *doc, log, program_);
    }
    if (loaded_ != ListLoad::Loaded) {
        doc_.reset();
        device_ = {};
        version_ = 0;
        return false;
    }
    return FindDeviceIn(std::move(doc), type, serial, log);
}

bool CDevicesConfig::FindDeviceIn(std::shared_ptr<const pugi::xml_document> list, std::int32_t type,
                                  std::int32_t serial, const ListLog& log) {
    doc_ = std::move(list);
    device_ = {};
    version_ = 0;
    log_ = log;
    where_ = "device type " + std::to_string(type) + " serial " + std::to_string(serial);
    if (!doc_)
        return false;
    const pugi::xml_node root = ListRoot(*doc_);
    double version = 0;
    if (ParseListDouble(root.attribute("version").value(), &version))
        version_ = version;
    device_ = FindDeviceEntry(root, type, serial);
    return static_cast<bool>(device_);
}

void CDevicesConfig::SelectEntry(pugi::xml_node entry, const ListLog& log) {
    doc_.reset();
    device_ = entry;
    version_ = 0;
    log_ = log;
    where_ = "device type " + std::string(entry.attribute("type").value()) + " serial " +
             entry.attribute("serial").value();
    const pugi::xml_node root = entry.parent();
    double version = 0;
    if (root && ParseListDouble(root.attribute("version").value(), &version))
        version_ = version;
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
    if (!ParseListDouble(child.text().get(), &v))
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
    if (!device_ || !ParseListDouble(device_.child(element).text().get(), &v))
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
                Tell(log_, program_ + ": devices.cfg, " + where_ + ", channel " +
                               std::to_string(index) + ": <" + element + "> \"" +
                               c.child(element).text().get() +
                               "\" is not a usable value; the channel keeps its default");
        };
        double v = 0;
        if (ReadChannelValue(kChannelSense, c.child("Sense").text().get(), &v))
            r.Sense = v;
        else
            refused("Sense");
        if (ReadChannelValue(kChannelAmplify, c.child("Amplify").text().get(), &v))
            r.Amplify = v;
        else
            refused("Amplify");
        std::int64_t p = 0;
        if (ParseListInteger(c.child("Preamplifier").text().get(), &p) && p >= INT32_MIN &&
            p <= INT32_MAX)
            r.Preamplifier = static_cast<std::int32_t>(p);
        else
            refused("Preamplifier");
        if (ReadChannelValue(kChannelReference, c.child("Reference").text().get(), &v))
            r.Reference = v;
        else
            refused("Reference");
        if (ReadChannelValue(kChannelShift, c.child("Shift").text().get(), &v))
            r.Shift = v;
        else
            refused("Shift");
        r.Afch = c.child("AFCH").text().get();
        channels.push_back(std::move(r));
    }
    return static_cast<int>(channels.size());
}

namespace {

constexpr int kListCodes = 32;

// A comma-separated list of decimal 16-bit codes: stored from the start up to
// the first value that does not convert, at most 32. False when it stopped at
// such a value.
bool ApplyCodes(const std::string& list, std::uint16_t* codes) {
    std::string_view text(list);
    for (int i = 0; i < kListCodes && !text.empty(); ++i) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
        if (item.empty() || ec != std::errc() || ptr != item.data() + item.size() || value > 0xFFFF)
            return false;
        codes[i] = static_cast<std::uint16_t>(value);
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
    return true;
}

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

}  // namespace

void CDevicesConfig::PutEntryInto(knet::AdcInfo& block) const {
    const std::string lead = program_ + ": devices.cfg, " + where_ + ": ";
    // One element into its field: a value that is there but does not read
    // leaves the device's setting and is reported.
    const auto take = [&](const char* element, auto* field, auto read) {
        std::remove_pointer_t<decltype(field)> value{};
        switch ((this->*read)(element, &value)) {
            case ListValue::Read:
                *field = value;
                break;
            case ListValue::Missing:
                *field = {};
                break;
            case ListValue::Unreadable:
                if (log_)
                    log_(lead + "<" + element + "> \"" + GetText(element) +
                         "\" cannot be read; the device keeps its setting");
                break;
        }
    };
    const auto u32 = &CDevicesConfig::ReadUint32;
    const auto u16 = &CDevicesConfig::ReadUint16;
    take("Channel", &block.Channel, u32);
    take("ChannelDiff", &block.ChannelDiff, u32);
    take("EnaExtFreq", &block.EnaExtFreq, u16);
    take("EnaExtFreqDAC", &block.EnaExtFreqDAC, u16);
    take("EnaExtStart", &block.EnaExtStart, u16);
    take("EnaExtStartDAC", &block.EnaExtStartDAC, u16);
    take("ExtOporFreq", &block.ExtOporFreq, &CDevicesConfig::ReadDouble);
    take("HCPChannel", &block.HCPChannel, u32);
    take("DigitalOutEnable", &block.DigitalOutEnable, u32);
    take("DigitalOutput", &block.DigitalOutput, u32);
    take("ModaADC", &block.ModaADC, u16);
    take("Rate", &block.Rate, u32);
    take("RateDAC", &block.RateDAC, u32);
    // The sampling frequencies the list holds are the ones the user chose;
    // a list without them (or 0, a device without a DAC) leaves the device's
    // own.
    for (const auto& [element, field] :
         {std::pair{"FreqADC", &block.FreqADC}, std::pair{"FreqDAC", &block.FreqDAC}}) {
        double hz = 0;
        const ListValue read = ReadDouble(element, &hz);
        if (read == ListValue::Read && std::isfinite(hz) && hz > 0)
            *field = hz;
        else if (read != ListValue::Missing && !(read == ListValue::Read && hz == 0) && log_)
            log_(lead + "<" + element + "> \"" + GetText(element) +
                 "\" is not a usable frequency; the device keeps its setting");
    }
    for (const char* element : {"KodAmplify", "PRUS"})
        if (!ApplyCodes(GetText(element),
                        std::strcmp(element, "PRUS") == 0 ? block.PRUS : block.KodAmplify) &&
            log_)
            log_(lead + "<" + element + "> \"" + GetText(element) +
                 "\" stops at a value that cannot be read; the codes from there on stay");
}

std::vector<RefusedValue> RefusedValues(const knet::AdcInfo& now, const knet::AdcInfo& wanted,
                                        const DeviceLimits& limits) {
    using Why = RefusedValue::Why;
    std::vector<RefusedValue> found;
    const int channels = std::clamp<int>(now.QuantityChannelADC, 0, 32);
    const std::uint32_t all = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    for (const auto& [element, mask] :
         {std::pair{"Channel", wanted.Channel}, std::pair{"ChannelDiff", wanted.ChannelDiff},
          std::pair{"HCPChannel", wanted.HCPChannel}})
        if ((mask & ~all) != 0)
            found.push_back({Why::NoSuchChannels, element, mask, 0, channels});
    if (wanted.HCPChannel != 0 && (wanted.HCPChannel & ~all) == 0 && limits.NoIcpInputs)
        found.push_back({Why::NoIcpInputs, "HCPChannel", wanted.HCPChannel, 0, 0});
    if (limits.GainRanges > 0)
        for (int c = 0; c < kListCodes; ++c)
            if (wanted.KodAmplify[c] >= limits.GainRanges &&
                wanted.KodAmplify[c] != now.KodAmplify[c])
                found.push_back(
                    {Why::GainCode, "KodAmplify", wanted.KodAmplify[c], c, limits.GainRanges - 1});
    // A rate the device cannot run: it runs at another one (the nearest it
    // has) and says nothing, so its own is no answer to the entry.
    for (const auto& [element, want, have, rates] :
         {std::tuple{"FreqADC", wanted.FreqADC, now.FreqADC, &limits.AdcRates},
          std::tuple{"FreqDAC", wanted.FreqDAC, now.FreqDAC, &limits.DacRates}})
        if (want != have && !rates->empty() &&
            std::find(rates->begin(), rates->end(), static_cast<float>(want)) == rates->end()) {
            RefusedValue v{Why::Rate, element, 0, 0, 0};
            v.Hz = want;
            v.Rates = *rates;
            found.push_back(std::move(v));
        }
    if (!found.empty())
        return found;
    const auto note = [&](const char* element, bool same) {
        if (!same)
            found.push_back({Why::Differs, element, 0, 0, 0});
    };
    note("Channel", wanted.Channel == now.Channel);
    note("ChannelDiff", wanted.ChannelDiff == now.ChannelDiff);
    note("HCPChannel", wanted.HCPChannel == now.HCPChannel);
    note("EnaExtFreq", wanted.EnaExtFreq == now.EnaExtFreq);
    note("EnaExtFreqDAC", wanted.EnaExtFreqDAC == now.EnaExtFreqDAC);
    note("EnaExtStart", wanted.EnaExtStart == now.EnaExtStart);
    note("EnaExtStartDAC", wanted.EnaExtStartDAC == now.EnaExtStartDAC);
    note("ExtOporFreq", std::memcmp(&wanted.ExtOporFreq, &now.ExtOporFreq, 8) == 0);
    note("DigitalOutEnable", wanted.DigitalOutEnable == now.DigitalOutEnable);
    note("DigitalOutput", wanted.DigitalOutput == now.DigitalOutput);
    note("ModaADC", wanted.ModaADC == now.ModaADC);
    note("Rate", wanted.Rate == now.Rate);
    note("RateDAC", wanted.RateDAC == now.RateDAC);
    note("FreqADC", std::memcmp(&wanted.FreqADC, &now.FreqADC, 8) == 0);
    note("FreqDAC", std::memcmp(&wanted.FreqDAC, &now.FreqDAC, 8) == 0);
    note("KodAmplify", std::memcmp(wanted.KodAmplify, now.KodAmplify, sizeof now.KodAmplify) == 0);
    note("PRUS", std::memcmp(wanted.PRUS, now.PRUS, sizeof now.PRUS) == 0);
    return found;
}

std::string RefusedValuesText(const std::vector<RefusedValue>& values) {
    using Why = RefusedValue::Why;
    std::string text;
    std::string differ;
    for (const RefusedValue& v : values) {
        std::string one;
        switch (v.Reason) {
            case Why::NoSuchChannels:
                one = "<" + v.Element + "> " + Hex(v.Value) +
                      " names channels the device does not have (it has " +
                      std::to_string(v.Limit) + ")";
                break;
            case Why::NoIcpInputs:
                one = "<HCPChannel> " + Hex(v.Value) +
                      " asks for ICP inputs, which the device does not have";
                break;
            case Why::GainCode:
                one = "<KodAmplify> code " + std::to_string(v.Value) + " for channel " +
                      std::to_string(v.Channel) + " (the device has gain codes 0 to " +
                      std::to_string(v.Limit) + ")";
                break;
            case Why::Rate: {
                std::string rates;
                for (const float r : v.Rates)
                    rates += (rates.empty() ? "" : ", ") + RateText(r);
                one = "<" + v.Element + "> " + RateText(v.Hz) +
                      " Hz is none of the device's sampling frequencies (" + rates + " Hz)";
                break;
            }
            case Why::Differs:
                differ += std::string(differ.empty() ? "" : ", ") + "<" + v.Element + ">";
                continue;
        }
        text += (text.empty() ? "" : "; ") + one;
    }
    if (!text.empty())
        return text;
    return "one of " + (differ.empty() ? std::string("its values") : differ) +
           ", where the entry asks for other settings than the device has";
}

}  // namespace velkor::devlist
