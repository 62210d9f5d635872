#include "seismic/SeismicFiles.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>

#include "seismic/DateTimeText.h"
#include "seismic/FileBytes.h"
#include "seismic/NumberText.h"
#include "velkor/platform/replace_file.h"
#include "velkor/platform/text.h"

namespace seismic {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The encoding the XML declaration names, as written; empty without one.
std::string DeclaredEncoding(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    if (bytes.substr(0, 5) != "<?xml")
        return {};
    const auto end = bytes.find("?>");
    const std::string_view declaration = bytes.substr(0, end);
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos)
        return {};
    at += 8;
    while (at < declaration.size() && isBlank(declaration[at]))
        ++at;
    if (at >= declaration.size() || declaration[at] != '=')
        return {};
    ++at;
    while (at < declaration.size() && isBlank(declaration[at]))
        ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\''))
        return {};
    const auto close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos)
        return {};
    return std::string(declaration.substr(at + 1, close - at - 1));
}

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence; npos when there is none.
std::size_t FirstNonUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t code = 0, least = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2, code = b & 0x1F, least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, code = b & 0x0F, least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, code = b & 0x07, least = 0x10000;
        } else {
            return i;
        }
        if (i + length > bytes.size())
            return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80)
                return i;
            code = (code << 6) | (c & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return i;
        i += length;
    }
    return std::string_view::npos;
}

// The file's text as UTF-8: as it is when declared UTF-8 (or not declared),
// converted when declared windows-1251. False, with the reason in `failure`,
// for another encoding or bytes that are not what the declaration says.
bool TextAsUtf8(std::string& bytes, LoadFailure* failure) {
    const auto refuse = [&](Refusal refusal, std::string value, std::size_t offset) {
        if (failure) {
            failure->refusal = refusal;
            failure->value = std::move(value);
            failure->offset = offset;
        }
        return false;
    };
    const std::string_view view(bytes);
    if (view.substr(0, 2) == "\xFF\xFE" || view.substr(0, 2) == "\xFE\xFF")
        return refuse(Refusal::Encoding, "UTF-16", 0);
    const std::string declared = DeclaredEncoding(view);
    const std::string name = Lower(declared);
    if (name == "windows-1251" || name == "cp1251" || name == "x-cp1251") {
        bytes = velkor::platform::Cp1251ToUtf8(bytes);
        return true;
    }
    if (!name.empty() && name != "utf-8" && name != "utf8" && name != "us-ascii" && name != "ascii")
        return refuse(Refusal::Encoding, CutToChars(declared, 40), 0);
    if (const std::size_t bad = FirstNonUtf8(view); bad != std::string_view::npos)
        return refuse(Refusal::NotUtf8, {}, bad);
    return true;
}

// The file's bytes parsed as UTF-8, after the conversion its declaration asks
// for; `failure` (when given) tells why not.
pugi::xml_parse_status Parse(const std::string& path, pugi::xml_document& doc,
                             LoadFailure* failure) {
    FileRead read = ReadInputFile(path);
    if (!read.bytes) {
        if (failure) {
            failure->problem = read.problem;
            failure->error = read.error;
        }
        return pugi::status_file_not_found;
    }
    if (!TextAsUtf8(*read.bytes, failure))
        return pugi::status_bad_pi;  // not parsed: the failure says why
    const auto result = doc.load_buffer(read.bytes->data(), read.bytes->size(), pugi::parse_default,
                                        pugi::encoding_utf8);
    if (failure && result.status != pugi::status_ok &&
        result.status != pugi::status_no_document_element) {
        failure->notXml = true;
        failure->xmlOffset = result.offset;
    }
    return result.status;
}

// Records a value that is not whole; always false.
bool Refuse(LoadFailure* failure, Refusal refusal, const char* field, int station,
            const char* value) {
    if (failure) {
        failure->refusal = refusal;
        failure->field = field;
        failure->station = station;
        failure->value = CutToChars(value, 40);
    }
    return false;
}

// The attribute as a whole number; a missing attribute is `absent`.
bool WholeDouble(const pugi::xml_node& node, const char* name, double absent, double& value) {
    const auto attribute = node.attribute(name);
    if (!attribute) {
        value = absent;
        return true;
    }
    return ParseWholeDouble(attribute.value(), value);
}

