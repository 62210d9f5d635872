/*
 * Tests three wrappers that each create a control through a factory on Create and pass their calls
 * to it. A ScopedControlFactory registers the control class for one test, and without it Create
 * fails. Each test then calls DestroyWindow to check the answers given once no control is left:
 * -101 for numbers, empty text, or a dropped message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeDataServerControl.h"
#include "controls/LogControl.h"
#include "controls/PathControl.h"
#include "shared/DKivPath.h"
#include "shared/DSRV.h"
#include "shared/DWindowslog.h"
#include "velkor/testing/TempDir.h"

namespace {

using ::testing::ElementsAre;
using velkor::controls::kDataServerControlClass;
using velkor::controls::ScopedControlFactory;

// No factory is registered here, so Create finds no control and every forwarded call takes the
// no-control path.
TEST(CDSRV, WithoutAControlNumericCallsAnswerMinus101AndTextsAreEmpty) {
    CDSRV server;
    EXPECT_FALSE(server.Create(1700));  // no data server on this machine
    EXPECT_FALSE(server.HasWindow());
    EXPECT_EQ(server.SiteId(), 1700);
    std::int32_t word = 5;
    struct Case {
        const char* call;
        double result;
    };
    // Each call runs as the array is built, so a call that wrongly reached some control would show
    // up in these results.
    const Case cases[] = {
        {"Connect", double(server.Connect())},
        {"ConnectNumbered", double(server.ConnectNumbered(3))},
        {"ConnectWithId", double(server.ConnectWithId(9))},
        {"GetChannelCount", double(server.GetChannelCount())},
        {"GetInstanceNumber", double(server.GetInstanceNumber())},
        {"GetFrequency", double(server.GetFrequency(0))},
        {"GetServerTime", double(server.GetServerTime())},
        {"GetDeviceWord", double(server.GetDeviceWord(0, &word))},
        {"SetDeviceFrequency", double(server.SetDeviceFrequency(0, 5.f))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, -101.0) << c.call;
    // GetDeviceWord must not write its out value when it fails, so the 5 set above stays.
    EXPECT_EQ(word, 5);
    EXPECT_EQ(server.GetChannelName(0), "");
    server.SetEventSink(nullptr);  // nothing to call, nothing breaks
}

TEST(CDSRV, ForwardsToTheControlItCreated) {
    ScopedControlFactory fake(kDataServerControlClass,
                              [] { return std::make_unique<FakeDataServerControl>(); });
    CDSRV server;
    ASSERT_TRUE(server.Create(1700));
    // The wrapper hands out the control it created, so the test can set its answers and read the
    // calls it recorded.
    auto* control = dynamic_cast<FakeDataServerControl*>(server.Control());
    ASSERT_NE(control, nullptr);
    control->connectResult = -3;
    control->frequency = 2500.f;
    EXPECT_EQ(server.Connect(), -3);
    EXPECT_EQ(server.GetFrequency(0), 2500.f);
    EXPECT_EQ(server.GetChannelCount(), 2);
    EXPECT_EQ(server.GetChannelUnits(4), "text of GetChannelUnits");
    EXPECT_EQ(server.Notify(1, 2), 7);
    // The order in which the fake recorded the calls shows that each wrapper call reached it
    // exactly once.
    EXPECT_THAT(control->calls, ElementsAre("Connect", "GetFrequency", "GetChannelCount",
                                            "GetChannelUnits", "Notify"));
    // Dropping the control brings the numeric answers back to -101.
    server.DestroyWindow();
    EXPECT_EQ(server.Connect(), -101);
}

TEST(CDKivPath, AnswersFoldersOfItsControlAndNothingWithoutOne) {
    velkor::testing::TempDir tmp;
    velkor::testing::WriteFile(tmp / "paths.ini", "[Paths]\nDirConfig=/etc/velkor\n");
    ScopedControlFactory path(velkor::controls::kPathControlClass, [&] {
        return std::make_unique<velkor::controls::PathControl>(tmp / "paths.ini");
    });
    CDKivPath wrapper;
    ASSERT_TRUE(wrapper.Create(1701));
    // The ini holds "/etc/velkor" without a trailing slash, but GetPath answers with one.
    EXPECT_EQ(wrapper.GetPath("DirConfig"), "/etc/velkor/");
    // The data server appends file names directly.
    EXPECT_EQ(wrapper.GetPath("DirConfig") + "devices.cfg", "/etc/velkor/devices.cfg");
    wrapper.DestroyWindow();
    EXPECT_EQ(wrapper.GetPath("DirConfig"), "");
}

TEST(CDWindowslog, WritesThroughItsControl) {
    velkor::testing::TempDir tmp;
    ScopedControlFactory log(velkor::controls::kLogControlClass, [&] {
        return std::make_unique<velkor::controls::LogControl>(tmp / "velkor.log");
    });
    velkor::controls::ScopedLogCapture capture;
    CDWindowslog wrapper;
    ASSERT_TRUE(wrapper.Create(1702));
    wrapper.WriteMessage(4, 0x200D8, "start");
    EXPECT_FALSE(wrapper.GetString(19).empty());
    wrapper.DestroyWindow();
    wrapper.WriteMessage(4, 0x200D8, "lost without a control");
    EXPECT_EQ(wrapper.GetString(19), "");
    // Only the message written while the control existed reaches the log capture.
    EXPECT_THAT(capture.Texts(), ElementsAre("start"));
}

}  // namespace
