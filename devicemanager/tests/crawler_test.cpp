// The crawlers over a scripted data server: ids, placeholders, bus-sensor
// channels, purge, the bounded type search, the worker's pace on the virtual
// clock, and crawls racing the UI thread's reads and Refresh (run under the
// thread sanitizer with the concurrency tests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "LanguageScope.h"
#include "ScriptedServer.h"
#include "shared/DeviceManagerControls.h"
#include "velkor/devicemanager/device_list.h"
#include "velkor/platform/clock.h"
#include "velkor/testing/Wait.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/std/crawler.h"

namespace {

using ::testing::ElementsAre;
using velkor::factory;
using velkor::object;
using velkor::testing::ScriptedChannel;
using velkor::testing::ScriptedServer;

ScriptedChannel Chan(int device, int index, const ::std::string& name, int state = 0,
                     const ::std::string& device_name = "dev") {
    ScriptedChannel c;
    c.device = device;
    c.index = index;
    c.name = name;
    c.state = state;
    c.device_name = device_name;
    return c;
}

class CrawlerTest : public ::testing::Test {
protected:
    CrawlerTest()
        : scripted_(velkor::controls::kDataServerControlClass,
                    [this]() -> ::std::unique_ptr<velkor::controls::IControl> {
                        auto s = ::std::make_unique<ScriptedServer>();
                        s->channels = channels_;
                        s->device_channels = counts_;
                        s->device_serial = serials_;
                        s->type_beyond = type_beyond_;
                        return s;
                    }) {
        // No bus-sensor memory in these tests.
        setenv("VELKOR_SHM_PREFIX", ("dmcrawl" + ::std::to_string(getpid()) + "-").c_str(), 1);
    }
    ~CrawlerTest() override { unsetenv("VELKOR_SHM_PREFIX"); }

    // A standard crawl with the registry's crawl steps around it.
    bool Crawl(velkor::std::crawler& c) {
        {
            const auto held = registry_->lock();
            registry_->root()->set_changed(false);
            registry_->root()->set_present(false);
        }
        c.crawl();
        const auto held = registry_->lock();
        registry_->purge();
        return registry_->root()->changed();
    }
    ::std::vector<::std::string> ChannelIds(const ::std::string& device) {
        const auto held = registry_->lock();
        ::std::vector<::std::string> ids;
        if (object* d = registry_->find(device))
            for (const auto& [id, child] : d->children())
                ids.push_back(id);
        ::std::sort(ids.begin(), ids.end());
        return ids;
    }
    static ScriptedServer& FakeOf(velkor::server& s) {
        return *dynamic_cast<ScriptedServer*>(s.Control());
    }
    static ScriptedServer& Fake(velkor::std::crawler& c) {
        return *dynamic_cast<ScriptedServer*>(c.control().Control());
    }

    ::std::vector<ScriptedChannel> channels_;
    ::std::map<int, int> counts_;
    ::std::map<int, int> serials_ = {{0, 0x1234}};
    int type_beyond_ = -4;
    velkor::controls::ScopedControlFactory scripted_;
    ::std::shared_ptr<factory> registry_ = ::std::make_shared<factory>();
};

TEST_F(CrawlerTest, ConnectsOnCreationAndDisconnectsAtTheEnd) {
    ::std::vector<::std::string> calls;
    {
        velkor::std::crawler c(registry_);
        calls = Fake(c).Calls();
        EXPECT_THAT(calls, ElementsAre("Connect"));
    }
}

TEST_F(CrawlerTest, AnnouncedChannelsAreFilledWithPlaceholders) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 1, "b"), Chan(0, 5, "f")};
    counts_ = {{0, 8}};
    velkor::std::crawler c(registry_);
    EXPECT_TRUE(Crawl(c));
    EXPECT_THAT(ChannelIds("DEV"), ElementsAre("DEV;a|0", "DEV;b|1", "DEV;f|5", "DEV;|2", "DEV;|3",
                                               "DEV;|4", "DEV;|6", "DEV;|7"));
    const auto held = registry_->lock();
    const auto* placeholder = velkor::std::channel_of(registry_->find("DEV;|3"));
    EXPECT_FALSE(placeholder->enabled());
    EXPECT_EQ(placeholder->server_channel, -1);
    const auto* f = velkor::std::channel_of(registry_->find("DEV;f|5"));
    EXPECT_TRUE(f->enabled());
    EXPECT_EQ(f->server_channel, 2);
    EXPECT_EQ(f->index, 5);
    // The device's identity came from its channel; serial from the word's top half.
    const auto* d = velkor::std::device_of(registry_->find("DEV"));
    EXPECT_EQ(d->type, 14);
    EXPECT_EQ(d->dsp, 0);
    EXPECT_EQ(d->serial, 0x1234);
    EXPECT_EQ(d->number, 0);
}

