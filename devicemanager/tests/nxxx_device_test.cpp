// The bus-sensor layer against the stand-in server in this process: the list,
// the configuration of a sensor, an edit applied, the model flags, and the
// ways a server, its memory or another process can let the device manager
// down: a block removed, replaced, shrunk or swapped for a FIFO under a
// waiting request, and an answer about another device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

#include "LanguageScope.h"
#include "buscore/config/ImageBuilder.h"
#include "hostile_block.h"
#include "velkor/devicemanager/factory.h"
#include "velkor/devicemanager/nxxx/device.h"
#include "velkor/ipc/SharedMemory.h"
#include "velkor/nxxxserver/NxxxServer.h"
#include "velkor/testing/Wait.h"

namespace {

using namespace velkor::nxxx;
using devicemanager_test::LanguageScope;
using velkor::nxxxserver::NxxxServer;
using velkor::nxxxserver::ScriptedBackend;
using velkor::nxxxserver::ServerFaults;
using velkor::strings::language;
using namespace std::chrono_literals;

// The stand-in and the client read the apply's outcome alike.
namespace server_layout = velkor::nxxxserver::layout;
static_assert(server_layout::kApplyOutcome == offsetof(shared_header, apply_outcome));
static_assert(server_layout::kOutcomeWritten == apply_outcome::written);
static_assert(server_layout::kOutcomeRefused == apply_outcome::refused);
static_assert(server_layout::kOutcomeNotWritten == apply_outcome::not_written);
static_assert(server_layout::kOutcomeUnconfirmed == apply_outcome::unconfirmed);
static_assert(server_layout::kReasonBytes == reason_bytes);

// Generous: the machine may be busy; a wait that is meant to fail is short.
constexpr auto kAnswer = 30s;
constexpr auto kShort = 300ms;

class NxxxDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELKOR_SHM_PREFIX", ("dmnxxx" + std::to_string(getpid()) + "-").c_str(), 1);
    }
    void TearDown() override {
        server.reset();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
        unsetenv("VELKOR_SHM_PREFIX");
    }
    void Serve(ServerFaults faults = {}) {
        server = std::make_unique<NxxxServer>(backend, faults);
        std::string error;
        ASSERT_EQ(server->Start(&error), 0) << error;
        view = shared_view::open(&error);
        ASSERT_NE(view, nullptr) << error;
    }
    std::unique_ptr<device> Device(int record) {
        auto d = std::make_unique<device>(view);
        d->set_record_index(record);
        d->set_answer_limit(kAnswer);
        return d;
    }
    // The configuration through the worker and the signal, or the failure code.
    static int Request(device& d, device::config& out) {
        std::promise<int> done;
        d.request_config(
            [&](device::config c) {
                out = std::move(c);
                done.set_value(0);
            },
            [&](int code, const std::string&) { done.set_value(code); });
        return done.get_future().get();
    }

    ScriptedBackend backend{{ScriptedBackend::AllTypesDevice("KivN128 один", 0x1001),
                             ScriptedBackend::AllTypesDevice("kivN119 два", 0x2002)}};
    std::unique_ptr<NxxxServer> server;
    std::shared_ptr<shared_view> view;
};

TEST_F(NxxxDeviceTest, ListsThePublishedRecords) {
    ServerFaults faults;
    faults.holes = {0, 5};
    Serve(faults);
    ASSERT_EQ(exchange(*view, -1, -1, 1, true, kAnswer), request_result::ok);
    std::vector<record_info> records;
    ASSERT_EQ(read_records(*view, records), request_result::ok);
    ASSERT_EQ(records.size(), 2u);  // id-0 holes are no devices
    EXPECT_EQ(records[0].index, 1);
    EXPECT_EQ(records[0].name, "KivN128 один");
    EXPECT_EQ(records[0].id, 0x1001u);
    EXPECT_EQ(records[1].index, 2);  // an odd record: its id is not 8-byte aligned
    EXPECT_EQ(records[1].id, 0x2002u);
    EXPECT_TRUE(records[1].enabled);
}

TEST_F(NxxxDeviceTest, NamesWithoutNulAreCutAtTheirField) {
    ServerFaults faults;
    faults.unterminatedNames = true;
    Serve(faults);
    std::vector<record_info> records;
    ASSERT_EQ(read_records(*view, records), request_result::ok);
    ASSERT_EQ(records.size(), 2u);
    // 64 bytes of CP1251 ("один" is 4 of them, 8 in UTF-8).
    EXPECT_EQ(records[0].name.size(), 68u);
}

