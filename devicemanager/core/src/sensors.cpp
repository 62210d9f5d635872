#include "velkor/devicemanager/sensors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <thread>
#include <type_traits>

#include "velkor/devicemanager/ui/string_ids.h"
#include "velkor/devicemanager/ui/string_table.h"
#include "velkor/platform/atomic_file.h"
#include "velkor/platform/file_read.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/text.h"

namespace velkor::sensors {

namespace sid = strings::id;

namespace {

// from_chars takes no "+": one leading plus is skipped when a digit or a
// point follows (so "+-1" and "+ 1" stay refused).
const char* after_plus(const char* text, const char* end) {
    if (end - text >= 2 && text[0] == '+' &&
        (::std::isdigit(static_cast<unsigned char>(text[1])) || text[1] == '.'))
        return text + 1;
    return text;
}

template <class T>
bool whole_number(const ::std::string& text, T& out) {
    const char* end = text.data() + text.size();
    const char* begin = after_plus(text.data(), end);
    if (begin == end)
        return false;
    T v{};
    const auto [ptr, ec] = ::std::from_chars(begin, end, v);
    if (ec != ::std::errc() || ptr != end)
        return false;
    if constexpr (::std::is_floating_point_v<T>) {
        if (!::std::isfinite(v))
            return false;
    }
    out = v;
    return true;
}

// Comments, processing instructions and the declaration are kept as nodes,
// so that a save writes them back.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments |
                            pugi::parse_pi | pugi::parse_doctype;

// The text of an element (its first text child); empty when there is none.
const char* child_text(const pugi::xml_node& node, const char* name) {
    return node.child(name).text().get();
}

// The document's first element: the root that holds the records.
pugi::xml_node root_of(const pugi::xml_document& doc) {
    for (const pugi::xml_node n : doc.children())
        if (n.type() == pugi::node_element)
            return n;
    return {};
}

// The first of the record's numbers that does not read (nullptr when all do).
const char* read_numbers(const pugi::xml_node& node, _sensor& s) {
    if (!parse_number(child_text(node, "Sense"), s.sense))
        return "Sense";
    if (!parse_number(child_text(node, "Amplify"), s.amplify))
        return "Amplify";
    if (!parse_number(child_text(node, "Preamplifier"), s.preamplifier))
        return "Preamplifier";
    if (!parse_number(child_text(node, "Reference"), s.reference))
        return "Reference";
    if (!parse_number(child_text(node, "Shift"), s.shift))
        return "Shift";
    return nullptr;
}

// An element's text, created when missing.
void set_child_text(pugi::xml_node node, const char* name, const ::std::string& text) {
    pugi::xml_node child = node.child(name);
    if (!child)
        child = node.append_child(name);
    child.text().set(text.c_str());
}

// A number keeps its text while that reads as the held value.
template <class T>
void set_number(pugi::xml_node node, const char* name, T value) {
    T held{};
    if (node.child(name) && parse_number(child_text(node, name), held) && held == value)
        return;
    if constexpr (::std::is_floating_point_v<T>)
        set_child_text(node, name, platform::ShortestText(value));
    else
        set_child_text(node, name, ::std::to_string(value));
}

void set_attribute(pugi::xml_node node, const char* name, const ::std::string& value) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) {
        if (value.empty())
            return;
        a = node.append_attribute(name);
    }
    if (value != a.value())
        a.set_value(value.c_str());
}

// The record's values into its element; attributes, elements and texts that
// say what the record holds stay as they are.
void update_sensor(pugi::xml_node node, const _sensor& s) {
    set_attribute(node, "name", s.name);
    set_attribute(node, "unit", s.unit);
    set_number(node, "Sense", s.sense);
    set_number(node, "Amplify", s.amplify);
    set_number(node, "Preamplifier", s.preamplifier);
    set_number(node, "Reference", s.reference);
    set_number(node, "Shift", s.shift);
    if (node.child("AFCH") || !s.afch.empty())
        if (s.afch != child_text(node, "AFCH"))
            set_child_text(node, "AFCH", s.afch);
}

void fill_sensor(pugi::xml_node node, const _sensor& sensor) {
    node.append_attribute("name") = sensor.name.c_str();
    node.append_attribute("unit") = sensor.unit.c_str();
    node.append_child("Sense").text() = platform::ShortestText(sensor.sense).c_str();
    node.append_child("Amplify").text() = platform::ShortestText(sensor.amplify).c_str();
    node.append_child("Preamplifier").text() = ::std::to_string(sensor.preamplifier).c_str();
    node.append_child("Reference").text() = platform::ShortestText(sensor.reference).c_str();
    node.append_child("Shift").text() = platform::ShortestText(sensor.shift).c_str();
    node.append_child("AFCH").text() = sensor.afch.c_str();
}

