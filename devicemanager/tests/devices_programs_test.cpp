// nxxx-devices over a real data server: KivServer started here on KADC's
// simulated devices in a temporary folder; the client's registry shows what
// the crawl finds, and a device blinks and is given back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "shared/DevicesConfig.h"
#include "velkor/devicemanager/crawler.h"
#include "velkor/devicemanager/device_list.h"
#include "velkor/kadc/kadc.h"
#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/FileSizeLimit.h"
#include "velkor/testing/SharedObjects.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/Wait.h"
// Last: they open velkor::std.
#include "velkor/devicemanager/std/crawler.h"

namespace {

using velkor::testing::ChildProcess;
using velkor::testing::WriteFile;

// The shared objects of the servers the tests started, removed at the end:
// one the tests had to kill leaves them behind.
class SharedObjectsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        velkor::testing::RemoveSharedObjects("dmdev" + std::to_string(getpid()) + "-");
    }
};
const auto* const kSharedObjects =
    ::testing::AddGlobalTestEnvironment(new SharedObjectsEnvironment);

class DevicesProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir / "kadc.ini",
                  "[Type14]\nBackend=none\n"
                  "[Sim14.0]\nName=SIM8\nSerial=801\nChannels=8\nIcp=1\n"
                  "[Sim9.0]\nName=SIM4\nSerial=3201\nChannels=4\n");
        WriteFile(dir / "paths.ini",
                  "[Paths]\nDirConfig=" + dir.Path() + "/\nDirCorrect=" + dir.Path() + "/\n");
        env = {"VELKOR_KADC_CONFIG=" + (dir / "kadc.ini"),
               "VELKOR_PATHS_INI=" + (dir / "paths.ini"), "VELKOR_LOG_DIR=" + dir.Path(),
               "VELKOR_RUNTIME_DIR=" + runtime.Path(),
               "VELKOR_SHM_PREFIX=dmdev" + std::to_string(getpid()) + "-"};
        // This process talks to the same server through its own crawler.
        for (const std::string& e : env) {
            const auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        StartServer();
    }
    // KivServer closes a moment after its last client left: on a loaded
    // machine the next nxxx-devices may start later than that, so a
    // watching client keeps it up between them.
    void StartServer() {
        server = std::make_unique<ChildProcess>(KIVSERVER, std::vector<std::string>{}, env);
        ASSERT_TRUE(server->Started());
        monitor = std::make_unique<ChildProcess>(
            KIVSERVER_MONITOR, std::vector<std::string>{"--count", "100000", "--interval", "1000"},
            env);
        ASSERT_TRUE(monitor->Started());
    }
    // The server again, on another KADC configuration.
    // `freshList`: without the device list the first server wrote for its
    // devices (when it got that far), as on a machine where these devices
    // meet for the first time.
    void Restart(const std::string& kadc_ini, bool freshList = false) {
        monitor.reset();
        server->Stop(SIGTERM);
        if (freshList)
            std::filesystem::remove(dir / "devices.cfg");
        WriteFile(dir / "kadc.ini", kadc_ini);
        StartServer();
    }
    void TearDown() override {
        monitor.reset();
        if (server)
            server->Stop(SIGTERM);
    }
    // The environment of a client given `config` as its own KADC
    // configuration ("": none, and no default file either).
    std::vector<std::string> ClientEnv(const std::string& config) const {
        std::vector<std::string> out;
        for (const std::string& e : env)
            if (e.rfind("VELKOR_KADC_CONFIG=", 0) != 0)
                out.push_back(e);
        out.push_back("VELKOR_KADC_CONFIG=" + config);
        out.push_back("XDG_CONFIG_HOME=" + noConfig.Path());
        return out;
    }
    int Client(std::vector<std::string> args, std::string& out) {
        ChildProcess client(NXXX_DEVICES, std::move(args), env);
        const int status = client.Wait();
        out = client.Output();
        return status;
    }
    // The registry once the server has opened both devices and named their
    // channels (until it has, they bear the block's first names, "Signal 1").
    std::string Registry() {
        std::string out;
        velkor::testing::WaitUntil(
            [&] {
                return Client({"registry"}, out) == 0 &&
                       out.find("SIM4;Sig_") != std::string::npos &&
                       out.find("SIM8;Sig_") != std::string::npos;
            },
            std::chrono::minutes(3));
        return out;
    }

    velkor::testing::TempDir dir;
    velkor::testing::TempDir runtime;
    velkor::testing::TempDir noConfig;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_F(DevicesProgramsTest, TheRegistryShowsTheServersDevicesAndChannels) {
    const std::string out = Registry();
    EXPECT_NE(out.find("SIM8\t1\tSIM8\tpresent\ttype 14 dsp 0 serial 801\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("SIM4\t1\tSIM4\tpresent\ttype 9 dsp 0 serial 3201\n"), std::string::npos)
        << out;
    // Every announced channel, numbered on its device.
    int sim8 = 0, sim4 = 0;
    for (std::size_t at = out.find("SIM8;"); at != std::string::npos;
         at = out.find("SIM8;", at + 1))
        ++sim8;
    for (std::size_t at = out.find("SIM4;"); at != std::string::npos;
         at = out.find("SIM4;", at + 1))
        ++sim4;
    EXPECT_EQ(sim8, 8) << out;
    EXPECT_EQ(sim4, 4) << out;
    EXPECT_NE(out.find("|7\t2\t"), std::string::npos) << out;
}

TEST_F(DevicesProgramsTest, ADeviceBlinksAndIsGivenBack) {
    Registry();
    std::string out;
    ASSERT_EQ(Client({"blink", "SIM8", "1"}, out), 0) << out;
    EXPECT_NE(out.find("SIM8 blinks for 1 s\nSIM8 restored\n"), std::string::npos) << out;
    // An ID that names no device is a wrong argument.
    EXPECT_EQ(Client({"blink", "NOPE", "1"}, out), 2) << out;
    EXPECT_NE(out.find("blink NOPE: no standard device has that id (see registry)"),
              std::string::npos)
        << out;
    EXPECT_EQ(Client({"blink", "SIM8", "0"}, out), 2) << out;
}

// A blink that a signal ends gives the device back and lets the data server
// go on, whatever the signal: a hang-up (its terminal closed) stops it as
// Ctrl-C does, and when it is killed the server itself ends the pause it
// held and puts back the input mask its running light left, saying so.
TEST_F(DevicesProgramsTest, ABlinkEndedByASignalLeavesTheServerAsItWas) {
    Registry();
    const std::string log = dir / "velkor.log";
    const auto logged = [&](const std::string& line) {
        const std::string text = velkor::testing::ReadFile(log);
        int n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    // SIM8's input mask as the device has it (the running light lights one
    // input of eight at a time).
    const auto mask = [] {
        knet::AdcInfo block{};
        if (KOpen(14, 0) != 0)
            return 0u;
        const bool read = KGetDataExt(14, 0, &block) == 0;
        KClose(14, 0);
        return read ? static_cast<unsigned>(block.Channel) : 0u;
    };
    // Two reports half a second apart: every channel on, and the samples move.
    const auto serving = [&](std::string& out) {
        ChildProcess watch(KIVSERVER_MONITOR,
                           {"--count", "2", "--interval", "500", "--samples", "3"}, env);
        const int status = watch.Wait();
        out = watch.Output();
        const auto second = out.find("channels;", out.find("channels;") + 1);
        // Reports of a paused server are the same, level and samples.
        const auto begin = out.rfind('\n', second);
        return status == 0 && second != std::string::npos &&
               out.find("(disabled)") == std::string::npos &&
               out.substr(0, begin + 1) != out.substr(begin + 1);
    };
    const unsigned all = mask();
    ASSERT_EQ(all, 0xFFu);
    for (const int signal : {SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        const int paused = logged("KivServer: acquisition pauses at the request of nxxx-devices");
        ChildProcess blink(NXXX_DEVICES, {"blink", "SIM8", "60"}, env);
        ASSERT_TRUE(blink.Started());
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] { return logged("acquisition pauses at the request of nxxx-devices") > paused; },
            std::chrono::minutes(1), std::chrono::milliseconds(20)))
            << blink.Output();
        ASSERT_TRUE(velkor::testing::WaitUntil(
            [&] {
                const unsigned m = mask();
                return m != all && m != 0 && (m & (m - 1)) == 0;
            },
            std::chrono::minutes(1), std::chrono::milliseconds(20)))
            << "the light does not run";
        const pid_t pid = blink.Pid();
        const int status = blink.Stop(signal);
        std::string out;
        EXPECT_TRUE(velkor::testing::WaitUntil(
            [&] { return serving(out); }, std::chrono::minutes(1), std::chrono::milliseconds(100)))
            << out << velkor::testing::ReadFile(log);
        EXPECT_EQ(mask(), all);
        if (signal == SIGHUP) {
            EXPECT_EQ(status, 0) << blink.Output();
            EXPECT_NE(blink.Output().find("SIM8 restored"), std::string::npos) << blink.Output();
            // The log lines come through the server's window thread.
            EXPECT_TRUE(velkor::testing::WaitUntil([&] {
                return logged("KivServer: acquisition goes on after the pause") == 1;
            })) << velkor::testing::ReadFile(log);
        } else {
            const std::string who = "nxxx-devices (process " + std::to_string(pid) + ")";
            EXPECT_TRUE(velkor::testing::WaitUntil([&] {
                return logged("KivServer: " + who +
                              ", which held acquisition paused, is gone; acquisition goes on") ==
                           1 &&
                       logged(
                           "KivServer: module SIM8 (type 14, serial 801) as it was before "
                           "the pause: channel mask 0x") == 1;
            })) << velkor::testing::ReadFile(log);
        }
    }
}

// The payloads over the real data-server control: the crawl's devices and
// channels, frequencies and a channel's values as the server gives them.
// Two modules of one model have one name: each is a device of its own in the
// registry, blinks on its own id (the name alone names neither) and has its
// own entry, with its own channels, in the list a save writes.
TEST_F(DevicesProgramsTest, DevicesOfOneNameAreListedBlinkedAndSavedApart) {
    Restart(
        "[Sim8.0]\nName=ANALYSER\nSerial=801\nChannels=2\n"
        "[Sim8.1]\nName=ANALYSER\nSerial=802\nChannels=2\n");
    const std::string first = "ANALYSER (type 8, serial 801)";
    const std::string second = "ANALYSER (type 8, serial 802)";
    std::string out;
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            return Client({"registry"}, out) == 0 &&
                   out.find(first + ";Sig_1_1|0") != std::string::npos &&
                   out.find(second + ";Sig_2_1|0") != std::string::npos;
        },
        std::chrono::minutes(3)))
        << out;
    for (const std::string& line :
         {first + "\t1\t" + first + "\tpresent\ttype 8 dsp 0 serial 801\n",
          first + ";Sig_1_1|0\t2\tSig_1_1\tpresent\n", first + ";Sig_1_2|1\t2\tSig_1_2\tpresent\n",
          second + "\t1\t" + second + "\tpresent\ttype 8 dsp 1 serial 802\n",
          second + ";Sig_2_1|0\t2\tSig_2_1\tpresent\n",
          second + ";Sig_2_2|1\t2\tSig_2_2\tpresent\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;

    EXPECT_EQ(Client({"blink", "ANALYSER", "1"}, out), 1);
    EXPECT_NE(out.find("nxxx-devices: ANALYSER names 2 devices; give the id of one: " + first +
                       ", " + second),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("blinks"), std::string::npos) << out;
    ASSERT_EQ(Client({"blink", second, "1"}, out), 0) << out;
    EXPECT_NE(out.find(second + " restored"), std::string::npos) << out;

    ASSERT_EQ(Client({"save"}, out), 0) << out;
    EXPECT_NE(out.find("saved 2 devices with 4 channels"), std::string::npos) << out;
    const std::string text = velkor::testing::ReadFile(dir / "devices.cfg");
    for (const auto& [serial, channel] :
         {std::pair{"801", "Sig_1_1"}, std::pair{"802", "Sig_2_1"}}) {
        const auto at = text.find("<Device name=\"ANALYSER\" type=\"8\" serial=\"" +
                                  std::string(serial) + "\">");
        ASSERT_NE(at, std::string::npos) << serial << "\n" << text;
        const std::string entry = text.substr(at, text.find("</Device>", at) - at);
        EXPECT_NE(entry.find("name=\"" + std::string(channel) + "\""), std::string::npos) << entry;
    }
}

// A device whose name holds the separators of the registry's ids ("GAUGE;2")
// beside the device of the name before it ("GAUGE"): two devices, each with
// its own channels. The registry lists both, blink takes the name as the
// server gives it, a channel switched off on "GAUGE;2" is switched off there
// alone, and a save writes each its own entry under its plain name.
TEST_F(DevicesProgramsTest, ADeviceNamedWithASeparatorOfIdsIsADeviceOfItsOwn) {
    Restart(
        "[Sim9.0]\nName=GAUGE\nSerial=3201\nChannels=2\n"
        "[Sim9.1]\nName=GAUGE;2\nSerial=3202\nChannels=2\n");
    const std::string gauge2 = "GAUGE\\;2";   // its id: the ';' is the name's
    const std::string shown = "GAUGE\\\\;2";  // as registry prints it
    std::string out;
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            return Client({"registry"}, out) == 0 &&
                   out.find("GAUGE;Sig_1_1|0") != std::string::npos &&
                   out.find(shown + ";Sig_2_1|0") != std::string::npos;
        },
        std::chrono::minutes(3)))
        << out;
    for (const std::string& line :
         {std::string("GAUGE\t1\tGAUGE\tpresent\ttype 9 dsp 0 serial 3201\n"),
          std::string("GAUGE;Sig_1_1|0\t2\tSig_1_1\tpresent\n"),
          std::string("GAUGE;Sig_1_2|1\t2\tSig_1_2\tpresent\n"),
          shown + "\t1\tGAUGE;2\tpresent\ttype 9 dsp 1 serial 3202\n",
          shown + ";Sig_2_1|0\t2\tSig_2_1\tpresent\n", shown + ";Sig_2_2|1\t2\tSig_2_2\tpresent\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;

    // Named as the server gives the name, by its id, or by the id as the
    // registry prints it.
    for (const std::string& id : {std::string("GAUGE;2"), gauge2, shown}) {
        ASSERT_EQ(Client({"blink", id, "1"}, out), 0) << out;
        EXPECT_NE(out.find(id + " blinks for 1 s\n" + id + " restored\n"), std::string::npos)
            << out;
    }

    // Sig_2_1 off on "GAUGE;2", as the device manager sends it: GAUGE's
    // channels stay on.
    {
        auto registry = std::make_shared<velkor::factory>();
        velkor::std::crawler crawler(registry);
        crawler.crawl();
        const auto held = registry->lock();
        ASSERT_EQ(registry->root()->children().size(), 2u);
        velkor::std::channel* off = velkor::std::channel_of(registry->find(gauge2 + ";Sig_2_1|0"));
        ASSERT_NE(off, nullptr);
        ASSERT_NE(off->device, nullptr);
        EXPECT_EQ(off->device->serial, 3202);
        EXPECT_TRUE(off->set_enabled(false));
    }
    std::map<std::string, bool> states;
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            auto registry = std::make_shared<velkor::factory>();
            velkor::std::crawler crawler(registry);
            crawler.crawl();
            const auto held = registry->lock();
            states.clear();
            for (const auto& [id, obj] : registry->root()->children())
                for (const auto& [cid, child] : obj->children())
                    if (auto* ch = velkor::std::channel_of(child.get());
                        ch && ch->server_channel >= 0)
                        states[cid] = ch->enabled();
            return states.count(gauge2 + ";Sig_2_1|0") != 0 && !states[gauge2 + ";Sig_2_1|0"];
        },
        std::chrono::minutes(2)));
    EXPECT_EQ(states.size(), 4u);
    EXPECT_TRUE(states["GAUGE;Sig_1_1|0"]);
    EXPECT_TRUE(states["GAUGE;Sig_1_2|1"]);
    EXPECT_TRUE(states[gauge2 + ";Sig_2_2|1"]);

    ASSERT_EQ(Client({"save"}, out), 0) << out;
    EXPECT_NE(out.find("saved 2 devices with 4 channels"), std::string::npos) << out;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((dir / "devices.cfg").c_str()));
    for (const auto& [serial, name, enabled] :
         {std::tuple{3201, "GAUGE", "true"}, std::tuple{3202, "GAUGE;2", "false"}}) {
        SCOPED_TRACE(serial);
        const auto entry =
            velkor::devlist::FindDeviceEntry(velkor::devlist::ListRoot(doc), 9, serial);
        ASSERT_TRUE(entry);
        EXPECT_STREQ(entry.attribute("name").value(), name);
        const auto channels = entry.child("Channels");
        EXPECT_EQ(std::distance(channels.children().begin(), channels.children().end()), 2);
        EXPECT_STREQ(channels.find_child_by_attribute("id", "0").attribute("enabled").value(),
                     enabled);
        EXPECT_STREQ(channels.find_child_by_attribute("id", "1").attribute("enabled").value(),
                     "true");
    }
}