// Indexes and counts in the server's block are any process's to write: one
// beyond what a device's block describes takes the next place, and the
// placeholders stay within the channels listed.
TEST_F(CrawlerTest, IndexesAndCountsBeyondADevicesChannelsAreBounded) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 50000000, "b"), Chan(0, -7, "c")};
    counts_ = {{0, 2000000000}};
    velkor::std::crawler c(registry_);
    EXPECT_TRUE(Crawl(c));
    const auto ids = ChannelIds("DEV");
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_NE(::std::find(ids.begin(), ids.end(), "DEV;b|1"), ids.end());
    EXPECT_NE(::std::find(ids.begin(), ids.end(), "DEV;c|2"), ids.end());
}

// The device list's records from a crawl: every channel with an index on its
// device, in index order; a placeholder asks the server nothing and gets the
// record's defaults; a device that does not open has no settings to save.
TEST_F(CrawlerTest, TheDeviceListTakesTheCrawledDevicesAndChannels) {
    setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);  // no device opens
    channels_ = {Chan(0, 0, "a"), Chan(0, 1, "b"), Chan(0, 5, "f")};
    channels_[0].sense = 0.5f;
    channels_[0].shift = -2.0f;
    channels_[1].unit = "Па";
    counts_ = {{0, 8}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    const auto records = velkor::devices_config::records_of(*registry_);
    unsetenv("VELKOR_KADC_CONFIG");
    ASSERT_EQ(records.size(), 1u);
    const auto& d = records[0];
    EXPECT_EQ(d.name, "dev") << "the name as the server gives it";
    EXPECT_EQ(d.type, 14);
    EXPECT_EQ(d.serial, 0x1234);
    EXPECT_FALSE(d.settings_read);
    ASSERT_EQ(d.channels.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(d.channels[static_cast<::std::size_t>(i)].index, i);
    const auto& a = d.channels[0];
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.units, "В");
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.sense, 0.5);
    EXPECT_EQ(a.shift, -2.0);
    EXPECT_EQ(a.amplify, 1.0);
    EXPECT_EQ(a.mode, 0);
    EXPECT_EQ(d.channels[1].units, "Па");
    EXPECT_EQ(d.channels[5].name, "f");
    const auto& placeholder = d.channels[3];
    const velkor::devices_config::channel_record defaults;
    EXPECT_FALSE(placeholder.enabled);
    EXPECT_EQ(placeholder.name, "");
    EXPECT_EQ(placeholder.sense, defaults.sense);
    EXPECT_EQ(placeholder.amplify, defaults.amplify);
    EXPECT_EQ(placeholder.reference, defaults.reference);
    EXPECT_EQ(placeholder.shift, defaults.shift);
}

// A placeholder switched on has no values of its own: its entry keeps the
// channel's name and values. While the crawl that finds the channel listed
// runs, the channel and its placeholder are both there: the save takes the
// listed one.
TEST_F(CrawlerTest, ThePlaceholderOfAChannelSwitchedOnLeavesItsEntryWhole) {
    setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);  // no device opens
    channels_ = {Chan(0, 0, "a"), Chan(0, 2, "c")};
    counts_ = {{0, 3}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    {
        const auto held = registry_->lock();
        velkor::std::channel_of(registry_->find("DEV;|1"))->set_enabled(true);
    }
    const auto entry_of_one = [&](const velkor::devices_config::device_record& d) {
        pugi::xml_document doc;
        doc.load_string(R"(<Config><Device type="14" serial="4660"><Channels>
            <Channel id="1" name="b" units="Па" enabled="false"><Sense>0.5</Sense>
            <Amplify>2</Amplify><Preamplifier>2</Preamplifier><Reference>1</Reference>
            <Shift>3</Shift><AFCH>0</AFCH></Channel></Channels></Device></Config>)");
        auto record = d;
        record.settings_read = true;
        velkor::devices_config::write_device(record, doc.child("Config"));
        ::std::ostringstream out;
        doc.child("Config")
            .child("Device")
            .child("Channels")
            .child("Channel")
            .print(out, "", pugi::format_raw);
        return out.str();
    };
    auto records = velkor::devices_config::records_of(*registry_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(entry_of_one(records[0]),
              "<Channel id=\"1\" name=\"b\" units=\"Па\" enabled=\"true\"><Sense>0.5</Sense>"
              "<Amplify>2</Amplify><Preamplifier>2</Preamplifier><Reference>1</Reference>"
              "<Shift>3</Shift><AFCH>0</AFCH></Channel>");

    // The server lists it now, at the end of its table; mid-crawl (no purge
    // yet) the placeholder is still there.
    channels_.push_back(Chan(0, 1, "b"));
    channels_.back().sense = 0.25f;
    Fake(c).SetChannels(channels_);
    c.crawl();
    records = velkor::devices_config::records_of(*registry_);
    unsetenv("VELKOR_KADC_CONFIG");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].channels.size(), 3u);
    EXPECT_EQ(records[0].channels[1].name, "b");
    EXPECT_TRUE(records[0].channels[1].enabled);
    EXPECT_EQ(entry_of_one(records[0]),
              "<Channel id=\"1\" name=\"b\" units=\"В\" enabled=\"true\"><Sense>0.25</Sense>"
              "<Amplify>1</Amplify><Preamplifier>0</Preamplifier><Reference>1</Reference>"
              "<Shift>0</Shift><AFCH>0</AFCH></Channel>");
}

