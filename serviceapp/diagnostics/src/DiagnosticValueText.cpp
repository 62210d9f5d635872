/*
 * Turns diagnostic kind numbers and their raw double values into display text, alarm flags and
 * graph colours for the diagnostics dialogs. A table indexed by kind gives each kind's name and
 * display format. ValueText uses that format to render numbers, local date-times or state labels,
 * while IsAlarmValue applies per-kind thresholds to the same value. Kinds beyond the table fall
 * back to their number as the name and to integer text. Small helpers truncate doubles, print
 * serials and addresses, cycle curve colours and give the line bits per byte for a master type.
 */
#include "serviceapp/diagnostics/DiagnosticValueText.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "serviceapp/widgets/LabelFormat.h"

namespace diagnostics_ui {
namespace {

// Display format for each kind; each State value selects one label list in States.
enum class Text {
    Unsigned,
    Integer,
    OneDecimal,
    DateTime,
    StateA,
    StateB,
    StateC,
    StateD,
    StateE,
    StateF,
    StateG
};

struct KindInfo {
    const char* name;
    Text text;
};

// Indexed by kind number 0 to 34, so entry order is the kind numbering. KindName and ValueText
// fall back when the kind is 35 or more.
constexpr std::array<KindInfo, 35> kKinds{{
    {"Запросов", Text::Unsigned},
    {"Ответов", Text::Unsigned},
    {"Нет ответа", Text::Unsigned},
    {"Неполный ответ", Text::Unsigned},
    {"Ошибка адреса", Text::Unsigned},
    {"Ошибка команды", Text::Unsigned},
    {"Ошибка CRC", Text::Unsigned},
    {"Ошибка мастера", Text::Unsigned},
    {"Поток данных, Гц", Text::Unsigned},
    {"", Text::Integer},
    {"", Text::Integer},
    {"", Text::Integer},
    {"", Text::Integer},
    {"Тек. время (RS-485)", Text::DateTime},
    {"Тек. время (CAN)", Text::DateTime},
    {"Смещение, нс (CAN)", Text::Integer},
    {"Сред. смещ, нс (CAN)", Text::Integer},
    {"СКО смещ, нс (CAN)", Text::Unsigned},
    {"Сост. синхр. (CAN)", Text::StateA},
    {"Сохр. скв. ШИМ, %", Text::OneDecimal},
    {"Тек. скв. ШИМ, %", Text::OneDecimal},
    {"Температура, °C", Text::OneDecimal},
    {"Состояние GPS", Text::StateB},
    {"Время по GPS", Text::DateTime},
    {"Смещение PPS (GPS), нс", Text::Integer},
    {"Спутники (GPS)", Text::Unsigned},
    {"Состояние PTP", Text::StateC},
    {"Время по PTP", Text::DateTime},
    {"Смещение (PTP), нс", Text::Integer},
    {"Сост. синхр. (PTP)", Text::StateD},
    {"Сред. задерж. сети (PTP), нс", Text::Unsigned},
    {"Качество питания", Text::StateE},
    {"Качество данных", Text::StateF},
    {"Качество синхронизации", Text::StateF},
    {"Состояние чувств. элемента", Text::StateG},
}};

// Returns a label list indexed by the raw state value. StateG and any other format land on the
// last list; ValueText calls this only for state formats.
const std::initializer_list<const char*>& States(Text t) {
    static const std::initializer_list<const char*> a{"Задатчик", "Отсутствует", "Выполняется...",
                                                      "Выполнена"};
    static const std::initializer_list<const char*> b{"Отключен", "Ошибка NMEA", "Поиск спутников",
                                                      "Синхронизация", "Синхронизирован"};
    static const std::initializer_list<const char*> c{
        "Не доступен", "Инициализация", "Ошибка",         "Отключен",
        "Ожидание",    "Ведущие часы",  "Ведущие часы",   "Пассивен",
        "Ожидание",    "Ведомые часы",  "Установка часов"};
    static const std::initializer_list<const char*> d{"Отсутствует", "Выполняется...", "Выполнена",
                                                      "По сети CAN"};
    static const std::initializer_list<const char*> e{"Не поддерж.", "Низкое", "Высокое",
                                                      "Нормальное"};
    static const std::initializer_list<const char*> f{"Не поддерж.", "Плохо", "Хорошо", "Отлично"};
    static const std::initializer_list<const char*> g{"Не поддерж.", "Ошибка", "Хорошо"};
    switch (t) {
        case Text::StateA:
            return a;
        case Text::StateB:
            return b;
        case Text::StateC:
            return c;
        case Text::StateD:
            return d;
        case Text::StateE:
            return e;
        case Text::StateF:
            return f;
        default:
            return g;
    }
}

// Treats the value as seconds in a time_t and renders local time as "dd.mm.yyyy hh:mm:ss". tm_mon
// is 0-based and tm_year counts from 1900, hence the +1 and +1900. A failed conversion shows "-".
std::string DateTimeText(double value) {
    const std::time_t t = static_cast<std::time_t>(TruncateToInt64(value));
    std::tm local{};
    if (!localtime_r(&t, &local))
        return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec);
    return buffer;
}

constexpr std::array<std::uint32_t, 40> kColours{
    0x00009C, 0x008000, 0xFF0000, 0x8F0097, 0xAAA200, 0x5E5EFF, 0x32FA32, 0xFF8080,
    0xFF80FF, 0x0084FB, 0x62CE00, 0xCD9630, 0xF009CD, 0x45777C, 0xC4C4C4, 0x808080,
    0x0000FF, 0x0020E0, 0x0040C0, 0x0060A0, 0x206080, 0x208080, 0x40A060, 0x40C060,
    0x40E040, 0x40E020, 0x20FF00, 0x40E000, 0x60C000, 0x60C020, 0x80A020, 0xA0A020,
    0xA0A040, 0xC08040, 0xE06040, 0xE06020, 0xFF4020, 0xFF2020, 0xFF2000, 0xFF0000};

}  // namespace