TEST_F(DevicesProgramsTest, PayloadsAskTheRealServer) {
    Registry();  // the server has opened its devices
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler crawler(registry);
    crawler.crawl();
    const auto held = registry->lock();
    velkor::std::device* dev = velkor::std::device_of(registry->find("SIM8"));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->type, 14);
    EXPECT_EQ(dev->serial, 801);
    EXPECT_EQ(dev->category(), "Анализатор");
    std::vector<float> list;
    const float now = dev->adc_frequency_list(list);
    EXPECT_GT(now, 0.f);
    ASSERT_FALSE(list.empty());
    EXPECT_NE(std::find(list.begin(), list.end(), now), list.end());
    EXPECT_LE(list.size(), 100u);
    EXPECT_NE(dev->version(), "");  // KADC: the simulated module opens here too
    EXPECT_TRUE(dev->has_hcp());

    velkor::std::channel* ch = velkor::std::channel_of(registry->find("SIM8;Sig_2_3|2"));
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->device, dev);
    EXPECT_EQ(ch->index, 2);
    EXPECT_TRUE(ch->enabled());
    EXPECT_EQ(ch->name(false), "Sig_2_3");
    EXPECT_NE(ch->sense(false), velkor::std::channel::unread);
    EXPECT_NE(ch->amplify(false), velkor::std::channel::unread);
    // A copy and its paste back send nothing the server refuses and change nothing.
    const auto rec = ch->copy();
    ch->paste(*rec);
    EXPECT_EQ(ch->name(false), "Sig_2_3");
    EXPECT_TRUE(ch->enabled());
}