TEST_F(CrawlerTest, ChannelStatesDecideTheirPlace) {
    channels_ = {
        Chan(0, 0, "a"),
        Chan(0, 9, "skip", 1),
        Chan(0, 7, "free", 4),  // takes the next free index, 1
        Chan(-1, 2, "orphan"),  // the device still lacks channels: index 2 of it
        Chan(-1, 6, "next"),    // device 0 complete: starts device 1 at index 0
        Chan(0, 0, "T", 6, "sens"),
        Chan(0, 0, "gap", 7),
        Chan(0, 0, "P", 8, "sens"),
        Chan(0, 3, "skip3", 3),
        Chan(0, 3, "skip5", 5),
    };
    channels_[4].device_name = "other";
    counts_ = {{0, 3}, {1, 1}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    EXPECT_THAT(ChannelIds("DEV"), ElementsAre("DEV;a|0", "DEV;free|1", "DEV;orphan|2"));
    EXPECT_THAT(ChannelIds("OTHER"), ElementsAre("OTHER;next|0"));
    EXPECT_THAT(ChannelIds("SENS"), ElementsAre("SENS;P|2", "SENS;T|0"));
    const auto held = registry_->lock();
    EXPECT_EQ(registry_->find("SENS")->kind(), object::kind_nxxx_device);
    EXPECT_EQ(registry_->find("SENS;P|2")->kind(), object::kind_nxxx_channel);
    EXPECT_EQ(velkor::std::channel_of(registry_->find("SENS;P|2"))->index, 2);
    EXPECT_EQ(velkor::std::channel_of(registry_->find("SENS;P|2"))->device, nullptr);
    EXPECT_FALSE(registry_->contains("DEV;skip|9"));
    EXPECT_EQ(registry_->size(), 9u);
}

// A channel switched on after the data server built its table joins the
// table at its end, behind other devices: its device gets it at its index and
// no placeholder where a listed channel is.
TEST_F(CrawlerTest, ADeviceListedAgainAfterOthersGetsNoPlaceholderWhereAChannelIs) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 2, "c"), Chan(0, 3, "d", 4), Chan(1, 0, "x", 0, "two"),
                 Chan(0, 1, "b")};
    counts_ = {{0, 5}, {1, 1}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    EXPECT_THAT(ChannelIds("DEV"),
                ElementsAre("DEV;a|0", "DEV;b|1", "DEV;c|2", "DEV;d|3", "DEV;|4"));
    EXPECT_THAT(ChannelIds("TWO"), ElementsAre("TWO;x|0"));
    // The same again when the disabled one is the late one.
    channels_[2].state = 0;
    channels_[4].state = 4;
    Fake(c).SetChannels(channels_);
    Crawl(c);
    EXPECT_THAT(ChannelIds("DEV"),
                ElementsAre("DEV;a|0", "DEV;b|1", "DEV;c|2", "DEV;d|3", "DEV;|4"));
    const auto held = registry_->lock();
    EXPECT_FALSE(velkor::std::channel_of(registry_->find("DEV;b|1"))->enabled());
    EXPECT_EQ(velkor::std::channel_of(registry_->find("DEV;b|1"))->server_channel, 4);
    EXPECT_EQ(velkor::std::device_of(registry_->find("DEV"))->number, 0);
}

