/*
 * Renders a configuration image against its descriptor image as an HTML table: either a
 * configuration report showing each parameter's current value, or a MODBUS register map showing
 * type, register count and allowed values. BuildReport walks both images header by header and
 * pairs structures of equal type. ReportStructure walks one pair's parameter entries, and ParamRow
 * writes one row using FormatParamValue or FormatParamText. WriteReport validates its inputs,
 * opens the replacement file, then saves the built document. The public wrappers fix the report
 * kind; configuration reports always pass includeType186 as false.
 */
#include "buscore/config/ConfigReport.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "buscore/config/ConfigFile.h"
#include "buscore/config/ParamDescriptor.h"
#include "buscore/records/DeviceTypeNames.h"
#include "velkor/platform/file_write.h"
#include "velkor/platform/replace_file.h"
#include "velkor/platform/text.h"

namespace {

enum class ReportKind { Configuration, RegisterMap };

// Both column sets add up to this: 300+100+100+450 for the configuration report and
// 300+100+100+150+100+200 for the register map.
constexpr int kTableWidth = 950;

// Output is limited to 159 characters. vsnprintf returns the length it would have written, so that
// length is clamped to what the buffer holds. An encoding error gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    char buffer[160];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(n, sizeof buffer - 1));
}

std::string AddressText(unsigned word) {
    // Shows a word address in hex and decimal: 10 gives "0x0a (10)".
    return Format("0x%02x (%02u)", word, word);
}

void HeaderRow(HtmlWriter& html, ReportKind kind) {
    struct Column {
        const char* text;
        int width;
    };
    static constexpr Column kConfig[] = {{"Название параметра", 300},
                                         {"Адрес, WORD hex (WORD dec)", 100},
                                         {"Адрес в структуре, WORD hex (WORD dec)", 100},
                                         {"Значение", 450}};
    static constexpr Column kRegisters[] = {{"Название параметра", 300},
                                            {"Адрес, WORD hex (WORD dec)", 100},
                                            {"Адрес в структуре, WORD hex (WORD dec)", 100},
                                            {"Тип данных", 150},
                                            {"Количество регистров (в словах)", 100},
                                            {"Принимаемые значения", 200}};
    html.BeginRow(HtmlAlign::Center);
    const std::span<const Column> columns = kind == ReportKind::Configuration
                                                ? std::span<const Column>(kConfig)
                                                : std::span<const Column>(kRegisters);
    for (const Column& c : columns)
        html.HeaderCell(c.text, HtmlAlign::Center, 0, 1, 1, c.width, -1);
    html.EndRow();
}

void ParamRow(HtmlWriter& html, ReportKind kind, std::span<const std::uint8_t> entry,
              std::span<const std::uint8_t> structure, std::size_t valueOffset, unsigned a) {
    const ParamDescriptorEntry d = ReadParamDescriptor(entry);
    // Addresses are in words. `a` is the structure's word offset in the image and valueOffset is
    // in bytes: with a=40 and valueOffset=12, b is 46 and the in-structure address is 6.
    const unsigned b = a + static_cast<unsigned>(valueOffset / 2);
    html.BeginRow(HtmlAlign::Left);
    html.Cell(HtmlEscape(d.name), HtmlAlign::Left, 0, 1, 1, 300, -1);
    html.Cell(AddressText(b), HtmlAlign::Center, 0, 1, 1, 100, -1);
    html.Cell(AddressText(b - a), HtmlAlign::Center, 0, 1, 1, 100, -1);
    if (kind == ReportKind::Configuration) {
        // A value that does not lie wholly inside its structure shows nothing.
        const std::size_t size = ParamByteSize(d.word);
        std::string text;
        // The check also keeps subspan inside the value structure when a value runs past it.
        if (valueOffset + size <= structure.size())
            text = FormatParamValue(entry, structure.subspan(valueOffset, size), d.type);
        html.Cell(HtmlEscape(text), HtmlAlign::Center, 0, 1, 1, 450, -1);
    } else {
        // For text types the register count is count halved (count 32 gives 16). For other types
        // it is one element's size halved (a 4-byte element gives 2), not count times element. An
        // odd count rounds down.
        const bool isText = d.type == 1 || d.type == 9;
        std::string type(ParamTypeName(d.type));
        if (isText)
            type += Format("[%d]", static_cast<int>(d.count));
        type += Format(" (тип %u)", d.type);
        html.Cell(type, HtmlAlign::Center, 0, 1, 1, 150, -1);
        const int registers = isText ? d.count / 2 : ParamElementSize(d.type) / 2;
        html.Cell(Format("%d ", registers), HtmlAlign::Center, 0, 1, 1, 100, -1);
        std::string allowed;
        for (const std::string& t : FormatParamText(entry, d.type))
            allowed += HtmlEscape(t) + "<BR>";
        if (!d.writable)
            allowed += " (только чтение)";
        html.Cell(allowed, HtmlAlign::Center, 0, 1, 1, 200, -1);
    }
    html.EndRow();
}

