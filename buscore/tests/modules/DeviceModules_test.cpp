// The device-list modules driven request by request, as a master's worker
// drives them: where their results are filed, how far their progress goes,
// and what the configuration writer refuses to send.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../TestLog.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/devices/ModbusSlave.h"
#include "buscore/modules/ConfigurationWriter.h"
#include "buscore/modules/DescriptionReader.h"
#include "buscore/modules/DeviceMarker.h"
#include "buscore/modules/DeviceRestarter.h"
#include "buscore/modules/ErrorReader.h"
#include "buscore/modules/ModuleKinds.h"
#include "velkor/platform/clock.h"

namespace {

using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

// Builds a type-11 slave whose image holds its identification at the given address and one channel
// "A". With a nonzero size, it also holds a type-600 structure of that configuration length. The
// same image serves as identification and as current configuration.
std::unique_ptr<CModbusSlave> Slave(std::uint64_t serial, std::uint8_t address,
                                    std::uint16_t bigStructureWords = 0) {
    auto slave = std::make_unique<CModbusSlave>(DeviceIdentity{11, serial});
    ImageBuilder b;
    b.Identification(11, serial, 0, address).Channel("A");
    if (bigStructureWords != 0)
        b.Structure(600, "Таблица", "").ConfigurationLength(bigStructureWords);
    const ConfigurationImage image = b.Configuration();
    slave->ApplyIdentification({}, {image});
    slave->SetConfiguration(image);
    return slave;
}

// Data longer than the package's buffer is not checked. `Answer(0, 0, 0)` has no kind and no data,
// and the tests below use it for a request the device leaves unanswered.
ExchangePackage Answer(std::uint8_t kind, std::uint8_t address, std::uint8_t function,
                       std::vector<std::uint8_t> data = {}) {
    ExchangePackage a;
    a.kind = kind;
    a.address = address;
    a.function = function;
    a.dataLength = static_cast<std::uint16_t>(data.size());
    std::copy(data.begin(), data.end(), a.data);
    return a;
}

// A valid error record as it arrives: register bytes, high byte first.
std::vector<std::uint8_t> RecordOnWire(std::uint32_t entry) {
    // The check is computed over the record before its own bytes are set, then stored high byte
    // first.
    ErrorLogRecord r{};
    r.entryNumber = entry;
    const std::uint16_t check = ErrorLogRecordComputeCheck(r);
    r.check[0] = static_cast<std::uint8_t>(check >> 8);
    r.check[1] = static_cast<std::uint8_t>(check & 0xFF);
    std::uint8_t memory[64];
    ErrorLogRecordToBytes(r, memory);
    std::vector<std::uint8_t> wire(64);
    // Swaps every byte pair, so memory bytes A B go onto the wire as B A. This gives the register
    // order the modules read.
    for (std::size_t k = 0; k < 64; k += 2) {
        wire[k] = memory[k + 1];
        wire[k + 1] = memory[k];
    }
    return wire;
}

// Hands the module its answers one per request, as the worker does; returns
// the addresses the requests went to.
std::vector<std::uint8_t> Drive(CFunctionModule& module,
                                const std::vector<ExchangePackage>& answers) {
    // Answers pair with requests one to one, whatever a request asks. Driving stops at the first
    // request the module refuses, and any answers still left go unused.
    std::vector<std::uint8_t> asked;
    for (const auto& answer : answers) {
        ExchangePackage request;
        if (module.FillRequest(request) < 0)
            break;
        asked.push_back(request.address);
        module.OnResponse(answer);
    }
    return asked;
}

// Every answer comes from address 1 while the device sits at 2. Each module must therefore ask
// only 2, end with no request left, and still file its result on the device.
TEST(DeviceModules, ResultsAreFiledUnderTheAddressAskedNotTheAnswersAddressByte) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    struct Case {
        const char* what;
        std::function<std::unique_ptr<CModbusFunctionModule>(std::vector<CModbusDevice*>)> make;
        std::vector<ExchangePackage> answers;  // from address 1, as a CAN decoder lets through
        // Each case names a module, the answers it is fed, and the check on the slave after
        // `ApplyResult`.
        std::function<bool(const CModbusSlave&)> applied;
    } cases[] = {
        {"error reader",
         [](auto d) { return std::make_unique<CErrorReader>(d); },
         {Answer(ModuleKind::ErrorReader, 1, 68, RecordOnWire(7)), Answer(0, 0, 0),
          Answer(0, 0, 0)},
         [](const CModbusSlave& s) {
             std::vector<ErrorLogRecord> records;
             // Only the first of the error reader's three answers carries a record, so exactly one
             // record must come out, and it must be entry 7.
             return s.GetErrors(records) == 1 && records[0].entryNumber == 7;
         }},
        {"marker",
         [](auto d) { return std::make_unique<CDeviceMarker>(d, true); },
         {Answer(ModuleKind::DeviceMarker, 1, 32)},
         [](const CModbusSlave& s) { return s.IsMarked() == 1; }},
        {"descriptor reader",
         [](auto d) { return std::make_unique<CDescriptionReader>(d); },
         {Answer(ModuleKind::DescriptionReader, 1, 6, std::vector<std::uint8_t>(20, 0x11))},
         [](const CModbusSlave& s) { return s.Descriptors().size() == 10; }},
        {"restarter",
         [](auto d) { return std::make_unique<CDeviceRestarter>(d, nullptr); },
         {Answer(0, 0, 0), Answer(ModuleKind::DeviceRestarter, 1, 3, std::vector<std::uint8_t>(8))},
         [](const CModbusSlave&) { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto device = Slave(0x22, 2);
        auto module = c.make({device.get()});
        const auto asked = Drive(*module, c.answers);
        // The expected vector is built from `asked`'s own length, so the check holds for any
        // number of requests, provided each one went to address 2.
        EXPECT_EQ(asked, std::vector<std::uint8_t>(asked.size(), 2));
        ExchangePackage after;
        // A finished module refuses any further request.
        EXPECT_LT(module->FillRequest(after), 0);
        module->ApplyResult(*device);
        EXPECT_TRUE(c.applied(*device));
        // Only the restarter is checked for its closing log line.
        if (std::string(c.what) == "restarter") {
            const auto log = test::LogTexts(*module);
            EXPECT_EQ(log.back(), "все устройства перестартовали");
        }
    }
}

TEST(DeviceModules, ARestartCommandLeftWithoutAnswerIsLogged) {
    // The device at 2 acknowledges its restart, the one at 3 does not; both
    // answer the poll that follows.
    VirtualClock clock;
    ScopedClock scoped(clock);
    const auto first = Slave(0x22, 2);
    const auto second = Slave(0x33, 3);
    CDeviceRestarter restarter({first.get(), second.get()}, nullptr);
    const std::vector<std::uint8_t> polled(8);
    // Request order: the restart to 2, answered with function 70; the restart to 3, left
    // unanswered; then the polls to 2 and to 3, both answered with function 3.
    const auto asked =
        Drive(restarter, {Answer(ModuleKind::DeviceRestarter, 2, 70, {0}), Answer(0, 0, 0),
                          Answer(ModuleKind::DeviceRestarter, 2, 3, polled),
                          Answer(ModuleKind::DeviceRestarter, 3, 3, polled)});
    EXPECT_EQ(asked, (std::vector<std::uint8_t>{2, 3, 2, 3}));
    const auto log = test::LogTexts(restarter);
    // Counts the log lines reporting an unanswered restart for the given address. Only 3 must show
    // one, and only once.
    const auto unanswered = [&](const std::string& address) {
        return std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(" (" + address + "): рестарт: нет ответа") != std::string::npos;
        });
    };
    EXPECT_EQ(unanswered("2"), 0) << ::testing::PrintToString(log);
    EXPECT_EQ(unanswered("3"), 1) << ::testing::PrintToString(log);
}