// A disabled channel behind a gap (a channel the server does not list) keeps
// its own index: switching it on again must reach that input, not the gap's.
TEST_F(CrawlerTest, ADisabledChannelBehindAGapKeepsItsIndex) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 2, "c", 4)};
    counts_ = {{0, 4}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    EXPECT_THAT(ChannelIds("DEV"), ElementsAre("DEV;a|0", "DEV;c|2", "DEV;|1", "DEV;|3"));
    const auto held = registry_->lock();
    const auto* c2 = velkor::std::channel_of(registry_->find("DEV;c|2"));
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->index, 2);
}

// A channel without a device of its own belongs to the current device while
// that lacks channels, with the device's number; after a complete device it
// starts the next number.
TEST_F(CrawlerTest, AChannelWithoutADeviceTakesTheCurrentDevicesNumber) {
    channels_ = {Chan(2, 0, "a", 0, "two"), Chan(-1, 1, "b", 0, "two"),
                 Chan(-1, 5, "c", 0, "three")};
    counts_ = {{2, 2}, {3, 1}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    EXPECT_THAT(ChannelIds("TWO"), ElementsAre("TWO;a|0", "TWO;b|1"));
    EXPECT_THAT(ChannelIds("THREE"), ElementsAre("THREE;c|0"));
    const auto held = registry_->lock();
    const auto* two = velkor::std::device_of(registry_->find("TWO"));
    EXPECT_EQ(two->number, 2);
    EXPECT_EQ(velkor::std::channel_of(registry_->find("TWO;b|1"))->device, two);
    EXPECT_EQ(velkor::std::device_of(registry_->find("THREE"))->number, 3);
}

TEST_F(CrawlerTest, VanishedObjectsArePurgedAndAQuietCrawlChangesNothing) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 1, "b")};
    counts_ = {{0, 2}};
    velkor::std::crawler c(registry_);
    ::std::vector<::std::string> removed;
    registry_->removed().connect([&](object* o) { removed.push_back(o->id()); });
    EXPECT_TRUE(Crawl(c));
    Fake(c).ClearCalls();
    EXPECT_FALSE(Crawl(c));  // same objects: not changed
    // Values are fetched once per object: the second crawl reads no name twice.
    EXPECT_EQ(Fake(c).Count("70("), 0);
    Fake(c).SetChannels({});
    EXPECT_TRUE(Crawl(c));
    EXPECT_EQ(registry_->size(), 0u);
    ::std::sort(removed.begin(), removed.end());
    EXPECT_THAT(removed, ElementsAre("DEV", "DEV;a|0", "DEV;b|1"));
}

// During a playback the server's channels are the recording's, of no device:
// none of them is registered (no nameless device with the recording's
// channels), the devices go until the playback ends, and the crawl says so.
TEST_F(CrawlerTest, APlaybackShownInPlaceOfTheDevicesRegistersNone) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 1, "b")};
    counts_ = {{0, 2}};
    velkor::std::crawler c(registry_);
    EXPECT_TRUE(Crawl(c));
    EXPECT_FALSE(c.playback());
    Fake(c).SetChannels({Chan(-1, 0, "CH1", 0, ""), Chan(-1, 1, "CH2", 0, "")});
    Fake(c).SetPlayback(1);
    EXPECT_TRUE(Crawl(c));
    EXPECT_TRUE(c.playback());
    EXPECT_EQ(registry_->size(), 0u);
    Fake(c).SetChannels(channels_);
    Fake(c).SetPlayback(0);
    EXPECT_TRUE(Crawl(c));
    EXPECT_FALSE(c.playback());
    EXPECT_THAT(ChannelIds("DEV"), ElementsAre("DEV;a|0", "DEV;b|1"));
}

TEST_F(CrawlerTest, TheTypeSearchStopsAtTheLastChannel) {
    // No channel names a type, and the server answers -1 beyond its channels too.
    channels_ = {Chan(0, 0, "a"), Chan(0, 1, "b"), Chan(0, 2, "c")};
    for (auto& ch : channels_)
        ch.type = -1;
    counts_ = {{0, 3}};
    type_beyond_ = -1;
    velkor::std::crawler c(registry_);
    Crawl(c);
    EXPECT_LE(Fake(c).Count("24("), 3 * 3);
    const auto held = registry_->lock();
    EXPECT_EQ(velkor::std::device_of(registry_->find("DEV"))->type, -1);
}

