/*
 * Assembles a device configuration image and its descriptor image as arrays of 16-bit words.
 * Structure opens an entry that holds two byte buffers. Each later Param appends its value bytes
 * to the entry's config buffer, and its type word, name and optional list to the descriptor
 * buffer. The length and descriptor modifiers change whichever entry is last. Configuration,
 * Descriptors and Locations then pass every entry through Finish, which packs the bytes into
 * little-endian words and writes the structure header.
 */
#include "buscore/config/ImageBuilder.h"

#include <algorithm>
#include <bit>

#include "velkor/platform/text.h"

namespace {

// This is the upper bound on a finished structure's word count. It applies even when a length
// override asks for more.
constexpr std::uint16_t kMaxStructureWords = 2047;

void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Emits sizeof(T) bytes, lowest first, through a 64-bit copy. A uint32 of 0x11223344 gives 44 33
// 22 11.
template <typename T>
std::vector<std::uint8_t> LittleEndian(T v) {
    std::vector<std::uint8_t> out(sizeof(T));
    auto u = static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>(u >> (8 * i));
    return out;
}

}  // namespace

// The bus address is widened to a 4-byte value and is the only writable field here.
// JudgeParamChange range-checks the 4-byte element at kBusAddressValueOffset of an Identification
// structure, so the fields written before the address decide where it sits.
ImageBuilder& ImageBuilder::Identification(std::int32_t deviceType, std::uint64_t serial,
                                           std::int32_t buildTime, std::uint8_t busAddress) {
    Structure(StructureTypes::Identification, "Идентиф.", "Идентификация устройства");
    Param(ParamType::DeviceType, 1, false, "Тип устройства", Bytes(deviceType));
    Param(ParamType::Hex64, 1, false, "Серийный номер", Bytes(serial));
    Param(ParamType::Time, 1, false, "Время сборки ПО", Bytes(buildTime));
    Param(ParamType::UInt32, 1, false, "Резерв", Bytes(std::uint32_t{0}));
    return Param(ParamType::UInt32, 1, true, "Адрес на шине", Bytes(std::uint32_t{busAddress}));
}

ImageBuilder& ImageBuilder::Rs485Interface(std::uint32_t baud, std::uint32_t parity,
                                           std::uint32_t time) {
    Structure(StructureTypes::Rs485Interface, "RS-485", "Интерфейс RS-485");
    Param(ParamType::Int32List, 1, true, "Скорость, бод", Bytes(baud),
          List::Integers({9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600}));
    Param(ParamType::NameIndex, 1, true, "Чётность", Bytes(parity),
          List::Names({"Нет", "Нечёт", "Чёт"}));
    return Param(ParamType::Time, 1, false, "Текущее время", Bytes(time));
}

ImageBuilder& ImageBuilder::CanInterface(std::uint32_t kbps, std::uint32_t time,
                                         std::uint64_t offset, std::uint32_t syncState) {
    Structure(StructureTypes::CanInterface, "CAN", "Интерфейс CAN");
    Param(ParamType::Int32List, 1, true, "Скорость, кбит/с", Bytes(kbps),
          List::Integers({125, 250, 500, 1000}));
    Param(ParamType::Time, 1, false, "Текущее время", Bytes(time));
    Param(ParamType::Int64, 1, false, "Смещение, нс", Bytes(offset));
    return Param(ParamType::UInt32, 1, false, "Сост. синхр.", Bytes(syncState));
}

ImageBuilder& ImageBuilder::Name(std::string_view utf8) {
    Structure(StructureTypes::Name, "Имя", "Имя устройства");
    // Text converts the name and cuts or zero-fills it to 32 bytes. Param then resizes it again to
    // the byte size its type word implies.
    return Param(ParamType::Text, 32, true, "Имя устройства", Text(utf8, 32));
}

ImageBuilder& ImageBuilder::Channel(std::string_view utf8name, float value, float factor,
                                    float offset, std::uint32_t periodMs) {
    Structure(StructureTypes::Channel, "Канал", "Параметры канала");
    Param(ParamType::Float, 1, false, "Значение", Bytes(value));
    Param(ParamType::Float, 1, true, "Коэффициент", Bytes(factor));
    Param(ParamType::Float, 1, true, "Смещение", Bytes(offset));
    Param(ParamType::UInt32, 1, true, "Период опроса, мс", Bytes(periodMs));
    return Param(ParamType::Text, 32, true, "Название канала", Text(utf8name, 32));
}

ImageBuilder& ImageBuilder::Status(const StatusValues& v) {
    Structure(StructureTypes::Status, "Состояние", "Состояние устройства");
    Param(ParamType::Float, 1, false, "Сохр. скв. ШИМ, %", Bytes(v.savedPwmDuty));
    Param(ParamType::Float, 1, false, "Тек. скв. ШИМ, %", Bytes(v.currentPwmDuty));
    Param(ParamType::UInt32, 1, false, "Качество питания", Bytes(v.powerQuality));
    Param(ParamType::UInt32, 1, false, "Качество данных", Bytes(v.dataQuality));
    Param(ParamType::UInt32, 1, false, "Качество синхронизации", Bytes(v.syncQuality));
    Param(ParamType::UInt32, 1, false, "Состояние чувств. элемента", Bytes(v.sensorState));
    return Param(ParamType::Float, 1, false, "Температура, °C", Bytes(v.temperature));
}

