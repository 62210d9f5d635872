#include "sim/nxxx/PtyLineServer.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "velkor/platform/port_map.h"
#include "velkor/platform/serial_port.h"

namespace velkor::sim {
namespace {

using testing::NowMs;
using testing::OpenRawTty;
using testing::ReadAnswer;
using testing::TempDir;
using testing::WaitUntil;

unsigned FirstFreeNumber() {
    const auto hardware = platform::ListUdevPorts();
    unsigned n = 1;
    while (std::any_of(hardware.begin(), hardware.end(),
                       [n](const platform::PortEntry& e) { return e.number == n; }))
        ++n;
    return n;
}

class PtyLineTest : public ::testing::Test {
protected:
    PtyLineTest() {
        SimDevice d(11, 0x1a2b, {5});
        d.configuration.assign(300, 0xA55A);
        line.AddDevice(std::move(d));
    }
    ~PtyLineTest() override {
        if (fd >= 0)
            close(fd);
    }

    void StartAndOpen(unsigned com = 0) {
        ASSERT_EQ(server.Start(com, dir.Path()), 0) << server.Error();
        fd = OpenRawTty(server.LinkPath());
        ASSERT_GE(fd, 0);
    }

    Bytes Ask(const SlaveRequest& r, std::size_t want, double* lastByteMs = nullptr,
              double* sentMs = nullptr) {
        const Bytes frame = EncodeRequest(r);
        if (sentMs != nullptr)
            *sentMs = NowMs();
        EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        return ReadAnswer(fd, want, 2000, lastByteMs);
    }

