// The bus-sensor crawl against the stand-in server in this process: ids,
// skipped names, empty slots, the list request, a memory that appears late,
// and one that is removed, cut short, swapped for a FIFO or made anew by a
// restarted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "LanguageScope.h"
#include "hostile_block.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/crawler.h"
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/nxxxserver/NxxxServer.h"
#include "velkor/testing/Wait.h"

namespace {

using ::testing::ElementsAre;
using velkor::factory;
using velkor::object;
using velkor::nxxx::crawler;
using velkor::nxxxserver::NxxxServer;
using velkor::nxxxserver::ScriptedBackend;
using velkor::nxxxserver::ServerFaults;

class NxxxCrawlerTest : public ::testing::Test {
protected:
    // The crawler's reasons are looked for in English.
    devicemanager_test::LanguageScope language_{velkor::strings::language::neutral};

    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("dmnxc" + ::std::to_string(getpid()) + "-").c_str(), 1);
    }
    void TearDown() override {
        server_.reset();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
        unsetenv("VELKOR_SHM_PREFIX");
    }
    void Serve(ServerFaults faults = {}) {
        server_ = ::std::make_unique<NxxxServer>(backend_, faults);
        ::std::string error;
        ASSERT_EQ(server_->Start(&error), 0) << error;
    }
    void Crawl(crawler& c) {
        registry_->root()->set_present(false);
        c.crawl();
        registry_->purge();
    }
    ::std::vector<::std::string> Ids() {
        ::std::vector<::std::string> ids;
        for (const auto& [id, obj] : registry_->root()->children())
            ids.push_back(id);
        ::std::sort(ids.begin(), ids.end());
        return ids;
    }

    ScriptedBackend backend_{{ScriptedBackend::AllTypesDevice("KivN128 один", 0x1001),
                              ScriptedBackend::AllTypesDevice("kivKEY ключ", 0x2002),
                              ScriptedBackend::AllTypesDevice("NoVelkor x", 0x3),
                              ScriptedBackend::AllTypesDevice("sensor b", 0xABCDEF0123)}};
    ::std::unique_ptr<NxxxServer> server_;
    ::std::shared_ptr<factory> registry_ = ::std::make_shared<factory>();
};

TEST_F(NxxxCrawlerTest, RegistersPublishedRecordsByNameAndId) {
    ServerFaults faults;
    faults.holes = {1};  // an empty slot between the records
    Serve(faults);
    crawler c(registry_);
    Crawl(c);
    EXPECT_TRUE(c.mapped());
    EXPECT_THAT(Ids(), ElementsAre("KIVN128 один 1001", "SENSOR B ABCDEF0123"));
    object* sensor = registry_->find("SENSOR B ABCDEF0123");
    ASSERT_NE(sensor, nullptr);
    EXPECT_EQ(sensor->kind(), object::kind_nxxx_device);
    EXPECT_EQ(sensor->name(), "SENSOR B ABCDEF0123");
    // Its record number: the hole at 1 moved the later records one on.
    EXPECT_EQ(sensor->nxxx_device()->record_index(), 4);
}

TEST_F(NxxxCrawlerTest, WithoutTheMemoryNothingIsFoundAndTheNextCrawlTriesAgain) {
    crawler c(registry_);
    Crawl(c);
    EXPECT_FALSE(c.mapped());
    EXPECT_TRUE(Ids().empty());
    Serve();
    Crawl(c);
    EXPECT_TRUE(c.mapped());
    EXPECT_EQ(Ids().size(), 2u);
}

TEST_F(NxxxCrawlerTest, AListRequestIsPostedOnlyWhenNoneIsPending) {
    ServerFaults faults;
    faults.silent = true;  // never answers: the request stays pending
    Serve(faults);
    auto* header = reinterpret_cast<velkor::nxxx::shared_header*>(server_->Block());
    crawler c(registry_);
    Crawl(c);
    EXPECT_EQ(velkor::nxxx::load_word(header->request), 1);
    EXPECT_EQ(velkor::nxxx::load_word(header->device_number), -1);
    // A pending request of someone else is left alone; the records are read anyway.
    velkor::nxxx::store_word(header->device_number, 7);
    Crawl(c);
    EXPECT_EQ(velkor::nxxx::load_word(header->device_number), 7);
    EXPECT_EQ(Ids().size(), 2u);
}

