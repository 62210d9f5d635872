/*
 * Tests the menu items for each kind of row and their texts, the RS-485 type table, rate stepping,
 * the line-settings check, and writing rate and parity into images built with ImageBuilder.
 */
#include "serviceapp/tree/DeviceCommands.h"

#include <gtest/gtest.h>

#include "buscore/config/ImageBuilder.h"

namespace {

namespace C = DeviceCommands;

// Reduces the items to their ids, so table cases compare order and content without the texts.
std::vector<int> Ids(const std::vector<MenuItem>& items) {
    std::vector<int> ids;
    for (const MenuItem& i : items)
        ids.push_back(i.id);
    return ids;
}

// MenuRow is filled by aggregate order: type, isMaster, active, marked, canRaiseRate,
// canLowerRate. Omitted flags stay false. Type 25 expects RestartConverter, which the menu adds
// only for the Ethernet-CAN type.
TEST(DeviceMenu, ItemsByRow) {
    struct Case {
        MenuRow row;
        std::vector<int> ids;
    };
    const Case cases[] = {
        // A serial port that is not open offers only to connect it.
        {{1000, true, false, false}, {C::Connect}},
        {{25, true, false, false}, {C::Connect, C::RestartConverter}},
        // Only a converter's line steps its rate.
        {{1000, true, true, false}, {C::Disconnect, C::RestartLineWithoutMaster}},
        {{3, true, true, false}, {C::Disconnect, C::RestartLineWithoutMaster}},
        {{8, true, true, false, true, true},
         {C::Disconnect, C::RestartLineWithoutMaster, C::RaiseBaudRate, C::LowerBaudRate}},
        {{46, true, true, false, true, true},
         {C::Disconnect, C::RestartLineWithoutMaster, C::RaiseBaudRate, C::LowerBaudRate}},
        // Only the steps its line work has from the present rate: none at all
        // for a work without a rate table, one at either end of a table.
        {{46, true, true, false}, {C::Disconnect, C::RestartLineWithoutMaster}},
        {{8, true, true, false, false, true},
         {C::Disconnect, C::RestartLineWithoutMaster, C::LowerBaudRate}},
        {{8, true, true, false, true, false},
         {C::Disconnect, C::RestartLineWithoutMaster, C::RaiseBaudRate}},
        {{6, true, true, false}, {C::Disconnect, C::RestartLine, C::RestartLineWithoutMaster}},
        {{25, true, true, false},
         {C::Disconnect, C::RestartConverter, C::RestartLine, C::RestartLineWithoutMaster}},
        {{11, false, false, false},
         {C::RestartDevice, C::Mark, C::RestoreConfiguration, C::AddressTable}},
        {{11, false, false, true},
         {C::RestartDevice, C::Unmark, C::RestoreConfiguration, C::AddressTable}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ids(BuildDeviceMenu(c.row, false)), c.ids) << c.row.type;
    // Even an active master gets an empty menu while an operation runs.
    EXPECT_TRUE(BuildDeviceMenu({1000, true, true, false}, true).empty());
}

TEST(DeviceMenu, Texts) {
    // Compares whole items, ids and texts, through MenuItem's defaulted equality.
    EXPECT_EQ(BuildDeviceMenu({25, true, true, false}, false),
              (std::vector<MenuItem>{
                  {C::Disconnect, "Отключить"},
                  {C::RestartConverter, "Рестарт (UDP)"},
                  {C::RestartLine, "Рестарт линии (MODBUS)"},
                  {C::RestartLineWithoutMaster, "Рестарт линии без мастера (MODBUS)"}}));
    EXPECT_EQ(BuildDeviceMenu({11, false, false, true}, false),
              (std::vector<MenuItem>{{C::RestartDevice, "Рестарт (MODBUS)"},
                                     {C::Unmark, "Прекратить выделение"},
                                     {C::RestoreConfiguration, "Восстановить конфигурацию"},
                                     {C::AddressTable, "Сгенерировать таблицу адресов"}}));
    // Indices 2 and 3 exist only because both rate flags are set on an active type-8 master. Its
    // menu is Disconnect, RestartLineWithoutMaster, RaiseBaudRate, LowerBaudRate.
    EXPECT_EQ(BuildDeviceMenu({8, true, true, false, true, true}, false)[2].text,
              "Увеличить скорость обмена");
    EXPECT_EQ(BuildDeviceMenu({8, true, true, false, true, true}, false)[3].text,
              "Уменьшить скорость обмена");
    // An inactive master's first item is the connect command.
    EXPECT_EQ(BuildDeviceMenu({8, true, false, false}, false)[0].text, "Задействовать");
    // With isMaster false, type 8 is a device row, so its second item is Mark.
    EXPECT_EQ(BuildDeviceMenu({8, false, false, false}, false)[1].text, "Выделить");
}

TEST(IsRs485Master, SerialLinesButNotCanConverters) {
    for (std::int32_t t : {3, 8, 46, 58, 1000})
        EXPECT_TRUE(IsRs485Master(t)) << t;
    // The list includes neighbours of the table's entries (999, 1001) and a negated entry (-8).
    for (std::int32_t t : {0, 6, 25, 12, 999, 1001, -8})
        EXPECT_FALSE(IsRs485Master(t)) << t;
}

TEST(SteppedBaudRate, OnlyARealOtherRate) {
    EXPECT_EQ(SteppedBaudRate(19200, 38400), 38400u);
    EXPECT_EQ(SteppedBaudRate(19200, 9600), 9600u);
    EXPECT_EQ(SteppedBaudRate(921600, 921600), std::nullopt);  // end of the table
    EXPECT_EQ(SteppedBaudRate(12345, 0), std::nullopt);        // not in the table
    EXPECT_EQ(SteppedBaudRate(19200, -1), std::nullopt);       // no table
}

TEST(LineSettings, KnownOnlyWithARateAndAParity) {
    EXPECT_TRUE(LineSettingsKnown(19200, 1));
    EXPECT_TRUE(LineSettingsKnown(19200, 0));
    EXPECT_FALSE(LineSettingsKnown(0, 1));
    EXPECT_FALSE(LineSettingsKnown(-1, 1));
    EXPECT_FALSE(LineSettingsKnown(19200, 255));
}

TEST(LineSettings, WrittenIntoTheFirstRs485Structure) {
    ImageBuilder b;
    // Builds an identification structure followed by two RS-485 structures with different rates
    // and parities.
    b.Identification(11, 0x1a2b, 0, 1).Rs485Interface(19200, 1).Rs485Interface(9600, 0);
    ConfigurationImage image = b.Configuration();

    ASSERT_TRUE(WriteLineSettings(image, 115200, 2));
    EXPECT_EQ(GetRs485BaudRate(image), 115200u);
    EXPECT_EQ(GetRs485Parity(image), 2u);
    const StructureLocation second = b.Locations()[2];
    // The later structure keeps its 9600 rate, showing that only the first structure is written.
    EXPECT_EQ(image[second.offset + 4], 9600);

    // Without a parity, the parity 2 from the previous write must survive. The value 0x12345678
    // exercises both 16-bit halves.
    ASSERT_TRUE(WriteLineSettings(image, 0x12345678));  // rate only
    EXPECT_EQ(GetRs485BaudRate(image), 0x12345678u);
    EXPECT_EQ(GetRs485Parity(image), 2u);
}

TEST(LineSettings, NothingWrittenWithoutAStructureOrARate) {
    ImageBuilder withCan;
    withCan.Identification(11, 1, 0, 1).CanInterface(500);
    ConfigurationImage image = withCan.Configuration();
    const ConfigurationImage before = image;
    // An image with only a CAN interface has no RS-485 structure, so the call fails and the image
    // compares equal to the copy.
    EXPECT_FALSE(WriteLineSettings(image, 19200, 1));
    EXPECT_EQ(image, before);

    ImageBuilder rs;
    rs.Rs485Interface(19200, 1);
    image = rs.Configuration();
    // A zero rate is refused even though a structure is present.
    EXPECT_FALSE(WriteLineSettings(image, 0, 1));
    EXPECT_EQ(GetRs485BaudRate(image), 19200u);

    // A structure cut short by the image's end.
    image.resize(rs.Locations()[0].offset + 6);
    // After the resize, 6 words remain from the structure's start: enough for the rate alone, but
    // not the 8 a write with a parity needs.
    const ConfigurationImage cut = image;
    EXPECT_FALSE(WriteLineSettings(image, 57600, 1));
    EXPECT_EQ(image, cut);
    ConfigurationImage empty;
    // An empty image has no structure to find.
    EXPECT_FALSE(WriteLineSettings(empty, 57600, 1));
}

}  // namespace