// Phase 1 progress grows with time from 33 but never passes 66, however long the window lasts.
// Only the move to phase 2 lets it reach 100 once its own window has passed.
TEST(DeviceModules, RestartProgressKeepsToItsPhaseWhateverTheWindowsLast) {
    VirtualClock clock;
    ScopedClock scoped(clock);
    const auto device = Slave(0x33, 3);
    CDeviceRestarter restarter({device.get()}, nullptr);
    EXPECT_EQ(restarter.GetProgress(), 0);
    Drive(restarter, {Answer(0, 0, 0)});  // the restart command: phase 1 after a second
    ASSERT_EQ(restarter.GetPhase(), 1);
    struct Step {
        int advanceS;
        int progress;
    } steps[] = {{0, 33}, {12, 43}, {30, 66}, {600, 66}};
    for (const auto& s : steps) {
        clock.Advance(std::chrono::seconds(s.advanceS));
        EXPECT_EQ(restarter.GetProgress(), s.progress) << s.advanceS;
    }
    // The pass ends silent after the window: the prompt (answered at once
    // without a prompter) and the second window.
    Drive(restarter, {Answer(0, 0, 0)});
    ASSERT_EQ(restarter.GetPhase(), 2);
    EXPECT_EQ(restarter.GetProgress(), 66);
    clock.Advance(std::chrono::seconds(600));
    EXPECT_EQ(restarter.GetProgress(), 100);
}