// What the calculation can use. The longitude is east positive, so west is
// negative: 190 or 1158 is no longitude but a slip of the hand.
constexpr ValueLimits kLatitude{-90.0, 90.0, false, "градусов", "degrees"};
constexpr ValueLimits kLongitude{-180.0, 180.0, false, "градусов", "degrees"};
// From below the deepest borehole to above the highest summit.
constexpr ValueLimits kStationAltitude{-15000.0, 9000.0, false, "м", "m"};
// No earthquake is deeper than about 700 km; none is above the ground.
constexpr ValueLimits kHypocenterAltitude{-1000000.0, 9000.0, false, "м", "m"};
// No rock carries P waves at more than about 14 km/s.
constexpr ValueLimits kPVelocity{0.0, 20.0, true, "км/с", "km/s"};
// S is never faster than P.
constexpr ValueLimits kVelocityRatio{1.0, 100.0, false, "", ""};
// A station's number is a 32-bit integer in the suite's records.
constexpr ValueLimits kStationId{-2147483648.0, 2147483647.0, false, "", ""};

// Records a number outside its limits; always false. `absent` when the
// number is the default of a value the file does not give.
bool RefuseRange(LoadFailure* failure, const char* field, int station, const char* value,
                 const ValueLimits& limits, bool absent) {
    Refuse(failure, Refusal::Range, field, station, value);
    if (failure) {
        failure->limits = limits;
        failure->absent = absent;
    }
    return false;
}

// A number field of a record: its name in the file, where it goes, its limits.
template <class T>
struct NumberField {
    const char* name;
    T* field;
    const ValueLimits& limits;
};

// The attribute `name` of `node` as a whole number within `limits`; a missing
// attribute is `absent`. False, with the refusal of `field` of `station`,
// when it is not one.
bool TakeNumber(const pugi::xml_node& node, const char* name, const char* field, int station,
                double absent, const ValueLimits& limits, double& value, LoadFailure* failure) {
    const auto attribute = node.attribute(name);
    double read = absent;
    if (attribute && !ParseWholeDouble(attribute.value(), read))
        return Refuse(failure, Refusal::Number, field, station, attribute.value());
    if (!limits.Hold(read))
        return RefuseRange(failure, field, station, attribute.value(), limits, !attribute);
    value = read;
    return true;
}

pugi::xml_document NewDocument() {
    pugi::xml_document doc;
    doc.append_child(pugi::node_declaration).append_attribute("version") = "1.0";
    return doc;
}

// Writes beside the file and renames, so a failed write keeps the old file;
// a file that is a link stays one. Only a regular file, or nothing yet, is
// replaced (EEXIST for anything else there).
bool Save(const pugi::xml_document& doc, const std::string& path, int* error) {
    std::ostringstream text;
    doc.save(text, "    ", pugi::format_indent, pugi::encoding_utf8);
    const velkor::platform::WritableFile saved =
        velkor::platform::ReplaceFileWhole(path, text.str());
    if (error != nullptr)
        *error = saved ? 0 : saved.error != 0 ? saved.error : EEXIST;
    return static_cast<bool>(saved);
}

// Numbers are written in the shortest text that reads back as the same value
// of their type: a float as a float ("1.73", not the widened double's digits).
using velkor::platform::ShortestText;

// An end of a range as people write it: -1000000, not -1e+06.
std::string LimitText(double limit) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, limit, std::chars_format::fixed);
    return std::string(text, r.ptr);
}

void SetValue(pugi::xml_node parent, const char* name, const std::string& value) {
    parent.append_child(name).append_attribute("Value") = value.c_str();
}

}  // namespace

SeismicStation DefaultStation() {
    SeismicStation s;
    s.ID = 0;
    s.Name = "Пункт-1 \"Опорный\"";
    s.ShortName = "PNT_1";
    return s;
}

