// The station ("SSXYZ.xml"), region ("RegionConstants.xml") and hypocentre
// files: UTF-8 XML, written with one element per line, four blanks of indent,
// integers as "%d" and every floating-point value in the shortest text that
// reads back as the same value.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "seismic/FileBytes.h"
#include "seismic/QuakeloomStrings.h"
#include "seismic/SeismicTypes.h"

namespace seismic {

inline constexpr char kStationFileName[] = "SSXYZ.xml";
inline constexpr char kRegionFileName[] = "RegionConstants.xml";
inline constexpr char kHypocenterFileName[] = "Hypocenter.xml";

// What in a readable XML file keeps it from being taken: a value that is not
// whole, or text in an encoding the reader does not take. Such a file is the
// user's own to mend: it is refused, never kept aside or replaced.
enum class Refusal {
    None,
    Number,    // not one decimal number ("52,9", "1.73x", "")
    Integer,   // not one integer
    Time,      // not a date and time ("10:20:30,500")
    Encoding,  // a declared encoding other than UTF-8 and windows-1251 (`value`)
    NotUtf8,   // bytes that are not UTF-8 (`offset`), without a declaration saying otherwise
    Range,     // a number outside what the calculation can use (`limits`)
    // No hypocentre in the file (the station file chosen in its place): its
    // root element (`value`) is another, or it names none of the fields.
    NoHypocenter,
};

// The values a numeric field may take: a latitude beyond the pole, a
// velocity of 6000 km/s (metres typed for kilometres) and the like would be
// calculated on without a word.
struct ValueLimits {
    double low = 0.0;
    double high = 0.0;
    bool lowOpen = false;  // `low` itself is outside
    const char* unitRussian = "";
    const char* unitNeutral = "";
    bool Hold(double value) const {
        return (lowOpen ? value > low : value >= low) && value <= high;
    }
};

// Why a file could not be loaded: nothing there (Missing), a file that is
// there but cannot be used, which the caller keeps aside as damaged, or one
// refused for what it holds.
struct LoadFailure {
    FileProblem problem = FileProblem::None;
    int error = 0;                 // errno of an unreadable file
    bool notXml = false;           // read, but not a usable XML document
    std::ptrdiff_t xmlOffset = 0;  // where parsing stopped
    Refusal refusal = Refusal::None;
    std::string field;       // the attribute or element whose value is refused
    int station = 0;         // the station (1 for the first) that holds it; 0 for none
    std::string value;       // the refused text, or the declared encoding
    std::size_t offset = 0;  // of the first byte that is not UTF-8
    ValueLimits limits;      // of a number out of range
    bool absent = false;     // the number out of range is the default of a missing value
    bool Missing() const { return problem == FileProblem::Missing; }
    bool Refused() const { return refusal != Refusal::None; }
    bool Damaged() const {
        return !Missing() && !Refused() && (notXml || problem != FileProblem::None);
    }
};

// The reason, for a message to the user.
std::string DescribeFailure(const LoadFailure& failure, Language language);

// The station of a network whose file is missing.
SeismicStation DefaultStation();

// The three readers take a file declared in UTF-8 (or without a declaration)
// or in windows-1251, every number and time only as a whole value, and every
// number only within what the calculation can use: latitudes -90 to 90 and
// longitudes -180 to 180 degrees, station altitudes -15000 to 9000 m,
// hypocentre altitudes -1000000 to 9000 m, PVelocity above 0 up to 20 km/s,
// VelocityRatio 1 to 100. A file they refuse leaves the record as it was.

// Appends the file's stations; false (list unchanged) when the file cannot be
// read or parsed, or a value is refused. A document without the root element
// holds no stations.
bool LoadStations(const std::string& path, std::vector<SeismicStation>& stations,
                  LoadFailure* failure = nullptr);
// The Save functions write the whole file in place of the old one; false
// (the old file whole) when it could not be written, `error` then the errno.
bool SaveStations(const std::string& path, const std::vector<SeismicStation>& stations,
                  int* error = nullptr);

bool LoadRegion(const std::string& path, RegionParams& region, LoadFailure* failure = nullptr);
bool SaveRegion(const std::string& path, const RegionParams& region, int* error = nullptr);

// Fields the file does not name keep their values; a Magnitude without its
// Value is 0.1, a Time without it is refused. A file whose root element is
// not HypocenterParameters, or that names none of the fields, holds no
// hypocentre and is refused (Refusal::NoHypocenter). A magnitude above 9 becomes
// 9.0 and one below 0.1 becomes 0.1, each said through `warn` (the text of
// the message box).
bool LoadHypocenter(const std::string& path, HypocenterParams& hypocenter,
                    const std::function<void(const std::string&)>& warn,
                    Language language = Language::Russian, LoadFailure* failure = nullptr);
bool SaveHypocenter(const std::string& path, const HypocenterParams& hypocenter,
                    int* error = nullptr);
void SetDefaultHypocenter(HypocenterParams& hypocenter);

}  // namespace seismic