TEST_F(NxxxDeviceTest, ConfigurationEditAndApply) {
    Serve();
    auto d = Device(1);
    device::config cfg;
    ASSERT_EQ(Request(*d, cfg), 0);
    ASSERT_EQ(cfg.pages.size(), 5u);
    std::shared_ptr<device::config::page::param> p;
    for (const auto& q : cfg.pages[1]->params)
        if (q->name == "int32")
            p = q;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->text(), "-100000");
    ASSERT_TRUE(p->set_text("77"));
    ASSERT_EQ(d->apply(cfg, kAnswer), request_result::ok);
    EXPECT_EQ(backend.Applies(), 1);

    // A fresh request of the other device, then of this one: the server's copy holds 77.
    auto other = Device(0);
    ASSERT_EQ(other->read_config(cfg), request_result::ok);
    ASSERT_EQ(d->read_config(cfg), request_result::ok);
    std::string shown;
    for (const auto& q : cfg.pages[1]->params) {
        if (q->name == "int32")
            shown = q->text();
    }
    EXPECT_EQ(shown, "77");
}

// Another client may write the block without the device manager's checks:
// the server writes nothing to a sensor when a changed value is one the
// sensor's description does not allow.
TEST_F(NxxxDeviceTest, TheServerRefusesAValueOffItsListWrittenStraightIntoTheBlock) {
    Serve();
    auto d = Device(1);
    device::config cfg;
    ASSERT_EQ(d->read_config(cfg), request_result::ok);
    ASSERT_NE(cfg.storage, nullptr);
    const std::size_t count = clamp_area_count(load_word(cfg.storage->header.value_bytes));
    const auto offset = [&](const std::string& name) {
        for (const auto& page : cfg.pages)
            for (const auto& p : page->params)
                if (p->name == name)
                    return static_cast<std::size_t>(p->value - cfg.storage->values);
        ADD_FAILURE() << name;
        return std::size_t{0};
    };
    // The area as another client writes it: the values read, one changed.
    const auto apply =
        [&](const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& changes) {
            std::vector<std::uint8_t> area(cfg.storage->values, cfg.storage->values + count);
            for (const auto& [name, bytes] : changes)
                std::copy(bytes.begin(), bytes.end(), area.begin() + offset(name));
            return exchange(*view, -1, 1, -1, true, kAnswer, {}, area.data(), area.size());
        };
    using B = ImageBuilder;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"int из списка", B::Bytes(std::int32_t(1234)),
         "\"int из списка\" of \"Все типы\" takes only one of its items, not 1234"},
        {"int из списка", B::Bytes(std::int32_t(0)), "not 0"},
        {"float из списка", B::Bytes(3.0f), "not 3"},
        {"float из списка", B::Bytes(0.1234567f), "not 0.1234567"},
        {"текст из списка", B::Text("Foo", 16), "not \"Foo\""},
        {"режим", B::Bytes(std::uint32_t(7)), "not item index 7"},
        {"float", B::Bytes(std::numeric_limits<float>::quiet_NaN()),
         "\"float\" of \"Все типы\" takes only a finite number, not nan"},
        {"точка", B::Bytes(1.0f, -std::numeric_limits<float>::infinity()),
         "takes only a finite number, not 1 | -inf"},
        {"Адрес на шине", B::Bytes(std::uint32_t(300)),
         "\"Адрес на шине\" of \"Идентиф.\" takes only a bus address from 1 to 63, not 300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(apply({{"int32", B::Bytes(std::int32_t(5))}, {c.name, c.bytes}}),
                  request_result::ok);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(backend.Applies(), 0);
        EXPECT_NE(said.find("nxxx-server: apply to kivN119 два 0x2002 refused, nothing written: "),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
    // What the sensor holds is unchanged, the good value of those applies too.
    device::config now;
    ASSERT_EQ(d->read_config(now), request_result::ok);
    EXPECT_EQ(std::vector(now.storage->values, now.storage->values + count),
              std::vector(cfg.storage->values, cfg.storage->values + count));

    // One of its items is written.
    ASSERT_EQ(apply({{"int из списка", B::Bytes(std::int32_t(19200))},
                     {"режим", B::Bytes(std::uint32_t(2))}}),
              request_result::ok);
    EXPECT_EQ(backend.Applies(), 1);
}

