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
#include "velkor/platform/file_settle.h"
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

// The record an element holds; false when a number does not read.
bool read_sensor(const pugi::xml_node& node, _sensor& s) {
    s.name = node.attribute("name").value();
    s.unit = node.attribute("unit").value();
    s.afch = child_text(node, "AFCH");
    return read_numbers(node, s) == nullptr;
}

bool same_values(const _sensor& a, const _sensor& b) {
    return a.name == b.name && a.unit == b.unit && a.sense == b.sense && a.amplify == b.amplify &&
           a.preamplifier == b.preamplifier && a.reference == b.reference && a.shift == b.shift &&
           a.afch == b.afch;
}

// An element as its text, to find it again in the file as it is now.
::std::string element_text(const pugi::xml_node& node) {
    ::std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}

::std::vector<pugi::xml_node> elements_of(const pugi::xml_node& root) {
    ::std::vector<pugi::xml_node> elements;
    for (const pugi::xml_node n : root.children())
        if (n.type() == pugi::node_element)
            elements.push_back(n);
    return elements;
}

// The records merged into `doc`, the file as it is now (`current`: it was
// there and parsed), given the file as it was read (`base`; see save).
void merge(pugi::xml_document& doc, bool current, const database& in, const file_image* base) {
    pugi::xml_node root = current ? root_of(doc) : pugi::xml_node();
    if (!root) {
        doc.reset();
        root = doc.append_child("Sensors");
    }
    const ::std::vector<pugi::xml_node> now = elements_of(root);
    ::std::vector<::std::string> now_text;
    for (const pugi::xml_node& n : now)
        now_text.push_back(element_text(n));
    ::std::vector<bool> taken(now.size(), false);

    // The file as read, each of its elements found again in the file as it
    // is now, in order; none where another writer changed or removed it.
    pugi::xml_document was;
    ::std::vector<pugi::xml_node> read;
    if (base != nullptr && base->read &&
        was.load_buffer(base->bytes.data(), base->bytes.size(), kParse, pugi::encoding_utf8))
        read = elements_of(root_of(was));
    ::std::vector<pugi::xml_node> found(read.size());
    ::std::size_t from = 0;
    for (::std::size_t i = 0; i < read.size(); ++i) {
        const ::std::string text = element_text(read[i]);
        for (::std::size_t k = 0; k < now.size(); ++k) {
            const ::std::size_t j = (from + k) % now.size();
            if (!taken[j] && now_text[j] == text) {
                found[i] = now[j];
                taken[j] = true;
                from = j + 1;
                break;
            }
        }
    }

    ::std::vector<bool> unread(read.size(), false);
    if (base != nullptr)
        for (const unread_record& u : base->unread)
            if (u.origin < read.size())
                unread[u.origin] = true;
    ::std::vector<const _sensor*> own(read.size(), nullptr);
    ::std::vector<const _sensor*> added;
    for (const auto& s : in) {
        if (!s)
            continue;
        if (s->origin < read.size() && !unread[s->origin] && own[s->origin] == nullptr)
            own[s->origin] = s.get();
        else
            added.push_back(s.get());
    }
    for (::std::size_t i = 0; i < read.size(); ++i) {
        if (unread[i])
            continue;  // stays as it stands
        if (own[i] == nullptr) {
            // Deleted by the user; one another writer changed meanwhile stays.
            if (found[i])
                root.remove_child(found[i]);
            continue;
        }
        _sensor as_read;
        if (read_sensor(read[i], as_read) && same_values(as_read, *own[i]))
            continue;  // untouched: as the file holds it now
        pugi::xml_node target = found[i];
        if (!target) {
            // Another writer changed it too: the user's values go into its
            // element of the same name, else it is added.
            for (::std::size_t j = 0; j < now.size() && !target; ++j)
                if (!taken[j] && as_read.name == now[j].attribute("name").value()) {
                    target = now[j];
                    taken[j] = true;
                }
        }
        if (target)
            update_sensor(target, *own[i]);
        else
            added.push_back(own[i]);
    }
    // New records follow the last record, before whatever closes the file.
    pugi::xml_node last;
    for (const pugi::xml_node n : root.children())
        if (n.type() == pugi::node_element)
            last = n;
    for (const _sensor* s : added) {
        last = last ? root.insert_child_after("Sensor", last) : root.append_child("Sensor");
        fill_sensor(last, *s);
    }
}