// What one crawl finds: every standard device by id with the names of its
// channels by index (placeholders, which have no index, left out).
std::map<std::string, std::map<int, std::string>> Crawled() {
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler crawler(registry);
    crawler.crawl();
    const auto held = registry->lock();
    std::map<std::string, std::map<int, std::string>> out;
    for (const auto& [id, obj] : registry->root()->children()) {
        velkor::std::device* dev = velkor::std::device_of(obj.get());
        if (dev == nullptr)
            continue;
        auto& channels = out[id];
        for (const auto& [cid, child] : obj->children())
            if (velkor::std::channel* ch = velkor::std::channel_of(child.get());
                ch && ch->index >= 0 && ch->index < 32)
                channels[ch->index] = ch->name(true);
    }
    return out;
}

// The saved list as the data server reads it: the entry of each device by
// type and serial, with its channels' names by id.
std::map<int, std::string> ListedChannels(const std::string& path, std::int32_t type,
                                          std::int32_t serial, bool* found) {
    pugi::xml_document doc;
    velkor::devlist::CListFileLock lock(path, false);
    EXPECT_TRUE(lock.Held());
    EXPECT_EQ(velkor::devlist::LoadDeviceList(path, doc, {}, "test"),
              velkor::devlist::ListLoad::Loaded);
    const pugi::xml_node entry =
        velkor::devlist::FindDeviceEntry(velkor::devlist::ListRoot(doc), type, serial);
    *found = bool(entry);
    std::map<int, std::string> out;
    for (pugi::xml_node ch : entry.child("Channels").children("Channel"))
        out[ch.attribute("id").as_int(-1)] = ch.attribute("name").value();
    return out;
}