// Only changes are judged: a sensor that already holds a value off its list
// still takes changes of its other settings, and of that one to an item.
TEST(NxxxServerChecks, OnlyChangedValuesAreJudged) {
    using B = ImageBuilder;
    const auto image = [](std::int32_t baud, std::int32_t period) {
        ImageBuilder b;
        b.Structure(700, "RS-485", "Интерфейс")
            .Param(ParamType::Int32List, 1, true, "Скорость, бод", B::Bytes(baud),
                   B::List::Integers({9600, 19200}))
            .Param(ParamType::Int32, 1, true, "Период", B::Bytes(period));
        return b;
    };
    const auto held = image(1234, 100);
    const struct {
        int baud;
        int period;
        bool refused;
    } cases[] = {{1234, 250, false}, {19200, 100, false}, {1235, 100, true}, {0, 250, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(
            velkor::nxxxserver::RefusedChange(
                held.Configuration(), image(c.baud, c.period).Configuration(), held.Descriptors())
                .empty(),
            !c.refused)
            << c.baud << " " << c.period;
    }
}

// A line whose search, after an apply, finds the sensor written to before the
// others (a new bus address moves it so), or no longer finds it.
class MovingBackend : public velkor::nxxxserver::INxxxBackend {
public:
    explicit MovingBackend(bool lost) : lost_(lost) {
        devices_ = {ScriptedBackend::AllTypesDevice("KivN128 один", 0x1001),
                    ScriptedBackend::AllTypesDevice("kivN119 два", 0x2002)};
    }
    std::vector<velkor::nxxxserver::PublishedDevice> Devices() override {
        std::lock_guard lock(mutex_);
        return devices_;
    }
    int Apply(const velkor::nxxxserver::PublishedDevice& device, const ConfigurationImage& image,
              std::string&) override {
        std::lock_guard lock(mutex_);
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (it->id != device.id)
                continue;
            auto moved = *it;
            moved.configuration = image;
            devices_.erase(it);
            if (!lost_)
                devices_.insert(devices_.begin(), moved);
            break;
        }
        return 0;
    }

private:
    bool lost_;
    std::mutex mutex_;
    std::vector<velkor::nxxxserver::PublishedDevice> devices_;
};