bool LoadStations(const std::string& path, std::vector<SeismicStation>& stations,
                  LoadFailure* failure) {
    pugi::xml_document doc;
    const auto status = Parse(path, doc, failure);
    if (status != pugi::status_ok && status != pugi::status_no_document_element)
        return false;
    std::vector<SeismicStation> read;
    for (const auto& node : doc.child("Seismostations").children()) {
        if (node.type() != pugi::node_element)
            continue;
        const int number = static_cast<int>(read.size()) + 1;
        SeismicStation s;
        bool beyond = false;
        if (const auto id = node.attribute("ID");
            id && !ParseWholeInt(id.value(), s.ID, true, &beyond))
            return beyond ? RefuseRange(failure, "ID", number, id.value(), kStationId, false)
                          : Refuse(failure, Refusal::Integer, "ID", number, id.value());
        s.Name = node.attribute("Name").value();
        s.ShortName = node.attribute("ShortName").value();
        const NumberField<double> numbers[] = {{"Latitude", &s.Latitude, kLatitude},
                                               {"Longitude", &s.Longitude, kLongitude},
                                               {"Altitude", &s.Altitude, kStationAltitude}};
        for (const auto& n : numbers)
            if (!TakeNumber(node, n.name, n.name, number, 0.0, n.limits, *n.field, failure))
                return false;
        read.push_back(std::move(s));
    }
    stations.insert(stations.end(), std::make_move_iterator(read.begin()),
                    std::make_move_iterator(read.end()));
    return true;
}

bool SaveStations(const std::string& path, const std::vector<SeismicStation>& stations,
                  int* error) {
    auto doc = NewDocument();
    auto root = doc.append_child("Seismostations");
    for (const auto& s : stations) {
        auto node = root.append_child("Seismostation");
        node.append_attribute("ID") = std::to_string(s.ID).c_str();
        node.append_attribute("Name") = s.Name.c_str();
        node.append_attribute("ShortName") = s.ShortName.c_str();
        node.append_attribute("Latitude") = ShortestText(s.Latitude).c_str();
        node.append_attribute("Longitude") = ShortestText(s.Longitude).c_str();
        node.append_attribute("Altitude") = ShortestText(s.Altitude).c_str();
    }
    return Save(doc, path, error);
}

bool LoadRegion(const std::string& path, RegionParams& region, LoadFailure* failure) {
    pugi::xml_document doc;
    const auto status = Parse(path, doc, failure);
    if (status != pugi::status_ok) {
        if (failure && status == pugi::status_no_document_element)
            failure->notXml = true;  // an empty text is no region
        return false;
    }
    RegionParams read = region;
    const NumberField<float> fields[] = {{"PVelocity", &read.PVelocity, kPVelocity},
                                         {"VelocityRatio", &read.VelocityRatio, kVelocityRatio}};
    for (const auto& node : doc.child("RegionParameters").children()) {
        for (const auto& f : fields) {
            if (std::strcmp(node.name(), f.name) != 0)
                continue;
            double value = 0.0;
            if (!TakeNumber(node, "Value", f.name, 0, 0.0, f.limits, value, failure))
                return false;
            *f.field = static_cast<float>(value);
        }
    }
    // A speed the file does not give is no more usable than one it gives wrong.
    for (const auto& f : fields)
        if (!f.limits.Hold(*f.field))
            return RefuseRange(failure, f.name, 0, "", f.limits, true);
    region = read;
    return true;
}

bool SaveRegion(const std::string& path, const RegionParams& region, int* error) {
    auto doc = NewDocument();
    auto root = doc.append_child("RegionParameters");
    SetValue(root, "PVelocity", ShortestText(region.PVelocity));
    SetValue(root, "VelocityRatio", ShortestText(region.VelocityRatio));
    return Save(doc, path, error);
}

