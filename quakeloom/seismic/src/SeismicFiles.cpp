#include "seismic/SeismicFiles.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "seismic/FileBytes.h"
#include "seismic/NumberText.h"
#include "velkor/platform/replace_file.h"

namespace seismic {
namespace {

// The file's bytes parsed as UTF-8 whatever the declaration says; `failure`
// (when given) tells why not.
pugi::xml_parse_status Parse(const std::string& path, pugi::xml_document& doc,
                             LoadFailure* failure) {
    const FileRead read = ReadInputFile(path);
    if (!read.bytes) {
        if (failure) {
            failure->problem = read.problem;
            failure->error = read.error;
        }
        return pugi::status_file_not_found;
    }
    const auto result = doc.load_buffer(read.bytes->data(), read.bytes->size(), pugi::parse_default,
                                        pugi::encoding_utf8);
    if (failure && result.status != pugi::status_ok &&
        result.status != pugi::status_no_document_element) {
        failure->notXml = true;
        failure->xmlOffset = result.offset;
    }
    return result.status;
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

double AttrDouble(const pugi::xml_node& node, const char* name) {
    return ParseLeadingDouble(node.attribute(name).value());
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
    for (const auto& node : doc.child("Seismostations").children()) {
        if (node.type() != pugi::node_element)
            continue;
        SeismicStation s;
        s.ID = ParseLeadingInt(node.attribute("ID").value(), true);
        s.Name = node.attribute("Name").value();
        s.ShortName = node.attribute("ShortName").value();
        s.Latitude = AttrDouble(node, "Latitude");
        s.Longitude = AttrDouble(node, "Longitude");
        s.Altitude = AttrDouble(node, "Altitude");
        stations.push_back(std::move(s));
    }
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
        node.append_attribute("Latitude") = FormatG(s.Latitude).c_str();
        node.append_attribute("Longitude") = FormatG(s.Longitude).c_str();
        node.append_attribute("Altitude") = FormatG(s.Altitude).c_str();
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
    for (const auto& node : doc.child("RegionParameters").children()) {
        const std::string name = node.name();
        if (name == "PVelocity")
            region.PVelocity = static_cast<float>(AttrDouble(node, "Value"));
        else if (name == "VelocityRatio")
            region.VelocityRatio = static_cast<float>(AttrDouble(node, "Value"));
    }
    return true;
}

bool SaveRegion(const std::string& path, const RegionParams& region, int* error) {
    auto doc = NewDocument();
    auto root = doc.append_child("RegionParameters");
    SetValue(root, "PVelocity", FormatG(region.PVelocity));
    SetValue(root, "VelocityRatio", FormatG(region.VelocityRatio));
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
    for (const auto& node : doc.child("HypocenterParameters").children()) {
        const std::string name = node.name();
        const auto value = node.attribute("Value");
        if (name == "Latitude") {
            hypocenter.Latitude = AttrDouble(node, "Value");
        } else if (name == "Longitude") {
            hypocenter.Longitude = AttrDouble(node, "Value");
        } else if (name == "Altitude") {
            hypocenter.Altitude = AttrDouble(node, "Value");
        } else if (name == "Magnitude") {
            float m = value ? static_cast<float>(ParseLeadingDouble(value.value())) : 0.1f;
            if (m < 0.1f) {
                m = 0.1f;
            } else if (m > 9.f) {
                if (warn)
                    warn(Pick(language,
                              "Значение магнитуды моделируемого землетрясения задано равным ",
                              "The magnitude of the simulated earthquake is set to ") +
                         FormatFixed(m, 1) +
                         Pick(language,
                              ". Используемая в программе шкала Рихтера для задания магнитуд "
                              "имеет максимальное значение, равное 9,0.\n\nДля моделируемого "
                              "землетрясения будет задана магнитуда = 9,0",
                              ". The Richter scale the program uses for magnitudes has a maximum "
                              "value of 9.0.\n\nThe simulated earthquake will be given the "
                              "magnitude 9.0"));
                m = 9.f;
            }
            hypocenter.Magnitude = m;
        } else if (name == "Time") {
            hypocenter.Time = value.value();
        }
    }
    return true;
}

bool SaveHypocenter(const std::string& path, const HypocenterParams& hypocenter, int* error) {
    auto doc = NewDocument();
    auto root = doc.append_child("HypocenterParameters");
    SetValue(root, "Latitude", FormatG(hypocenter.Latitude));
    SetValue(root, "Longitude", FormatG(hypocenter.Longitude));
    SetValue(root, "Altitude", FormatG(hypocenter.Altitude));
    SetValue(root, "Magnitude", FormatG(hypocenter.Magnitude));
    SetValue(root, "Time", hypocenter.Time);
    return Save(doc, path, error);
}

void SetDefaultHypocenter(HypocenterParams& hypocenter) {
    hypocenter = HypocenterParams{};
}

std::string DescribeFailure(const LoadFailure& failure, Language language) {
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