void ReportStructure(HtmlWriter& html, ReportKind kind, const ConfigurationImage& image,
                     StructureLocation config, const DescriptorImage& descriptors,
                     StructureLocation descriptor, std::uint16_t type) {
    // Both structures become little-endian byte copies of the part their images actually hold.
    const std::vector<std::uint8_t> desc = StructureBytes(descriptors, descriptor);
    const std::vector<std::uint8_t> values = StructureBytes(image, config);
    const unsigned a = config.offset;

    std::string group = HtmlEscape(LoadText(desc, kDescriptorNameOffset, kDescriptorNameBytes));
    group += " (";
    group += HtmlEscape(LoadText(desc, kDescriptorDescriptionOffset, kDescriptorDescriptionBytes));
    group += ")";
    group += Format(", ID = 0x%x, адрес = 0x%02x (%02u)", static_cast<unsigned>(type), a, a);
    html.BeginRow(HtmlAlign::Center);
    html.Cell(group, HtmlAlign::Center, 0, 6, 1, kTableWidth, -1);
    html.EndRow();

    // Values are consumed in step with descriptor entries. The walk ends when either structure is
    // exhausted or an entry has count 0. A list longer than its entry makes ParamDescriptorSize
    // reach past desc, which also ends the walk.
    std::size_t e = kFirstParamDescriptorOffset;
    std::size_t d = kFirstValueOffset;
    while (e < desc.size() && d < values.size()) {
        const auto entry = std::span(desc).subspan(e);
        const std::uint16_t word = LoadU16(entry, 0);
        if (ParamCount(word) == 0)
            break;
        ParamRow(html, kind, entry, values, d, a);
        e += ParamDescriptorSize(entry);
        d += ParamByteSize(word);
    }
}

HtmlWriter BuildReport(ReportKind kind, std::string_view fileName, const ConfigurationImage& image,
                       const DescriptorImage& descriptors, bool includeType186) {
    const std::string title =
        (kind == ReportKind::Configuration ? "Конфигурация устройства "
                                           : "Таблица адресов регистров MODBUS ") +
        HtmlEscape(fileName);
    HtmlWriter html;
    html.Head(title);
    html.LineBreak();
    html.Heading(title, 2, HtmlAlign::Center);
    html.LineBreak();
    // The width is in pixels: the columns add up to 950, and 950 per cent
    // would stretch the table to nine and a half windows.
    html.BeginTable("", HtmlAlign::Center, 0, 1, kTableWidth, false);
    HeaderRow(html, kind);

    // Only the first kMaxImageWords words are walked, because the header reads take 16-bit
    // indexes.
    const std::size_t configEnd = std::min(image.size(), kMaxImageWords);
    const std::size_t descEnd = std::min(descriptors.size(), kMaxImageWords);
    std::size_t i = 0, j = 0;
    while (j < descEnd && i < configEnd) {
        const StructureHeader c = ReadStructureHeader(image, static_cast<std::uint16_t>(i));
        const StructureHeader d = ReadStructureHeader(descriptors, static_cast<std::uint16_t>(j));
        // On a type mismatch only the configuration side moves on, while the descriptor waits for
        // a matching structure. A zero length steps 4 words so the walk cannot stall.
        if (c.type != d.type) {
            i += c.length != 0 ? c.length : 4;
            continue;
        }
        // A matched descriptor of length 0 is a group separator: both sides step over its 4 words.
        if (d.length == 0) {
            i += 4;
            j += 4;
            continue;
        }
        // Hidden186 structures appear only in configuration reports, or in register maps when
        // asked for.
        if (kind == ReportKind::Configuration || includeType186 ||
            c.type != StructureTypes::Hidden186)
            ReportStructure(html, kind, image, {static_cast<std::uint16_t>(i), c.length},
                            descriptors, {static_cast<std::uint16_t>(j), d.length}, c.type);
        // If the configuration length is 0 but the descriptor's is not, only j advances, which
        // still guarantees progress.
        i += c.length;
        j += d.length;
    }

    html.EndTable();
    html.LineBreak();
    html.Paragraph(kind == ReportKind::Configuration
                       ? "Данная конфигурация устройства получена с помощью программы "
                         "KivNxxxServiceWork"
                       : "Данная таблица адресов регистров MODBUS получена с помощью программы "
                         "KivNxxxServiceWork",
                   HtmlAlign::None);
    return html;
}

