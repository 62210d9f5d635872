// The entry points without any network: argument checks, the user count and
// device records that discovery has not reported.
#include <gtest/gtest.h>

#include "NetlibTestSupport.h"
#include "buscore/netlib/EthLib.h"

namespace {

using nettest::WaitUntil;

// Options for a context that sees no network: the address callback empties its list and reports
// success, change watching is off, and housekeeping runs every 50 ms so a released record
// disappears after a short wait.
EthLibOptions NoAdapters() {
    EthLibOptions o;
    o.addresses = [](std::vector<EthLibAdapterAddress>& out) {
        out.clear();
        return true;
    };
    o.watchAddressChanges = false;
    o.timings.housekeepingMs = 50;
    return o;
}

// Each test gets the global state from EthLibInit and a context of its own; TearDown checks that
// EthLibDestroy nulls the caller's pointer before EthLibShutdown balances the init.
class EthLibApi : public ::testing::Test {
protected:
    void SetUp() override {
        EthLibInit();
        ASSERT_EQ(EthLibCreateEx(&ctx, NoAdapters()), kEthLibOk);
    }
    void TearDown() override {
        EXPECT_EQ(EthLibDestroy(&ctx), kEthLibOk);
        EXPECT_EQ(ctx, nullptr);
        EthLibShutdown();
    }
    EthLibContext* ctx = nullptr;
    // No adapter exists, so discovery can never report this device; any record for it comes only
    // from the test's own calls.
    const EthLibDeviceId id{0x41100007, 46, 0};
};

TEST_F(EthLibApi, BadHandlesAndArgumentsAreRefused) {
    char buf[8];
    int n = 8;
    EXPECT_EQ(EthLibCreate(nullptr), kEthLibBadArgument);
    EXPECT_EQ(EthLibDestroy(nullptr), kEthLibBadArgument);
    EthLibContext* none = nullptr;
    // A pointer to a null context is refused just like a null pointer.
    EXPECT_EQ(EthLibDestroy(&none), kEthLibBadArgument);
    EXPECT_EQ(EthLibSetCallback(nullptr, nullptr, nullptr), kEthLibBadArgument);
    EXPECT_EQ(EthLibStartDiscovery(nullptr), kEthLibBadArgument);
    EXPECT_EQ(EthLibSetFlags(ctx, nullptr, 2), kEthLibBadArgument);
    EXPECT_EQ(EthLibClearFlags(nullptr, &id, 2), kEthLibBadArgument);
    // Send needs data and a positive length; these are refused as bad arguments before the unknown
    // device would give NotFound.
    EXPECT_EQ(EthLibSend(ctx, &id, 0, nullptr, 1), kEthLibBadArgument);
    EXPECT_EQ(EthLibSend(ctx, &id, 0, buf, 0), kEthLibBadArgument);
    EXPECT_EQ(EthLibSend(ctx, &id, 0, buf, -1), kEthLibBadArgument);
    EXPECT_EQ(EthLibReceive(ctx, &id, 0, buf, &n), kEthLibBadArgument);  // no channel named
    // The count is read as buffer size and written as bytes taken, so a null count is refused.
    EXPECT_EQ(EthLibReceive(ctx, &id, kEthLibFirstChannel, buf, nullptr), kEthLibBadArgument);
    std::vector<LogEntry> lines;
    EXPECT_EQ(EthLibTakeLog(nullptr, lines), kEthLibBadArgument);

    EthLibContext* other = nullptr;
    // An empty community and a 65-character one are both refused, and the out-pointer must stay
    // null when creation fails.
    for (const char* community :
         {"", "0123456789012345678901234567890123456789012345678901234567890123x"}) {
        EthLibOptions o = NoAdapters();
        o.snmpCommunity = community;
        EXPECT_EQ(EthLibCreateEx(&other, o), kEthLibBadArgument) << community;
        EXPECT_EQ(other, nullptr);
    }
}

TEST_F(EthLibApi, AnUnknownDeviceHasNoRecord) {
    // Outputs start as "x" and 9 so the checks show that a failed lookup still clears them.
    char ip[16] = "x";
    std::uint16_t port = 9;
    int state = 9, known = 9, wanted = 9, baud = 9, parity = 9, n = 4;
    char buf[4];
    EXPECT_EQ(EthLibGetAddress(ctx, &id, ip, &port), kEthLibNotFound);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(EthLibGetState(ctx, &id, &state, &known, &wanted), kEthLibNotFound);
    EXPECT_EQ(state + known + wanted, 0);
    EXPECT_EQ(EthLibGetSerialParams(ctx, &id, &baud, &parity), kEthLibNotFound);
    EXPECT_EQ(baud + parity, 0);
    EXPECT_EQ(EthLibSend(ctx, &id, 0, buf, 4), kEthLibNotFound);
    EXPECT_EQ(EthLibReceive(ctx, &id, kEthLibFirstChannel, buf, &n), kEthLibNotFound);
    // Stopping discovery that was never started reports NotFound.
    EXPECT_EQ(EthLibStopDiscovery(ctx), kEthLibNotFound);
    EXPECT_EQ(EthLibSendCommand(ctx, nullptr), kEthLibNotFound);  // no discovery socket
}

// Setting flags on an unknown id makes a record with no address: it reports no address, no link
// and nothing known, yet keeps the wanted flags.
TEST_F(EthLibApi, WantingALinkBeforeDiscoveryKeepsAnIdleRecordUntilItIsReleased) {
    ASSERT_EQ(EthLibSetFlags(ctx, &id, kEthLibWantLink | kEthLibWantDropStream), kEthLibOk);
    char ip[16] = "x";
    std::uint16_t port = 9;
    EXPECT_EQ(EthLibGetAddress(ctx, &id, ip, &port), kEthLibNoAddress);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(port, 0);
    int state = -1, known = -1, wanted = -1;
    ASSERT_EQ(EthLibGetState(ctx, &id, &state, &known, &wanted), kEthLibOk);
    EXPECT_EQ(state, kEthLibLinkNone);
    EXPECT_EQ(known, 0);
    EXPECT_EQ(wanted, kEthLibWantLink | kEthLibWantDropStream);
    // Every GetState output is optional; null pointers still give Ok for an existing record.
    EXPECT_EQ(EthLibGetState(ctx, &id, nullptr, nullptr, nullptr), kEthLibOk);
    char buf[4];
    int n = 4;
    EXPECT_EQ(EthLibSend(ctx, &id, 0, buf, 4), kEthLibNoLink);
    // With a null buffer Receive only reports the waiting count; without a link it gives NoLink
    // instead.
    EXPECT_EQ(EthLibReceive(ctx, &id, kEthLibFirstChannel, nullptr, &n), kEthLibNoLink);
    int baud = -1, parity = -1;
    EXPECT_EQ(EthLibGetSerialParams(ctx, &id, &baud, &parity), kEthLibOk);
    EXPECT_EQ(baud + parity, 0);

    // Wanted flags keep the record through housekeeping; without them it goes.
    ASSERT_EQ(EthLibClearFlags(ctx, &id, kEthLibWantLink), kEthLibOk);
    // Clearing one flag leaves the other, so the record survives housekeeping.
    EXPECT_EQ(EthLibGetState(ctx, &id, nullptr, nullptr, &wanted), kEthLibOk);
    EXPECT_EQ(wanted, kEthLibWantDropStream);
    ASSERT_EQ(EthLibClearFlags(ctx, &id, kEthLibWantDropStream), kEthLibOk);
    // With no flag left, a housekeeping pass removes the record; WaitUntil polls until a pass has
    // run.
    EXPECT_TRUE(WaitUntil(
        [&] { return EthLibGetState(ctx, &id, nullptr, nullptr, nullptr) == kEthLibNotFound; }));
}

// EthLibInit and EthLibShutdown count users: two inits need two shutdowns, and the second round
// checks that the global state can be built again after its release.
TEST(EthLibUsers, GlobalStateComesAndGoesWithTheLastUser) {
    EXPECT_EQ(EthLibShutdown(), 0);  // without a user: nothing to do
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(EthLibInit(), 0);
        EXPECT_EQ(EthLibInit(), 0);
        EthLibContext* ctx = nullptr;
        ASSERT_EQ(EthLibCreateEx(&ctx, NoAdapters()), kEthLibOk);
        EXPECT_EQ(EthLibShutdown(), 0);
        // The last user leaves while a context lives: the release waits for it.
        EXPECT_EQ(EthLibShutdown(), 0);
        // Discovery still starts after the last Shutdown because the living context holds the
        // global state until it is destroyed.
        EXPECT_EQ(EthLibStartDiscovery(ctx), kEthLibOk);
        EXPECT_EQ(EthLibStopDiscovery(ctx), kEthLibOk);
        EXPECT_EQ(EthLibDestroy(&ctx), kEthLibOk);
    }
    // An extra Shutdown after the release again does nothing and returns 0.
    EXPECT_EQ(EthLibShutdown(), 0);
}

}  // namespace