bool LoadHypocenter(const std::string& path, HypocenterParams& hypocenter,
                    const std::function<void(const std::string&)>& warn, Language language,
                    LoadFailure* failure) {
    pugi::xml_document doc;
    const auto status = Parse(path, doc, failure);
    if (status != pugi::status_ok) {
        if (failure && status == pugi::status_no_document_element)
            failure->notXml = true;
        return false;
    }
    // Every value is checked before any is taken, and the magnitude is
    // warned about only for a file that is taken.
    // Another file chosen in its place (the station file) holds no
    // hypocentre: taken, it would leave the earlier one in use unsaid.
    const pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), "HypocenterParameters") != 0)
        return Refuse(failure, Refusal::NoHypocenter, "", 0, root.name());
    static constexpr const char* kFields[] = {"Latitude", "Longitude", "Altitude", "Magnitude",
                                              "Time"};
    if (std::none_of(std::begin(kFields), std::end(kFields),
                     [&](const char* name) { return static_cast<bool>(root.child(name)); }))
        return Refuse(failure, Refusal::NoHypocenter, "", 0, root.name());
    HypocenterParams read = hypocenter;
    enum class Corrected { No, Down, Up } corrected = Corrected::No;
    double typed = 0.0;  // the magnitude as the file gives it
    for (const auto& node : doc.child("HypocenterParameters").children()) {
        const std::string name = node.name();
        const auto value = node.attribute("Value");
        const NumberField<double> coordinates[] = {
            {"Latitude", &read.Latitude, kLatitude},
            {"Longitude", &read.Longitude, kLongitude},
            {"Altitude", &read.Altitude, kHypocenterAltitude}};
        const auto coordinate = std::find_if(std::begin(coordinates), std::end(coordinates),
                                             [&](const auto& c) { return name == c.name; });
        if (coordinate != std::end(coordinates)) {
            if (!TakeNumber(node, "Value", coordinate->name, 0, 0.0, coordinate->limits,
                            *coordinate->field, failure))
                return false;
        } else if (name == "Magnitude") {
            // The program's scale runs from 0.1 to 9: a magnitude beyond it is
            // taken as its end, and the user is told (a missing value is 0.1).
            double number = 0.1;
            if (!WholeDouble(node, "Value", 0.1, number))
                return Refuse(failure, Refusal::Number, node.name(), 0, value.value());
            const float m = static_cast<float>(number);
            corrected = m > 9.f ? Corrected::Down : m < 0.1f ? Corrected::Up : Corrected::No;
            typed = number;
            read.Magnitude = corrected == Corrected::Down ? 9.f
                             : corrected == Corrected::Up ? 0.1f
                                                          : m;
        } else if (name == "Time") {
            double origin = 0.0;
            if (!ParseWholeDateTime(value.value(), origin))
                return Refuse(failure, Refusal::Time, node.name(), 0, value.value());
            read.Time = velkor::platform::TrimBlanks(value.value());
        }
    }
    if (corrected != Corrected::No && warn) {
        const bool down = corrected == Corrected::Down;
        warn(Pick(language, "Значение магнитуды моделируемого землетрясения задано равным ",
                  "The magnitude of the simulated earthquake is set to ") +
             ShortestText(typed) +
             Pick(language, ". Используемая в программе шкала Рихтера для задания магнитуд имеет ",
                  ". The Richter scale the program uses for magnitudes has a ") +
             (down ? Pick(language, "максимальное значение, равное 9,0", "maximum value of 9.0")
                   : Pick(language, "минимальное значение, равное 0,1", "minimum value of 0.1")) +
             Pick(language, ".\n\nДля моделируемого землетрясения будет задана магнитуда = ",
                  ".\n\nThe simulated earthquake will be given the magnitude ") +
             (down ? Pick(language, "9,0", "9.0") : Pick(language, "0,1", "0.1")));
    }
    hypocenter = read;
    return true;
}

bool SaveHypocenter(const std::string& path, const HypocenterParams& hypocenter, int* error) {
    auto doc = NewDocument();
    auto root = doc.append_child("HypocenterParameters");
    SetValue(root, "Latitude", ShortestText(hypocenter.Latitude));
    SetValue(root, "Longitude", ShortestText(hypocenter.Longitude));
    SetValue(root, "Altitude", ShortestText(hypocenter.Altitude));
    SetValue(root, "Magnitude", ShortestText(hypocenter.Magnitude));
    SetValue(root, "Time", hypocenter.Time);
    return Save(doc, path, error);
}

void SetDefaultHypocenter(HypocenterParams& hypocenter) {
    hypocenter = HypocenterParams{};
    // The least magnitude the scale has: a 0 would be read back as 0.1, with
    // a message about it at every start.
    hypocenter.Magnitude = 0.1f;
}

