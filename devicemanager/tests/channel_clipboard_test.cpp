/*
 * Checks that a channel record survives the Qt clipboard byte for byte under its own format. It
 * also checks that channel_from accepts only data of that format holding at least a whole 304-byte
 * record, and reads the first 304 bytes of a longer block. Sample builds the record that
 * copy_channel, channel_bytes and paste_channel pass around.
 */
#include <QApplication>
#include <QClipboard>
#include <QMimeData>

#include <gtest/gtest.h>
#include "QtTestApp.h"

#include <cstring>

// Last: it opens velkor::std.
#include "velkor/devicemanager/qt/channel_clipboard.h"

namespace {

using devicemanager_test::App;

velkor::std::channel::record Sample() {
    // The zero fill clears the padding and unused name characters, so the memcmp after the round
    // trip compares defined bytes only.
    velkor::std::channel::record r;
    ::std::memset(&r, 0, sizeof r);
    r.enabled = 1;
    // A Cyrillic first character shows that UTF-16 names come back unchanged.
    r.name[0] = u'К';
    r.sense = 0.5;
    r.amplify = 65535.0;
    r.mode = 1;
    return r;
}

TEST(ChannelClipboard, ARecordGoesThroughTheSystemClipboardUnchanged) {
    QClipboard& clipboard = *App().clipboard();
    clipboard.setText("something else");
    const auto sent = Sample();
    velkor::qt::copy_channel(clipboard, sent);
    EXPECT_FALSE(clipboard.mimeData()->hasText());  // the record replaced the text
    const auto got = velkor::qt::paste_channel(clipboard);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(::std::memcmp(got.get(), &sent, sizeof sent), 0);
    EXPECT_EQ(clipboard.mimeData()->data("CF_KIV_CHANNEL").size(), 304);
}

TEST(ChannelClipboard, ShortRecordsAndOtherFormatsAreRefused) {
    App();
    const QByteArray full = velkor::qt::channel_bytes(Sample());
    struct Case {
        const char* what;
        QString format;
        QByteArray bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"whole record", "CF_KIV_CHANNEL", full, true},
        {"longer block: first 304 bytes", "CF_KIV_CHANNEL", full + QByteArray(16, '\x7f'), true},
        {"one byte short", "CF_KIV_CHANNEL", full.left(303), false},
        {"empty", "CF_KIV_CHANNEL", QByteArray(), false},
        {"another format", "text/plain", full, false},
    };
    for (const Case& c : cases) {
        QMimeData data;
        data.setData(c.format, c.bytes);
        const auto got = velkor::qt::channel_from(&data);
        EXPECT_EQ(got != nullptr, c.accepted) << c.what;
        // Only accepted cases are read; sense 0.5 proves the fields came from Sample's bytes and
        // not from a default record.
        if (got) {
            EXPECT_EQ(got->sense, 0.5) << c.what;
        }
    }
    EXPECT_EQ(velkor::qt::channel_from(nullptr), nullptr);
}

}  // namespace
