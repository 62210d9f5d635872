// The Ethernet converter watcher and works through the facade, with device
// events handed in by the test and a library that finds nothing: masters made,
// activated and taken away, registrations that start the watcher over, and
// the converter restart of the work.
#include <gtest/gtest.h>

#include <algorithm>

#include "EthernetWorksSupport.h"
#include "buscore/records/ResultCodes.h"

namespace {

using ethtest::EthernetFacade;

constexpr EthLibDeviceId kRs485{0x41, 46, 0};
constexpr DeviceIdentity kRs485Master{46, 0x41};
constexpr EthLibDeviceId kCan{0x25, 25, 0};
constexpr DeviceIdentity kCanMaster{25, 0x25};

std::size_t Count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(EthernetWatcher, DeviceEventsMakeActivateAndTakeAwayMasters) {
    EthernetFacade f(ethtest::Silent());
    ASSERT_EQ(f.facade.Start(), 0);
    ASSERT_EQ(f.facade.AddWork(46), 0);
    ASSERT_NE(f.watcher, nullptr);
    struct Step {
        const char* what;
        EthLibDeviceId id;
        int state, flags;
        std::vector<DeviceIdentity> masters;
        bool active;
    };
    const std::vector<DeviceIdentity> one{kRs485Master};
    const Step steps[] = {
        {"a CAN converter while only 46 is registered", kCan, 0, 2 | 8, {}, false},
        {"an address known: a deactivated master", kRs485, 0, 2, one, false},
        {"the same report again", kRs485, 0, 2, one, false},
        {"connecting", kRs485, 1, 2, one, false},
        {"connected", kRs485, 2, 2, one, true},
        {"the link gone, the address known: only deactivated", kRs485, 0, 2, one, false},
        {"connected, but nothing made it", {0x42, 46, 0}, 2, 2, one, false},
        {"restarting: no change", kRs485, 6, 2, one, false},
        {"gone from the network", kRs485, 0, 0, {}, false},
        {"no address known: nothing", {0x43, 46, 0}, 0, 0, {}, false},
    };
    for (const auto& s : steps) {
        EthernetWatcherProbe::Event(*f.watcher, s.id, s.state, s.flags);
        EXPECT_EQ(f.Masters(), s.masters) << s.what;
        if (!s.masters.empty()) {
            EXPECT_EQ(f.Active(kRs485Master), s.active) << s.what;
        }
    }
    const auto log = f.LogTexts();
    EXPECT_EQ(Count(log, "Мастер Kiv N130 № 0x41: начало работы"), 1u);
    EXPECT_EQ(Count(log, "Мастер Kiv N130 № 0x41: активируется"), 1u);
    EXPECT_EQ(Count(log, "Мастер Kiv N130 № 0x41: деактивирован"), 1u);
}

TEST(EthernetWatcher, ARegistrationStartsTheWatcherOver) {
    const int threads = ethtest::ThreadCount();
    EthernetFacade f(ethtest::Silent());
    ASSERT_EQ(f.facade.Start(), 0);
    ASSERT_EQ(f.facade.AddWork(46), 0);
    EthernetWatcherProbe::Event(*f.watcher, kRs485, 0, 2);
    ASSERT_EQ(f.Masters(), std::vector<DeviceIdentity>{kRs485Master});
    f.LogTexts();

    // Every Ethernet master goes; they come back only as the new context's
    // discovery reports the converters again.
    ASSERT_EQ(f.facade.AddWork(25), 0);
    EXPECT_TRUE(f.Masters().empty());
    EXPECT_NE(f.watcher->Context(), nullptr);
    EthernetWatcherProbe::Event(*f.watcher, kCan, 0, 2 | 8);
    EthernetWatcherProbe::Event(*f.watcher, kRs485, 0, 2);
    EXPECT_EQ(f.Masters(), (std::vector<DeviceIdentity>{kCanMaster, kRs485Master}));
    const auto log = f.LogTexts();
    // One start line per registered type: the watcher starting over is no
    // start or end of a work.
    EXPECT_EQ(Count(log, "Окончание работы с мастерами Kiv N130"), 0u);
    EXPECT_EQ(Count(log, "Начало работы с мастерами Kiv N130"), 0u);
    EXPECT_EQ(Count(log, "Начало работы с мастерами Kiv N119"), 1u);

    // A master whose address was never reported keeps the link text it began with.
    std::string text;
    EXPECT_EQ(f.facade.GetLinkText(kCanMaster, text), 0);
    EXPECT_EQ(text, "0.0.0.0");

    // The work's converter restart: no discovery socket can send it here.
    EXPECT_EQ(f.facade.RestartConverter(kCanMaster), Result::ConverterRestartFailed);
    EXPECT_EQ(f.facade.RestartConverter(kRs485Master), 0);
    EXPECT_EQ(f.facade.RestartConverter({25, 0x99}), Result::NoSuchObject);
    EXPECT_EQ(f.facade.RestartConverter({46, 0x25}), Result::NoSuchObject);

    // A link asked for that cannot come up is withdrawn again.
    EXPECT_EQ(f.facade.OpenMaster(kRs485Master), 0);
    EXPECT_EQ(f.facade.OpenMaster(kRs485Master), Result::SameStateOrAbsent);
    EXPECT_EQ(f.facade.CloseMaster(kRs485Master), 0);
    EXPECT_EQ(f.facade.CloseMaster(kRs485Master), Result::SameStateOrAbsent);

    ASSERT_EQ(f.facade.RemoveWork(25), 0);
    EXPECT_TRUE(f.Masters().empty());
    ASSERT_EQ(f.facade.Stop(), 0);
    EXPECT_TRUE(ethtest::ThreadsBackTo(threads))
        << "the library's and the masters' threads are gone";
}

}  // namespace