// The checks run in order: name, then empty image, then empty descriptors. No file is touched
// before all three pass.
int WriteReport(ReportKind kind, std::string_view fileName, const ConfigurationImage& image,
                const DescriptorImage& descriptors, bool includeType186, std::string_view folder,
                std::string* why) {
    if (!IsSafeFileName(fileName))
        return ConfigReportResult::BadName;
    if (image.empty())
        return ConfigReportResult::EmptyImage;
    if (descriptors.empty())
        return ConfigReportResult::EmptyDescriptors;
    const std::string path = AddExtension(AppendPathElement(folder, fileName), ".html");
    // The new file is started before the report is built, which proves it
    // can be made; the earlier report stays until the new one is whole.
    velkor::platform::FileReplacement file(path);
    if (!file) {
        if (why != nullptr)
            *why = "Файл " + path +
                   " не записан: " + velkor::platform::DescribeFileWriteFailure(file.Failure());
        return ConfigReportResult::CreateFailed;
    }
    // The result code of writing the built document through the already open replacement is
    // returned unchanged.
    return BuildReport(kind, fileName, image, descriptors, includeType186).SaveTo(file, path, why);
}

// Day and month names are fixed tables indexed by tm_wday and tm_mon, so the text does not follow
// the locale.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int WriteConfigReport(std::string_view fileName, const ConfigurationImage& image,
                      const DescriptorImage& descriptors, std::string_view folder,
                      std::string* why) {
    return WriteReport(ReportKind::Configuration, fileName, image, descriptors, false, folder, why);
}

int WriteRegisterMapReport(std::string_view fileName, const ConfigurationImage& image,
                           const DescriptorImage& descriptors, bool includeType186,
                           std::string_view folder, std::string* why) {
    return WriteReport(ReportKind::RegisterMap, fileName, image, descriptors, includeType186,
                       folder, why);
}

HtmlWriter BuildConfigReport(std::string_view fileName, const ConfigurationImage& image,
                             const DescriptorImage& descriptors) {
    return BuildReport(ReportKind::Configuration, fileName, image, descriptors, false);
}

HtmlWriter BuildRegisterMapReport(std::string_view fileName, const ConfigurationImage& image,
                                  const DescriptorImage& descriptors, bool includeType186) {
    return BuildReport(ReportKind::RegisterMap, fileName, image, descriptors, includeType186);
}

std::string FormatFloat(float value) {
    return velkor::platform::ShortestText(value);
}