// Answers every apply with the outcome and reason it is given.
class SayingBackend : public velkor::nxxxserver::INxxxBackend {
public:
    SayingBackend(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
    std::vector<velkor::nxxxserver::PublishedDevice> Devices() override {
        return {ScriptedBackend::AllTypesDevice("KivN128 один", 0x1001)};
    }
    int Apply(const velkor::nxxxserver::PublishedDevice&, const ConfigurationImage&,
              std::string& error) override {
        error = reason_;
        return code_;
    }

private:
    int code_;
    std::string reason_;
};

// The server's word on an apply reaches the client with its reason: what it
// refused or could not write, and what it could not confirm; a word without
// the tag, or a reason past its bound, tells no more than it may.
TEST_F(NxxxDeviceTest, AnApplyCarriesTheServersOutcomeAndReason) {
    using outcome = apply_report::outcome;
    using Backend = velkor::nxxxserver::INxxxBackend;
    const struct {
        int code;
        outcome what;
    } cases[] = {
        {0, outcome::written},
        {Backend::kApplyRefused, outcome::refused},
        {Backend::kApplyNotWritten, outcome::not_written},
        {Backend::kApplyUnconfirmed, outcome::unconfirmed},
        {-1, outcome::unconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string reason =
            c.code == 0 ? "" : "адрес 63: no room (" + std::to_string(c.code) + ")";
        SayingBackend saying(c.code, reason);
        server = std::make_unique<NxxxServer>(saying);
        std::string error;
        ASSERT_EQ(server->Start(&error), 0) << error;
        view = shared_view::open(&error);
        ASSERT_NE(view, nullptr) << error;
        auto d = Device(0);
        device::config cfg;
        ASSERT_EQ(d->read_config(cfg), request_result::ok);
        apply_report report;
        bool sent = false;
        ASSERT_EQ(d->apply(cfg, kAnswer, {}, &sent, &report), request_result::ok);
        EXPECT_TRUE(sent);
        EXPECT_EQ(report.what, c.what);
        EXPECT_EQ(report.reason, reason);
        // Nothing is read back of what the server did not confirm.
        std::promise<std::tuple<int, apply_report, std::size_t>> done;
        d->request_apply(std::make_shared<device::config>(std::move(cfg)), kAnswer, true,
                         [&](int applied, bool, int read, device::config fresh, apply_report r) {
                             EXPECT_EQ(applied, request_result::ok);
                             EXPECT_EQ(read, request_result::ok);
                             done.set_value({read, std::move(r), fresh.pages.size()});
                         });
        auto [read, again, pages] = done.get_future().get();
        EXPECT_EQ(again.what, c.what);
        EXPECT_EQ(pages, c.what == outcome::written ? 5u : 0u);
        d.reset();
        view.reset();
        server.reset();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
    }

    // Read as the block holds it: a word without the tag, a count past the bound.
    auto block = std::make_unique<shared_block>();
    std::memset(block.get(), 'x', sizeof(shared_block));
    block->header.apply_outcome = 2;
    block->header.descriptor_bytes = 40;
    EXPECT_EQ(read_apply_report(*block).what, outcome::untold);
    EXPECT_EQ(read_apply_report(*block).reason, "");
    block->header.apply_outcome = apply_outcome::refused;
    block->header.descriptor_bytes = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(read_apply_report(*block).what, outcome::refused);
    EXPECT_EQ(read_apply_report(*block).reason, std::string(reason_bytes, 'x'));
    block->header.descriptor_bytes = -5;
    EXPECT_EQ(read_apply_report(*block).reason, "");
}

TEST_F(NxxxDeviceTest, TheReadBackAfterAnApplyFollowsTheSensorByItsId) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "no longer found" : "found first");
        MovingBackend moving(lost);
        server = std::make_unique<NxxxServer>(moving);
        std::string error;
        ASSERT_EQ(server->Start(&error), 0) << error;
        view = shared_view::open(&error);
        ASSERT_NE(view, nullptr) << error;
        auto d = Device(1);
        device::config cfg;
        ASSERT_EQ(d->read_config(cfg), request_result::ok);
        for (const auto& page : cfg.pages) {
            for (const auto& p : page->params) {
                if (p->name == "int32") {
                    ASSERT_TRUE(p->set_text("77"));
                }
            }
        }
        std::promise<std::tuple<int, int, device::config>> done;
        d->request_apply(
            std::make_shared<device::config>(std::move(cfg)), kAnswer, true,
            [&](int applied, bool sent, int read, device::config fresh, apply_report report) {
                EXPECT_EQ(report.what, apply_report::outcome::written);
                EXPECT_TRUE(sent);
                done.set_value({applied, read, std::move(fresh)});
            });
        auto [applied, read, fresh] = done.get_future().get();
        EXPECT_EQ(applied, request_result::ok);
        if (lost) {
            EXPECT_EQ(read, request_result::bad_record);
        } else {
            // Record 1 holds the other sensor now: this one is read in record 0.
            ASSERT_EQ(read, request_result::ok);
            std::string serial, value;
            for (const auto& page : fresh.pages)
                for (const auto& p : page->params) {
                    if (p->name == "Серийный номер")
                        serial = p->text();
                    if (p->name == "int32")
                        value = p->text();
                }
            EXPECT_EQ(serial, "2002");
            EXPECT_EQ(value, "77");
        }
        d.reset();
        view.reset();
        server.reset();
        velkor::ipc::SharedMemory::Unlink(velkor::ipc::SharedMemoryName("MyDataN000"));
    }
}

TEST_F(NxxxDeviceTest, ModelFlags) {
    Serve();
    auto n128 = Device(0);
    auto n119 = Device(1);
    auto channel = Device(-1);
    EXPECT_FALSE(n128->is_model_with_flags());
    EXPECT_TRUE(n119->is_model_with_flags());  // "kivN119": case does not matter
    EXPECT_TRUE(n119->enabled());
    const bool off = false;
    n119->set_enabled(&off);
    EXPECT_FALSE(n119->enabled());
    const auto* block = reinterpret_cast<const shared_block*>(server->Block());
    EXPECT_EQ(block->records[1].enabled, 0);
    n128->set_enabled(&off);
    EXPECT_EQ(block->records[0].enabled, 1);
    EXPECT_TRUE(channel->enabled());
    EXPECT_TRUE(channel->active());

    velkor::factory f;
    velkor::object* o = f.add("KIVN119 2002", 4, [&](velkor::object* obj) {
        obj->nxxx_device()->set_record_index(1);
        return true;
    });
    EXPECT_EQ(o->image_index(), 2);
}

