/*
 * Tests the settings logic the window relies on. ApplySettings compares the current and wanted
 * ServiceSettings and returns the settings it kept plus an ordered list of SettingsAction for the
 * caller to carry out. SettingsForCommand turns a menu command id into changed settings.
 * EnabledConnectionTypes lists the connection types of the switches that are on. The table test
 * changes one copy of the defaults per case and states the exact actions and their order.
 */
#include "serviceapp/settings/ServiceSettings.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using A = SettingsAction;

// The name also becomes the test's name through the lambda that ends the instantiation; change
// edits the wanted copy, and actions is the exact expected sequence.
struct ApplyCase {
    const char* name;
    std::function<void(ServiceSettings&)> change;
    std::vector<SettingsAction> actions;
};

class ApplySettingsTable : public ::testing::TestWithParam<ApplyCase> {};

// Checks three things for every case: the actions, that the whole wanted value is kept, and that a
// second apply from the kept settings asks for nothing.
TEST_P(ApplySettingsTable, TakesTheDifferenceAndAsksForItsActions) {
    const ServiceSettings current = DefaultServiceSettings();
    ServiceSettings wanted = current;
    GetParam().change(wanted);

    const AppliedSettings applied = ApplySettings(current, wanted);

    EXPECT_EQ(applied.actions, GetParam().actions);
    EXPECT_EQ(applied.settings, wanted);
    // Applying what is held again asks for nothing.
    EXPECT_TRUE(ApplySettings(applied.settings, wanted).actions.empty());
}

// A changed OpcConfiguration asks for no action, while a changed UpdatePath asks for
// ShowUpdateSource and then RebuildDeviceTree; each work switch pairs one menu id with one
// connection type, for example 30201 with type 6.
INSTANTIATE_TEST_SUITE_P(
    Fields, ApplySettingsTable,
    ::testing::Values(ApplyCase{"Nothing", [](ServiceSettings&) {}, {}},
                      ApplyCase{"UpdatePath",
                                [](ServiceSettings& s) { s.UpdatePath = "/srv/fw/"; },
                                {{.kind = A::ShowUpdateSource}, {.kind = A::RebuildDeviceTree}}},
                      ApplyCase{
                          "OpcConfiguration",
                          [](ServiceSettings& s) { s.OpcConfiguration = "/home/u/tags.kopc"; },
                          {}},
                      ApplyCase{"Baud57600",
                                [](ServiceSettings& s) { s.HiddenProtocolBaudRate = 57600; },
                                {{.kind = A::RadioCheck, .id = 30001}}},
                      // Anything but 19200 selects the 57600 item.
                      ApplyCase{"Baud38400",
                                [](ServiceSettings& s) { s.HiddenProtocolBaudRate = 38400; },
                                {{.kind = A::RadioCheck, .id = 30001}}},
                      ApplyCase{"UsbCanOff",
                                [](ServiceSettings& s) { s.UsbCanWork = 0; },
                                {{.kind = A::SetMenuCheck, .id = 30201, .on = false},
                                 {.kind = A::RemoveWork, .type = 6}}},
                      ApplyCase{"AllSwitchesOffInTheirOrder",
                                [](ServiceSettings& s) {
                                    // The switches are assigned in a different order from the
                                    // expected actions, so the output order comes from
                                    // ApplySettings itself: UsbRs485, UsbCan, EthernetRs485,
                                    // EthernetCan, ComPort, each menu check followed by its
                                    // RemoveWork.
                                    s.UsbRs485Work = s.UsbCanWork = s.EthernetRs485Work =
                                        s.EthernetCanWork = s.ComPortWork = 0;
                                },
                                {{.kind = A::SetMenuCheck, .id = 30200},
                                 {.kind = A::RemoveWork, .type = 8},
                                 {.kind = A::SetMenuCheck, .id = 30201},
                                 {.kind = A::RemoveWork, .type = 6},
                                 {.kind = A::SetMenuCheck, .id = 30202},
                                 {.kind = A::RemoveWork, .type = 46},
                                 {.kind = A::SetMenuCheck, .id = 30203},
                                 {.kind = A::RemoveWork, .type = 25},
                                 {.kind = A::SetMenuCheck, .id = 30204},
                                 {.kind = A::RemoveWork, .type = 1000}}},
                      ApplyCase{"StartAsOpcServer",
                                [](ServiceSettings& s) { s.StartAsOpcServer = 1; },
                                {{.kind = A::SetMenuCheck, .id = 30700, .on = true}}}),
    [](const auto& p) { return std::string(p.param.name); });

