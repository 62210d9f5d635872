/*
 * Builds the device tree's context menu from one row's flags, and provides the checks and the
 * write used when a converter's rate or line settings change. BuildDeviceMenu calls IsRs485Master
 * to decide whether an active master gets the MODBUS line restart. SteppedBaudRate and
 * LineSettingsKnown are separate predicates that do not touch any image. WriteLineSettings itself
 * rejects only a zero rate or an image without a large enough RS-485 structure.
 */
#include "serviceapp/tree/DeviceCommands.h"

#include <algorithm>
#include <array>

#include "buscore/records/DeviceIdentity.h"

// A linear search of a fixed table of 20 type codes. Any other code, negative ones included, gives
// false; 6 and 25 are examples.
bool IsRs485Master(std::int32_t type) {
    static constexpr std::array<std::int32_t, 20> kTypes = {
        3, 4, 8, 10, 11, 13, 14, 15, 16, 17, 18, 28, 36, 37, 45, 46, 47, 49, 58, 1000};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// There are three branches: an inactive master, an active master, and any other row, which is
// treated as a device. The order of the pushes is the order of the menu.
std::vector<MenuItem> BuildDeviceMenu(const MenuRow& row, bool operationRunning) {
    namespace C = DeviceCommands;
    std::vector<MenuItem> items;
    // While an operation runs the menu is empty, so no command can be picked in the middle of it.
    if (operationRunning)
        return items;
    const bool ethernetCan = row.type == DeviceTypes::EthernetCan;
    // An inactive master offers only to connect, plus the converter restart for Ethernet-CAN; it
    // gets no line commands.
    if (row.isMaster && !row.active) {
        items.push_back({C::Connect, "Задействовать"});
        if (ethernetCan)
            items.push_back({C::RestartConverter, "Рестарт (UDP)"});
    } else if (row.isMaster) {
        items.push_back({C::Disconnect, "Отключить"});
        if (ethernetCan)
            items.push_back({C::RestartConverter, "Рестарт (UDP)"});
        // The MODBUS line restart is added only for masters outside the RS-485 table. Types 6 and
        // 25 get it; 3, 8 and 1000 do not.
        if (!IsRs485Master(row.type))
            items.push_back({C::RestartLine, "Рестарт линии (MODBUS)"});
        items.push_back({C::RestartLineWithoutMaster, "Рестарт линии без мастера (MODBUS)"});
        // A rate step rewrites a converter and its devices: a line without a
        // converter of its own (a serial port) has no rate table to step, and
        // a converter's line work may have none, or no step left from its rate.
        if (row.type == DeviceTypes::UsbRs485 || row.type == DeviceTypes::EthernetRs485) {
            // Each step appears only when the caller set its flag, so a rate at either end of the
            // table shows a single step.
            if (row.canRaiseRate)
                items.push_back({C::RaiseBaudRate, "Увеличить скорость обмена"});
            if (row.canLowerRate)
                items.push_back({C::LowerBaudRate, "Уменьшить скорость обмена"});
        }
    } else {
        // A device row always has four items; the second toggles between Mark and Unmark by the
        // row's current marking.
        items.push_back({C::RestartDevice, "Рестарт (MODBUS)"});
        if (row.marked)
            items.push_back({C::Unmark, "Прекратить выделение"});
        else
            items.push_back({C::Mark, "Выделить"});
        items.push_back({C::RestoreConfiguration, "Восстановить конфигурацию"});
        items.push_back({C::AddressTable, "Сгенерировать таблицу адресов"});
    }
    return items;
}

// Example: (19200, 38400) gives 38400, (921600, 921600) gives none, and (19200, -1) gives none.
// `current` is only compared, never checked itself.
std::optional<std::uint32_t> SteppedBaudRate(std::int32_t current, std::int32_t next) {
    if (next <= 0 || next == current)
        return std::nullopt;
    return static_cast<std::uint32_t>(next);
}

bool LineSettingsKnown(std::int32_t baud, std::uint8_t parity) {
    // A negative rate also counts as unknown, since only a rate above 0 passes.
    return baud > 0 && parity != 255;
}

bool WriteLineSettings(ConfigurationImage& image, std::uint32_t baud,
                       std::optional<std::uint32_t> parity) {
    // A zero rate is refused before any lookup, so the image stays unchanged.
    if (baud == 0)
        return false;
    // The cursor starts at 0, so the search begins at the image's start and settles on the first
    // matching structure.
    std::uint16_t cursor = 0;
    const StructureLocation where = FindStructure(image, StructureTypes::Rs485Interface, cursor);
    // Word counts run from the structure's offset. The rate in words 4–5 needs 6 words; the parity
    // in words 6–7 needs 8.
    const std::uint16_t needed = parity ? 8 : 6;
    if (!where.Found() || AvailableWords(image, where) < needed)
        return false;
    // Splits a 32-bit value low word first. For example, 0x12345678 puts 0x5678 at `word` and
    // 0x1234 at `word + 1`.
    auto put = [&](std::uint16_t word, std::uint32_t value) {
        image[where.offset + word] = static_cast<std::uint16_t>(value & 0xFFFF);
        image[where.offset + word + 1] = static_cast<std::uint16_t>(value >> 16);
    };
    put(4, baud);
    // Without a parity, words 6 and 7 keep whatever they held.
    if (parity)
        put(6, *parity);
    return true;
}