// The records merged into the file as it was read (see save).
void merge(pugi::xml_document& doc, const database& in, const file_image* base) {
    pugi::xml_node root;
    if (base != nullptr && base->read &&
        doc.load_buffer(base->bytes.data(), base->bytes.size(), kParse, pugi::encoding_utf8))
        root = root_of(doc);
    const bool merging = static_cast<bool>(root);
    if (!merging) {
        doc.reset();
        root = doc.append_child("Sensors");
    }
    ::std::vector<pugi::xml_node> elements;
    for (const pugi::xml_node n : root.children())
        if (n.type() == pugi::node_element)
            elements.push_back(n);
    ::std::vector<const _sensor*> own(elements.size(), nullptr);
    ::std::vector<bool> unread(elements.size(), false);
    if (merging)
        for (const unread_record& u : base->unread)
            if (u.origin < elements.size())
                unread[u.origin] = true;
    ::std::vector<const _sensor*> added;
    for (const auto& s : in) {
        if (!s)
            continue;
        if (s->origin < elements.size() && !unread[s->origin] && own[s->origin] == nullptr)
            own[s->origin] = s.get();
        else
            added.push_back(s.get());
    }
    pugi::xml_node last;
    for (::std::size_t i = 0; i < elements.size(); ++i) {
        if (own[i] != nullptr) {
            update_sensor(elements[i], *own[i]);
            last = elements[i];
        } else if (unread[i]) {
            last = elements[i];
        } else {
            root.remove_child(elements[i]);  // deleted by the user
        }
    }
    // New records follow the last record, before whatever closes the file.
    for (const _sensor* s : added) {
        last = last ? root.insert_child_after("Sensor", last) : root.append_child("Sensor");
        fill_sensor(last, *s);
    }
}

// An exclusive advisory lock on a file beside the database, for the writer's
// whole read-check-write. Gives up after about five seconds rather than hang.
class file_lock {
public:
    explicit file_lock(const ::std::string& path) {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) {
            open_error_ = errno;
            return;
        }
        for (int i = 0; i < 100; ++i) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            ::std::this_thread::sleep_for(::std::chrono::milliseconds(50));
        }
    }
    ~file_lock() {
        if (fd_ >= 0)
            ::close(fd_);  // releases the lock
    }
    bool held() const { return held_; }
    // Why the lock file could not be opened (a folder that is gone, say);
    // 0 when it was, and only another program's lock kept it.
    int open_error() const { return open_error_; }

private:
    int fd_ = -1;
    bool held_ = false;
    int open_error_ = 0;
};

bool parses(const ::std::string& bytes) {
    pugi::xml_document doc;
    return static_cast<bool>(
        doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8));
}

}  // namespace