// Whatever happens to the block, the next crawl shows what is published now:
// the old block's sensors go (the views hear of it), a restarted server's
// sensors come, as new objects whose payloads use the new block.
TEST_F(NxxxCrawlerTest, TheNextCrawlFollowsABlockThatChanged) {
    enum class Change { remove, shrink, fifo, kill, restart };
    struct Case {
        const char* what;
        Change change;
        ::std::vector<::std::string> ids;  // after the change
        const char* why;                   // the crawler's reason for finding none
    };
    const Case cases[] = {
        {"removed", Change::remove, {}, "MyDataN000"},
        {"cut short", Change::shrink, {}, "shrunk"},
        {"a FIFO under the name", Change::fifo, {}, "no shared memory object"},
        {"the server killed", Change::kill, {}, "no longer runs"},
        {"a restarted server",
         Change::restart,
         {"KIVN128 один 1001", "KIVN130 три 7", "SENSOR B ABCDEF0123", "два 6"},
         ""},
    };
    const ::std::string name = velkor::ipc::SharedMemoryName("MyDataN000");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry_ = ::std::make_shared<factory>();
        ::std::vector<::std::string> added, removed;
        registry_->added().connect([&](object* o) { added.push_back(o->id()); });
        registry_->removed().connect([&](object* o) { removed.push_back(o->id()); });
        Serve();
        crawler crawl(registry_);
        Crawl(crawl);
        ASSERT_THAT(Ids(), ElementsAre("KIVN128 один 1001", "SENSOR B ABCDEF0123"));
        added.clear();

        ScriptedBackend restarted{{ScriptedBackend::AllTypesDevice("KivN128 один", 0x1001),
                                   ScriptedBackend::AllTypesDevice("два", 6),
                                   ScriptedBackend::AllTypesDevice("KivN130 три", 7),
                                   ScriptedBackend::AllTypesDevice("sensor b", 0xABCDEF0123)}};
        ::std::unique_ptr<NxxxServer> next;
        switch (c.change) {
            case Change::remove:
                server_.reset();
                break;
            case Change::shrink:
                // The stand-in shares this process: it must not touch the block it
                // maps once the block is cut.
                server_->Halt();
                ASSERT_TRUE(devicemanager_test::Shrink(name, 4096));
                break;
            case Change::fifo:
                ASSERT_TRUE(devicemanager_test::PutFifo(name));
                break;
            case Change::kill:
                // The block stays; the lock goes, as the kernel drops a killed one's.
                server_->Abandon();
                break;
            case Change::restart:
                server_.reset();
                next = ::std::make_unique<NxxxServer>(restarted);
                ASSERT_EQ(next->Start(), 0);
                break;
        }
        Crawl(crawl);
        EXPECT_EQ(Ids(), c.ids);
        EXPECT_THAT(removed, ::testing::Contains("KIVN128 один 1001"));
        if (c.change == Change::restart) {
            EXPECT_TRUE(crawl.mapped());
            EXPECT_TRUE(crawl.last_error().empty()) << crawl.last_error();
            EXPECT_EQ(added.size(), 4u);
            // A new object for the same sensor, whose payload asks the new server.
            object* after = registry_->find("KIVN128 один 1001");
            ASSERT_NE(after, nullptr);
            velkor::nxxx::device::config cfg;
            after->nxxx_device()->set_answer_limit(::std::chrono::seconds(30));
            EXPECT_EQ(after->nxxx_device()->read_config(cfg), velkor::nxxx::request_result::ok);
            EXPECT_EQ(after->nxxx_device()->record_index(), 0);
        } else {
            EXPECT_TRUE(Ids().empty());
            EXPECT_FALSE(crawl.mapped());
            EXPECT_NE(crawl.last_error().find(c.why), ::std::string::npos) << crawl.last_error();
            // Still nothing, and no hang, on the crawls that follow.
            Crawl(crawl);
            EXPECT_TRUE(Ids().empty());
        }
        next.reset();
        server_.reset();
        unlink(devicemanager_test::ShmPath(name).c_str());
    }
}

TEST(NxxxCrawlerIds, UpperCasedAsciiAndHexWithoutLeadingZeros) {
    EXPECT_EQ(crawler::make_id("kivN119 два", 0x00000abc), "KIVN119 два ABC");
    EXPECT_EQ(crawler::make_id("", 1), " 1");
}

}  // namespace
