// The sensor database "sensors.cfg": named sensors with the calibration values
// a channel takes over when the user picks one. XML in the configuration
// folder, seeded from the template shipped with the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}

namespace velkor::platform {
class FileSettle;
struct FileStamp;
}  // namespace velkor::platform

namespace velkor::sensors {

inline constexpr const char* file_name = "sensors.cfg";
// Larger files are not read.
inline constexpr ::std::size_t max_file_bytes = 16u << 20;

struct _sensor {
    static constexpr ::std::size_t no_origin = static_cast<::std::size_t>(-1);

    ::std::string name;
    ::std::string unit;
    double sense = 0;
    double amplify = 0;
    ::std::int32_t preamplifier = 0;
    double reference = 0;
    double shift = 0;
    ::std::string afch;
    // The record's element in the file it was read from (its place among the
    // root's elements), which a save updates in place; none for a new record.
    ::std::size_t origin = no_origin;
};
using database = ::std::vector<::std::shared_ptr<_sensor>>;

// A record of the file that cannot be taken (a number that does not read):
// it is left out of the list and kept in the file as it stands.
struct unread_record {
    ::std::size_t origin = 0;  // its place among the root's elements
    ::std::string name;        // its name attribute
    ::std::string field;       // the first element that does not read ("Sense")
    ::std::string text;        // that element's text
};

// The file as it was read: what a save merges the records into, so that
// what the program does not know (records it cannot take, attributes,
// elements, comments) stays.
struct file_image {
    bool read = false;  // false: there was no file that parsed
    ::std::string bytes;
    ::std::vector<unread_record> unread;
    // A file that did not parse (or was too large) when it was read: a save
    // calls it damaged only once it has stayed as it was then (another
    // program may have been writing it).
    ::std::shared_ptr<const platform::FileSettle> settle;
};

enum class status {
    ok,
    missing,     // no such file
    unreadable,  // not a regular file, too large, no permission
    malformed,   // not XML (a save: and it stopped changing; left as it is)
    locked,      // another writer kept the lock
    failed,      // could not write
    changing,    // does not parse and keeps changing: another program is writing it
};

struct result {
    status code = status::ok;
    ::std::string message;  // why, for the log; empty when ok
    ::std::string kept_as;  // where a save kept a copy of a damaged file
    explicit operator bool() const { return code == status::ok; }
};

// Replaces `out` with the file's records; `out` stays untouched when the file
// cannot be read or parsed (the message says why in the current language:
// where it does not parse, or the size limit). Records with a missing or
// malformed number are left out of `out` and listed in `image` (when given),
// which also keeps the file's text for a later save.
result load(database& out, const ::std::string& path, file_image* image = nullptr);

// Writes the records under an advisory lock beside the file (path + ".lock"),
// through a temporary file renamed over it. With `base` (the file as load
// read it) the records are merged into the file as it is at the time of the
// save: what the user changed since `base` goes in, and what another writer
// changed meanwhile stays. A record read from `base` that the user changed
// updates its element (found again by its content; when another writer
// changed that too, the element of the same name, else it is appended),
// where a value that reads as the record's keeps its text and a changed one
// gets the shortest text that reads back the same; a record of `base`
// missing from `in` is removed, unless it is one load could not take, which
// stays as it stands; new records are appended; everything else of the file
// stays. Without `base` the records are written afresh. A file that does not
// parse (or is too large) is read again until it stops changing: one that
// then stays so is damaged (malformed): it is left where it is, a copy of it
// is kept beside the file (path + ".damaged", "-2" ..., or an identical copy
// already there) and named in the result (none of a file too large to read),
// and nothing is written. One that keeps changing, or cannot be read, is
// left alone and the save refused too.
result save(const database& in, const ::std::string& path, const file_image* base = nullptr);

// The database as a list to choose a sensor from (a channel's name list, a
// recorder's profile menu). A file that cannot be read leaves the list as it
// was and says why; it is read again once it has changed, so a file that was
// caught while another program wrote it lists its sensors when whole.
class listing {
public:
    // Reads `path` now.
    void load(const ::std::string& path);
    // Reads the file again when the last reading could not be used and the
    // file has changed since; true when it was read again.
    bool refresh();
    const database& records() const { return records_; }
    // Why the list does not hold the file's sensors, in the current language;
    // empty when the file was read or there is none.
    const ::std::string& problem() const { return problem_; }

private:
    void read();

    ::std::string path_;
    database records_;
    ::std::string problem_;
    // What stood at the path before the last reading that could not be used.
    ::std::shared_ptr<platform::FileStamp> stamp_;
};

void write_sensor(pugi::xml_node& root, const _sensor& sensor);

// A number of the file: the whole text, an optional sign ("+" too), digits
// with an optional fraction and exponent, finite; no blanks, no comma.
bool parse_number(const ::std::string& text, double& out);
bool parse_number(const ::std::string& text, ::std::int32_t& out);

// The template that seeds the database: "template/sensors.cfg" below the
// installation folder the path control names, else the one installed beside
// the program ("<program's folder>/../share/velkor/template/sensors.cfg").
// The first that is a file; when neither is, the first of them (so that the
// failure names it).
::std::string template_file(const ::std::string& install_location,
                            const ::std::string& program_file);

}  // namespace velkor::sensors

namespace velkor {

// Copies the template to "<config folder>/sensors.cfg" when no database is
// there; never replaces one (also not one that appears meanwhile).
sensors::result EnsureSensorsConfig(const ::std::string& config_folder,
                                    const ::std::string& template_file);

}  // namespace velkor