// The seconds are read as a time_t and broken down in local time. The text ends with a newline, in
// the asctime layout.
std::string FormatAscTime(std::int32_t seconds) {
    const std::time_t t = seconds;
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr)
        return {};
    // Guards the table indexes against out-of-range fields.
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return {};
    return Format("%s %s %02d %02d:%02d:%02d %d\n", kWeekdays[tm.tm_wday], kMonths[tm.tm_mon],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

std::string FormatParamValue(std::span<const std::uint8_t> descriptor,
                             std::span<const std::uint8_t> value, unsigned type) {
    // Text types need just one byte; other types need one whole element. Types whose element size
    // is 0 always give an empty string.
    const std::size_t need = type == 1 || type == 9 ? 1 : ParamElementSize(type);
    if (need == 0 || value.size() < need)
        return {};
    switch (type) {
        case 1:
        case 9: {
            const std::size_t count = ParamCount(LoadU16(descriptor, 0));
            // At most 16 bytes are shown: with count 32 and 32 value bytes, only the first 16 are
            // decoded.
            return LoadText(value, 0, std::min({std::size_t{16}, count, value.size()}));
        }
        case 2:
            return Format("%d", static_cast<int>(static_cast<std::int16_t>(LoadU16(value, 0))));
        case 3:
        case 8:
            return Format("%" PRId32, static_cast<std::int32_t>(LoadU32(value, 0)));
        case 4:
            return Format("%u", static_cast<unsigned>(LoadU16(value, 0)));
        case 5:
            return Format("%" PRIu32, LoadU32(value, 0));
        case 6:
        case 7:
            return FormatFloat(LoadFloat(value, 0));
        case 10: {
            // The value is an index into the entry's name list; a negative or out-of-range index
            // gives an empty string.
            const auto index = static_cast<std::int32_t>(LoadU32(value, 0));
            const ParamDescriptorEntry d = ReadParamDescriptor(descriptor);
            if (index < 0 || static_cast<std::size_t>(index) >= d.names.size())
                return {};
            return d.names[static_cast<std::size_t>(index)];
        }
        case 11:
            return FormatAscTime(static_cast<std::int32_t>(LoadU32(value, 0)));
        case 12:
            return Format("0x%" PRIx32, LoadU32(value, 0));
        case 13:
            return Format("%" PRId64, static_cast<std::int64_t>(LoadU64(value, 0)));
        case 14:
            return Format("0x%" PRIx64, LoadU64(value, 0));
        case 15: {
            const std::uint32_t v = LoadU32(value, 0);
            return Format("%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFFu, (v >> 8) & 0xFFu, v & 0xFFu);
        }
        case 16:
            // The six bytes print in stored order as upper-case hex pairs.
            return Format("%02X-%02X-%02X-%02X-%02X-%02X", value[0], value[1], value[2], value[3],
                          value[4], value[5]);
        case 17: {
            const auto code = static_cast<std::int32_t>(LoadU32(value, 0));
            // Codes 0 to 63 go through the name table; any other code prints as a number.
            if (code >= 0 && code <= 63)
                return DeviceTypeNames::NameOr(code);
            return Format("%" PRId32, code);
        }
        case 18:
            // Two floats sit at bytes 0 and 4 and print as "X - Y".
            return FormatFloat(LoadFloat(value, 0)) + " - " + FormatFloat(LoadFloat(value, 4));
        default:
            return {};
    }
}

// Lists the allowed values for the register map. For types 7 to 10 these are the items the entry
// holds, with type 10 prefixed by its index ("0 - name"). Type 18 and types 1 to 6 and 11 to 17
// get fixed wording, and any other type gets an empty list.
std::vector<std::string> FormatParamText(std::span<const std::uint8_t> descriptor, unsigned type) {
    std::vector<std::string> texts;
    if (type >= 7 && type <= 10) {
        const ParamDescriptorEntry d = ReadParamDescriptor(descriptor);
        for (float f : d.floats)
            texts.push_back(FormatFloat(f));
        for (std::int32_t i : d.integers)
            texts.push_back(Format("%" PRId32, i));
        for (std::size_t i = 0; i < d.names.size(); ++i)
            texts.push_back(type == 10 ? std::to_string(i) + " - " + d.names[i] : d.names[i]);
    } else if (type == 18) {
        texts.emplace_back("Произвольные значения: X, Y");
    } else if ((type >= 1 && type <= 6) || (type >= 11 && type <= 17)) {
        texts.emplace_back("Произвольное значение");
    }
    return texts;
}