TEST_F(CrawlerTest, ADeviceFirstMadeForAPlaceholderTakesItsOwnIdentity) {
    // Device 1's first listed channel is its third: placeholders come first.
    channels_ = {Chan(0, 0, "a"), Chan(1, 2, "x", 0, "two")};
    channels_[1].type = 9;
    channels_[1].dsp = 3;
    counts_ = {{0, 1}, {1, 3}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    EXPECT_THAT(ChannelIds("TWO"), ElementsAre("TWO;x|2", "TWO;|0", "TWO;|1"));
    const auto held = registry_->lock();
    EXPECT_EQ(velkor::std::device_of(registry_->find("TWO"))->type, 9);
    EXPECT_EQ(velkor::std::device_of(registry_->find("TWO"))->dsp, 3);
    EXPECT_EQ(velkor::std::device_of(registry_->find("TWO"))->number, 1);
    EXPECT_EQ(velkor::std::device_of(registry_->find("DEV"))->type, 14);
}

// The data server rebuilds its table a while after a channel was switched:
// crawls in between find the state from before. The user's change, which the
// device took, stays until the table shows it (so a save meanwhile writes it),
// for a few crawls at most; a change the device refused is not kept.
TEST_F(CrawlerTest, AChangeTheDeviceTookOutlivesCrawlsOfTheOldTable) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 1, "b")};
    counts_ = {{0, 2}};
    velkor::std::crawler c(registry_);
    Crawl(c);
    const auto b = [&] {
        const auto held = registry_->lock();
        return velkor::std::channel_of(registry_->find("DEV;b|1"));
    };
    const auto enabled = [&] {
        const auto held = registry_->lock();
        return b()->enabled();
    };
    const auto saved = [&] {
        setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);  // no device opens
        const auto records = velkor::devices_config::records_of(*registry_);
        unsetenv("VELKOR_KADC_CONFIG");
        for (const auto& d : records)
            for (const auto& ch : d.channels)
                if (ch.index == 1)
                    return ch.enabled;
        return true;
    };
    ASSERT_TRUE(enabled());

    // Switched off; the table still shows it on.
    b()->set_enabled(false);
    Crawl(c);
    EXPECT_FALSE(enabled());
    EXPECT_FALSE(saved());
    // The table shows it, then the state follows the table again.
    auto model = channels_;
    model[1].state = 4;
    Fake(c).SetChannels(model);
    Crawl(c);
    EXPECT_FALSE(enabled());
    Fake(c).SetChannels(channels_);
    Crawl(c);
    EXPECT_TRUE(enabled());

    // A table that never follows wins after the crawls a change is kept for.
    b()->set_enabled(false);
    for (int i = 1; i < velkor::std::channel::held_crawls; ++i) {
        Crawl(c);
        EXPECT_FALSE(enabled()) << "crawl " << i;
    }
    Crawl(c);
    EXPECT_TRUE(enabled());

    // A change the device refused is not kept.
    Fake(c).enable_answer = 3;
    b()->set_enabled(false);
    Crawl(c);
    EXPECT_TRUE(enabled());
}

TEST(FactoryStop, AnObjectWhoseInitIsStoppedIsTakenOutAgain) {
    factory registry;
    ::std::stop_source stop;
    int calls = 0;
    const auto never = [&](object*) {
        if (++calls == 3)
            stop.request_stop();
        return false;
    };
    EXPECT_EQ(registry.add("X", object::kind_nxxx_device, never, stop.get_token()), nullptr);
    EXPECT_FALSE(registry.contains("X"));
    EXPECT_TRUE(registry.root()->children().empty());
}

// The window's text of a list that was not written gives the system's reason
// in the window's language; without an errno, the codec's own words.
TEST(DeviceListProblem, TheReasonIsInTheWindowsLanguage) {
    using velkor::devlist::ListFailure;
    using velkor::devlist::ListProblem;
    using velkor::strings::language;
    const ListProblem full{ListFailure::NotWritten, "File too large", "", EFBIG};
    const ListProblem closed{ListFailure::NotWritten, "Permission denied", "", EACCES};
    const ListProblem bare{ListFailure::NotWritten, "some reason", "", 0};
    struct Case {
        language lang;
        const ListProblem& problem;
        const char* text;
    };
    const Case cases[] = {
        {language::neutral, full, "/c/devices.cfg could not be written: File too large"},
        {language::russian, full, "не удалось записать /c/devices.cfg: файл слишком велик"},
        {language::russian, closed, "не удалось записать /c/devices.cfg: нет прав на запись"},
        {language::russian, bare, "не удалось записать /c/devices.cfg: some reason"},
    };
    for (const Case& c : cases) {
        devicemanager_test::LanguageScope scope(c.lang);
        EXPECT_EQ(velkor::devices_config::problem_text(c.problem, "/c/devices.cfg"), c.text);
    }
}

