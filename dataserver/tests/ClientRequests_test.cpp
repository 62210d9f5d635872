// Client programs steer the devices through their records: every request code
// against a simulated device, codes and devices that do not exist, and two
// client processes asking at the same time while the reader serves them.
#include "velkor/dataserver/ClientRequests.h"

#include <bit>
#include <thread>

#include "AcquisitionFixture.h"
#include "HelperProcess.h"
#include "velkor/controls/DataServerCtrl.h"
#include "velkor/dataserver/Playback.h"
#include "velkor/dataserver/ReaderThread.h"
#include "velkor/kadc/kadc.h"

namespace velkor::dataserver {
namespace {

constexpr char kDevice[] =
    "[Sim8.0]\nSerial=11\nChannels=4\nFrequencies=1000,2000,5000\nFrequency=1000\n"
    "Gains=1,2,4,8\nDigitalLines=8\nDigitalInput=0x5A\nDacChannels=2\n"
    "DacFrequencies=1000,10000\nDacFrequency=10000\n";

std::int32_t F(float value) {
    return std::bit_cast<std::int32_t>(value);
}

class ClientRequestsTest : public AcquisitionTest {};

TEST_F(ClientRequestsTest, ARequestIsReadOnceAndOnlyWhatItNamesIsCalled) {
    UseDevices(kDevice);
    StartUpDevices(ctx_);
    ASSERT_EQ(info_->QuantityModule, 1);
    SrvClient& c = info_->Client[5];
    c.InUse = 1;

    constexpr std::int32_t kUnset = -77;  // what the record held before
    struct Case {
        const char* what;
        std::int32_t code, type, number;
        std::int32_t status, result;
    };
    const Case cases[] = {
        {"a code the server has", 5, 8, 0, 0, 8},
        // Codes outside the table: cleared, nothing else.
        {"code 16", 16, 8, 0, kUnset, kUnset},
        {"code -1", -1, 8, 0, kUnset, kUnset},
        // Devices no request can name.
        {"type 50", 8, 50, 0, KADC_E_NO_DEVICE, kUnset},
        {"type -1", 1, -1, 0, KADC_E_NO_DEVICE, kUnset},
        {"number 137", 8, 8, 137, KADC_E_NO_DEVICE, kUnset},
        {"number -1", 8, 8, -1, KADC_E_NO_DEVICE, kUnset},
        // A device the server did not open: the library's answer, and a rate
        // of 0.0 unless the library gave one.
        {"rate of a device not open", 8, 8, 5, KADC_E_NOT_OPEN, F(0)},
        {"mask of a device not open", 1, 8, 5, KADC_E_NOT_OPEN, kUnset},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c.ReqCode = k.code;
        c.ReqType = k.type;
        c.ReqDSP = k.number;
        c.ReqResult = kUnset;
        c.ReqStatus = kUnset;
        c.ReqValid = 1;
        c.ReqPending = 1;
        ServeClientRequest(ctx_, 5);
        EXPECT_EQ(c.ReqPending, 0);
        EXPECT_EQ(c.ReqStatus, k.status);
        EXPECT_EQ(c.ReqResult, k.result);
    }

    // A request that is not valid stays posted, untouched.
    c.ReqValid = 0;
    c.ReqPending = 1;
    c.ReqStatus = kUnset;
    for (int i = 0; i < 3; ++i)
        ServeClientRequest(ctx_, 5);
    EXPECT_EQ(c.ReqPending, 1);
    EXPECT_EQ(c.ReqStatus, kUnset);
}

TEST_F(ClientRequestsTest, ClientProcessesAskForEveryCodeAndTwoAtOnce) {
    // The block in shared memory, where client programs find it.
    controls::CDataServerCtrl control;
    SrvInfo* shared = ShareBlock(control);
    ASSERT_NE(shared, nullptr);
    UseDevices(kDevice);
    StartUpDevices(ctx_);
    StartUpChannels(ctx_);
    CPlayback playback(ctx_);
    AttachServerParts(ctx_, playback);
    CReaderThread reader(ctx_);
    std::thread serving([&] { reader.Run(); });

    controls::HelperProcess a, b;
    ASSERT_EQ(a.ReadLine().substr(0, 9), "connect 0");
    ASSERT_EQ(b.ReadLine().substr(0, 9), "connect 0");
    auto answer = [](std::int32_t status, std::int32_t result) {
        return std::to_string(status) + " " + std::to_string(result);
    };
    struct Case {
        const char* what;
        std::string request;  // code type number arg arg2
        std::string answer;   // status result
    };
    const Case cases[] = {
        {"output enable", "0 8 0 15 0", answer(0, 0)},
        {"its mask", "1 8 0 0 0", answer(0, 0x0F)},
        {"outputs", "4 8 0 5 0", answer(0, 0)},
        {"one line set", "6 8 0 1 0", answer(0, 0)},
        {"one line cleared", "7 8 0 0 0", answer(0, 0)},
        {"the outputs now", "3 8 0 0 0", answer(0, 0x06)},
        // Enabled lines read what they drive, the others the input.
        {"the inputs", "2 8 0 0 0", answer(0, (0x5A & ~0x0F) | 0x06)},
        {"port lines", "5 8 0 0 0", answer(0, 8)},
        {"ADC rate", "8 8 0 0 0", answer(0, F(1000))},
        {"ADC rate set", "10 8 0 " + std::to_string(F(2000)) + " 0", answer(0, F(2000))},
        {"ADC rate again", "8 8 0 0 0", answer(0, F(2000))},
        {"DAC rate", "9 8 0 0 0", answer(0, F(10000))},
        {"DAC rate set", "11 8 0 " + std::to_string(F(1000)) + " 0", answer(0, F(1000))},
        {"ADC list", "12 8 0 2 0", answer(0, F(5000))},
        {"ADC list past its end", "12 8 0 9 0", answer(KADC_E_ARGUMENT, F(0))},
        {"DAC list", "13 8 0 1 0", answer(0, F(10000))},
        {"range read", "14 8 0 1 -1", answer(0, 0)},
        {"range set and read back", "14 8 0 1 2", answer(0, 2)},
        {"range of a channel it lacks", "14 8 0 7 2", answer(KADC_E_ARGUMENT, 0)},
        {"differential read", "15 8 0 2 -1", answer(0, 0)},
        {"differential set", "15 8 0 2 1", answer(0, 1)},
        // A code outside the table leaves the status of the last answer; a
        // device outside the ranges is refused.
        {"code 20", "20 8 0 0 0", answer(0, 0)},
        {"type 50", "8 50 0 0 0", answer(KADC_E_NO_DEVICE, 0)},
        {"number 137", "8 8 137 0 0", answer(KADC_E_NO_DEVICE, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(a.Ask("request " + c.request), c.answer) << c.what;
    std::int32_t outputs = 0;
    ASSERT_EQ(KGetDigOutput(8, 0, &outputs), KADC_OK);
    EXPECT_EQ(outputs, 0x06);

    // Both ask many times at once; neither ever gets the other's answer.
    a.Send("repeat 300 12 8 0 2 0");
    b.Send("repeat 300 13 8 0 0 0");
    EXPECT_EQ(a.ReadLine(), answer(0, F(5000)) + " x300;");
    EXPECT_EQ(b.ReadLine(), answer(0, F(1000)) + " x300;");
    // What one client set, the other reads.
    EXPECT_EQ(b.Ask("request 14 8 0 1 -1"), answer(0, 2));

    ctx_.Run = 0;
    serving.join();
    EXPECT_EQ(SrvLoad(shared->Alive), 0);
}

}  // namespace
}  // namespace velkor::dataserver