// The text of one value element of a device's entry, "" when there is none.
std::string ListedValue(const std::string& path, std::int32_t type, std::int32_t serial,
                        const char* element) {
    pugi::xml_document doc;
    velkor::devlist::CListFileLock lock(path, false);
    EXPECT_EQ(velkor::devlist::LoadDeviceList(path, doc, {}, "test"),
              velkor::devlist::ListLoad::Loaded);
    return velkor::devlist::FindDeviceEntry(velkor::devlist::ListRoot(doc), type, serial)
        .child(element)
        .text()
        .get();
}

TEST_F(DevicesProgramsTest, SaveWritesEveryCrawledDeviceAndChannel) {
    Registry();
    const std::string folder = dir.Path() + "/saved";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string out;
    ASSERT_EQ(Client({"save", folder}, out), 0) << out;
    EXPECT_NE(out.find("saved 2 devices with 12 channels to " + folder + "/devices.cfg"),
              std::string::npos)
        << out;

    const auto crawled = Crawled();
    ASSERT_EQ(crawled.size(), 2u);
    const std::map<std::string, std::pair<int, int>> identity = {{"SIM8", {14, 801}},
                                                                 {"SIM4", {9, 3201}}};
    for (const auto& [name, channels] : crawled) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(identity.contains(name));
        bool found = false;
        const auto listed = ListedChannels(folder + "/devices.cfg", identity.at(name).first,
                                           identity.at(name).second, &found);
        EXPECT_TRUE(found);
        EXPECT_EQ(listed, channels);
    }
    std::string text = velkor::testing::ReadFile(folder + "/devices.cfg");
    EXPECT_NE(text.find("name=\"SIM8\""), std::string::npos) << text;

    // A full disk (a limit on the size of files) while the save has to write
    // (a mode the device does not have in the list): the list stays whole,
    // and the save says why.
    const auto mode = text.find("<ModaADC>0</ModaADC>");
    ASSERT_NE(mode, std::string::npos) << text;
    text.replace(mode, 20, "<ModaADC>7</ModaADC>");
    velkor::testing::WriteFile(folder + "/devices.cfg", text);
    {
        velkor::testing::FileSizeLimit limit(text.size() / 2);
        ASSERT_TRUE(limit.Active());
        EXPECT_EQ(Client({"save", folder}, out), 1) << out;
    }
    EXPECT_NE(
        out.find("nxxx-devices: " + folder + "/devices.cfg cannot be written: File too large\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(velkor::testing::ReadFile(folder + "/devices.cfg"), text);

    // Without FOLDER: the path settings' DirConfig, the server's own list.
    ASSERT_EQ(Client({"save"}, out), 0) << out;
    EXPECT_NE(out.find("to " + dir.Path() + "/devices.cfg"), std::string::npos) << out;
    EXPECT_EQ(Client({"save", "a", "b"}, out), 2) << out;
}

// A client program says each line of the server's KADC configuration that
// is not used, once, naming the file, the line and why, and works with the
// rest of it.
TEST_F(DevicesProgramsTest, AClientSaysTheLinesOfTheServersConfigurationNotUsed) {
    Restart(velkor::testing::ReadFile(dir / "kadc.ini") + "Chanels=2\n");
    Registry();
    const std::string folder = dir.Path() + "/saved";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ChildProcess client(NXXX_DEVICES, {"save", folder}, ClientEnv(""));
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_EQ(client.Output(), "nxxx-devices: " + (dir / "kadc.ini") +
                                   ", line 12: \"Chanels=2\": [Sim9.0] has no key Chanels; it is "
                                   "not used\nsaved 2 devices with 12 channels to " +
                                   folder + "/devices.cfg\n");
}

// As the README shows it: only the server is given VELKOR_KADC_CONFIG. A
// client without a file of its own, or with one that names the devices
// otherwise (other channel counts, so other sizes of their shared objects,
// and a device the server does not have), saves the server's devices with
// the settings they report.
TEST_F(DevicesProgramsTest, AClientSavesTheServersDevicesWhateverItsOwnConfiguration) {
    Registry();
    const std::string own = dir / "own.ini";
    WriteFile(own,
              "[Sim14.0]\nName=SIM8\nSerial=801\nChannels=2\n"
              "[Sim9.0]\nName=SIM4\nSerial=3201\nChannels=1\n"
              "[Sim3.0]\nName=OTHER\nSerial=3\nChannels=1\n");
    const struct {
        const char* what;
        std::string config;
    } cases[] = {{"no file of its own", ""}, {"a file of its own", own}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / ("saved" + std::to_string(++n));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ChildProcess client(NXXX_DEVICES, {"save", folder}, ClientEnv(c.config));
        EXPECT_EQ(client.Wait(), 0) << client.Output();
        EXPECT_EQ(client.Output(),
                  "saved 2 devices with 12 channels to " + folder + "/devices.cfg\n");
        const std::map<std::string, std::tuple<int, int, std::uint32_t>> devices = {
            {"SIM8", {14, 801, 0xFF}}, {"SIM4", {9, 3201, 0xF}}};
        for (const auto& [name, identity] : devices) {
            SCOPED_TRACE(name);
            const auto [type, serial, mask] = identity;
            bool found = false;
            EXPECT_EQ(ListedChannels(folder + "/devices.cfg", type, serial, &found).size(),
                      name == "SIM8" ? 8u : 4u);
            EXPECT_TRUE(found);
            EXPECT_EQ(ListedValue(folder + "/devices.cfg", type, serial, "Channel"),
                      std::to_string(mask))
                << "the channel mask the device reports";
        }
    }
}

// A device whose settings the client cannot read (its simulated device's
// shared object made readable by others, which KADC refuses to open) is
// left out: the count is of what was written, the device and the reason are
// named, the exit status is 1, and the list claims nothing of it. With no
// device read, nothing is written.
TEST_F(DevicesProgramsTest, ADeviceTheClientCannotReadIsLeftOutAndTheSaveFails) {
    Registry();
    const auto object = [](int type) {
        return "/dev/shm/dmdev" + std::to_string(getpid()) + "-velkor-" +
               std::to_string(geteuid()) + "-kadc-sim-" + std::to_string(type) + "-0";
    };
    struct Case {
        std::vector<int> unreadable;  // device types
        std::string out;
        bool written;
    };
    const std::string left = " could not be opened to read its settings; its entry in ";
    int n = 0;
    for (const Case& c :
         {Case{{9}, "saved 1 devices with 8 channels", true}, Case{{9, 14}, "", false}}) {
        const std::string folder = dir / ("unread" + std::to_string(++n));
        SCOPED_TRACE(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string list = folder + "/devices.cfg";
        for (int type : c.unreadable)
            ASSERT_EQ(chmod(object(type).c_str(), 0644), 0) << object(type);
        ChildProcess client(NXXX_DEVICES, {"save", folder}, ClientEnv(""));
        const int status = client.Wait();
        for (int type : c.unreadable)
            chmod(object(type).c_str(), 0600);
        const std::string& out = client.Output();
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("nxxx-devices: SIM4 (type 9, serial 3201)" + left + list +
                           " is left as it was\n"),
                  std::string::npos)
            << out;
        if (!c.written) {
            EXPECT_NE(out.find("nxxx-devices: SIM8 (type 14, serial 801)" + left),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("nxxx-devices: no device's settings could be read; nothing "
                               "saved to " +
                               list + "\n"),
                      std::string::npos)
                << out;
            EXPECT_FALSE(std::filesystem::exists(list));
            continue;
        }
        EXPECT_NE(out.find(c.out + " to " + list + "\n"), std::string::npos) << out;
        bool found = true;
        ListedChannels(list, 9, 3201, &found);
        EXPECT_FALSE(found) << "no entry for the device not read";
        ListedChannels(list, 14, 801, &found);
        EXPECT_TRUE(found);
    }
}

// A device that refuses its entry (one gain code it does not have) runs on
// its own settings: the server says which device and what it refused, and a
// save keeps the entry as the user wrote it, comment and all, instead of
// writing the device's own settings over it.
TEST_F(DevicesProgramsTest, AnEntryTheDeviceRefusesIsSaidAndASaveKeepsIt) {
    const std::string entry = R"(    <Device name="SIM4" type="9" serial="3201">
        <!-- channels 1 and 2 only -->
        <Channel>3</Channel>
        <KodAmplify>1,2,3,9</KodAmplify>
        <PRUS>1,1</PRUS>
        <Channels>
            <Channel id="0" name="A" units="mV" enabled="true">
                <AFCH></AFCH>
            </Channel>
        </Channels>
    </Device>
)";
    WriteFile(dir / "devices.cfg",
              "<?xml version=\"1.0\"?>\n<Config version=\"1.2\">\n" + entry + "</Config>\n");
    Restart(velkor::testing::ReadFile(dir / "kadc.ini"));
    Registry();
    std::string out;
    ASSERT_EQ(Client({"save"}, out), 0) << out;
    EXPECT_NE(out.find("nxxx-devices: SIM4 (type 9, serial 3201) refuses the settings of its "
                       "entry in " +
                       (dir / "devices.cfg") +
                       " and runs on its own; the entry is left as it was, until it is mended: "
                       "<KodAmplify> code 9 for channel 3 (the device has gain codes 0 to 3)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("saved 1 devices with 8 channels"), std::string::npos) << out;
    const std::string text = velkor::testing::ReadFile(dir / "devices.cfg");
    EXPECT_NE(text.find(entry), std::string::npos) << text;
    EXPECT_NE(text.find("serial=\"801\""), std::string::npos) << "the other device is saved";
    // The server's own line, once its log has it.
    std::string log;
    EXPECT_TRUE(velkor::testing::WaitUntil([&] {
        log = velkor::testing::ReadFile(dir / "velkor.log");
        return log.find(
                   "KivServer: devices.cfg, device type 9 serial 3201: the device refuses the "
                   "entry (error 3): <KodAmplify> code 9 for channel 3 (the device has gain "
                   "codes 0 to 3)") != std::string::npos;
    })) << log;
}

TEST_F(DevicesProgramsTest, AChangedChannelNameReachesTheServer) {
    Registry();
    auto registry = std::make_shared<velkor::factory>();
    velkor::std::crawler crawler(registry);
    crawler.crawl();
    auto records = velkor::devices_config::records_of(*registry);
    ASSERT_EQ(records.size(), 2u);
    velkor::devices_config::device_record* sim8 = nullptr;
    for (auto& d : records)
        if (d.name == "SIM8")
            sim8 = &d;
    ASSERT_NE(sim8, nullptr);
    EXPECT_TRUE(sim8->settings_read);
    EXPECT_EQ(sim8->type, 14);
    EXPECT_EQ(sim8->serial, 801);
    ASSERT_EQ(sim8->channels.size(), 8u);
    EXPECT_EQ(sim8->channels[2].index, 2);
    EXPECT_EQ(sim8->channels[2].name, "Sig_2_3");
    sim8->channels[2].name = "Давление";
    sim8->channels[2].units = "кПа";
    std::vector<std::string> said;
    ASSERT_TRUE(
        velkor::devices_config::save(records, velkor::devices_config::list_path(dir.Path()),
                                     [&](const std::string& text) { said.push_back(text); }));
    EXPECT_TRUE(said.empty()) << said.front();

    // The server notices the new list, applies it, and names the channel so.
    std::map<std::string, std::map<int, std::string>> now;
    EXPECT_TRUE(velkor::testing::WaitUntil(
        [&] {
            now = Crawled();
            return now["SIM8"][2] == "Давление";
        },
        std::chrono::minutes(2)))
        << now["SIM8"][2];
    EXPECT_EQ(now["SIM8"][1], "Sig_2_2");
    EXPECT_EQ(now["SIM4"].size(), 4u);
}

// The registry's ids of one kind, sorted.
std::vector<std::string> Ids(velkor::factory& registry, int kind) {
    const auto held = registry.lock();
    std::vector<std::string> out;
    for (const auto& [id, obj] : registry.root()->children()) {
        if (obj->kind() == kind)
            out.push_back(id);
        for (const auto& [cid, child] : obj->children())
            if (child->kind() == kind)
                out.push_back(cid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Two simulated devices of one name whose serials share their low 16 bits
// (4465 and 70001 = 65536 + 4465), an Ethernet module of serial 123456 and a
// device named in small letters: each is known by its whole serial as the
// data server keeps it. The registry names them apart with their serials; a
// playback and its end leave every channel on its own data-server channel; a
// rate and a switch reach the device they are sent to, not its twin; a save
// writes each its own entry under its own name; and blink takes a name as
// the registry shows it.
TEST_F(DevicesProgramsTest, SerialsBeyondSixteenBitsAndNamesAreTakenWhole) {
    ChildProcess module(
        KNETMOD_SIM, {"--family", "E611", "--port", "0", "--serial", "123456", "--channels", "2"});
    ASSERT_TRUE(module.Started());
    unsigned port = 0;
    const std::string said = module.ReadLine(30000);
    ASSERT_EQ(std::sscanf(said.c_str(), "port %u", &port), 1) << said;
    Restart(std::string("[Drivers]\nFolder=") + KNET_DIR +
                "\n[Sim8.0]\nName=TWIN\nSerial=4465\nChannels=2\n"
                "[Sim8.1]\nName=TWIN\nSerial=70001\nChannels=2\n"
                "[Sim9.0]\nName=analyser\nSerial=3201\nChannels=2\n"
                "[Module19.67]\nAddress=127.0.0.1\nPort=" +
                std::to_string(port) + "\n",
            /*freshList=*/true);
    const std::string low = "TWIN (type 8, serial 4465)";
    const std::string high = "TWIN (type 8, serial 70001)";
    std::string out;
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            return Client({"registry"}, out) == 0 &&
                   out.find(low + ";Sig_1_1|0") != std::string::npos &&
                   out.find(high + ";Sig_2_1|0") != std::string::npos &&
                   out.find("serial 123456\n") != std::string::npos;
        },
        std::chrono::minutes(3)))
        << out;
    for (const std::string& line :
         {low + "\t1\t" + low + "\tpresent\ttype 8 dsp 0 serial 4465\n",
          high + "\t1\t" + high + "\tpresent\ttype 8 dsp 1 serial 70001\n",
          std::string("ANALYSER\t1\tanalyser\tpresent\ttype 9 dsp 0 serial 3201\n"),
          std::string("\tpresent\ttype 19 dsp 67 serial 123456\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;

    // Each channel's data-server channel, as a crawl finds them.
    const auto served = [] {
        auto registry = std::make_shared<velkor::factory>();
        velkor::std::crawler crawler(registry);
        crawler.crawl();
        const auto held = registry->lock();
        std::map<std::string, int> found;
        for (const auto& [id, obj] : registry->root()->children())
            for (const auto& [cid, child] : obj->children())
                if (auto* ch = velkor::std::channel_of(child.get()); ch && ch->server_channel >= 0)
                    found[cid] = ch->server_channel;
        return found;
    };
    const std::map<std::string, int> before = served();
    ASSERT_EQ(before.size(), 8u);
    {
        const std::string folder = dir / "recording";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        WriteFile(folder + "/sig0001.anp", "Rec\nFRQ 100\nFORMAT f2\n");
        WriteFile(folder + "/sig0001.ana", std::string(400, '\0'));
        ChildProcess player(KIVSERVER_MONITOR,
                            {"--play", folder, "--count", "2", "--interval", "300"}, env);
        ASSERT_EQ(player.Wait(), 0) << player.Output();
    }
    std::map<std::string, int> after;
    EXPECT_TRUE(velkor::testing::WaitUntil(
        [&] {
            after = served();
            return after == before;
        },
        std::chrono::minutes(2)))
        << [&] {
               std::string text;
               for (const auto& [id, n] : after)
                   text += id + " " + std::to_string(n) + "\n";
               return text;
           }();

    // A rate and a switch on the second: the first keeps its own.
    {
        auto registry = std::make_shared<velkor::factory>();
        velkor::std::crawler crawler(registry);
        crawler.crawl();
        const auto held = registry->lock();
        velkor::std::device* first = velkor::std::device_of(registry->find(low));
        velkor::std::device* second = velkor::std::device_of(registry->find(high));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->serial, 70001);
        const float hz = 5000.f;
        EXPECT_EQ(second->set_adc_frequency(&hz), hz);
        EXPECT_EQ(first->adc_frequency(), 1000.f);
        velkor::std::channel* off = velkor::std::channel_of(registry->find(high + ";Sig_2_1|0"));
        ASSERT_NE(off, nullptr);
        EXPECT_TRUE(off->set_enabled(false));
    }
    std::map<std::string, bool> states;
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            auto registry = std::make_shared<velkor::factory>();
            velkor::std::crawler crawler(registry);
            crawler.crawl();
            const auto held = registry->lock();
            states.clear();
            for (const auto& [id, obj] : registry->root()->children())
                for (const auto& [cid, child] : obj->children())
                    if (auto* ch = velkor::std::channel_of(child.get());
                        ch && ch->server_channel >= 0)
                        states[cid] = ch->enabled();
            velkor::std::device* second = velkor::std::device_of(registry->find(high));
            return second != nullptr && !states[high + ";Sig_2_1|0"] &&
                   second->adc_frequency() == 5000.f;
        },
        std::chrono::minutes(2)))
        <<
        [&] {
            std::string text;
            for (const auto& [id, on] : states)
                text += id + (on ? " on\n" : " off\n");
            return text;
        }()
        << velkor::testing::ReadFile(dir / "velkor.log");
    EXPECT_TRUE(states[low + ";Sig_1_1|0"]) << "the twin's channel stays on";
    {
        auto registry = std::make_shared<velkor::factory>();
        velkor::std::crawler crawler(registry);
        crawler.crawl();
        const auto held = registry->lock();
        EXPECT_EQ(velkor::std::device_of(registry->find(low))->adc_frequency(), 1000.f);
    }

    ASSERT_EQ(Client({"save"}, out), 0) << out;
    EXPECT_NE(out.find("saved 4 devices with 8 channels"), std::string::npos) << out;
    const std::string list = dir / "devices.cfg";
    for (const auto& [serial, rate, enabled] :
         {std::tuple{4465, "1000", "true"}, std::tuple{70001, "5000", "false"}}) {
        SCOPED_TRACE(serial);
        bool found = false;
        const auto channels = ListedChannels(list, 8, serial, &found);
        ASSERT_TRUE(found);
        EXPECT_EQ(channels.size(), 2u);
        EXPECT_EQ(ListedValue(list, 8, serial, "FreqADC"), rate);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(list.c_str()));
        const auto entry = velkor::devlist::FindDeviceEntry(doc.child("Config"), 8, serial);
        EXPECT_STREQ(entry.attribute("name").value(), "TWIN");
        EXPECT_STREQ(
            entry.child("Channels").find_child_by_attribute("id", "0").attribute("enabled").value(),
            enabled);
    }
    bool found = false;
    ListedChannels(list, 19, 123456, &found);
    EXPECT_TRUE(found) << "the module's entry under its whole serial";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(list.c_str()));
    EXPECT_STREQ(
        velkor::devlist::FindDeviceEntry(doc.child("Config"), 9, 3201).attribute("name").value(),
        "analyser");

    ASSERT_EQ(Client({"blink", "analyser", "1"}, out), 0) << out;
    EXPECT_NE(out.find("analyser blinks for 1 s\nanalyser restored\n"), std::string::npos) << out;
    EXPECT_EQ(Client({"blink", "twin", "1"}, out), 1) << out;
    EXPECT_NE(out.find("twin names 2 devices; give the id of one: " + low + ", " + high),
              std::string::npos)
        << out;
    module.Stop(SIGTERM);
}

