// The wrappers over the data-server control itself: the data server's wrapper
// owns the block, a client program's wrapper maps it and raises the server's
// notifications as events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/DSRV.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/controls/SrvInfo.h"

namespace {

class Events : public velkor::controls::IDataServerEvents {
public:
    void OnServerEvent1(std::int32_t v) override { seen.push_back("1:" + std::to_string(v)); }
    void OnServerEvent2(std::int32_t v) override { seen.push_back("2:" + std::to_string(v)); }
    void OnServerEvent3(std::int32_t v) override { seen.push_back("3:" + std::to_string(v)); }
    void OnServerEvent4(float v) override { seen.push_back("4:" + std::to_string(int(v))); }
    std::vector<std::string> seen;
};

TEST(CDSRVOverTheControl, TheServerOwnsTheBlockAndClientsRaiseItsNotifications) {
    const std::string prefix = "shdsrv" + std::to_string(getpid()) + "-";
    setenv("VELKOR_SHM_PREFIX", prefix.c_str(), 1);
    {
        CDSRV dataServer;
        ASSERT_TRUE(dataServer.Create(1000));
        SrvInfo* info = nullptr;
        ASSERT_EQ(dataServer.GetInfoPointer(&info), 0);
        ASSERT_NE(info, nullptr);
        info->QuantityChannel = 3;

        velkor::server crawler;  // the device manager's wrapper of the same control
        ASSERT_TRUE(crawler.Create(1000));
        ASSERT_EQ(crawler.Connect(), 0);
        EXPECT_EQ(crawler.GetChannelCount(), 3);
        EXPECT_EQ(crawler.GetInfoPointer(&info), -1);  // a client does not own the block

        Events events;
        crawler.SetEventSink(&events);
        dataServer.Notify(1, 1);
        dataServer.Notify(4, 12000);
        dataServer.PutGpsData("$", 1);  // GPS text raises no event
        EXPECT_EQ(crawler.PumpEvents(), 2);
        EXPECT_EQ(events.seen, (std::vector<std::string>{"1:1", "4:12000"}));
        EXPECT_EQ(crawler.Disconnect(), 0);
        EXPECT_EQ(crawler.GetChannelCount(), -1);
    }
    velkor::path folders;
    EXPECT_TRUE(folders.Create(5000));
    unsetenv("VELKOR_SHM_PREFIX");
}

}  // namespace