TEST_F(NxxxDeviceTest, ServerFaults) {
    struct Case {
        const char* what;
        ServerFaults faults;
        int first;   // the first request with a short limit
        int second;  // a second one with a long limit
    };
    ServerFaults silent, keep, late, counts;
    silent.silent = true;
    keep.keepRequest = true;
    late.lateMs = 1500;
    counts.descriptorCount = 99999;
    counts.valueCount = -1;
    const Case cases[] = {
        {"no answer", silent, request_result::no_answer, -99},
        // Ready without clearing the request: never taken as an answer.
        {"ready, request kept", keep, request_result::no_answer, request_result::busy},
        // The late answer to the first request must not satisfy the second,
        // which waits for it and then gets its own.
        {"late answer", late, request_result::no_answer, request_result::ok},
        {"bad counts", counts, request_result::ok, -99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        Serve(c.faults);
        auto d = Device(0);
        d->set_answer_limit(kShort);
        device::config cfg;
        EXPECT_EQ(d->read_config(cfg), c.first);
        EXPECT_TRUE(cfg.pages.empty());
        if (c.second != -99) {
            const auto handledBefore = server->Handled();
            d->set_answer_limit(c.second == request_result::busy ? kShort : kAnswer);
            EXPECT_EQ(d->read_config(cfg), c.second);
            if (c.second == request_result::ok) {
                EXPECT_EQ(server->Handled(), handledBefore + 2);
                EXPECT_EQ(cfg.pages.size(), 5u);
            }
        }
    }
}

// A sensor whose description the server could not read whole: its record is
// listed, its configuration answered with empty areas (values that no
// descriptor explains would make pages of only some structures), and the
// other sensor keeps its pages.
TEST_F(NxxxDeviceTest, ASensorWithoutDescriptorsIsAnsweredWithoutPages) {
    auto unread = ScriptedBackend::AllTypesDevice("KivN128 один", 0x1001);
    unread.descriptors.clear();
    ScriptedBackend partial({unread, ScriptedBackend::AllTypesDevice("kivN119 два", 0x2002)});
    NxxxServer local(partial);
    std::string error;
    ASSERT_EQ(local.Start(&error), 0) << error;
    view = shared_view::open(&error);
    ASSERT_NE(view, nullptr) << error;
    device::config cfg;
    ASSERT_EQ(Device(0)->read_config(cfg), request_result::ok);
    EXPECT_TRUE(cfg.pages.empty());
    ASSERT_NE(cfg.storage, nullptr);
    EXPECT_EQ(cfg.storage->header.descriptor_bytes, 0);
    EXPECT_EQ(cfg.storage->header.value_bytes, 0);
    ASSERT_EQ(Device(1)->read_config(cfg), request_result::ok);
    EXPECT_EQ(cfg.pages.size(), 5u);
}

TEST_F(NxxxDeviceTest, ASecondRequestStopsAndJoinsTheFirst) {
    ServerFaults silent;
    silent.silent = true;
    Serve(silent);
    auto d = Device(0);
    std::atomic<int> calls{0};
    d->request_config([&](device::config) { ++calls; }, [&](int, const std::string&) { ++calls; });
    d->request_config([&](device::config) { ++calls; }, [&](int, const std::string&) { ++calls; });
    d.reset();  // the stored worker is stopped and joined; the first is long gone
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(NxxxDeviceTest, AServerThatRemovesItsMemory) {
    Serve();
    auto d = Device(0);
    server->Unlink();
    device::config cfg;
    EXPECT_EQ(d->read_config(cfg), request_result::gone);
    device fresh;
    EXPECT_FALSE(fresh.has_view());
    EXPECT_NE(fresh.open_error().find("MyDataN000"), std::string::npos);
}

TEST_F(NxxxDeviceTest, NoServer) {
    device d;
    EXPECT_FALSE(d.has_view());
    d.set_record_index(0);
    EXPECT_TRUE(d.enabled());
    EXPECT_TRUE(d.active());
    const bool off = false;
    d.set_enabled(&off);
    device::config cfg;
    EXPECT_EQ(Request(d, cfg), request_result::no_memory);
}

// Without a server the reason says that none publishes the block and which
// program to start, in the window's language.
TEST_F(NxxxDeviceTest, WithoutAServerTheReasonNamesTheServerToStart) {
    const std::string name = velkor::ipc::SharedMemoryName("MyDataN000");
    const struct {
        language lang;
        std::string reason;
    } cases[] = {
        {language::neutral, "no bus-sensor server publishes \"MyDataN000\" (" + name +
                                "): the bus-sensor server nxxx-server must run"},
        {language::russian, "ни один сервер шинных датчиков не публикует \"MyDataN000\" (" + name +
                                "): должен работать сервер шинных датчиков nxxx-server"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        device d;
        d.set_record_index(0);
        std::promise<std::string> failed;
        d.request_config([](device::config) {},
                         [&](int, const std::string& why) { failed.set_value(why); });
        auto why = failed.get_future();
        ASSERT_EQ(why.wait_for(kAnswer), std::future_status::ready);
        EXPECT_EQ(why.get(), c.reason);
    }
}

// Every reason a request gives is worded in both languages.
TEST(NxxxReasons, EveryRequestResultHasItsTextInBothLanguages) {
    for (const int code :
         {request_result::no_memory, request_result::no_answer, request_result::busy,
          request_result::interrupted, request_result::gone, request_result::not_ours,
          request_result::bad_record, request_result::shrunk, request_result::replaced,
          request_result::dead, -99}) {
        std::string texts[2];
        for (const language lang : {language::neutral, language::russian}) {
            LanguageScope scope(lang);
            texts[lang == language::russian] = request_error_text(code);
        }
        SCOPED_TRACE(texts[0]);
        EXPECT_FALSE(texts[0].empty());
        EXPECT_FALSE(texts[1].empty());
        EXPECT_NE(texts[0], texts[1]);
        for (const std::string& t : texts)
            EXPECT_EQ(t.find("%s"), std::string::npos);
    }
    LanguageScope scope(language::russian);
    EXPECT_NE(request_error_text(request_result::shrunk).find("37076"), std::string::npos);
    EXPECT_NE(request_error_text(-99).find("-99"), std::string::npos);
}

TEST_F(NxxxDeviceTest, BlocksThatAreRefused) {
    LanguageScope scope(language::neutral);  // the reasons are looked for in English
    const std::string name = velkor::ipc::SharedMemoryName("MyDataN000");
    struct Case {
        const char* what;
        off_t size;
        mode_t mode;
        uid_t owner;
        const char* message;
    };
    const Case cases[] = {
        {"too small", 37075, 0600, geteuid(), "size"},
        {"too large", 40000, 0600, geteuid(), "size"},
        {"writable by others", 37076, 0666, geteuid(), "not private"},
        {"another owner", 37076, 0600, geteuid() + 4242, "another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shm_unlink(name.c_str());
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        fchmod(fd, c.mode);
        if (c.owner != geteuid() && fchown(fd, c.owner, static_cast<gid_t>(-1)) != 0) {
            close(fd);
            continue;  // only root can give it away
        }
        close(fd);
        std::string error;
        EXPECT_EQ(shared_view::open(&error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find("MyDataN000"), std::string::npos) << error;
    }
    // A FIFO in its place: refused at once, not waited on.
    ASSERT_TRUE(devicemanager_test::PutFifo(name));
    auto opened = std::async(std::launch::async, [] {
        std::string error;
        const bool refused = shared_view::open(&error) == nullptr;
        return std::pair{refused, error};
    });
    const bool ended = opened.wait_for(60s) == std::future_status::ready;
    if (!ended)
        devicemanager_test::ReleaseFifo(name);
    ASSERT_TRUE(ended) << "the open hangs";
    const auto [refused, error] = opened.get();
    EXPECT_TRUE(refused);
    EXPECT_NE(error.find("no shared memory object"), std::string::npos) << error;
    shm_unlink(name.c_str());
}

// Another process of the user changes the block while a request waits for a
// server that does not answer: the request fails at once and says why,
// naming the block; it never blocks on what is put under the name, and never
// reads past the end of a block that was cut short.
TEST_F(NxxxDeviceTest, ABlockChangedUnderAWaitingRequestFailsItSayingWhy) {
    enum class Change { fifo, shrink, remove, restart };
    struct Case {
        const char* what;
        Change change;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"a FIFO under the name", Change::fifo, request_result::replaced, "replaced"},
        {"cut to one page", Change::shrink, request_result::shrunk, "shrunk"},
        {"removed", Change::remove, request_result::gone, "removed"},
        {"a new server's block", Change::restart, request_result::replaced, "replaced"},
    };
    const std::string name = velkor::ipc::SharedMemoryName("MyDataN000");
    ServerFaults silent;
    silent.silent = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        Serve(silent);
        auto d = Device(0);
        std::promise<std::pair<int, std::string>> done;
        d->request_config(
            [&](device::config) {
                done.set_value({request_result::ok, ""});
            },
            [&](int code, const std::string& text) {
                done.set_value({code, text});
            });
        auto* header = reinterpret_cast<shared_header*>(server->Block());
        ASSERT_TRUE(velkor::testing::WaitUntil([&] { return load_word(header->request) == 1; }));
        std::unique_ptr<NxxxServer> restarted;
        switch (c.change) {
            case Change::fifo:
                ASSERT_TRUE(devicemanager_test::PutFifo(name));
                break;
            case Change::shrink:
                ASSERT_TRUE(devicemanager_test::Shrink(name, 4096));
                break;
            case Change::remove:
                server->Unlink();
                break;
            case Change::restart:
                // The new server runs once the old one has gone.
                restarted = std::make_unique<NxxxServer>(backend);
                restarted->KeepLock(server->Abandon());
                ASSERT_EQ(restarted->Start(), 0);
                break;
        }
        auto answer = done.get_future();
        const bool ended = answer.wait_for(60s) == std::future_status::ready;
        if (!ended)
            devicemanager_test::ReleaseFifo(name);
        ASSERT_TRUE(ended) << "the request hangs";
        const auto [code, text] = answer.get();
        EXPECT_EQ(code, c.code);
        EXPECT_NE(text.find("MyDataN000"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        d.reset();
        restarted.reset();
        server.reset();
        unlink(devicemanager_test::ShmPath(name).c_str());
    }
}

// A block cut short after it was opened: nothing reads past its end. The
// records, the flags and new requests fail or fall back; the pages of a
// configuration read earlier are the device manager's own copy and stay.
TEST_F(NxxxDeviceTest, AShrunkBlockIsNeverReadPastItsEnd) {
    Serve();
    auto n119 = Device(1);
    ASSERT_TRUE(n119->is_model_with_flags());
    device::config cfg;
    ASSERT_EQ(n119->read_config(cfg), request_result::ok);
    std::shared_ptr<device::config::page::param> p;
    for (const auto& q : cfg.pages.at(1)->params)
        if (q->name == "int32")
            p = q;
    ASSERT_NE(p, nullptr);

    server->SetFaults([] {
        ServerFaults f;
        f.silent = true;  // the server itself no longer touches the block
        return f;
    }());
    ASSERT_TRUE(devicemanager_test::Shrink(velkor::ipc::SharedMemoryName("MyDataN000"), 4096));
    std::vector<record_info> records;
    EXPECT_EQ(read_records(*view, records), request_result::shrunk);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(send_list_request(*view), request_result::shrunk);
    EXPECT_FALSE(n119->is_model_with_flags());
    EXPECT_TRUE(n119->enabled());
    EXPECT_TRUE(n119->active());
    const bool off = false;
    n119->set_enabled(&off);
    EXPECT_EQ(p->text(), "-100000");
    EXPECT_TRUE(p->set_text("5"));
    EXPECT_EQ(p->text(), "5");
    EXPECT_EQ(n119->apply(cfg, kShort), request_result::shrunk);
    EXPECT_EQ(n119->read_config(cfg), request_result::shrunk);
    EXPECT_TRUE(cfg.pages.empty());
    // Opened again, it is refused for its size.
    std::string error;
    EXPECT_EQ(shared_view::open(&error), nullptr);
    EXPECT_NE(error.find("size"), std::string::npos) << error;
}

// The server answers, but the header names another device than the one
// asked for (another client's request took it meanwhile): not an answer.
TEST_F(NxxxDeviceTest, AnAnswerAboutAnotherDeviceIsNotTaken) {
    struct Case {
        const char* what;
        std::int32_t number;  // as the answer leaves the words
        std::int32_t record;
        int code;
    };
    const Case cases[] = {
        {"the same device", 3, -1, request_result::ok},
        {"another device number", 4, -1, request_result::not_ours},
        {"a record instead", 3, 0, request_result::not_ours},
    };
    ServerFaults silent;
    silent.silent = true;
    Serve(silent);  // this test answers in its place
    auto* header = reinterpret_cast<shared_header*>(server->Block());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto asked = std::async(std::launch::async,
                                [&] { return exchange(*view, 3, -1, 1, true, kAnswer); });
        ASSERT_TRUE(velkor::testing::WaitUntil([&] { return load_word(header->request) == 1; }));
        EXPECT_EQ(load_word(header->device_number), 3);
        EXPECT_EQ(load_word(header->record_index), -1);
        store_word(header->device_number, c.number);
        store_word(header->record_index, c.record);
        store_word(header->answer_ready, 1);
        store_word(header->request, 0);
        EXPECT_EQ(asked.get(), c.code);
    }
}

// Two clients of the block at once, each a process of its own asking for a
// sensor's configuration over and over: each takes its own answer, never the
// other's nor one that the other's request has overwritten.
TEST_F(NxxxDeviceTest, TwoClientsAtOnceEachTakeTheirOwnAnswers) {
    Serve();
    constexpr int kRounds = 20;
    // Room between a client's requests for the other's to go through.
    constexpr auto kBetween = 150ms;
    const auto round = [](device& d, int record) -> std::string {
        device::config cfg;
        if (const int r = d.read_config(cfg); r != request_result::ok)
            return "record " + std::to_string(record) + ": " + request_error_text(r);
        if (cfg.storage == nullptr || cfg.pages.empty() ||
            load_word(cfg.storage->header.record_index) != record)
            return "record " + std::to_string(record) + ": not its configuration";
        return {};
    };
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Its own view of the block, as another program has.
        int code = 0;
        if (const auto own = shared_view::open()) {
            device d(own);
            d.set_record_index(1);
            d.set_answer_limit(kAnswer);
            for (int i = 0; i < kRounds && code == 0; ++i) {
                if (const std::string failed = round(d, 1); !failed.empty()) {
                    std::fprintf(stderr, "other client, round %d: %s\n", i, failed.c_str());
                    code = 1;
                }
                std::this_thread::sleep_for(kBetween);
            }
        } else {
            code = 2;
        }
        _exit(code);
    }
    auto d = Device(0);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(round(*d, 0), "") << "round " << i;
        std::this_thread::sleep_for(kBetween);
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A server that was killed leaves its block behind, but not its lock: a
// request that waits on it ends at once, saying so, and the block is no
// server's for anyone who opens it afterwards.
TEST_F(NxxxDeviceTest, ABlockWhoseServerHasEndedIsNoServer) {
    LanguageScope scope(language::neutral);
    const std::string name = velkor::ipc::SharedMemoryName("MyDataN000");
    ServerFaults silent;
    silent.silent = true;
    Serve(silent);
    auto d = Device(0);
    std::promise<std::pair<int, std::string>> done;
    d->request_config(
        [&](device::config) {
            done.set_value({request_result::ok, ""});
        },
        [&](int code, const std::string& text) {
            done.set_value({code, text});
        });
    auto* header = reinterpret_cast<shared_header*>(server->Block());
    ASSERT_TRUE(velkor::testing::WaitUntil([&] { return load_word(header->request) == 1; }));
    server->Abandon();  // its lock goes with it, as the kernel drops a killed one's
    auto answer = done.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto [code, text] = answer.get();
    EXPECT_EQ(code, request_result::dead);
    EXPECT_EQ(text, "the bus-sensor server that published \"MyDataN000\" no longer runs");
    EXPECT_EQ(view->published(), request_result::dead);

    std::string error;
    bool unpublished = true;
    EXPECT_EQ(shared_view::open(&error, &unpublished), nullptr);
    EXPECT_FALSE(unpublished) << "nothing to wait for";
    EXPECT_EQ(error, "\"MyDataN000\" (" + name +
                         ") was left by a bus-sensor server that no longer runs: the bus-sensor "
                         "server nxxx-server must run");
    device fresh;
    EXPECT_FALSE(fresh.has_view());

    // A server started again publishes anew and answers.
    server.reset();
    Serve();
    device::config cfg;
    EXPECT_EQ(Device(0)->read_config(cfg), request_result::ok);
}

// A data-server channel's payload names its sensor by number, not by a record
// of the old block: after a restart it asks the new server. A record's
// payload belongs to the old block; the crawler replaces it.
TEST_F(NxxxDeviceTest, AChannelsPayloadFollowsARestartedServer) {
    Serve();
    device channel;
    channel.set_server_device_number(1);
    channel.set_answer_limit(kAnswer);
    auto record = Device(0);
    device::config cfg;
    ASSERT_EQ(channel.read_config(cfg), request_result::ok);
    ASSERT_EQ(record->read_config(cfg), request_result::ok);
    const auto before = channel.view();

    server.reset();
    Serve();
    EXPECT_EQ(channel.read_config(cfg), request_result::ok);
    EXPECT_EQ(cfg.pages.size(), 5u);
    EXPECT_NE(channel.view(), before);
    EXPECT_EQ(record->read_config(cfg), request_result::replaced);
}

}  // namespace