// A simulated Ethernet module through the real driver library beside a
// simulated local device: when the module goes, the server closes and reopens
// its devices, and the next crawl purges the module with its channels.
TEST_F(DevicesProgramsTest, AModuleTheServerNoLongerOpensIsPurged) {
    ChildProcess module(KNETMOD_SIM, {"--family", "E611", "--port", "0", "--channels", "4"});
    ASSERT_TRUE(module.Started());
    unsigned port = 0;
    const std::string line = module.ReadLine(30000);
    ASSERT_EQ(std::sscanf(line.c_str(), "port %u", &port), 1) << line;
    Restart(std::string("[Drivers]\nFolder=") + KNET_DIR +
            "\n[Sim8.0]\nName=SIM8\nSerial=801\nChannels=2\n"
            "[Module19.67]\nAddress=127.0.0.1\nPort=" +
            std::to_string(port) + "\n");

    auto registry = std::make_shared<velkor::factory>();
    std::vector<std::string> devices;
    // A control connects when it is made: a new one for each try, as the
    // server may not be up yet.
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] {
            velkor::std::crawler crawler(registry);
            crawler.crawl();
            registry->purge();
            devices = Ids(*registry, velkor::object::kind_std_device);
            return devices.size() == 2;
        },
        std::chrono::minutes(3)))
        << devices.size();
    ASSERT_NE(std::find(devices.begin(), devices.end(), "SIM8"), devices.end());
    const std::string gone = devices[0] == "SIM8" ? devices[1] : devices[0];
    EXPECT_EQ(Ids(*registry, velkor::object::kind_std_channel).size(), 6u);

    EXPECT_EQ(module.Stop(SIGTERM), 0);
    velkor::std::crawler crawler(registry);
    std::vector<std::string> channels;
    EXPECT_TRUE(velkor::testing::WaitUntil(
        [&] {
            {
                const auto held = registry->lock();
                registry->root()->set_present(false);
            }
            crawler.crawl();
            registry->purge();
            devices = Ids(*registry, velkor::object::kind_std_device);
            channels = Ids(*registry, velkor::object::kind_std_channel);
            return devices == std::vector<std::string>{"SIM8"} && channels.size() == 2;
        },
        std::chrono::minutes(3)))
        << gone << " still there: " << devices.size() << " devices, " << channels.size()
        << " channels";
    const auto held = registry->lock();
    EXPECT_FALSE(registry->contains(gone));
}

