// The sensor database "sensors.cfg": named sensors with the calibration values
// a channel takes over when the user picks one. XML in the configuration
// folder, seeded from the template shipped with the program.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pugi {
class xml_node;
}

namespace velkor::sensors {

inline constexpr const char* file_name = "sensors.cfg";
// Larger files are not read.
inline constexpr ::std::size_t max_file_bytes = 16u << 20;

struct _sensor {
    ::std::string name;
    ::std::string unit;
    double sense = 0;
    double amplify = 0;
    ::std::int32_t preamplifier = 0;
    double reference = 0;
    double shift = 0;
    ::std::string afch;
};
using database = ::std::vector<::std::shared_ptr<_sensor>>;

enum class status {
    ok,
    missing,     // no such file
    unreadable,  // not a regular file, too large, no permission
    malformed,   // not XML
    locked,      // another writer kept the lock
    failed,      // could not write
};

struct result {
    status code = status::ok;
    ::std::string message;  // why, for the log; empty when ok
    ::std::string kept_as;  // where a malformed file was put aside by a save
    explicit operator bool() const { return code == status::ok; }
};

// Replaces `out` with the file's records; `out` stays untouched when the file
// cannot be read or parsed. Records with a missing or malformed number are
// skipped.
result load(database& out, const ::std::string& path);

// Writes the records under an advisory lock beside the file (path + ".lock"),
// through a temporary file renamed over it. An existing file that does not
// parse is first renamed aside (path + ".damaged-N") and named in the result.
result save(const database& in, const ::std::string& path);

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