std::string DescribeFailure(const LoadFailure& failure, Language language) {
    const auto pick = [language](const char* russian, const char* neutral) {
        return std::string(Pick(language, russian, neutral));
    };
    switch (failure.refusal) {
        case Refusal::None:
            break;
        case Refusal::NoHypocenter:
            if (failure.value != "HypocenterParameters")
                return pick("в файле нет параметров гипоцентра: его корневой элемент «",
                            "the file holds no hypocenter: its root element is «") +
                       failure.value +
                       pick("», а не «HypocenterParameters»", "», not «HypocenterParameters»");
            return pick(
                "в файле нет параметров гипоцентра: в элементе «HypocenterParameters» нет "
                "ни одного из полей Latitude, Longitude, Altitude, Magnitude и Time",
                "the file holds no hypocenter: the element «HypocenterParameters» names "
                "none of the fields Latitude, Longitude, Altitude, Magnitude and Time");
        case Refusal::Encoding:
            return pick("файл объявлен в кодировке «", "the file declares the encoding «") +
                   failure.value +
                   pick("», а программа читает только UTF-8 и windows-1251",
                        "», but the program reads only UTF-8 and windows-1251");
        case Refusal::NotUtf8:
            return pick("текст не в кодировке UTF-8 (байт ", "the text is not UTF-8 (byte ") +
                   std::to_string(failure.offset) +
                   pick(
                       "); файл в кодировке windows-1251 должен объявлять её: "
                       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>",
                       "); a file in windows-1251 must declare it: "
                       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>");
        case Refusal::Number:
        case Refusal::Integer:
        case Refusal::Time:
        case Refusal::Range: {
            std::string text = pick("поле ", "the field ") + failure.field;
            if (failure.station > 0)
                text += pick(" сейсмостанции № ", " of seismic station no. ") +
                        std::to_string(failure.station);
            if (failure.refusal == Refusal::Range) {
                const ValueLimits& l = failure.limits;
                text += failure.absent
                            ? pick(" не задано, а должно быть ", " is not given, but it must be ")
                            : pick(" содержит «", " holds «") + failure.value +
                                  pick("», а должно быть ", "», but it must be ");
                text += l.lowOpen ? pick("больше ", "above ") + LimitText(l.low) +
                                        pick(" и не больше ", " and at most ")
                                  : pick("от ", "from ") + LimitText(l.low) + pick(" до ", " to ");
                text += LimitText(l.high);
                const std::string unit = pick(l.unitRussian, l.unitNeutral);
                return unit.empty() ? text : text + " " + unit;
            }
            text += pick(" содержит «", " holds «") + failure.value + "»";
            if (failure.refusal == Refusal::Number)
                return text + pick(", а не число", ", not a number");
            if (failure.refusal == Refusal::Integer)
                return text + pick(", а не целое число", ", not a whole number");
            return text + pick(", а не дату и время вида «ДД.ММ.ГГГГ чч:мм:сс.ммм»",
                               ", not a date and time «DD.MM.YYYY hh:mm:ss.fff»");
        }
    }
    if (failure.notXml)
        return failure.xmlOffset > 0
                   ? Pick(language, "текст не является правильным XML (ошибка в байте ",
                          "the text is not well-formed XML (error at byte ") +
                         std::to_string(failure.xmlOffset) + ")"
                   : Pick(language, "в файле нет данных XML", "the file holds no XML data");
    switch (failure.problem) {
        case FileProblem::Missing:
            return Pick(language, "файл не найден", "the file does not exist");
        case FileProblem::NotRegular:
            return Pick(language, "по этому пути находится не файл", "the path is not a file");
        case FileProblem::TooLarge:
            return Pick(language, "файл больше 16 МБ", "the file is larger than 16 MiB");
        case FileProblem::Unreadable:
            return Pick(language, "файл не читается", "the file cannot be read") +
                   std::string(" (") + std::strerror(failure.error) + ")";
        case FileProblem::None:
            break;
    }
    return {};
}

}  // namespace seismic