// This mirrors the UsbCanOff case: switching on checks the item and asks for AddWork of the same
// type, 1000 for the COM port.
TEST(ApplySettings, SwitchingOnAddsTheWork) {
    ServiceSettings current = DefaultServiceSettings();
    current.ComPortWork = 0;
    ServiceSettings wanted = current;
    wanted.ComPortWork = 1;
    EXPECT_EQ(ApplySettings(current, wanted).actions,
              (std::vector<SettingsAction>{{.kind = A::SetMenuCheck, .id = 30204, .on = true},
                                           {.kind = A::AddWork, .type = 1000}}));
}

// 259 two-byte letters make 518 bytes and are still accepted, so the limit of 259 counts
// characters; the UpdatePath of "/" plus those letters has 260 characters and is refused.
TEST(ApplySettings, APathLongerThanTheLimitIsRefusedNotCut) {
    const ServiceSettings current = DefaultServiceSettings();
    ServiceSettings wanted = current;
    // 259 Cyrillic letters fit (the limit counts characters, not bytes); 260 do not.
    std::string fits;
    for (int i = 0; i < 259; ++i)
        fits += "д";
    wanted.OpcConfiguration = fits;
    EXPECT_EQ(ApplySettings(current, wanted).settings.OpcConfiguration, fits);

    wanted.UpdatePath = "/" + fits;
    wanted.HiddenProtocolBaudRate = 57600;
    const AppliedSettings applied = ApplySettings(current, wanted);
    // The refusal applies to this field only: UpdatePath keeps the current value, while the baud
    // rate changed in the same call is still taken.
    EXPECT_EQ(applied.settings.UpdatePath, current.UpdatePath);
    EXPECT_EQ(applied.settings.HiddenProtocolBaudRate, 57600u);
    ASSERT_FALSE(applied.actions.empty());
    EXPECT_EQ(applied.actions[0].kind, A::Refused);
    // The first action is the refusal, and its message names both the limit and the field.
    EXPECT_NE(applied.actions[0].message.find("259"), std::string::npos);
    EXPECT_NE(applied.actions[0].message.find("UpdatePath"), std::string::npos);
    for (const SettingsAction& a : applied.actions)
        EXPECT_NE(a.kind, A::ShowUpdateSource);
}

// Each command starts from the same current value, so each check shows what one command changes
// and nothing else.
TEST(SettingsForCommand, EachMenuCommandChangesItsField) {
    ServiceSettings current = DefaultServiceSettings();
    current.UpdatePath = "/srv/fw/";
    current.OpcConfiguration = "/tmp/t.kopc";
    current.HiddenProtocolBaudRate = 38400;
    current.UsbCanWork = 0;

    EXPECT_EQ(SettingsForCommand(current, 30000)->HiddenProtocolBaudRate, 19200u);
    EXPECT_EQ(SettingsForCommand(current, 30001)->HiddenProtocolBaudRate, 57600u);
    // Restoring the defaults touches the two paths only.
    ServiceSettings restored = *SettingsForCommand(current, 30100);
    EXPECT_EQ(restored.UpdatePath, DefaultUpdatePath());
    EXPECT_EQ(restored.OpcConfiguration, "");
    EXPECT_EQ(restored.HiddenProtocolBaudRate, 38400u);
    EXPECT_EQ(restored.UsbCanWork, 0);
    EXPECT_EQ(SettingsForCommand(current, 30201)->UsbCanWork, 1);
    // ComPortWork is on by default, so 30204 turns it off; 30201 turned UsbCanWork from 0 to 1, so
    // both commands toggle their switch.
    EXPECT_EQ(SettingsForCommand(current, 30204)->ComPortWork, 0);
    EXPECT_EQ(SettingsForCommand(current, 30700)->StartAsOpcServer, 1);
    // An id with no command gives an empty optional rather than unchanged settings.
    EXPECT_FALSE(SettingsForCommand(current, 30300).has_value());
}

TEST(EnabledConnectionTypes, InTheOrderTheWindowAddsThem) {
    ServiceSettings s = DefaultServiceSettings();
    // With all five switches on by default, the types follow the same fixed order as the actions
    // above; switching two off removes their types and keeps the others in order.
    EXPECT_EQ(EnabledConnectionTypes(s), (std::vector<std::int32_t>{8, 6, 46, 25, 1000}));
    s.UsbCanWork = 0;
    s.ComPortWork = 0;
    EXPECT_EQ(EnabledConnectionTypes(s), (std::vector<std::int32_t>{8, 46, 25}));
}

}  // namespace