// The big structure's 140 words less the 4 not sent leave 136, which a write request cannot hold.
// The 131-word one leaves 127, which fits. So the writer logs and skips device 4 before sending
// anything, and goes straight to device 5.
TEST(DeviceModules, TheWriterSendsNoStructureThatARequestCannotHold) {
    const auto big = Slave(0x44, 4, 140);
    const auto fits = Slave(0x45, 5, 131);
    for (CModbusSlave* s : {big.get(), fits.get()}) {
        ConfigurationImage wanted = s->Configuration();
        wanted.back() ^= 1;  // the last word of the big structure
        s->SetNewConfiguration(wanted);
    }
    std::vector<CModbusDevice*> devices{big.get(), fits.get()};
    CConfigurationWriter writer(devices, CConfigurationWriter::TakeImages(devices));
    ExchangePackage request;
    // A failing check here would leave the log and request checks below meaningless, so this one
    // stops the test.
    ASSERT_EQ(writer.FillRequest(request), 0);
    EXPECT_EQ(request.address, 5);  // the first device sent nothing
    EXPECT_EQ(request.count, 1);    // the open
    const auto log = test::LogTexts(writer);
    const std::string device = "устройство " + big->GetDisplayName() + " (4)";
    EXPECT_EQ(log.at(0), device +
                             ": структура типа 600 (регистр 44, 136 слов) не помещается в "
                             "запрос записи");
    EXPECT_EQ(log.at(1),
              device + ": изменение конфигурации не выполнено (записано структур: 0 из 1)");
    writer.OnResponse(Answer(ModuleKind::ConfigurationWriter, 5, 16));
    ASSERT_EQ(writer.FillRequest(request), 0);
    EXPECT_EQ(request.count, 127);  // the write: 131 - 4 words
    // 127 words, two bytes each.
    EXPECT_EQ(request.dataLength, 254);
}

