/*
 * Checks the frame layer: each request or message type is valid only for its direction, with one
 * exact length. A frame started with any other length is not well formed. The FrameReader rebuilds
 * frames from a byte stream split at arbitrary points. It exposes one finished frame at a time
 * through Ready, Current and Next, and it marks itself broken as soon as a length header is
 * impossible.
 */
#include "knet/core/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "knet/core/wire.h"

namespace knet {
namespace {

TEST(Frame, LengthsAreExactPerTypeAndClass) {
    const struct {
        std::uint8_t type, cls;
        std::uint16_t length;
    } cases[] = {
        {kReqOpen, kFromClient, 32},
        {kReqClose, kFromClient, 8},
        {kReqPutData, kFromClient, 2056},
        {kReqGetInfo, kFromClient, 8},
        {kReqPutInfo, kFromClient, 2056},
        {kReqLock, kFromClient, 8},
        {kReqUnlock, kFromClient, 8},
        {kReqStart, kFromClient, 12},
        {kReqStop, kFromClient, 12},
        {kReqDigInput, kFromClient, 8},
        {kReqDigOutput, kFromClient, 12},
        {kReqDigOutEnable, kFromClient, 12},
        {kReqSendCommand, kFromClient, 520},
        {kReqProcessCommand, kFromClient, 520},
        {kReqPassThrough, kFromClient, 520},
        {kReqReceiveCommand, kFromClient, 0},
        {kMsgSnapshotEnd, kFromServer, 8},
        {kMsgState, kFromServer, 28},
        {kMsgInfo, kFromServer, 2056},
        {kMsgAdcPosition, kFromServer, 24},
        {kMsgDacPosition, kFromServer, 16},
        {kReqOpen, kFromServer, 12},
        {kReqSendCommand, kFromServer, 12},
        {kReqDigInput, kFromServer, 24},
        {kReqReceiveCommand, kFromServer, 520},
        {kReqProcessCommand, kFromServer, 12},
        {kMsgState, kFromClient, 0},
        {99, kFromClient, 0},
        {kReqOpen, 3, 0},
    };
    for (const auto& c : cases) {
        // A length of 0 marks a type and class pair that is not allowed, such as a server message
        // sent by the client, an unknown type or class 3. These pairs are not built.
        EXPECT_EQ(ExpectedFrameLength(c.type, c.cls), c.length) << int(c.type) << "/" << int(c.cls);
        if (c.length == 0)
            continue;
        Frame f;
        f.Begin(c.type, c.cls, 3, c.length);
        EXPECT_TRUE(FrameWellFormed(f));
        // Well-formedness requires the exact length; 4 extra bytes are enough to fail.
        f.Begin(c.type, c.cls, 3, static_cast<std::uint16_t>(c.length + 4));
        EXPECT_FALSE(FrameWellFormed(f)) << int(c.type) << " longer";
    }
}

TEST(Frame, ReaderAssemblesSplitAndMergedFrames) {
    Frame a, b;
    MakeAdcPosition(a, 7, 1234, 0x1122334455667788ull);
    MakeState(b, 137, 4, SockAddr16::Make(std::array<std::uint8_t, 4>{10, 0, 0, 9}.data(), 4000));
    std::vector<std::uint8_t> stream(a.bytes.begin(), a.bytes.begin() + a.Length());
    stream.insert(stream.end(), b.bytes.begin(), b.bytes.begin() + b.Length());
    // The two frames total 52 bytes (24 + 28), so a chunk of 100 delivers both at once, while a
    // chunk of 1 splits every field.
    for (std::size_t chunk : {1u, 3u, 7u, 100u}) {
        FrameReader r;
        std::vector<Frame> got;
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            std::size_t used = 0;
            while (used < n) {
                // Feed may consume fewer bytes than offered when it stops at a frame boundary. The
                // rest of the chunk is offered again only after Next frees the reader for the
                // following frame.
                used += r.Feed(stream.data() + at + used, n - used);
                if (r.Ready()) {
                    got.push_back(r.Current());
                    r.Next();
                }
            }
            at += n;
        }
        ASSERT_EQ(got.size(), 2u) << chunk;
        EXPECT_EQ(got[0].Index(), 7u);
        EXPECT_EQ(got[0].U32(12), 1234u);
        EXPECT_EQ(got[0].U64(16), 0x1122334455667788ull);
        EXPECT_EQ(got[1].U32(8), 4u);
        EXPECT_EQ(got[1].bytes[14], 0x0F);  // port 4000, network order
        EXPECT_EQ(got[1].bytes[15], 0xA0);
    }
}

TEST(Frame, ReaderBreaksOnImpossibleLengths) {
    // The first two bytes hold the length header, which alone is enough to judge it. Lengths below
    // 8 or above 2056 break the reader, while 8 and 2056, the smallest and largest lengths in use,
    // do not.
    for (std::uint16_t length : {0, 7, 2057, 0xFFFF}) {
        std::uint8_t bytes[2];
        Put16(bytes, 0, length);
        FrameReader r;
        r.Feed(bytes, 2);
        EXPECT_TRUE(r.Broken()) << length;
        EXPECT_FALSE(r.Ready()) << length;
    }
    for (std::uint16_t length : {8, 2056}) {
        std::uint8_t bytes[2];
        Put16(bytes, 0, length);
        FrameReader r;
        r.Feed(bytes, 2);
        EXPECT_FALSE(r.Broken()) << length;
    }
}

}  // namespace
}  // namespace knet
