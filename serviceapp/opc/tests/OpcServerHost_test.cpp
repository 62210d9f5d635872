/*
 * Tests drive COpcServerHost through its address-space calls and through the local endpoint it
 * publishes under a ProgID. The fixture points VELKOR_RUNTIME_DIR at a temporary folder before
 * Start. It also installs a VirtualClock through ScopedClock, so write timestamps can be compared
 * with FileTimeNow. The tests check that tags need an existing branch as parent, that new tags
 * start uncertain, and that missing leaves read as empty. They also check that a quality change
 * keeps the value and timestamp, and that a second host on a held ProgID keeps working locally
 * until the name is freed.
 */
#include "serviceapp/opc/OpcServerHost.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "velkor/opckit/Client.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/TempDir.h"

using namespace velkor::opckit;

namespace {

class OpcServerHostTest : public ::testing::Test {
protected:
    // The runtime folder is set before Start so each test's endpoint is created inside its own
    // temporary directory.
    void SetUp() override {
        setenv("VELKOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ASSERT_EQ(host.Start(), 0);
        // An empty EndpointError means Start got the ProgID; the second-host test shows the
        // non-empty text when the name is held.
        EXPECT_EQ(host.EndpointError(), "");
    }
    void TearDown() override { unsetenv("VELKOR_RUNTIME_DIR"); }

    std::uint16_t Quality(const std::string& name) {
        std::uint16_t q = 0;
        host.ReadQuality(name, &q);
        return q;
    }
    // t starts at {1, 1} so MissingLeavesReadEmpty can tell that ReadTimestamp actively cleared it
    // to a zero FILETIME.
    velkor::platform::FILETIME Time(const std::string& name) {
        velkor::platform::FILETIME t{1, 1};
        host.ReadTimestamp(name, &t);
        return t;
    }

    velkor::testing::TempDir dir;
    velkor::platform::VirtualClock clock;
    // Members are built in declaration order, so the virtual clock is in effect before host is
    // constructed, and host is destroyed before scoped and clock.
    velkor::platform::ScopedClock scoped{clock};
    // The first argument comes back as the server identity's clsid, the second as its vendor, and
    // the fourth is the ProgID clients pass to FindServerSocket.
    COpcServerHost host{"{3D6F2A91-5C47-4E0B-A8D2-71B9C04E6F35}", "Kiv", "OPC", "Kiv.NxxxOPC",
                        "2015.10.13"};
};

TEST_F(OpcServerHostTest, TagsNeedTheirParentBranchAndStartUncertain) {
    // AddTag under a branch that does not exist yet adds nothing.
    host.AddTag("A", "A.t", VT_R4);
    EXPECT_FALSE(host.AddressSpace().Exists("A.t"));
    host.AddBranch("", "A");
    host.AddTag("A", "A.t", VT_R4);
    Variant v;
    host.ReadValue("A.t", &v);
    // A fresh VT_R4 tag reads as a zero of its own type, with uncertain quality until written.
    EXPECT_EQ(v, Variant::R4(0.0f));
    EXPECT_EQ(Quality("A.t"), kQualityUncertain);

    // An existing leaf keeps its value and quality; a branch's name adds nothing.
    host.WriteValue("A.t", Variant::R4(2.5f));
    // Re-adding with another type keeps the R4 value, and the Good quality set by WriteValue.
    host.AddTag("A", "A.t", VT_I2);
    host.ReadValue("A.t", &v);
    EXPECT_EQ(v, Variant::R4(2.5f));
    EXPECT_EQ(Quality("A.t"), kQualityGood);
    host.AddTag("", "A", VT_I4);
    EXPECT_FALSE(host.AddressSpace().IsLeaf("A"));
    // The parent must be a branch, not merely a name.
    host.AddBranch("A.t", "A.t.x");
    EXPECT_FALSE(host.AddressSpace().Exists("A.t.x"));
    LeafState leaf;
    ASSERT_EQ(host.AddressSpace().ReadLeaf("A.t", leaf), kSpaceOk);
    // AddTag gives the leaf exactly kAccessReadable.
    EXPECT_EQ(leaf.access, kAccessReadable);
}

TEST_F(OpcServerHostTest, MissingLeavesReadEmpty) {
    // v is preset to an I4 so the read has to clear it to VT_EMPTY, not merely leave it alone.
    Variant v = Variant::I4(5);
    host.ReadValue("none", &v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(Time("none"), velkor::platform::FILETIME{});
    EXPECT_EQ(Quality("none"), kQualityUncertain);
    EXPECT_EQ(Quality(""), kQualityUncertain);
}

TEST_F(OpcServerHostTest, QualityChangesLeaveValueAndTimeStamp) {
    host.AddBranch("", "A");
    host.AddTag("A", "A.t", VT_I4);
    // The clock moves before the write so the stamp differs from construction time; the second
    // move shows SetQuality does not restamp.
    clock.Advance(std::chrono::seconds(3));
    host.WriteValue("A.t", Variant::I4(7));
    const auto written = Time("A.t");
    EXPECT_EQ(written, FileTimeNow());
    clock.Advance(std::chrono::seconds(3));
    host.SetQuality(kQualityNotConnected, "A.t");
    Variant v;
    host.ReadValue("A.t", &v);
    EXPECT_EQ(v, Variant::I4(7));
    EXPECT_EQ(Time("A.t"), written);
    EXPECT_EQ(Quality("A.t"), kQualityNotConnected);
}

TEST_F(OpcServerHostTest, StartsOnceAndServesOtherProcessesUnderItsProgId) {
    // A second Start on a running host returns -1, and the first serve continues, as the client
    // connection below shows.
    EXPECT_EQ(host.Start(), -1);
    host.AddBranch("", "A");
    host.AddTag("A", "A.t", VT_UI2);
    host.WriteValue("A.t", Variant::UI2(9));
    Client client;
    ASSERT_EQ(client.Connect(FindServerSocket("Kiv.NxxxOPC")), kClientOk);
    ServerIdentity id;
    ASSERT_EQ(client.Info(id), kClientOk);
    EXPECT_EQ(id.vendor, "Kiv");
    EXPECT_EQ(id.clsid, "{3D6F2A91-5C47-4E0B-A8D2-71B9C04E6F35}");
    std::vector<ReadItem> items;
    ASSERT_EQ(client.Read("A.t", items), kClientOk);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state.value, Variant::UI2(9));
}

// A host whose ProgID another server holds keeps its address space, says who
// holds the name, and serves it once it is free.
TEST(OpcServerHost, ASecondHostServesOnceTheNameIsFree) {
    velkor::testing::TempDir dir;
    setenv("VELKOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // Both hosts get identical arguments, so the second collides with the first on the ProgID.
    const auto make = [] {
        return std::make_unique<COpcServerHost>("{3D6F2A91-5C47-4E0B-A8D2-71B9C04E6F35}", "Kiv",
                                                "OPC", "Kiv.NxxxOPC", "2015.10.13");
    };
    auto first = make();
    ASSERT_EQ(first->Start(), 0);
    auto second = make();
    // Start still returns 0 when the name is taken; the collision is reported through
    // EndpointProblem and EndpointError instead.
    ASSERT_EQ(second->Start(), 0);
    EXPECT_EQ(second->EndpointProblem().code, kServerInUse);
    // The holder is this test's own pid because the first host lives in the same process.
    EXPECT_EQ(second->EndpointProblem().holder, getpid());
    EXPECT_EQ(second->EndpointError(), "another server holds Kiv.NxxxOPC");
    EXPECT_FALSE(second->ServeAgain()) << "still held";
    // The address space works without an endpoint: a duplicate tag gives kSpaceExists and a
    // missing parent gives kSpaceNoParent.
    EXPECT_EQ(second->AddBranch("", "A"), kSpaceOk);
    EXPECT_EQ(second->AddTag("A", "A.t", VT_R4), kSpaceOk);
    EXPECT_EQ(second->AddTag("A", "A.t", VT_R4), kSpaceExists);
    EXPECT_EQ(second->AddTag("B", "B.t", VT_R4), kSpaceNoParent);

    // Destroying the first host frees the name; one ServeAgain then takes it and clears the error,
    // and a further call returns false.
    first.reset();
    EXPECT_TRUE(second->ServeAgain());
    EXPECT_EQ(second->EndpointError(), "");
    EXPECT_EQ(second->EndpointProblem().code, kServerOk);
    EXPECT_FALSE(second->ServeAgain()) << "served already";
    Client client;
    ASSERT_EQ(client.Connect(FindServerSocket("Kiv.NxxxOPC")), kClientOk);
    std::vector<ReadItem> items;
    EXPECT_EQ(client.Read("A.t", items), kClientOk);
    second.reset();
    unsetenv("VELKOR_RUNTIME_DIR");
}

// Without Start, AddBranch has no effect and ReadQuality reports uncertain.
TEST(OpcServerHost, DoesNothingBeforeStart) {
    COpcServerHost host("{3D6F2A91-5C47-4E0B-A8D2-71B9C04E6F35}", "Kiv", "OPC", "Kiv.NxxxOPC",
                        "2015.10.13");
    host.AddBranch("", "A");
    EXPECT_FALSE(host.AddressSpace().Exists("A"));
    std::uint16_t q = 0;
    host.ReadQuality("A", &q);
    EXPECT_EQ(q, kQualityUncertain);
}

}  // namespace