// A device that refuses its entry is named with the reasons, in the window's
// language; a change to it is said to be written but not to take.
TEST(DeviceListRefused, TheEntryAndWhyAreSaidInTheWindowsLanguage) {
    using velkor::devlist::RefusedValue;
    using velkor::strings::language;
    using Why = RefusedValue::Why;
    const velkor::devices_config::unread_device gain{
        "SIM4", 9, 3201, {{Why::GainCode, "KodAmplify", 9, 3, 3}}};
    const velkor::devices_config::unread_device masks{
        "M",
        14,
        7,
        {{Why::NoSuchChannels, "Channel", 0x30, 0, 4}, {Why::NoIcpInputs, "HCPChannel", 1, 0, 0}}};
    const velkor::devices_config::unread_device differs{
        "D", 8, 1, {{Why::Differs, "Channel", 0, 0, 0}, {Why::Differs, "FreqADC", 0, 0, 0}}};
    const velkor::devices_config::unread_device unknown{"U", 8, 2, {}};
    const struct {
        language lang;
        const velkor::devices_config::unread_device& device;
        bool changed;
        const char* text;
    } cases[] = {
        {language::neutral, gain, false,
         "SIM4 (type 9, serial 3201) refuses the settings of its entry in /c/devices.cfg: "
         "<KodAmplify> code 9 for channel 3 (the device has gain codes 0 to 3). It runs on its "
         "own settings, and the entry is kept as it is until it is mended."},
        {language::neutral, gain, true,
         "The change to SIM4 (type 9, serial 3201) is written into its entry in /c/devices.cfg, "
         "but it will not take until the entry is mended: the device refuses the settings of "
         "that entry: <KodAmplify> code 9 for channel 3 (the device has gain codes 0 to 3)."},
        {language::russian, gain, false,
         "SIM4 (тип 9, серийный номер 3201) не принимает настройки своей записи в "
         "/c/devices.cfg: <KodAmplify> код 9 для канала 3 (у устройства коды усиления от 0 до "
         "3). Устройство работает на своих настройках, а запись остаётся как есть, пока её не "
         "исправят."},
        {language::russian, masks, true,
         "Изменение устройства M (тип 14, серийный номер 7) внесено в его запись в "
         "/c/devices.cfg, но не вступит в силу, пока запись не исправят: устройство не "
         "принимает настройки этой записи: <Channel> 0x30 называет каналы, которых у "
         "устройства нет (у него их 4); <HCPChannel> 0x1 требует входов ICP, которых у "
         "устройства нет."},
        {language::neutral, differs, false,
         "D (type 8, serial 1) refuses the settings of its entry in /c/devices.cfg: one of "
         "<Channel>, <FreqADC>, where the entry asks for other settings than the device has. It "
         "runs on its own settings, and the entry is kept as it is until it is mended."},
        {language::russian, unknown, false,
         "U (тип 8, серийный номер 2) не принимает настройки своей записи в /c/devices.cfg: "
         "одно из значений записи: запись требует иных настроек, чем у устройства. Устройство "
         "работает на своих настройках, а запись остаётся как есть, пока её не исправят."},
    };
    for (const auto& c : cases) {
        devicemanager_test::LanguageScope scope(c.lang);
        EXPECT_EQ(velkor::devices_config::refused_text({c.device}, "/c/devices.cfg", c.changed),
                  c.text);
    }
}