// A device taken out of KADC's configuration: the server started again opens
// only the rest, and a crawl into the same registry purges the device and its
// channels.
TEST_F(DevicesProgramsTest, ADeviceTakenOutOfTheConfigurationIsPurged) {
    Registry();
    auto registry = std::make_shared<velkor::factory>();
    {
        velkor::std::crawler crawler(registry);
        crawler.crawl();
    }
    EXPECT_EQ(Ids(*registry, velkor::object::kind_std_device),
              (std::vector<std::string>{"SIM4", "SIM8"}));
    int removed = 0;
    registry->removed().connect([&](velkor::object*) { ++removed; });
    Restart("[Sim14.0]\nName=SIM8\nSerial=801\nChannels=8\nIcp=1\n");
    std::string out;
    ASSERT_TRUE(velkor::testing::WaitUntil(
        [&] { return Client({"registry"}, out) == 0 && out.find("SIM8;") != std::string::npos; },
        std::chrono::minutes(3)))
        << out;
    {
        const auto held = registry->lock();
        registry->root()->set_present(false);
    }
    velkor::std::crawler crawler(registry);
    crawler.crawl();
    registry->purge();
    EXPECT_EQ(Ids(*registry, velkor::object::kind_std_device), std::vector<std::string>{"SIM8"});
    EXPECT_EQ(Ids(*registry, velkor::object::kind_std_channel).size(), 8u);
    EXPECT_EQ(removed, 5);  // the device and its four channels, nothing else
}

// The crawler's liveness check against the real server: it ends, and the
// crawler asks (again and again) to close the main window.
TEST_F(DevicesProgramsTest, TheServerEndingMakesTheCrawlerAskToClose) {
    Registry();
    auto registry = std::make_shared<velkor::factory>();
    std::atomic<int> closes{0};
    velkor::crawler top(registry, [&] { ++closes; });
    ASSERT_TRUE(
        velkor::testing::WaitUntil([&] { return top.crawls() >= 1; }, std::chrono::minutes(2)));
    {
        const auto held = registry->lock();
        EXPECT_TRUE(registry->contains("SIM8"));
    }
    EXPECT_EQ(closes.load(), 0);
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    server.reset();
    EXPECT_TRUE(
        velkor::testing::WaitUntil([&] { return closes.load() >= 3; }, std::chrono::minutes(2)));
}

}  // namespace