ImageBuilder& ImageBuilder::NetSynchronization(std::uint32_t state, std::uint32_t time,
                                               std::int32_t offsetNs, std::uint32_t syncState,
                                               std::uint32_t networkDelayNs) {
    Structure(StructureTypes::NetSynchronization, "PTP", "Синхронизация по сети");
    Param(ParamType::UInt32, 1, false, "Состояние PTP", Bytes(state));
    Param(ParamType::Time, 1, false, "Время по PTP", Bytes(time));
    Param(ParamType::Int32, 1, false, "Смещение (PTP), нс", Bytes(offsetNs));
    Param(ParamType::UInt32, 1, false, "Сост. синхр. (PTP)", Bytes(syncState));
    return Param(ParamType::UInt32, 1, false, "Сред. задерж. сети (PTP), нс",
                 Bytes(networkDelayNs));
}

ImageBuilder& ImageBuilder::LineSynchronization(std::uint32_t state, std::uint32_t time,
                                                std::int32_t ppsOffsetNs,
                                                std::uint32_t satellites) {
    Structure(StructureTypes::LineSynchronization, "GPS", "Синхронизация по GPS");
    Param(ParamType::UInt32, 1, false, "Состояние GPS", Bytes(state));
    Param(ParamType::Time, 1, false, "Время по GPS", Bytes(time));
    Param(ParamType::Int32, 1, false, "Смещение PPS (GPS), нс", Bytes(ppsOffsetNs));
    return Param(ParamType::UInt32, 1, false, "Спутники (GPS)", Bytes(satellites));
}

// Both buffers start with zeroed bytes, and the descriptor buffer then gets fixed-width name and
// description fields. Finish later overwrites the first two words of each buffer with the header,
// so any bytes placed there are lost.
ImageBuilder& ImageBuilder::Structure(std::uint16_t type, std::string name,
                                      std::string description) {
    Entry e;
    e.type = type;
    e.config.assign(kFirstValueOffset, 0);
    e.descriptor.assign(kDescriptorNameOffset, 0);
    Append(e.descriptor, Text(name, kDescriptorNameBytes));
    Append(e.descriptor, Text(description, kDescriptorDescriptionBytes));
    entries_.push_back(std::move(e));
    return *this;
}

ImageBuilder& ImageBuilder::Param(ParamType type, std::uint16_t count, bool writable,
                                  std::string name, std::vector<std::uint8_t> value, List list) {
    // A parameter with no open structure, or one right after a separator, gets a fresh structure
    // of type 0x3FF with empty texts. As a result, a separator entry never gains parameters.
    if (entries_.empty() || entries_.back().separator)
        Structure(0x3FF, "", "");
    Entry& e = entries_.back();
    const std::uint16_t word = MakeParamWord(type, count, writable);
    // The value is cut or zero-padded to count times the element size of its type code. The config
    // buffer therefore grows by exactly the size that PairParams will expect for this word.
    value.resize(ParamByteSize(word), 0);
    Append(e.config, value);

    Append(e.descriptor, Bytes(word));
    Append(e.descriptor, Text(name, kParamNameBytes));
    // Only codes 7 to 10 get a list section. Code 7 takes floats, code 8 integers, and codes 9 and
    // 10 names, each name padded to kParamListNameBytes. Items of the wrong kind are ignored; for
    // example, floats given for code 8 write no items.
    const auto code = static_cast<unsigned>(type);
    if (ParamHasList(code)) {
        std::vector<std::uint8_t> items;
        if (code == 7)
            for (float f : list.floats)
                Append(items, Bytes(f));
        if (code == 8)
            for (std::int32_t i : list.integers)
                Append(items, Bytes(i));
        if (code == 9 || code == 10)
            for (const std::string& n : list.names)
                Append(items, Text(n, kParamListNameBytes));
        // The written count is declaredCount when it is given, even if it differs from the number
        // of items appended. Otherwise it is the item count: eight integers give 32 bytes / 4 = 8.
        // ParamListItemSize is non-zero for every code that reaches this point.
        const std::uint32_t n = list.declaredCount.value_or(
            static_cast<std::uint32_t>(items.size() / ParamListItemSize(code)));
        Append(e.descriptor, Bytes(n));
        Append(e.descriptor, items);
    }
    return *this;
}

// The length overrides and WithoutDescriptor affect only the last entry, and they do nothing
// before the first Structure.
ImageBuilder& ImageBuilder::ConfigurationLength(std::uint16_t words) {
    if (!entries_.empty())
        entries_.back().configWords = words;
    return *this;
}

ImageBuilder& ImageBuilder::DescriptorLength(std::uint16_t words) {
    if (!entries_.empty())
        entries_.back().descriptorWords = words;
    return *this;
}

ImageBuilder& ImageBuilder::WithoutDescriptor() {
    if (!entries_.empty())
        entries_.back().hasDescriptor = false;
    return *this;
}