// The first device answers its open and then nothing; seven requests go to it before the writer
// moves on. A device given up on keeps 0 as its own progress but counts as done in the overall
// figure: 50 with one device of two handled, 100 once the second has committed.
TEST(DeviceModules, AWriteGivenUpShowsInTheDevicesProgress) {
    const auto first = Slave(0x51, 1);
    const auto second = Slave(0x52, 2);
    for (CModbusSlave* s : {first.get(), second.get()}) {
        ConfigurationImage wanted = s->Configuration();
        wanted.back() ^= 1;  // the channel's name
        s->SetNewConfiguration(wanted);
    }
    std::vector<CModbusDevice*> devices{first.get(), second.get()};
    CConfigurationWriter writer(devices, CConfigurationWriter::TakeImages(devices));
    const ExchangePackage ok = Answer(ModuleKind::ConfigurationWriter, 1, 16);
    // The first device takes the open, then never answers again.
    std::vector<ExchangePackage> answers{ok};
    // Six unanswered requests follow the answered open, all to address 1.
    answers.insert(answers.end(), 6, Answer(0, 0, 0));
    answers.push_back(ok);  // the second device's open
    const auto asked = Drive(writer, answers);
    EXPECT_EQ(asked, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(writer.GetDeviceProgress(first->GetIdentity()), 0);
    EXPECT_EQ(writer.GetDeviceProgress(second->GetIdentity()), 0);
    EXPECT_EQ(writer.GetProgress(), 50);
    Drive(writer, {ok, ok});  // the write and the commit
    EXPECT_EQ(writer.GetDeviceProgress(first->GetIdentity()), 0);
    EXPECT_EQ(writer.GetDeviceProgress(second->GetIdentity()), 100);
    EXPECT_EQ(writer.GetProgress(), 100);
    const auto log = test::LogTexts(writer);
    EXPECT_EQ(log.at(1), "устройство " + first->GetDisplayName() +
                             " (1): изменение конфигурации не завершено (записано структур: 0 из "
                             "1): устройство не отвечает");
    EXPECT_EQ(log.back(),
              " устройство " + second->GetDisplayName() + " (2): конфигурация изменена");
}

// A channel's value (words 4-5) is the device's live reading: a new image
// that carries another one changes nothing there, and a change elsewhere in
// the channel writes it back as the device holds it.
TEST(DeviceModules, TheWriterKeepsTheDevicesLiveChannelValue) {
    ImageBuilder b;
    b.Identification(11, 0x61, 0, 6).Channel("A", 3.0f, 1.0f, 0.0f, 1000);
    b.Structure(600, "Прочее", "")
        .Param(ParamType::UInt32, 1, true, "n", ImageBuilder::Bytes(std::uint32_t(7)));
    const ConfigurationImage device = b.Configuration();
    std::uint16_t cursor = 0;
    // `FindStructure` moves the cursor along the image, so the cursor is reset before the second
    // search starts again from the first word.
    const StructureLocation channel = FindStructure(device, StructureTypes::Channel, cursor);
    ASSERT_TRUE(channel.Found());
    cursor = 0;
    const StructureLocation other = FindStructure(device, 600, cursor);
    ASSERT_TRUE(other.Found());
    // Words 4-5 of the channel hold the live value, and word 10 holds the period.
    const std::uint16_t value = channel.offset + 4;
    const std::uint16_t period = channel.offset + 10;
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> edits;  // word, new value
        std::map<std::uint16_t, std::vector<std::pair<std::uint16_t, std::uint16_t>>> written;
    };
    // An edit that touches only the channel's value makes no change at all. With the period edited
    // too, only the period differs from the device's words. Words 4-5 of any other structure are
    // written as edited.
    const std::vector<Case> cases = {
        {"the value alone", {{value, 0}, {value + 1, 0}}, {}},
        {"the period, the value sent as 0",
         {{period, 500}, {value, 0}, {value + 1, 0}},
         {{channel.offset, {{period, 500}}}}},
        {"the period alone", {{period, 500}}, {{channel.offset, {{period, 500}}}}},
        {"another structure's words 4-5",
         {{static_cast<std::uint16_t>(other.offset + 4), 9}},
         {{other.offset, {{static_cast<std::uint16_t>(other.offset + 4), 9}}}}},
    };
    for (const Case& c : cases) {
        ConfigurationImage wanted = device;
        for (const auto& [word, v] : c.edits)
            wanted[word] = v;
        // Both images are kept as constants and compared afterwards, because `ComputeChanges` must
        // leave its inputs as they were.
        const ConfigurationImage configuration = device;
        const ConfigurationImage newConfiguration = wanted;
        const auto changes = CConfigurationWriter::ComputeChanges(configuration, newConfiguration);
        EXPECT_EQ(configuration, device) << c.what;
        EXPECT_EQ(newConfiguration, wanted) << c.what;
        // Changes are keyed by the structure's start word, and each holds the structure's words
        // from that start.
        ASSERT_EQ(changes.size(), c.written.size()) << c.what;
        for (const auto& [offset, edits] : c.written) {
            ASSERT_EQ(changes.count(offset), 1u) << c.what;
            // The device's words but for the edits of the change.
            const auto& words = changes.at(offset);
            // The expected words are the device's own, with only the case's edits laid over them;
            // this is why a live value always goes back as the device holds it.
            std::vector<std::uint16_t> expected(device.begin() + offset,
                                                device.begin() + offset + words.size());
            for (const auto& [word, v] : edits)
                expected[word - offset] = v;
            EXPECT_EQ(words, expected) << c.what;
        }
    }
}

// A device with no address is skipped with a log line and gets progress -1. The first request goes
// to the next device.
TEST(DeviceModules, DevicesOffTheBusAddressesAreLeftOut) {
    auto away = std::make_unique<CModbusSlave>(DeviceIdentity{11, 0x70});  // no address known
    const auto here = Slave(0x71, 7);
    CErrorReader reader({away.get(), here.get()});
    ExchangePackage request;
    ASSERT_EQ(reader.FillRequest(request), 0);
    EXPECT_EQ(request.address, 7);
    const auto log = test::LogTexts(reader);
    EXPECT_EQ(log.at(0), "устройство " + away->GetDisplayName() +
                             ": нет адреса на линии от 1 до 63, устройство пропущено");
    EXPECT_EQ(reader.GetDeviceProgress(away->GetIdentity()), -1);
}

}  // namespace
