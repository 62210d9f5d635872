/*
 * Tests the slave finder against PackageLine, a fake line that answers version requests (function
 * 69) and register reads (function 3) for the devices at its addresses and records every request.
 * Run alternates FillRequest and OnResponse until FillRequest goes negative;
 * RunWithExchangeRecords first hands the finder an exchange record for each request, as the master
 * does, so the log of silent and broken addresses can be checked. The tests check the request
 * sequence at each address, the images and versions collected, the grouping of addresses by
 * identity into a CModbusSlave, the log lines, and the stop at the top of the register space.
 */
#include "buscore/modules/SlaveFinder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "../TestLog.h"
#include "buscore/config/ImageBuilder.h"
#include "buscore/devices/ModbusSlave.h"
#include "buscore/records/ResultCodes.h"
#include "velkor/platform/clock.h"

namespace {

using velkor::platform::ScopedClock;
using velkor::platform::VirtualClock;

// versionBytes is the length of the version answer: 20 gives ten words, while 18 makes the finder
// pass the device over; minor is the version answer's second word.
struct FakeDevice {
    ConfigurationImage image;
    std::uint16_t versionBytes = 20;
    std::uint16_t minor = 4;
};

struct Request {
    std::uint8_t address;
    std::uint8_t function;
    std::uint16_t reg;
    std::uint16_t count;
    friend bool operator==(const Request&, const Request&) = default;
};

// Answers the finder's requests at package level, as a line with these devices would.
class PackageLine {
public:
    std::map<std::uint8_t, FakeDevice> devices;
    std::vector<Request> requests;

    // A missing address gives back a default package, kind 0, with only the register copied.
    ExchangePackage Answer(const ExchangePackage& r) {
        requests.push_back({r.address, r.function, r.reg, r.count});
        ExchangePackage a;
        a.reg = r.reg;
        const auto it = devices.find(r.address);
        if (it == devices.end())
            return a;  // silence: kind 0
        a.kind = r.kind;
        a.address = r.address;
        a.function = r.function;
        const FakeDevice& d = it->second;
        if (r.function == 69) {
            // The finder reads the board name low byte first in each word: 0x6F66 gives 'f' then
            // 'o', 0x006F gives 'o' then the ending zero.
            const std::uint16_t words[10] = {1, d.minor, 0x6F66, 0x006F};  // "foo"
            Put(a, words, d.versionBytes / 2);
        } else if (r.function == 3) {
            // At most count words from reg, cut at the image's end. For a 200-word image a read of
            // 120 at 120 returns 80, and a read past the end returns nothing.
            const std::size_t from = std::min<std::size_t>(r.reg, d.image.size());
            const std::size_t n = std::min<std::size_t>(r.count, d.image.size() - from);
            Put(a, d.image.data() + from, n);
        }
        return a;
    }

    void Run(CSlaveFinder& finder) {
        ExchangePackage request;
        // The guard stops a finder that never stops asking from hanging the test.
        for (int guard = 0; guard < 10000 && finder.FillRequest(request) >= 0; ++guard) {
            finder.OnResponse(Answer(request));
        }
    }