// Modules of one model share their name. A device is known by its type and
// serial: each of two devices of one name is an object of its own, with its
// own channels and number, so a channel switched or a rate set reaches its
// device and a save writes both entries. A name no other device has stays
// the id; the data server's number tells apart what type and serial do not.
TEST_F(CrawlerTest, DevicesOfOneNameAreToldApartByTypeAndSerial) {
    struct device {
        int number;
        int type;
        int serial;
        const char* name;
    };
    struct expected {
        const char* id;
        int number;
    };
    const struct {
        const char* what;
        ::std::vector<device> devices;
        ::std::vector<expected> ids;
    } cases[] = {
        {"two analysers of one model and another device",
         {{0, 8, 801, "Analyser"}, {1, 8, 802, "ANALYSER"}, {2, 9, 3201, "SIM4"}},
         {{"ANALYSER (type 8, serial 801)", 0}, {"ANALYSER (type 8, serial 802)", 1}, {"SIM4", 2}}},
        {"one name, other types, one serial",
         {{0, 8, 7, "M"}, {1, 14, 7, "M"}},
         {{"M (type 8, serial 7)", 0}, {"M (type 14, serial 7)", 1}}},
        {"serials whose low 16 bits are alike",
         {{0, 8, 4465, "TWIN"}, {1, 8, 70001, "TWIN"}},
         {{"TWIN (type 8, serial 4465)", 0}, {"TWIN (type 8, serial 70001)", 1}}},
        {"a serial beyond 16 bits", {{0, 19, 123456, "SIM-M11"}}, {{"SIM-M11", 0}}},
        {"a name in small letters", {{0, 8, 801, "analyser"}}, {{"ANALYSER", 0}}},
        {"names holding the separators of ids",
         {{0, 9, 3201, "GAUGE"}, {1, 9, 3202, "GAUGE;2"}, {2, 9, 3203, "A|B\\"}},
         {{"GAUGE", 0}, {"GAUGE\\;2", 1}, {"A\\|B\\\\", 2}}},
        {"one name, one identity",
         {{0, 8, 5, "TWIN"}, {1, 8, 5, "TWIN"}, {2, 8, 6, "TWIN"}},
         {{"TWIN (type 8, serial 5, device 0)", 0},
          {"TWIN (type 8, serial 5, device 1)", 1},
          {"TWIN (type 8, serial 6)", 2}}},
    };
    ::std::unique_ptr<velkor::std::crawler> crawl;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        channels_.clear();
        counts_.clear();
        serials_.clear();
        for (const device& d : c.devices) {
            for (int k = 0; k < 2; ++k) {
                channels_.push_back(Chan(d.number, k, "in" + ::std::to_string(k), 0, d.name));
                channels_.back().type = d.type;
                channels_.back().dsp = d.number;
            }
            counts_[d.number] = 2;
            serials_[d.number] = d.serial;
        }
        crawl.reset();
        registry_ = ::std::make_shared<factory>();
        crawl = ::std::make_unique<velkor::std::crawler>(registry_);
        Crawl(*crawl);
        const auto held = registry_->lock();
        EXPECT_EQ(registry_->root()->children().size(), c.ids.size());
        for (const expected& e : c.ids) {
            SCOPED_TRACE(e.id);
            const object* dev = registry_->find(e.id);
            ASSERT_NE(dev, nullptr);
            const auto* payload = velkor::std::device_of(dev);
            EXPECT_EQ(payload->number, e.number);
            const device& d = c.devices[static_cast<::std::size_t>(e.number)];
            // The name as the server gives it, shown and saved so.
            EXPECT_EQ(payload->name, d.name);
            EXPECT_EQ(velkor::std::shown_name(*dev).substr(0, payload->name.size()), d.name);
            EXPECT_EQ(payload->type, d.type);
            EXPECT_EQ(payload->serial, d.serial);
            // Its channels are its own, and switch on its number.
            ASSERT_EQ(dev->children().size(), 2u);
            for (const auto& [id, ch] : dev->children()) {
                EXPECT_EQ(id.substr(0, object::find_separator(id, ';')), e.id);
                EXPECT_EQ(ch->name(), velkor::std::channel_of(ch.get())->name(false));
                EXPECT_EQ(velkor::std::channel_of(ch.get())->device, payload);
            }
        }
    }

    // Saved, each is its own entry under its own name; a change is found
    // again by its identity.
    setenv("VELKOR_KADC_CONFIG", "/nonexistent/kadc.ini", 1);  // no device opens
    const auto records = velkor::devices_config::records_of(*registry_);
    const auto second = velkor::devices_config::record_of(*registry_, 8, 5);
    unsetenv("VELKOR_KADC_CONFIG");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records)
        EXPECT_EQ(r.name, "TWIN");
    EXPECT_EQ(records[2].serial, 6) << "devices of one name in the order of their serials";
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->serial, 5);

    // The other devices of its name gone, the last one is known by its name
    // again: the objects of the others go.
    channels_.erase(channels_.begin(), channels_.begin() + 4);
    Fake(*crawl).SetChannels(channels_);
    EXPECT_TRUE(Crawl(*crawl));
    const auto held = registry_->lock();
    EXPECT_EQ(registry_->size(), 3u);
    ASSERT_NE(registry_->find("TWIN"), nullptr);
    EXPECT_EQ(velkor::std::device_of(registry_->find("TWIN"))->number, 2);
    EXPECT_FALSE(velkor::std::device_of(registry_->find("TWIN"))->told_apart.has_value());
    EXPECT_NE(registry_->find("TWIN;in0|0"), nullptr);
}