ImageBuilder& ImageBuilder::Separator() {
    Entry e;
    e.separator = true;
    // Each buffer gets eight zero bytes. Finish returns them untouched as four zero words and
    // writes no header.
    e.config.assign(8, 0);
    e.descriptor.assign(8, 0);
    entries_.push_back(std::move(e));
    return *this;
}

// padTo_ is a minimum for the configuration image only; descriptors are never padded.
ImageBuilder& ImageBuilder::PadTo(std::uint16_t words) {
    padTo_ = words;
    return *this;
}

std::vector<std::uint16_t> ImageBuilder::Finish(const std::vector<std::uint8_t>& bytes,
                                                std::uint16_t type,
                                                std::optional<std::uint16_t> words,
                                                bool separator) {
    // Byte pairs become words with the low byte first: bytes 34 12 give 0x1234. An odd final byte
    // fills only the low half of its word.
    std::vector<std::uint16_t> out((bytes.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out[i / 2] |= static_cast<std::uint16_t>(bytes[i] << (8 * (i % 2)));
    if (separator)
        return out;
    // Without an override, the word count is the packed size, clamped to 0xFFFF before the cast.
    // Either way it is capped at 2047. An override shorter than the data drops the tail, and a
    // longer one pads with zeros: 10 bytes with ConfigurationLength(8) give 8 words.
    out.resize(
        std::min<std::size_t>(
            words.value_or(static_cast<std::uint16_t>(std::min<std::size_t>(out.size(), 0xFFFF))),
            kMaxStructureWords),
        0);
    // Two words is the minimum, so the header always fits.
    if (out.size() < 2)
        out.resize(2, 0);
    // The header records the final word count, which is the same count the reader steps over.
    const auto header = EncodeStructureHeader(type, static_cast<std::uint16_t>(out.size()));
    out[0] = header[0];
    out[1] = header[1];
    return out;
}

ConfigurationImage ImageBuilder::Configuration() const {
    ConfigurationImage image;
    for (const Entry& e : entries_) {
        const auto words = Finish(e.config, e.type, e.configWords, e.separator);
        image.insert(image.end(), words.begin(), words.end());
    }
    // Padding only grows the image; an image already longer than padTo_ is kept whole.
    if (image.size() < padTo_)
        image.resize(padTo_, 0);
    return image;
}

DescriptorImage ImageBuilder::Descriptors() const {
    DescriptorImage image;
    for (const Entry& e : entries_) {
        // Entries marked WithoutDescriptor are left out, so the descriptor image can hold fewer
        // structures than the configuration image.
        if (!e.hasDescriptor)
            continue;
        const auto words = Finish(e.descriptor, e.type, e.descriptorWords, e.separator);
        image.insert(image.end(), words.begin(), words.end());
    }
    return image;
}

// Reports each entry's word offset and length in the configuration image, using the same Finish
// call as Configuration. Separators report length 0 but still move the offset on by their four
// words. Trailing padding is not listed.
std::vector<StructureLocation> ImageBuilder::Locations() const {
    std::vector<StructureLocation> out;
    std::size_t at = 0;
    for (const Entry& e : entries_) {
        const auto words = Finish(e.config, e.type, e.configWords, e.separator);
        out.push_back({static_cast<std::uint16_t>(std::min<std::size_t>(at, 0xFFFF)),
                       static_cast<std::uint16_t>(e.separator ? 0 : words.size())});
        at += words.size();
    }
    return out;
}

std::vector<std::uint8_t> ImageBuilder::Bytes(std::uint16_t v) {
    return LittleEndian(v);
}
std::vector<std::uint8_t> ImageBuilder::Bytes(std::int16_t v) {
    return LittleEndian(static_cast<std::uint16_t>(v));
}
std::vector<std::uint8_t> ImageBuilder::Bytes(std::uint32_t v) {
    return LittleEndian(v);
}
std::vector<std::uint8_t> ImageBuilder::Bytes(std::int32_t v) {
    return LittleEndian(static_cast<std::uint32_t>(v));
}
std::vector<std::uint8_t> ImageBuilder::Bytes(std::uint64_t v) {
    return LittleEndian(v);
}
std::vector<std::uint8_t> ImageBuilder::Bytes(std::int64_t v) {
    return LittleEndian(static_cast<std::uint64_t>(v));
}
std::vector<std::uint8_t> ImageBuilder::Bytes(float v) {
    return LittleEndian(std::bit_cast<std::uint32_t>(v));
}

std::vector<std::uint8_t> ImageBuilder::Bytes(float a, float b) {
    auto out = Bytes(a);
    Append(out, Bytes(b));
    return out;
}

// Converts the text with Utf8ToCp1251 and fits the result into exactly width bytes. Longer text is
// cut and shorter text is zero-filled, so text of exactly width bytes has no terminating zero.
std::vector<std::uint8_t> ImageBuilder::Text(std::string_view utf8, std::size_t width) {
    const std::string cp = velkor::platform::Utf8ToCp1251(utf8);
    std::vector<std::uint8_t> out(width, 0);
    std::copy_n(cp.begin(), std::min(cp.size(), width), out.begin());
    return out;
}