// What the parser found wrong, in the current language (its own texts are
// English only).
::std::string parse_failure(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_file_not_found:
            return strings::format(sid::xml_file_not_found);
        case pugi::status_io_error:
            return strings::format(sid::xml_io_error);
        case pugi::status_out_of_memory:
            return strings::format(sid::xml_out_of_memory);
        case pugi::status_internal_error:
            return strings::format(sid::xml_internal_error);
        case pugi::status_unrecognized_tag:
            return strings::format(sid::xml_unrecognized_tag);
        case pugi::status_bad_pi:
            return strings::format(sid::xml_bad_pi);
        case pugi::status_bad_comment:
            return strings::format(sid::xml_bad_comment);
        case pugi::status_bad_cdata:
            return strings::format(sid::xml_bad_cdata);
        case pugi::status_bad_doctype:
            return strings::format(sid::xml_bad_doctype);
        case pugi::status_bad_pcdata:
            return strings::format(sid::xml_bad_pcdata);
        case pugi::status_bad_start_element:
            return strings::format(sid::xml_bad_start_element);
        case pugi::status_bad_attribute:
            return strings::format(sid::xml_bad_attribute);
        case pugi::status_bad_end_element:
            return strings::format(sid::xml_bad_end_element);
        case pugi::status_end_element_mismatch:
            return strings::format(sid::xml_end_element_mismatch);
        case pugi::status_no_document_element:
            return strings::format(sid::xml_no_document_element);
        default:
            return strings::format(sid::xml_other, {::std::to_string(static_cast<int>(status))});
    }
}

// Why a file's bytes do not parse, in the current language; empty when
// they do.
::std::string why_malformed(const ::std::string& path, const ::std::string& bytes) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(bytes.data(), bytes.size(), kParse, pugi::encoding_utf8);
    if (parsed)
        return {};
    return strings::format(sid::sensors_malformed,
                           {path, parse_failure(parsed.status), ::std::to_string(parsed.offset)});
}

// Why a file could not be read, in the current language.
::std::string why_unread(const ::std::string& path, const platform::FileReadResult& file) {
    if (file.status == platform::FileReadStatus::TooLarge)
        return strings::format(sid::sensors_too_large, {path, ::std::to_string(file.size),
                                                        ::std::to_string(max_file_bytes)});
    return path + ": " +
           (strings::current_language() == strings::language::russian
                ? platform::DescribeFileReadFailure(file, max_file_bytes)
                : platform::FileReadFailureInEnglish(file));
}

// An exclusive advisory lock on a file beside the database, for the writer's
// whole read-check-write. Gives up after about five seconds rather than hang.
class file_lock {
public:
    explicit file_lock(const ::std::string& path) : path_(path + ".lock") {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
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
    const ::std::string& path() const { return path_; }

private:
    ::std::string path_;
    int fd_ = -1;
    bool held_ = false;
    int open_error_ = 0;
};

// A reading that could not be used, for a save to tell whether the file has
// stayed as it was since.
::std::shared_ptr<const platform::FileSettle> unusable_reading(const platform::FileStamp& stamp,
                                                               ::std::string_view bytes) {
    auto settle = ::std::make_shared<platform::FileSettle>();
    settle->Settled(stamp, bytes);
    return settle;
}

// A copy of a damaged database's bytes, kept beside `file` (the database, or
// the file its link names) as "<file>.damaged" ("-2" ... when that is
// taken). A copy of these very bytes kept before (by an earlier OK) stands
// for it, so an OK pressed again keeps no second one. Its name; empty, with
// errno set, when none could be kept.
::std::string keep_copy(const ::std::string& file, const ::std::string& bytes) {
    const auto slash = file.rfind('/');
    const ::std::string folder = slash == ::std::string::npos ? "." : file.substr(0, slash);
    const ::std::string base = slash == ::std::string::npos ? file : file.substr(slash + 1);
    const ::std::string name = base + ".damaged";
    struct stat own {};
    const bool there = ::stat(file.c_str(), &own) == 0;
    ::std::error_code ec;
    for (::std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const ::std::string n = it->path().filename().string();
        const bool numbered = n.size() > name.size() + 1 && n.compare(0, name.size(), name) == 0 &&
                              n[name.size()] == '-' &&
                              n.find_first_not_of("0123456789", name.size() + 1) == n.npos;
        if (n != name && !numbered)
            continue;
        // Only a file of its own: never the database itself under a link
        // or a second name.
        const ::std::string candidate = file + n.substr(base.size());
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<::std::size_t>(st.st_size) != bytes.size() ||
            (there && st.st_dev == own.st_dev && st.st_ino == own.st_ino))
            continue;
        const platform::FileReadResult copy = platform::ReadRegularFile(candidate, bytes.size());
        if (copy && copy.bytes == bytes)
            return candidate;
    }
    return platform::CopyToFreeName(file, ".damaged", bytes, there ? (own.st_mode & 0666) : 0600);
}

bool parses(const ::std::string& bytes) {
    pugi::xml_document doc;
    return static_cast<bool>(
        doc.load_buffer(bytes.data(), bytes.size(), kParse, pugi::encoding_utf8));
}

}  // namespace