// A channel's id: the device's name with its ASCII letters upper-cased, and
// both names whole, their separators escaped; the names come back whole.
TEST(CrawlerIds, MakeIdUpperCasesOnlyAsciiLettersOfTheDeviceAndKeepsNamesWhole) {
    const struct {
        const char* device;
        const char* channel;
        const char* id;
    } cases[] = {
        {"e622 модуль", "Канал x", "E622 модуль;Канал x|12"},
        {"GAUGE;2", "in;1", "GAUGE\\;2;in\\;1|12"},
        {"GAUGE", "2;in", "GAUGE;2\\;in|12"},
        {"a|b", "c|d", "A\\|B;c\\|d|12"},
        {"C:\\dev\\", "x\\", "C:\\DEV\\\\;x\\\\|12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const ::std::string id = velkor::std::crawler::make_id(c.device, c.channel, 12);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(object::name_of(id), c.channel);
        EXPECT_EQ(id.substr(0, object::find_separator(id, ';')),
                  velkor::std::crawler::device_key(c.device));
    }
}

// The worker on a manual virtual clock: ten liveness checks to each crawl, a
// close request on every check while the server is gone, no crawl while disabled.
TEST_F(CrawlerTest, TheWorkerChecksTenTimesPerCrawlAndAsksToCloseWhenTheServerIsGone) {
    channels_ = {Chan(0, 0, "a")};
    counts_ = {{0, 1}};
    velkor::platform::VirtualClock clock(velkor::platform::VirtualClock::Mode::Manual);
    velkor::platform::ScopedClock use(clock);
    ::std::atomic<int> closes{0};
    ::std::atomic<int> finished{0};
    velkor::crawler top(registry_, [&] { ++closes; });
    top.finished().connect([&] { ++finished; });
    auto advance_until = [&](const ::std::function<bool()>& ready) {
        return velkor::testing::WaitUntil([&] {
            clock.Advance(::std::chrono::milliseconds(100));
            return ready();
        });
    };
    ASSERT_TRUE(advance_until([&] { return top.crawls() >= 2; }));
    const auto crawls = top.crawls();
    const auto checks = top.liveness_checks();
    EXPECT_GE(checks, 10 * crawls);
    EXPECT_LT(checks, 10 * crawls + 10);
    EXPECT_EQ(finished.load(), 1);  // the same objects twice: one signal
    EXPECT_EQ(closes.load(), 0);
    {
        const auto held = registry_->lock();
        EXPECT_TRUE(registry_->contains("DEV;a|0"));
    }

    top.enabled = false;
    FakeOf(top.control()).SetStatus(-1);
    const auto before = top.liveness_checks();
    ASSERT_TRUE(advance_until([&] { return top.liveness_checks() >= before + 25; }));
    EXPECT_GE(closes.load(), 20);
    EXPECT_LE(top.crawls(), crawls + 1);  // at most the one already under way
}

// Crawls, purges and a Refresh at once: the crawler thread on an auto-advancing
// clock crawls without pause while this thread reads the registry, refreshes
// it and changes the server's channels.
TEST_F(CrawlerTest, CrawlsRaceReadsAndRefreshUnderTheRegistryLock) {
    channels_ = {Chan(0, 0, "a"), Chan(0, 1, "b"), Chan(1, 0, "c", 0, "two")};
    counts_ = {{0, 4}, {1, 2}};
    velkor::platform::VirtualClock clock(velkor::platform::VirtualClock::Mode::AutoAdvance);
    velkor::platform::ScopedClock use(clock);
    velkor::crawler top(registry_, {});
    ::std::atomic<int> added{0}, removed{0};
    registry_->added().connect([&](object*) { ++added; });
    registry_->removed().connect([&](object*) { ++removed; });
    int round = 0;
    ASSERT_TRUE(velkor::testing::WaitUntil([&] {
        ++round;
        {
            const auto held = registry_->lock();
            ::std::size_t names = 0;
            for (const auto& [id, dev] : registry_->root()->children())
                for (const auto& [cid, ch] : dev->children())
                    names += ch->name().size() + (velkor::std::channel_of(ch.get()) ? 1 : 0);
            (void)names;
            if (round % 3 == 0) {  // Refresh
                registry_->root()->set_present(false);
                registry_->purge();
            }
        }
        if (round % 5 == 0) {
            auto model = channels_;
            if (round % 10 == 0)
                model.pop_back();
            FakeOf(top.control()).SetChannels(model);
        }
        return top.crawls() >= 30 && round >= 30;
    }));
    EXPECT_GT(added.load(), 0);
    EXPECT_GT(removed.load(), 0);
}

}  // namespace