    TempDir dir;
    SimLine line;
    PtyLineServer server{line};
    int fd = -1;
};

TEST_F(PtyLineTest, PublishesALinkAndAnswersThroughTheTty) {
    StartAndOpen();
    // The first number that no serial hardware of the machine uses.
    EXPECT_EQ(server.Com(), FirstFreeNumber());
    EXPECT_EQ(server.LinkPath(), dir.Path() + "/COM" + std::to_string(server.Com()));
    EXPECT_EQ(std::filesystem::read_symlink(server.LinkPath()).string(), server.TtyPath());

    const Bytes answer = Ask({5, 71, 0, 0, {}}, 5);
    EXPECT_EQ(answer, EncodeAnswer(5, 71, Bytes{0}));

    // Another address stays silent; the next request is answered again.
    const Bytes none = EncodeRequest({6, 71, 0, 0, {}});
    ASSERT_EQ(write(fd, none.data(), none.size()), 8);
    EXPECT_TRUE(ReadAnswer(fd, 1, 300).empty());
    EXPECT_EQ(Ask({5, 71, 0, 0, {}}, 5).size(), 5u);

    const std::string link = server.LinkPath();
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(PtyLineTest, AnswersArePacedAtTheBaudRate) {
    StartAndOpen();
    double sent = 0;
    double last = 0;
    const Bytes answer = Ask({5, 3, 0, 120, {}}, 245, &last, &sent);
    ASSERT_EQ(answer.size(), 245u);
    EXPECT_TRUE(CrcMatches(answer.data(), answer.size()));
    // 245 characters of 11 bits at 19200 baud are about 140 ms on the wire; the
    // answer never comes faster than that. How much slower depends on the
    // machine's load, so it is only recorded.
    const double took = last - sent;
    EXPECT_GE(took, 245 * line.CharMs());
    RecordProperty("answer_245_bytes_ms", std::to_string(took));
}

TEST_F(PtyLineTest, AMasterAtAnotherBaudRateHearsGarbage) {
    StartAndOpen();
    for (const speed_t speed : {B9600, B19200}) {
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        cfsetspeed(&tio, speed);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
        const Bytes answer = Ask({5, 71, 0, 0, {}}, 5);
        // As many bytes as the answer, but not the answer.
        ASSERT_EQ(answer.size(), 5u) << speed;
        EXPECT_EQ(answer == EncodeAnswer(5, 71, Bytes{0}), speed == B19200);
        EXPECT_EQ(server.BaudMismatches(), 1u);
    }
}

TEST_F(PtyLineTest, FaultsReachTheTty) {
    StartAndOpen();
    DeviceFaults f;
    f.corruptCrc = true;
    f.remaining = 1;
    line.SetDeviceFaults(5, f);
    const Bytes spoiled = Ask({5, 71, 0, 0, {}}, 5);
    ASSERT_EQ(spoiled.size(), 5u);
    EXPECT_FALSE(CrcMatches(spoiled.data(), spoiled.size()));

    line.SetDevicePresent(5, false);
    const Bytes frame = EncodeRequest({5, 71, 0, 0, {}});
    ASSERT_EQ(write(fd, frame.data(), frame.size()), 8);
    EXPECT_TRUE(ReadAnswer(fd, 1, 300).empty());
    line.SetDevicePresent(5, true);
    EXPECT_EQ(Ask({5, 71, 0, 0, {}}, 5), EncodeAnswer(5, 71, Bytes{0}));
}

TEST_F(PtyLineTest, AServerHeldUpPastTheLinesTimingCountsItself) {
    // At 1200 baud a 245-byte answer takes over two seconds: the line is held
    // (as a host that does not run the simulator would) while it is sent.
    SimLine slow(LineSettings{1200, 1});
    SimDevice d(11, 0x1a2b, {5});
    d.configuration.assign(300, 0xA55A);
    slow.AddDevice(std::move(d));
    PtyLineServer slowServer(slow);
    ASSERT_EQ(slowServer.Start(0, dir.Path()), 0) << slowServer.Error();
    const int tty = OpenRawTty(slowServer.LinkPath());
    ASSERT_GE(tty, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(tty, &tio), 0);
    cfsetspeed(&tio, B1200);
    ASSERT_EQ(tcsetattr(tty, TCSANOW, &tio), 0);

    const std::uint64_t before = slowServer.LateServes();
    const Bytes frame = EncodeRequest({5, 3, 0, 120, {}});
    ASSERT_EQ(write(tty, frame.data(), frame.size()), 8);
    ASSERT_TRUE(WaitUntil([&] { return !slow.TakeRequestLog().empty(); }));
    slow.ModifyDevice(
        5, [](SimDevice&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    // The answer still comes whole, late.
    EXPECT_EQ(ReadAnswer(tty, 245, 20000).size(), 245u);
    EXPECT_GT(slowServer.LateServes(), before);
    close(tty);
}

TEST_F(PtyLineTest, AnOverlongBurstIsDroppedAndTheLineRecovers) {
    StartAndOpen();
    // A well-formed frame longer than any request a master sends: nobody answers.
    const Bytes burst = EncodeRequest({5, 71, 0, 0, Bytes(3000, 0x11)});
    ASSERT_EQ(write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    EXPECT_TRUE(ReadAnswer(fd, 1, 300).empty());
    // A server held up past the pause reads the request as part of the burst,
    // which it drops: the line's own record says so. One it saw on its own and
    // did not answer is a fault.
    EXPECT_TRUE(testing::UntilTheLineKeepsUp([&] {
        line.TakeRequestLog();
        const std::uint64_t bad = line.BadFrames();
        const std::uint64_t late = server.LateServes();
        const Bytes answer = Ask({5, 71, 0, 0, {}}, 5);
        if (answer == EncodeAnswer(5, 71, Bytes{0}))
            return testing::LineAttempt::Done();
        for (const SeenRequest& seen : line.TakeRequestLog()) {
            if (seen.request.address == 5 && seen.request.function == 71 && !seen.answered)
                return testing::LineAttempt::Failed();
        }
        // What the simulator has not served yet it has not counted yet.
        testing::WaitUntil([&] { return server.Settled(); }, std::chrono::seconds(10));
        std::string lag;
        if (line.BadFrames() > bad)
            lag += "the simulator dropped the request with the burst: read run together\n";
        if (server.LateServes() > late)
            lag += "the simulator ran behind the line's timing\n";
        return testing::LineAttempt::Lagged(
            lag.empty() ? lag : lag + std::to_string(answer.size()) + " bytes came back");
    }));
}

TEST_F(PtyLineTest, GarbageFromTheMasterIsIgnored) {
    StartAndOpen();
    Bytes badCrc = EncodeRequest({5, 3, 0, 120, {}});
    badCrc.back() ^= 1;
    const Bytes garbage[] = {{0x05}, {0x05, 0x03, 0x00}, badCrc, Bytes(300, 0xFF)};
    for (const Bytes& g : garbage) {
        const std::uint64_t before = line.BadFrames();
        ASSERT_EQ(write(fd, g.data(), g.size()), static_cast<ssize_t>(g.size()));
        // The frame ends at the line's silence; wait for the server to drop it.
        WaitUntil([&] { return line.BadFrames() != before; }, std::chrono::seconds(5));
        EXPECT_EQ(line.BadFrames(), before + 1) << g.size() << " bytes";
    }
    EXPECT_EQ(Ask({5, 71, 0, 0, {}}, 5), EncodeAnswer(5, 71, Bytes{0}));
}

TEST_F(PtyLineTest, AnswersForAMasterThatDoesNotReadStayBounded) {
    StartAndOpen();
    DeviceFaults f;
    f.garbageBytes = 40000;
    line.SetDeviceFaults(5, f);
    const Bytes request = EncodeRequest({5, 71, 0, 0, {}});
    ASSERT_EQ(write(fd, request.data(), request.size()), 8);
    ASSERT_FALSE(ReadAnswer(fd, 1, 2000).empty());
    // The first answer still takes seconds on the line: the second has no room.
    ASSERT_EQ(write(fd, request.data(), request.size()), 8);
    WaitUntil([&] { return server.DroppedBytes() >= 40000; }, std::chrono::seconds(5));
    EXPECT_GE(server.DroppedBytes(), 40000u);
}

TEST_F(PtyLineTest, AClaimOfAProgramThatDiedIsReleased) {
    StartAndOpen();
    close(fd);
    fd = -1;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Claims the port and dies without giving it back.
        const int port = open(server.LinkPath().c_str(), O_RDWR | O_NOCTTY);
        int claimed = 0;
        if (port >= 0 && ioctl(port, TIOCEXCL) == 0)
            ioctl(port, TIOCGEXCL, &claimed);
        const char c = claimed != 0 ? '1' : '0';
        [[maybe_unused]] const auto n = write(report[1], &c, 1);
        _exit(0);
    }
    close(report[1]);
    char c = 0;
    EXPECT_EQ(read(report[0], &c, 1), 1);
    close(report[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(c, '1');

    // As after the last close of a real port, the next opener finds it free.
    int claimed = 1;
    const double end = NowMs() + 5000;
    while (claimed != 0 && NowMs() < end) {
        const int port = open(server.LinkPath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(port, 0);
        ASSERT_EQ(ioctl(port, TIOCGEXCL, &claimed), 0);
        close(port);
        if (claimed != 0)
            poll(nullptr, 0, 5);
    }
    EXPECT_EQ(claimed, 0);
}

TEST_F(PtyLineTest, PortNumbersAreNotTakenTwiceAndStaleLinksAreReplaced) {
    StartAndOpen(7);
    EXPECT_EQ(server.Com(), 7u);
    SimLine other;
    PtyLineServer second(other);
    EXPECT_EQ(second.Start(7, dir.Path()), -1);
    EXPECT_NE(second.Error().find("COM7"), std::string::npos);
    EXPECT_EQ(second.Start(0, dir.Path()), 0);
    EXPECT_EQ(second.Com(), FirstFreeNumber());
    second.Stop();

    // A link whose target is gone was left by a simulator that died.
    std::filesystem::create_symlink(dir.Path() + "/no-such-tty", dir.Path() + "/COM9");
    EXPECT_EQ(second.Start(9, dir.Path()), 0) << second.Error();
    EXPECT_EQ(std::filesystem::read_symlink(dir.Path() + "/COM9").string(), second.TtyPath());
    second.Stop();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.Path() + "/COM9")));
}

TEST_F(PtyLineTest, TheSuitesPortMapAndSerialPortReachTheLine) {
    ASSERT_EQ(server.Start(12, dir.Path()), 0) << server.Error();
    const auto ports = platform::ListFolderPorts(dir.Path());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].number, 12u);
    EXPECT_EQ(ports[0].path, server.LinkPath());

    platform::SerialPort port;
    ASSERT_EQ(port.Open(ports[0].path, 19200, platform::kParityOdd), platform::kSerialOk);
    port.FlushInput();
    const Bytes request = EncodeRequest({5, 69, 0, 4, {}});
    ASSERT_EQ(port.Write(request.data(), request.size()), platform::kSerialOk);
    Bytes answer;
    while (answer.size() < 25 && port.WaitReadable(std::chrono::milliseconds(2000)) == 0) {
        std::uint8_t buf[64];
        std::size_t got = 0;
        ASSERT_EQ(port.Read(buf, sizeof buf, &got), platform::kSerialOk);
        answer.insert(answer.end(), buf, buf + got);
    }
    ASSERT_EQ(answer.size(), 25u);
    EXPECT_TRUE(CrcMatches(answer.data(), answer.size()));
    // Closed and opened again: the simulator keeps serving the same tty.
    port.Close();
    EXPECT_EQ(port.Open(ports[0].path, 19200, platform::kParityOdd), platform::kSerialOk);
}

TEST(PortLink, CreatesTheFolderPrivate) {
    TempDir dir;
    const std::string folder = dir.Path() + "/a/b";
    PortLink link;
    std::string error;
    ASSERT_EQ(link.Publish(folder, 3, "/dev/null", error), 0) << error;
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // A link someone else replaced meanwhile is theirs.
    std::filesystem::remove(folder + "/COM3");
    std::filesystem::create_symlink("/dev/zero", folder + "/COM3");
    link.Remove();
    EXPECT_EQ(std::filesystem::read_symlink(folder + "/COM3").string(), "/dev/zero");
}

}  // namespace
}  // namespace velkor::sim
