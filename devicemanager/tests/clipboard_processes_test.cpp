// Copy and paste of a channel record between two running processes through
// the X clipboard of a virtual display, as between two device managers.
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstring>
#include <string>

#include "velkor/testing/ChildProcess.h"
#include "velkor/testing/TempDir.h"
#include "velkor/testing/VirtualDisplay.h"
// Last: it opens velkor::std.
#include "velkor/devicemanager/qt/channel_clipboard.h"

namespace {

using velkor::testing::ChildProcess;

// Builds a channel record with a non-zero value in each field it sets: a Cyrillic UTF-16 name, a
// one-letter unit, four doubles and three flags. It returns the bytes channel_bytes gives for it,
// so a field lost in transit shows as a byte mismatch.
std::string Sample() {
    velkor::std::channel::record r;
    // Zeroing first fixes padding and the unused tails of name and unit, so two encodings of one
    // record compare equal byte for byte.
    std::memset(&r, 0, sizeof r);
    r.enabled = 1;
    const char16_t name[] = u"Давление";
    std::memcpy(r.name, name, sizeof name);
    r.unit[0] = u'V';
    r.sense = 0.25;
    r.reference = 2.0;
    r.shift = -1.5;
    r.amplify = 10.0;
    r.differential = 1;
    r.mode = 1;
    const QByteArray bytes = velkor::qt::channel_bytes(r);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

class ClipboardProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.Ok())
            GTEST_SKIP() << display.Why();
        // Both children get the same display and therefore share one X clipboard.
        env = {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"};
    }
    // Starts the copying process with these bytes; it stays until the test ends.
    std::unique_ptr<ChildProcess> Copy(const std::string& bytes) {
        velkor::testing::WriteFile(dir / "copied", bytes);
        auto copier = std::make_unique<ChildProcess>(
            CLIPBOARD_PEER, std::vector<std::string>{"copy", dir / "copied"}, env);
        // The paste must not start before the copier reports "copied".
        EXPECT_TRUE(copier->ReadUntil("copied", 90000)) << copier->Output();
        return copier;
    }
    int Paste(std::string& output) {
        ChildProcess paster(CLIPBOARD_PEER, {"paste", dir / "pasted"}, env);
        // The exit status is the result: 0 when the paste is written, 3 when the data is refused.
        const int status = paster.Wait();
        output = paster.Output();
        return status;
    }

    velkor::testing::VirtualDisplay display;
    velkor::testing::TempDir dir;
    std::vector<std::string> env;
};

TEST_F(ClipboardProcessesTest, ARecordCopiedInOneProcessIsPastedInAnother) {
    const std::string sent = Sample();
    // A whole record encodes to 304 bytes; the second test sends 303.
    ASSERT_EQ(sent.size(), 304u);
    auto copier = Copy(sent);
    std::string out;
    ASSERT_EQ(Paste(out), 0) << out;
    EXPECT_EQ(velkor::testing::ReadFile(dir / "pasted"), sent);
    // The copier runs through the paste and is stopped only afterwards.
    copier->Stop(SIGTERM);
}

TEST_F(ClipboardProcessesTest, AShortRecordFromAnotherProcessIsRefused) {
    auto copier = Copy(Sample().substr(0, 303));
    std::string out;
    EXPECT_EQ(Paste(out), 3) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    copier->Stop(SIGTERM);
}

}  // namespace