result load(database& out, const ::std::string& path, file_image* image) {
    if (image != nullptr)
        *image = {};
    // Stamped before it is read: a save tells by it whether the file that did
    // not parse has changed since.
    const platform::FileStamp stamp = platform::StampFile(path);
    const platform::FileReadResult file = platform::ReadRegularFile(path, max_file_bytes);
    if (!file) {
        const bool too_large = file.status == platform::FileReadStatus::TooLarge;
        if (too_large && image != nullptr)
            image->settle = unusable_reading(stamp, {});
        const status code = file.status == platform::FileReadStatus::NotFound ? status::missing
                            : too_large                                       ? status::malformed
                                                                              : status::unreadable;
        return {code, why_unread(path, file), {}};
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(file.bytes.data(), file.bytes.size(), kParse, pugi::encoding_utf8);
    if (!parsed) {
        if (image != nullptr)
            image->settle = unusable_reading(stamp, file.bytes);
        return {status::malformed, why_malformed(path, file.bytes), {}};
    }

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

void listing::load(const ::std::string& path) {
    path_ = path;
    read();
}

bool listing::refresh() {
    if (problem_.empty() || path_.empty() || (stamp_ && platform::StampFile(path_) == *stamp_))
        return false;
    read();
    return true;
}

void listing::read() {
    // Stamped before the reading: a change made while it reads is seen.
    stamp_ = ::std::make_shared<platform::FileStamp>(platform::StampFile(path_));
    const result r = sensors::load(records_, path_);
    problem_ = r || r.code == status::missing
                   ? ::std::string()
                   : strings::format(sid::sensors_not_listed, {r.message});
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
    // A file that does not parse may be one another program is still
    // writing: it is read again until it stops changing (counted from when
    // the dialog read it) before it is called damaged.
    platform::FileSettle settle =
        base != nullptr && base->settle ? *base->settle : platform::FileSettle();
    const platform::SettledRead settled = platform::ReadSettledFile(
        path, max_file_bytes, [](const ::std::string& bytes) { return parses(bytes); }, settle);

    const file_lock lock(path);
    if (const int error = lock.open_error(); error == ENOENT) {
        // The database's folder is gone.
        return {status::failed, path + ": " + strings::system_reason(error), {}};
    } else if (error != 0) {
        // The lock is named, not the database: it is what stands in the way.
        const ::std::string why = error == EISDIR  ? strings::format(sid::lock_is_folder)
                                  : error == ELOOP ? strings::format(sid::lock_is_link)
                                                   : strings::system_reason(error);
        return {status::failed, strings::format(sid::sensors_lock_failed, {lock.path(), why}), {}};
    }
    if (!lock.held())
        return {status::locked, strings::format(sid::sensors_locked, {path}), {}};

    const platform::FileReadResult existing = platform::ReadRegularFile(path, max_file_bytes);
    const bool damaged = (existing && !parses(existing.bytes)) ||
                         existing.status == platform::FileReadStatus::TooLarge;
    if (existing.status == platform::FileReadStatus::NotRegular)
        return {status::unreadable, strings::format(sid::sensors_not_a_file, {path}), {}};
    // A database that is there but cannot be read is not written over.
    if (existing.status == platform::FileReadStatus::Unreadable)
        return {
            status::unreadable,
            strings::format(sid::list_cannot_read, {path, strings::system_reason(existing.error)}),
            {}};
    if (damaged) {
        const ::std::string why =
            existing ? why_malformed(path, existing.bytes) : why_unread(path, existing);
        // Only what stood still for the settle time is damaged; a file that
        // changed since, or kept changing, is being written.
        if (settled.State != platform::Settling::Damaged ||
            existing.status != settled.File.status || existing.size != settled.File.size ||
            existing.bytes != settled.File.bytes)
            return {status::changing, strings::format(sid::sensors_being_written, {why}), {}};
        // Damaged: it stays where it is (a writer that was only pausing goes
        // on writing that very file, and the user mends it there), a copy of
        // what was read is kept beside it, and nothing is written over it:
        // the list stays in the dialog with the user's edits.
        if (!existing)  // too large to be read, so to be copied
            return {status::malformed, strings::format(sid::sensors_damaged, {why}), {}};
        // A database that is a link stays one: the copy goes beside the
        // file it names.
        ::std::string file = platform::FileBehindLinks(path);
        if (file.empty())
            file = path;
        const ::std::string kept = keep_copy(file, existing.bytes);
        if (kept.empty()) {
            const int error = errno;
            const ::std::string reason =
                error == EEXIST ? strings::format(sid::sensors_no_free_name,
                                                  {file + ".damaged", file + ".damaged-100"})
                                : strings::system_reason(error, true);
            return {status::malformed,
                    strings::format(sid::sensors_damaged_no_copy, {why, reason}),
                    {}};
        }
        return {status::malformed, strings::format(sid::sensors_damaged_kept, {why, kept}), kept};
    }
    pugi::xml_document doc;
    const bool current =
        base != nullptr && existing &&
        doc.load_buffer(existing.bytes.data(), existing.bytes.size(), kParse, pugi::encoding_utf8);
    merge(doc, current, in, base);
    ::std::ostringstream text;
    // An empty element keeps its pair of tags, as the template writes it.
    doc.save(text, "\t", pugi::format_default | pugi::format_no_empty_element_tags,
             pugi::encoding_utf8);
    if (!platform::WriteFileAtomically(path, text.str())) {
        // The earlier database stays whole; the user learns the system's reason.
        const int error = errno;
        return {status::failed,
                strings::format(sid::sensors_not_written, {path}) + ": " +
                    strings::system_reason(error, true),
                {}};
    }
    return {};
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
        return {sensors::status::failed, target + ": " + strings::system_reason(err, true), {}};
    return {};
}

}  // namespace velkor