    // As the master runs it: the exchange record of every request first. At
    // the addresses in `broken`, seven bytes with a bad CRC come back instead.
    // Where no device answers, the link may still send `silenceBytes`: a
    // converter's exception answer, or its echo of the request.
    std::vector<std::uint8_t> broken;
    std::uint32_t silenceBytes = 0;
    void RunWithExchangeRecords(CSlaveFinder& finder) {
        ExchangePackage request;
        for (int guard = 0; guard < 10000 && finder.FillRequest(request) >= 0; ++guard) {
            modbus::diagnostic::CExchangeInfo info;
            info.Begin(request.address, request.function, 8);
            ExchangePackage answer = Answer(request);
            // At a broken address the answer becomes an empty package and the record tells of 7
            // bytes with a CRC that differs.
            if (std::find(broken.begin(), broken.end(), request.address) != broken.end()) {
                answer = ExchangePackage{};
                info.FirstByte(7);
                info.End(DecodeResult::CrcDiffers, ExchangeResult::InvalidAnswer, 0);
            } else if (answer.kind == 0) {
                if (silenceBytes > 0)
                    info.FirstByte(silenceBytes);
                info.End(0, ExchangeResult::NoAnswer, 0);
            } else {
                info.End(0, ExchangeResult::Answered, answer.dataLength);
            }
            // The record comes before the answer, in the order the master delivers them.
            finder.OnExchangeInfo(info);
            finder.OnResponse(answer);
        }
    }

private:
    // Words go out high byte first, and the data length is two bytes per word.
    static void Put(ExchangePackage& a, const std::uint16_t* words, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            a.data[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
            a.data[2 * i + 1] = static_cast<std::uint8_t>(words[i] & 0xFF);
        }
        a.dataLength = static_cast<std::uint16_t>(2 * n);
    }
};

// An image with an identification block for type, serial and address, padded to the given number
// of words.
ConfigurationImage DeviceImage(std::int32_t type, std::uint64_t serial, std::uint8_t address,
                               std::uint16_t words) {
    return ImageBuilder().Identification(type, serial, 0, address).PadTo(words).Configuration();
}

using test::LogTexts;

class SlaveFinderTest : public ::testing::Test {
protected:
    VirtualClock clock_;
    ScopedClock scoped_{clock_};
    PackageLine line_;
    CSlaveFinder finder_;
};

TEST_F(SlaveFinderTest, FirstRequestAsksAddressOneForItsVersion) {
    EXPECT_EQ(finder_.GetKind(), 2);
    EXPECT_EQ(finder_.GetEndText(), "окончание поиска слейвов");
    ExchangePackage p;
    ASSERT_EQ(finder_.FillRequest(p), 0);
    EXPECT_EQ((Request{p.address, p.function, p.reg, p.count}), (Request{1, 69, 0, 4}));
    EXPECT_EQ(p.kind, 2);
    EXPECT_EQ(p.answerTimeout, 0u);
}

// With nobody answering, each of 1..63 is asked once. GetFoundIdentities returns the count and
// drops what ids held before.
TEST_F(SlaveFinderTest, EmptyLineAsksEveryAddressOnce) {
    line_.Run(finder_);
    EXPECT_EQ(line_.requests.size(), 63u);
    std::vector<DeviceIdentity> ids{{1, 1}};
    EXPECT_EQ(finder_.GetFoundIdentities(ids), 0u);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(LogTexts(finder_).empty());
}

TEST_F(SlaveFinderTest, ReadsTheImageInBlocksAndClosesTheDevice) {
    line_.devices[5] = {DeviceImage(11, 0x1A2B, 5, 200)};
    line_.Run(finder_);
    const std::vector<Request> atFive = [&] {
        std::vector<Request> r;
        for (const auto& q : line_.requests) {
            if (q.address == 5)
                r.push_back(q);
        }
        return r;
    }();
    // The 200-word image comes in blocks of 120: the second returns 80, the short block ends the
    // reading, and function 71 closes the device.
    EXPECT_EQ(atFive, (std::vector<Request>{
                          {5, 69, 0, 4}, {5, 3, 0, 120}, {5, 3, 120, 120}, {5, 71, 0, 0}}));
    EXPECT_EQ(finder_.Images().at(5), line_.devices[5].image);
    EXPECT_STREQ(finder_.Versions().at(5).boardName, "foo");
    EXPECT_EQ(LogTexts(finder_),
              (std::vector<std::string>{"найдено устройство с адресом 5: Kiv N109i № 1a2b"}));
}

TEST_F(SlaveFinderTest, AddressOneGetsNoClosingCommand) {
    line_.devices[1] = {DeviceImage(11, 7, 1, 40)};
    line_.Run(finder_);
    for (const auto& q : line_.requests)
        EXPECT_NE(q.function, 71);
    EXPECT_EQ(finder_.Images().size(), 1u);
}

TEST_F(SlaveFinderTest, ShortVersionAnswerSkipsTheDevice) {
    // 18 version bytes are too few: the device is passed over, and the request count stays at one
    // per address.
    line_.devices[4] = {DeviceImage(11, 7, 4, 40), 18};
    line_.Run(finder_);
    EXPECT_EQ(line_.requests.size(), 63u);
    EXPECT_TRUE(finder_.Images().empty());
}

TEST_F(SlaveFinderTest, OneSlavePerIdentityWithAllItsAddresses) {
    line_.devices[3] = {DeviceImage(11, 0x99, 3, 30)};
    line_.devices[9] = {DeviceImage(11, 0x99, 9, 30)};
    line_.devices[12] = {DeviceImage(20, 0x42, 12, 30)};
    // Without an identification block this device yields no identity; the two at 3 and 9 share
    // one.
    line_.devices[20] = {ImageBuilder().PadTo(30).Configuration()};  // no identification
    line_.Run(finder_);

    std::vector<DeviceIdentity> ids;
    ASSERT_EQ(finder_.GetFoundIdentities(ids), 2u);
    EXPECT_EQ(ids, (std::vector<DeviceIdentity>{{11, 0x99}, {20, 0x42}}));

    CModbusSlave slave(ids[0]);
    finder_.FillSlave(slave);
    std::vector<std::uint8_t> addresses;
    EXPECT_EQ(slave.GetBusAddresses(addresses), 2);
    EXPECT_EQ(addresses, (std::vector<std::uint8_t>{3, 9}));
    EXPECT_EQ(slave.GetVersionInfo().minor, 4);
    // The configuration here is the image read at 3, the first of the device's addresses.
    EXPECT_EQ(slave.Configuration(), line_.devices[3].image);
}

TEST_F(SlaveFinderTest, TheLastAddressOfADeviceGivesItsVersion) {
    line_.devices[3] = {DeviceImage(11, 0x99, 3, 30), 20, 4};
    line_.devices[9] = {DeviceImage(11, 0x99, 9, 30), 20, 6};
    line_.Run(finder_);
    CModbusSlave slave(DeviceIdentity{11, 0x99});
    finder_.FillSlave(slave);
    // Of addresses 3 and 9, the version of 9 (minor 6) is the one kept.
    EXPECT_EQ(slave.GetVersionInfo().minor, 6);
}

TEST_F(SlaveFinderTest, FoundDeviceLogLines) {
    struct Case {
        std::int32_t type;
        std::uint64_t serial;
        const char* text;
    };
    for (const Case& c : {
             // Type 9999 has no name, leaving nothing between the colon and №; the serial is
             // printed in lowercase hex without leading zeros.
             Case{11, 0xABCDEF0123ull, "найдено устройство с адресом 12: Kiv N109i № abcdef0123"},
             Case{9999, 0x0F, "найдено устройство с адресом 12:  № f"},
         }) {
        SCOPED_TRACE(c.text);
        CSlaveFinder finder;
        PackageLine line;
        line.devices[12] = {DeviceImage(c.type, c.serial, 12, 30)};
        line.Run(finder);
        EXPECT_EQ(LogTexts(finder), std::vector<std::string>{c.text});
    }
}

TEST_F(SlaveFinderTest, TheLogExplainsEveryAddressThatGaveNothing) {
    line_.devices[1] = {DeviceImage(11, 7, 1, 40)};
    line_.devices[5] = {DeviceImage(11, 8, 5, 40)};
    line_.broken = {12};
    line_.RunWithExchangeRecords(finder_);
    // Found devices first, then the broken address with its byte count and decoder result, then
    // the silent addresses merged into ranges.
    EXPECT_EQ(LogTexts(finder_),
              (std::vector<std::string>{
                  "найдено устройство с адресом 1: Kiv N109i № 7",
                  "найдено устройство с адресом 5: Kiv N109i № 8",
                  "поиск: адрес 12, функция 69: неполный или неверный ответ (получено байт: 7, "
                  "результат декодера -6)",
                  "поиск: без ответа адреса 2-4, 6-11, 13-63",
              }));

    CSlaveFinder interrupted;
    PackageLine quiet;
    ExchangePackage request;
    for (int i = 0; i < 3 && interrupted.FillRequest(request) >= 0; ++i) {
        modbus::diagnostic::CExchangeInfo info;
        info.Begin(request.address, request.function, 8);
        info.End(0, ExchangeResult::NoAnswer, 0);
        interrupted.OnExchangeInfo(info);
        interrupted.OnResponse(quiet.Answer(request));
    }
    // Stopped after three requests, the walk still logs its silent addresses when told it was
    // interrupted.
    interrupted.EndInterruptedWalk();
    EXPECT_EQ(LogTexts(interrupted), std::vector<std::string>{"поиск: без ответа адреса 1-3"});
}

// Whatever tells that no device answered (nothing at all, a converter's
// exception answer, a converter's echo), the log gives the silent addresses
// as ranges, not a line each.
TEST_F(SlaveFinderTest, SilentAddressesAreLoggedAlikeOnEveryKindOfLine) {
    struct Case {
        const char* line;
        std::uint32_t silenceBytes;
    };
    for (const Case& c :
         {Case{"serial", 0}, Case{"Ethernet converter", 9}, Case{"USB-CAN converter", 8}}) {
        SCOPED_TRACE(c.line);
        CSlaveFinder finder;
        PackageLine line;
        line.devices[1] = {DeviceImage(11, 7, 1, 40)};
        line.devices[40] = {DeviceImage(11, 8, 40, 40)};
        // Bytes that come back while nobody answers (9 or 8 here) still count as no answer, so the
        // log is the same on every line.
        line.silenceBytes = c.silenceBytes;
        line.RunWithExchangeRecords(finder);
        EXPECT_EQ(LogTexts(finder), (std::vector<std::string>{
                                        "найдено устройство с адресом 1: Kiv N109i № 7",
                                        "найдено устройство с адресом 40: Kiv N109i № 8",
                                        "поиск: без ответа адреса 2-39, 41-63",
                                    }));
    }
}

TEST_F(SlaveFinderTest, FullBlocksToTheEndOfTheRegisterSpaceStillEnd) {
    // A device that answers every block in full must not make the walk wrap.
    ConfigurationImage endless = DeviceImage(11, 5, 2, 100);
    // 70000 words: every 120-word block comes back full, so only the register space can end the
    // reading.
    endless.resize(70000);
    line_.devices[2] = {endless};
    line_.Run(finder_);
    ASSERT_EQ(finder_.Images().count(2), 1u);
    // The last block asked is 65400..65519: the next one would run past 0xFFFF.
    EXPECT_EQ(finder_.Images().at(2).size(), 65400u + 120u);
    // Searching from the end finds the last request to address 2; std::next on a reverse iterator
    // gives the one made just before it.
    const auto last = std::find_if(line_.requests.rbegin(), line_.requests.rend(),
                                   [](const Request& r) { return r.address == 2; });
    ASSERT_NE(last, line_.requests.rend());
    EXPECT_EQ(*last, (Request{2, 71, 0, 0}));
    EXPECT_EQ(*std::next(last), (Request{2, 3, 65400, 120}));
    // After that device the walk goes on to address 63.
    EXPECT_EQ(line_.requests.back().address, 63);
}

TEST_F(SlaveFinderTest, AnswersAreFiledUnderTheAddressAsked) {
    line_.devices[7] = {DeviceImage(11, 0x70, 7, 30)};
    ExchangePackage request;
    for (int guard = 0; guard < 10000 && finder_.FillRequest(request) >= 0; ++guard) {
        ExchangePackage a = line_.Answer(request);
        // Every answer claims address 1; the finder files it under the address it asked, so only 7
        // gets an image.
        a.address = 1;  // a link that lets a wrong address byte through
        finder_.OnResponse(a);
    }
    EXPECT_EQ(finder_.Images().count(1), 0u);
    EXPECT_EQ(finder_.Images().at(7), line_.devices[7].image);
    EXPECT_EQ(finder_.Versions().count(7), 1u);
}

}  // namespace
