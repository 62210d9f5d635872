/*
 * Table-driven tests of Decode on each package manager. Each case pairs a request with received
 * bytes and expects a result code, some answer fields, and no change to kind, keepKind or
 * answerTimeout. The same cases are fed as every prefix, where a decoder answers -1 until the
 * frame is decided, and in many chunkings, where the resumable decoder must equal a fresh decode
 * byte for byte. In the table, -2 goes with a wrong address or a count past the data area, -3 and
 * -7 with exception functions, -4 and -5 with wrong register and count echoes, and -6 with a bad
 * CRC.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>

#include "CodecTestSupport.h"

namespace {

using namespace codec_test;

// The answer fields a case checks; unset ones are not checked.
struct Expect {
    // An empty optional skips that field; a set data also checks dataLength against its size.
    std::optional<std::uint8_t> address{}, function{};
    std::optional<std::uint16_t> reg{}, count{}, crc{};
    std::optional<Bytes> data{};  // also fixes the data length
};

struct DecodeCase {
    const char* name;
    Line line;
    ExchangePackage request;
    Bytes received;
    int result;
    Expect answer;
    // The first prefix length that gives `result`; shorter prefixes give -1.
    // 0: the whole frame is needed.
    std::size_t decidedAt = 0;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Byte i is (i*7+1) mod 256: 01 08 0F ... Neighbours differ, so misplaced or shifted bytes show up
// in a comparison.
Bytes Wide(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// kRead1 and kRead7 read one register from addresses 1 and 7, and kWrite is function 16 at 0x0010
// for 2 registers. kHighFunction asks with function byte 0x83, which has its high bit set.
const ExchangePackage kRead1 = Request(1, 3, 0, 1);
const ExchangePackage kRead7 = Request(7, 3, 0, 1);
const ExchangePackage kWrite = Request(1, 16, 0x0010, 2, {0, 1, 0, 2});
const ExchangePackage kHighFunction = Request(1, 0x83, 0, 1);

std::vector<DecodeCase> Cases() {
    // Seven bytes: address 01, function 03, count 02, data 00 2A, then the CRC at 5 and 6.
    // rtuSwapped exchanges those two check bytes.
    const Bytes rtuAnswer = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    Bytes rtuSwapped = rtuAnswer;
    std::swap(rtuSwapped[5], rtuSwapped[6]);
    const Bytes usbAnswer = WithCrc({0x07, 0x03, 0x00, 0x02, 0x00, 0x2A});
    Bytes usbBadCrc = usbAnswer;
    usbBadCrc.back() ^= 0xFF;
    const Bytes wide = Wide(ExchangePackage::kDataSize);
    // The 2-byte count 08 00 announces exactly the whole data area, which EthCanWholeDataArea
    // expects as kDataSize bytes of data. The 08 01 in EthCanCountPastDataArea asks for one byte
    // more.
    const Bytes fullCan = Concat({0x07, 0x03, 0x08, 0x00}, wide);
    // Read high byte first, as WithCrc appended it; the RTU cases expect answer.crc in this form,
    // the swapped case included, which still fills the fields but returns -6.
    const std::uint16_t rtuCrc = static_cast<std::uint16_t>(rtuAnswer[5] << 8 | rtuAnswer[6]);

    // decidedAt is where a frame is first judged. RtuWrongAddress is decided at 1 because the
    // first byte already shows the address. RtuException is decided at 2 from the function byte,
    // RtuRegisterEcho at 4 after the register, and RtuCountEcho at 6 after the count.
    // RtuTrailingBytesIgnored is decided at 7, the frame without its extra bytes.
    return {
        // RTU: CRC, 1-byte count, no exception answers.
        {"RtuRead",
         Line::Rtu,
         kRead1,
         rtuAnswer,
         0,
         {1, 3, std::nullopt, std::nullopt, rtuCrc, Bytes{0x00, 0x2A}}},
        {"RtuTrailingBytesIgnored",
         Line::Rtu,
         kRead1,
         Concat(rtuAnswer, {0x99, 0x98}),
         0,
         {1, 3, {}, {}, rtuCrc, Bytes{0x00, 0x2A}},
         7},
        {"RtuSwappedCrc",
         Line::Rtu,
         kRead1,
         rtuSwapped,
         -6,
         {1,
          3,
          {},
          {},
          static_cast<std::uint16_t>(rtuSwapped[5] << 8 | rtuSwapped[6]),
          Bytes{0x00, 0x2A}}},
        {"RtuEmptyData", Line::Rtu, kRead1, WithCrc({0x01, 0x03, 0x00}), 0, {.data = Bytes{}}},
        {"RtuWrongAddress",
         Line::Rtu,
         kRead1,
         WithCrc({0x02, 0x03, 0x02, 0x00, 0x2A}),
         -2,
         {.address = 2},
         1},
        {"RtuAddressOneIsNotAccepted", Line::Rtu, kRead7, rtuAnswer, -2, {.address = 1}, 1},
        {"RtuException", Line::Rtu, kRead1, WithCrc({0x01, 0x83, 0x02}), -3, {1, 0x83}, 2},
        {"RtuWrite",
         Line::Rtu,
         kWrite,
         WithCrc({0x01, 0x10, 0x00, 0x10, 0x00, 0x02}),
         0,
         {1, 16, 0x0010, 2, {}, Bytes{}}},
        {"RtuRegisterEcho",
         Line::Rtu,
         kWrite,
         WithCrc({0x01, 0x10, 0x00, 0x11, 0x00, 0x02}),
         -4,
         {.reg = 0x0011},
         4},
        {"RtuCountEcho",
         Line::Rtu,
         kWrite,
         WithCrc({0x01, 0x10, 0x00, 0x10, 0x00, 0x03}),
         -5,
         {.reg = 0x0010, .count = 3},
         6},
        {"RtuWriteBadCrc",
         Line::Rtu,
         kWrite,
         {0x01, 0x10, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00},
         -6,
         {.crc = 0}},
        {"RtuFullByteCount",
         Line::Rtu,
         kRead1,
         WithCrc(Concat({0x01, 0x03, 0xFF}, Wide(255))),
         0,
         {.data = Wide(255)}},

        // TCP: no CRC, 1-byte count, differing function = exception answer.
        {"TcpRead",
         Line::Tcp,
         kRead1,
         {0x01, 0x03, 0x02, 0x00, 0x2A},
         0,
         {1, 3, {}, {}, {}, Bytes{0x00, 0x2A}}},
        {"TcpException", Line::Tcp, kRead1, {0x01, 0x83, 0x02}, -7, {1, 3}},
        {"TcpHighRequestFunction", Line::Tcp, kHighFunction, {0x01, 0x03, 0x02}, -3, {1, 3}, 2},
        {"TcpWrongAddress", Line::Tcp, kRead7, {0x01, 0x03}, -2, {.address = 1}, 1},
        {"TcpWrite",
         Line::Tcp,
         kWrite,
         {0x01, 0x10, 0x00, 0x10, 0x00, 0x02},
         0,
         {1, 16, 0x0010, 2, {}, Bytes{}}},
        {"TcpRegisterEcho", Line::Tcp, kWrite, {0x01, 0x10, 0x00, 0x11, 0x00, 0x02}, -4, {}, 4},
        {"TcpCountEcho", Line::Tcp, kWrite, {0x01, 0x10, 0x00, 0x10, 0x00, 0x03}, -5, {}},
        // A byte count of 0 completes only once a fourth byte is in.
        {"TcpEmptyDataWaitsForAFourthByte",
         Line::Tcp,
         kRead1,
         {0x01, 0x03, 0x00, 0x77},
         0,
         {.data = Bytes{}}},

        // Ethernet-CAN: no CRC, 2-byte count, address 1 accepted.
        {"EthCanRead",
         Line::EthernetCan,
         kRead7,
         {0x07, 0x03, 0x00, 0x02, 0x00, 0x2A},
         0,
         {7, 3, {}, {}, {}, Bytes{0x00, 0x2A}}},
        {"EthCanFromAddressOne",
         Line::EthernetCan,
         kRead7,
         {0x01, 0x03, 0x00, 0x01, 0x05},
         0,
         {1, 3, {}, {}, {}, Bytes{0x05}}},
        {"EthCanWrongAddress", Line::EthernetCan, kRead7, {0x02}, -2, {.address = 2}},
        {"EthCanException", Line::EthernetCan, kRead7, {0x07, 0x83, 0x01}, -7, {7, 3}},
        {"EthCanHighRequestFunction", Line::EthernetCan, kHighFunction, {0x01, 0x03}, -3, {}},
        {"EthCanEmptyData",
         Line::EthernetCan,
         kRead7,
         {0x07, 0x03, 0x00, 0x00},
         0,
         {.data = Bytes{}}},
        {"EthCanWholeDataArea", Line::EthernetCan, kRead7, fullCan, 0, {.data = wide}},
        {"EthCanCountPastDataArea",
         Line::EthernetCan,
         kRead7,
         {0x07, 0x03, 0x08, 0x01, 0x00},
         -2,
         {.data = Bytes{}},
         4},
        {"EthCanWrite",
         Line::EthernetCan,
         kWrite,
         {0x01, 0x10, 0x00, 0x10, 0x00, 0x02},
         0,
         {.reg = 0x10, .count = 2}},
        {"EthCanRegisterEcho", Line::EthernetCan, kWrite, {0x01, 0x10, 0x00, 0x11}, -4, {}},
        {"EthCanCountEcho",
         Line::EthernetCan,
         kWrite,
         {0x01, 0x10, 0x00, 0x10, 0x00, 0x03},
         -5,
         {}},

        // USB-CAN: CRC, 2-byte count, address 1 accepted, no exception answers.
        {"UsbCanRead",
         Line::UsbCan,
         kRead7,
         usbAnswer,
         0,
         {7,
          3,
          {},
          {},
          static_cast<std::uint16_t>(usbAnswer[6] << 8 | usbAnswer[7]),
          Bytes{0x00, 0x2A}}},
        {"UsbCanFromAddressOne",
         Line::UsbCan,
         kRead7,
         WithCrc({0x01, 0x03, 0x00, 0x00}),
         0,
         {.address = 1, .data = Bytes{}}},
        {"UsbCanWrongAddress", Line::UsbCan, kRead1, usbAnswer, -2, {.address = 7}, 1},
        {"UsbCanException", Line::UsbCan, kRead7, WithCrc({0x07, 0x83, 0x02}), -3, {}, 2},
        {"UsbCanBadCrc", Line::UsbCan, kRead7, usbBadCrc, -6, {.data = Bytes{0x00, 0x2A}}},
        {"UsbCanWholeDataArea", Line::UsbCan, kRead7, WithCrc(fullCan), 0, {.data = wide}},
        {"UsbCanCountPastDataArea",
         Line::UsbCan,
         kRead7,
         WithCrc({0x07, 0x03, 0xFF, 0xFF}),
         -2,
         {.data = Bytes{}},
         4},
        {"UsbCanWrite",
         Line::UsbCan,
         kWrite,
         WithCrc({0x01, 0x10, 0x00, 0x10, 0x00, 0x02}),
         0,
         {.reg = 0x10, .count = 2}},
        {"UsbCanRegisterEcho", Line::UsbCan, kWrite, {0x01, 0x10, 0x00, 0x11, 0x00}, -4, {}, 4},
        {"UsbCanCountEcho", Line::UsbCan, kWrite, {0x01, 0x10, 0x00, 0x10, 0x00, 0x03}, -5, {}},
    };
}

// Decodes `bytes` on a fresh manager, fed at once from an exactly sized heap
// copy (a fresh receive buffer then has no spare room either, so a read past
// the received bytes is a heap overflow that the address sanitizer reports).
int DecodeFresh(Line line, const ExchangePackage& request, const Bytes& bytes,
                ExchangePackage& answer) {
    // A new manager per call, so no state from an earlier decode can affect the result.
    auto pm = Make(line);
    pm->SetRequest(request);
    auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    // memcpy is skipped for an empty frame, where bytes.data() may be null.
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    pm->AppendReceived(copy.get(), bytes.size());
    return pm->Decode(answer);
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ResultAndAnswer) {
    const auto& c = GetParam();
    // Marked first, so any field the decoder leaves alone still reads 0xEE.
    ExchangePackage answer = MarkedAnswer();
    EXPECT_EQ(DecodeFresh(c.line, c.request, c.received, answer), c.result);
    const Expect& e = c.answer;
    if (e.address) {
        EXPECT_EQ(answer.address, *e.address);
    }
    if (e.function) {
        EXPECT_EQ(answer.function, *e.function);
    }
    if (e.reg) {
        EXPECT_EQ(answer.reg, *e.reg);
    }
    if (e.count) {
        EXPECT_EQ(answer.count, *e.count);
    }
    if (e.crc) {
        EXPECT_EQ(answer.crc, *e.crc);
    }
    if (e.data) {
        // The length is checked fatally first, so a wrong-sized answer never reaches the byte
        // comparison.
        ASSERT_EQ(answer.dataLength, e.data->size());
        EXPECT_TRUE(std::equal(e.data->begin(), e.data->end(), answer.data));
    }
    // Holds for every case, including RtuFullByteCount with its 255 data bytes and the CAN counts
    // that run past the data area.
    EXPECT_LE(answer.dataLength, ExchangePackage::kDataSize);
    // A decoder never touches the kind flags or the time-out.
    EXPECT_EQ(answer.kind, 0xEE);
    EXPECT_EQ(answer.keepKind, 0xEE);
    EXPECT_EQ(answer.answerTimeout, 0xEEEEEEEEu);
}

// Every prefix of a frame asks for more bytes until the frame is decided.
TEST_P(DecodeTest, PrefixesAskForMore) {
    const auto& c = GetParam();
    // Without decidedAt the whole frame is needed. With RtuWrongAddress (decidedAt 1), prefix 0
    // gives -1 and prefixes 1 to 7 give -2.
    const std::size_t decided = c.decidedAt ? c.decidedAt : c.received.size();
    for (std::size_t k = 0; k <= c.received.size(); ++k) {
        ExchangePackage answer = MarkedAnswer();
        const Bytes prefix(c.received.begin(), c.received.begin() + static_cast<long>(k));
        const int result = DecodeFresh(c.line, c.request, prefix, answer);
        EXPECT_EQ(result, k < decided ? -1 : c.result) << "prefix " << k;
        EXPECT_LE(answer.dataLength, ExchangePackage::kDataSize);
    }
}

// Fed chunk by chunk, the resumable decoder answers after every chunk exactly
// as a fresh decode of the same bytes does, the whole answer record included.
TEST_P(DecodeTest, ChunkedEqualsWhole) {
    const auto& c = GetParam();
    const std::size_t n = c.received.size();
    std::vector<std::vector<std::size_t>> chunkings;
    // For up to 12 bytes, every chunking is tried: each of the n-1 gaps between bytes either
    // splits or not, giving 2^(n-1) chunkings (64 for n = 7). For n = 0 there is one chunking,
    // whose single chunk takes 0 bytes, so an empty append is decoded once.
    if (n <= 12) {
        for (std::uint32_t mask = 0; mask < (1u << (n ? n - 1 : 0)); ++mask) {
            std::vector<std::size_t> sizes{1};
            // Bit i-1 set starts a new chunk at byte i; for n = 3, mask 0b10 gives sizes {2, 1}.
            for (std::size_t i = 1; i < n; ++i) {
                if (mask & (1u << (i - 1)))
                    sizes.push_back(1);
                else
                    ++sizes.back();
            }
            chunkings.push_back(sizes);
        }
    } else {
        // A fixed seed keeps the random chunkings the same on every run.
        std::mt19937 random(12345);
        for (std::size_t fixed : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}})
            chunkings.push_back(std::vector<std::size_t>(n / fixed + 1, fixed));
        for (int r = 0; r < 20; ++r) {
            std::vector<std::size_t> sizes;
            for (std::size_t total = 0; total < n;) {
                // Chunk sizes of 1 to 300 bytes, drawn until they cover the frame.
                sizes.push_back(1 + random() % 300);
                total += sizes.back();
            }
            chunkings.push_back(sizes);
        }
    }
    for (const auto& sizes : chunkings) {
        auto pm = Make(c.line);
        pm->SetRequest(c.request);
        ExchangePackage answer = MarkedAnswer();
        std::size_t fed = 0;
        for (std::size_t size : sizes) {
            // The last chunk is clipped to the bytes left, so feeding never reads past the frame.
            const std::size_t take = std::min(size, n - fed);
            pm->AppendReceived(c.received.data() + fed, take);
            fed += take;
            const int result = pm->Decode(answer);
            ExchangePackage whole = MarkedAnswer();
            const Bytes prefix(c.received.begin(), c.received.begin() + static_cast<long>(fed));
            // Stops at the first prefix where the resumed decode and a fresh one disagree,
            // printing how many bytes were fed.
            ASSERT_EQ(result, DecodeFresh(c.line, c.request, prefix, whole)) << fed;
            // The whole record is compared, marker bytes included, so the resumed decoder must
            // also leave alone every byte that a fresh decode leaves alone.
            ASSERT_EQ(std::memcmp(&answer, &whole, sizeof answer), 0) << fed;
            if (fed == n)
                break;
        }
    }
}

// Each case runs under its own name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Frames, DecodeTest, ::testing::ValuesIn(Cases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Decode, AnotherOrClearedAnswerIsFilledAfresh) {
    const Bytes frame = WithCrc({0x01, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D});
    CPackageManagerRS485RTU pm;
    pm.SetRequest(kRead1);
    // The -1 from the partial frame goes into `first`. The complete decode then fills a different,
    // zeroed package, and after Clear the same bytes decode again, so the result cannot come from
    // data left in an earlier answer.
    ExchangePackage first{};
    pm.AppendReceived(frame.data(), 5);
    EXPECT_EQ(pm.Decode(first), -1);
    pm.AppendReceived(frame.data() + 5, frame.size() - 5);

    ExchangePackage second{};
    EXPECT_EQ(pm.Decode(second), 0);
    EXPECT_EQ(Hex(second.data, second.dataLength), "0A 0B 0C 0D");

    second.Clear();
    EXPECT_EQ(pm.Decode(second), 0);
    EXPECT_EQ(Hex(second.data, second.dataLength), "0A 0B 0C 0D");
}

TEST(Decode, NewRequestOrClearedBytesStartOver) {
    const Bytes frame = WithCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
    CPackageManagerRS485RTU pm;
    pm.SetRequest(kRead7);
    pm.AppendReceived(frame.data(), frame.size());
    ExchangePackage answer{};
    EXPECT_EQ(pm.Decode(answer), -2);
    // The bytes stay received: -2 against address 7, then 0 against address 1 without appending
    // again.
    pm.SetRequest(kRead1);  // the same bytes, judged against the new request
    EXPECT_EQ(pm.Decode(answer), 0);
    // ClearReceived empties the count and sends Decode back to -1; appending the frame again makes
    // it decodable once more.
    pm.ClearReceived();
    EXPECT_EQ(pm.ReceivedCount(), 0u);
    EXPECT_EQ(pm.Decode(answer), -1);
    pm.AppendReceived(frame.data(), frame.size());
    EXPECT_EQ(pm.ReceivedCount(), frame.size());
    EXPECT_EQ(pm.Decode(answer), 0);
}

// The hidden line never completes a frame: Decode returns -1 after every chunk. It still collects
// the received bytes into data up to kDataSize, and anything beyond that is dropped.
TEST(Decode, HiddenCollectsEverythingUpToTheDataArea) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17},
                          ExchangePackage::kDataSize, ExchangePackage::kDataSize + 300}) {
        const Bytes bytes = Wide(n);
        CHiddenProtocolPackageManager pm;
        pm.SetRequest(Request(0, 0, 0, 0, {0x42}));
        ExchangePackage answer = MarkedAnswer();
        std::size_t fed = 0;
        while (fed < n) {  // in uneven chunks, checking after each
            // Chunk size is fed%7+1: 1 byte at 0, 2 at 1, 4 at 3, then 1 again at 7.
            const std::size_t take = std::min<std::size_t>(n - fed, fed % 7 + 1);
            pm.AppendReceived(bytes.data() + fed, take);
            fed += take;
            ASSERT_EQ(pm.Decode(answer), -1);
        }
        ExchangePackage whole = MarkedAnswer();
        EXPECT_EQ(DecodeFresh(Line::Hidden, pm.Request(), bytes, whole), -1);
        // For n = kDataSize + 300, only the first kDataSize bytes are kept.
        const std::size_t kept = std::min(n, ExchangePackage::kDataSize);
        EXPECT_EQ(whole.dataLength, kept) << n;
        // For n = 0 nothing was fed, so `answer` was never decoded and only the fresh decode's
        // length is checked.
        if (n > 0) {
            EXPECT_EQ(std::memcmp(whole.data, bytes.data(), kept), 0) << n;
            EXPECT_EQ(std::memcmp(&answer, &whole, sizeof answer), 0) << n;
        }
    }
}

}  // namespace