result load(database& out, const ::std::string& path, file_image* image) {
    if (image != nullptr)
        *image = {};
    const platform::FileReadResult file = platform::ReadRegularFile(path, max_file_bytes);
    if (!file) {
        const status code = file.status == platform::FileReadStatus::NotFound ? status::missing
                                                                              : status::unreadable;
        return {code, path + ": " + platform::DescribeFileReadFailure(file, max_file_bytes), {}};
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(file.bytes.data(), file.bytes.size(), kParse, pugi::encoding_utf8);
    if (!parsed)
        return {status::malformed, path + ": " + parsed.description(), {}};

    database loaded;
    ::std::vector<unread_record> unread;
    ::std::size_t place = 0;
    for (const pugi::xml_node& node : root_of(doc).children()) {
        if (node.type() != pugi::node_element)
            continue;
        auto s = ::std::make_shared<_sensor>();
        s->origin = place++;
        s->name = node.attribute("name").value();
        s->unit = node.attribute("unit").value();
        if (const char* bad = read_numbers(node, *s)) {
            unread.push_back({s->origin, s->name, bad, child_text(node, bad)});
            continue;
        }
        s->afch = child_text(node, "AFCH");
        loaded.push_back(::std::move(s));
    }
    out = ::std::move(loaded);
    if (image != nullptr) {
        image->read = true;
        image->bytes = file.bytes;
        image->unread = ::std::move(unread);
    }
    return {};
}

bool parse_number(const ::std::string& text, double& out) {
    return whole_number(text, out);
}

bool parse_number(const ::std::string& text, ::std::int32_t& out) {
    return whole_number(text, out);
}

::std::string template_file(const ::std::string& install_location,
                            const ::std::string& program_file) {
    namespace fs = ::std::filesystem;
    ::std::vector<::std::string> candidates;
    if (!install_location.empty())
        candidates.push_back((fs::path(install_location) / "template" / file_name).string());
    if (!program_file.empty())
        candidates.push_back((fs::path(program_file).parent_path().parent_path() / "share" /
                              "velkor" / "template" / file_name)
                                 .string());
    for (const ::std::string& c : candidates) {
        ::std::error_code ec;
        if (fs::is_regular_file(c, ec))
            return c;
    }
    return candidates.empty() ? ::std::string() : candidates.front();
}

void write_sensor(pugi::xml_node& root, const _sensor& sensor) {
    fill_sensor(root.append_child("Sensor"), sensor);
}

result save(const database& in, const ::std::string& path, const file_image* base) {
    pugi::xml_document doc;
    merge(doc, in, base);
    ::std::ostringstream text;
    // An empty element keeps its pair of tags, as the template writes it.
    doc.save(text, "\t", pugi::format_default | pugi::format_no_empty_element_tags,
             pugi::encoding_utf8);

    const file_lock lock(path);
    if (lock.open_error() != 0)
        return {status::failed, path + ": " + ::std::strerror(lock.open_error()), {}};
    if (!lock.held())
        return {status::locked, strings::format(sid::sensors_locked, {path}), {}};

    result out;
    const platform::FileReadResult existing = platform::ReadRegularFile(path, max_file_bytes);
    const bool damaged = (existing && !parses(existing.bytes)) ||
                         existing.status == platform::FileReadStatus::TooLarge;
    if (existing.status == platform::FileReadStatus::NotRegular)
        return {status::unreadable, strings::format(sid::sensors_not_a_file, {path}), {}};
    // A database that is there but cannot be read is not written over.
    if (existing.status == platform::FileReadStatus::Unreadable)
        return {status::unreadable,
                strings::format(sid::list_cannot_read, {path, ::std::strerror(existing.error)}),
                {}};
    if (damaged) {
        // Kept for the user to look at, never written over; a database that
        // is a link stays one, so the file it names is what is kept aside.
        ::std::string file = platform::FileBehindLinks(path);
        if (file.empty())
            file = path;
        for (int n = 1; n < 1000; ++n) {
            const ::std::string aside = file + ".damaged-" + ::std::to_string(n);
            struct stat st {};
            if (::lstat(aside.c_str(), &st) == 0)
                continue;
            if (::rename(file.c_str(), aside.c_str()) != 0)
                return {status::failed, path + ": " + ::std::strerror(errno), {}};
            out.kept_as = aside;
            out.message = strings::format(sid::sensors_kept_as, {path, aside});
            break;
        }
        if (out.kept_as.empty())
            return {status::failed, strings::format(sid::sensors_no_aside, {path}), {}};
    }
    if (!platform::WriteFileAtomically(path, text.str())) {
        // The earlier database stays whole; the user learns the system's reason.
        const int error = errno;
        out.code = status::failed;
        out.message += (out.message.empty() ? "" : "; ") +
                       strings::format(sid::sensors_not_written, {path}) + ": " +
                       (strings::current_language() == strings::language::russian
                            ? platform::WriteErrorInRussian(error)
                            : ::std::string(::std::strerror(error)));
    }
    return out;
}

}  // namespace velkor::sensors

namespace velkor {

namespace sid = strings::id;

sensors::result EnsureSensorsConfig(const ::std::string& config_folder,
                                    const ::std::string& template_file) {
    const ::std::string target = config_folder + "/" + sensors::file_name;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0)
        return {};
    const platform::FileReadResult file =
        platform::ReadRegularFile(template_file, sensors::max_file_bytes);
    if (!file)
        return {
            sensors::status::missing,
            template_file + ": " + platform::DescribeFileReadFailure(file, sensors::max_file_bytes),
            {}};
    // Written beside the target and linked in: link fails when a database
    // appeared meanwhile, so none is ever replaced.
    const ::std::string temp = target + ".new";
    ::unlink(temp.c_str());
    if (!platform::WriteFileAtomically(temp, file.bytes))
        return {sensors::status::failed, strings::format(sid::sensors_not_written, {target}), {}};
    const int linked = ::link(temp.c_str(), target.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && err != EEXIST)
        return {sensors::status::failed, target + ": " + ::std::strerror(err), {}};
    return {};
}

}  // namespace velkor