// Keeps the cast inside int64's range (about ±9.22e18). Out-of-range values and NaN, which fails
// both comparisons, give 0.
std::int64_t TruncateToInt64(double value) {
    if (!(value > -9.2e18 && value < 9.2e18))
        return 0;
    return static_cast<std::int64_t>(value);
}

// Prints lowercase hex with no prefix or padding.
std::string HexSerial(std::uint64_t serial) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(serial));
    return buffer;
}

// Pads to at least two digits: 7 gives "07", while 123 stays "123".
std::string TwoDigits(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02u", value);
    return buffer;
}

// Kinds past the table show as their decimal number; for example, 40 gives "40".
std::string KindName(std::uint8_t kind) {
    if (kind < kKinds.size())
        return kKinds[kind].name;
    return std::to_string(kind);
}

// Decides which kinds get a graph history and a clickable heading: every kind below 13 or above
// 34, and among 13 to 34 only 15, 20, 21, 24, 25, 28 and 30.
bool KeepsHistory(std::uint8_t kind) {
    return kind < 13 || kind > 34 || kind == 15 || kind == 20 || kind == 21 || kind == 24 ||
           kind == 25 || kind == 28 || kind == 30;
}

std::string ValueText(std::uint8_t kind, double value) {
    // Kinds past the table print as signed integers.
    const Text text = kind < kKinds.size() ? kKinds[kind].text : Text::Integer;
    switch (text) {
        case Text::Unsigned:
            return std::to_string(TruncateToUInt32(value));
        case Text::Integer:
            return std::to_string(TruncateToInt32(value));
        case Text::OneDecimal: {
            // Rounded to single precision first, as the value is kept.
            const double single = std::fabs(value) <= FLT_MAX ? static_cast<float>(value) : value;
            return serviceapp::FixedText(single, 1);
        }
        case Text::DateTime:
            return DateTimeText(value);
        default: {
            const auto& states = States(text);
            const std::uint32_t index = TruncateToUInt32(value);
            // An out-of-range state value, such as 3 for the three-label last list, shows "-".
            if (index >= states.size())
                return "-";
            return *(states.begin() + index);
        }
    }
}

// Flags a value for red display, testing it as uint32, int64 or raw double depending on the kind.
// Kinds without a rule are never alarms.
bool IsAlarmValue(std::uint8_t kind, double value) {
    const std::uint32_t u = TruncateToUInt32(value);
    const std::int64_t i = TruncateToInt64(value);
    switch (kind) {
        case 0:
        case 1:
        case 8:
            return u == 0;
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
            return u != 0;
        case 13:
        case 14:
        case 23:
        case 27:
            return i <= 31'536'000;
        case 15:
        case 24:
        case 28:
            return i <= -2000 || i >= 2000;
        case 16:
            return i <= -100 || i >= 100;
        case 17:
            // Negative values wrap to huge unsigned numbers, so -1 becomes 2^64 - 1 and counts as
            // an alarm, just as 400 or more does.
            return static_cast<std::uint64_t>(i) >= 400;
        case 18:
            return u != 0 && u != 3;
        case 19:
        case 20:
            // A NaN fails both comparisons and is not flagged.
            return value < 20.0 || value > 80.0;
        case 21:
            return value == 0.0;
        case 22:
            return u != 4;
        case 25:
            return u < 2;
        case 26:
            return u != 5 && u != 6 && u != 9;
        case 29:
            return u != 2 && u != 3;
        case 31:
        case 32:
        case 33:
            return u != 3;
        case 34:
            return u != 2;
        default:
            return false;
    }
}

std::uint32_t CurveColour(std::uint32_t curve) {
    // Cycles through the 40-entry table, so curve 41 gets entry 1.
    return kColours[curve % kColours.size()];
}

// Returns 0 for master types it does not know. DataFlowFullScale and LoadPercent take 0 to mean
// the line rate cannot be worked out.
std::uint32_t LineBitsPerByte(const DeviceIdentity& master) {
    switch (master.type) {
        case 6:
        case 25:
            return 8;
        case 8:
        case 46:
            return 11;
        default:
            return 0;
    }
}

}  // namespace diagnostics_ui
