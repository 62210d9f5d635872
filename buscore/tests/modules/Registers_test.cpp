// The register store's getters and the register reader's polling cycle,
// driven by hand as the master's worker drives them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "buscore/modules/ModuleKinds.h"
#include "buscore/modules/RegisterReader.h"
#include "buscore/modules/registers/RegistersStorage.h"
#include "velkor/platform/clock.h"

namespace {

using modbus::registers::CRegistersStorage;
using modbus::registers::RegisterRef;
using modbus::registers::RegisterValue;
using velkor::platform::FILETIME;
using velkor::platform::ToU64;

RegisterValue Value(std::int32_t address, std::uint16_t reg, std::vector<std::uint16_t> words) {
    return {reg, static_cast<std::uint16_t>(words.size()), 7, address, std::move(words)};
}

RegisterRef Ref(std::int32_t address, std::uint16_t reg) {
    return {reg, 0, 0, address};
}

TEST(RegistersStorage, TypedGettersReadTheStoredWords) {
    CRegistersStorage store;
    store.Store(Value(5, 10, {0x1234, 0xABCD, 0x0001, 0x8000}));
    // "Насос" in CP1251, low byte of each register first, then a zero byte.
    store.Store(Value(5, 20, {0xE0CD, 0xEEF1, 0x00F1}));
    store.Store(Value(5, 30, {0xFFFF, 0xFFFF}));
    store.Store(Value(5, 40, {0x4241}));  // "AB": no zero byte, the words end it
    // The address is a byte: 0x105 files under 5.
    store.Store(Value(0x105, 50, {0x0042}));

    std::uint16_t u16 = 9;
    EXPECT_EQ(store.GetUInt16(Ref(5, 10), u16), 0);
    EXPECT_EQ(u16, 0x1234);
    std::uint32_t u32 = 9;
    EXPECT_EQ(store.GetUInt32(Ref(5, 10), u32), 0);
    EXPECT_EQ(u32, 0xABCD1234u);
    std::uint64_t u64 = 9;
    EXPECT_EQ(store.GetUInt64(Ref(5, 10), u64), 0);
    EXPECT_EQ(u64, 0x80000001ABCD1234u);
    std::string text = "x";
    EXPECT_EQ(store.GetText(Ref(5, 20), text), 0);
    EXPECT_EQ(text, "Насос");
    EXPECT_EQ(store.GetText(Ref(5, 40), text), 0);
    EXPECT_EQ(text, "AB");
    FILETIME time{1, 1};
    // Signed seconds: 0xFFFFFFFF is one second before 1970.
    EXPECT_EQ(store.GetTime(Ref(5, 30), time), 0);
    EXPECT_EQ(ToU64(time), 116444735990000000u);
    EXPECT_EQ(store.GetUInt16(Ref(0x205, 50), u16), 0);
    EXPECT_EQ(u16, 0x42);
}

TEST(RegistersStorage, MissingValuesAndShortValuesAreRefusedWithTheOutputCleared) {
    CRegistersStorage store;
    store.Store(Value(5, 10, {0x1234}));
    store.Store(Value(5, 12, {1, 2, 3}));

    struct Case {
        const char* name;
        std::function<int()> get;
        int result;
    };
    std::uint32_t u32 = 9;
    std::uint64_t u64 = 9;
    std::uint16_t u16 = 9;
    FILETIME time{1, 1};
    std::string text = "x";
    const std::vector<Case> cases = {
        {"address without values", [&] { return store.GetUInt16(Ref(6, 10), u16); }, -2},
        {"register without a value", [&] { return store.GetUInt16(Ref(5, 11), u16); }, -1},
        {"text of a missing register", [&] { return store.GetText(Ref(5, 11), text); }, -1},
        {"32 bits from one register", [&] { return store.GetUInt32(Ref(5, 10), u32); }, -1},
        {"time from one register", [&] { return store.GetTime(Ref(5, 10), time); }, -1},
        {"64 bits from three registers", [&] { return store.GetUInt64(Ref(5, 12), u64); }, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.get(), c.result) << c.name;
    }
    EXPECT_EQ(u16, 0);
    EXPECT_EQ(u32, 0u);
    EXPECT_EQ(u64, 0u);
    EXPECT_EQ(ToU64(time), 0u);
    EXPECT_TRUE(text.empty());

    // A later answer for the same register replaces the value; Clear empties all.
    store.Store(Value(5, 10, {0x5678, 1}));
    EXPECT_EQ(store.GetUInt32(Ref(5, 10), u32), 0);
    EXPECT_EQ(u32, 0x15678u);
    store.Clear();
    EXPECT_EQ(store.GetUInt16(Ref(5, 10), u16), -2);
}

// The reader as the worker sees it: requests out, answers in.
class ReaderTest : public ::testing::Test {
protected:
    // The next request; local pauses come back as their own answer.
    ExchangePackage Next() {
        ExchangePackage p;
        EXPECT_EQ(reader.FillRequest(p), 0);
        return p;
    }
    // Answers the request with `words` registers counting up from `first`.
    void Answer(const ExchangePackage& request, std::uint16_t words, std::uint16_t first = 0) {
        ExchangePackage a;
        a.kind = request.kind;
        a.address = request.address;
        a.function = request.function;
        a.reg = request.reg;
        a.dataLength = static_cast<std::uint16_t>(2 * words);
        for (std::uint16_t i = 0; i < words; ++i) {
            a.data[2 * i] = static_cast<std::uint8_t>((first + i) >> 8);
            a.data[2 * i + 1] = static_cast<std::uint8_t>(first + i);
        }
        reader.OnResponse(a);
    }
    void Fail() {
        ExchangePackage a;
        reader.OnResponse(a);
    }
    void Pause(const ExchangePackage& request) { reader.OnResponse(request); }

    static std::uint32_t Word(std::uint16_t reg, std::uint16_t count) {
        return reg | static_cast<std::uint32_t>(count) << 16;
    }

    velkor::platform::VirtualClock clock;
    velkor::platform::ScopedClock scoped{clock};
    std::shared_ptr<CRegistersStorage> store = std::make_shared<CRegistersStorage>();
    CRegisterReader reader{store};
};

TEST_F(ReaderTest, BlocksAreCheckedWhenAdded) {
    struct Case {
        int address;
        std::uint32_t word;
        int result;
    };
    const Case cases[] = {
        {5, Word(100, 2), 0},
        {5, Word(100, 2), 0},                             // the same block again: still one
        {255, Word(0, 125), 0},                           // beyond the table: kept, never polled
        {0, Word(100, 2), CRegisterReader::kBadBlock},    // broadcast
        {256, Word(100, 2), CRegisterReader::kBadBlock},  // not a bus address
        {-1, Word(100, 2), CRegisterReader::kBadBlock},
        {5, Word(100, 0), CRegisterReader::kBadBlock},     // nothing to read
        {5, Word(100, 126), CRegisterReader::kBadBlock},   // more than one answer carries
        {5, Word(0xFFFF, 2), CRegisterReader::kBadBlock},  // past the register space
        {5, Word(0xFFFF, 1), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reader.AddBlock(c.address, c.word, 3), c.result) << c.address << " " << c.word;
    EXPECT_TRUE(reader.IsAddressSelected(5));
    EXPECT_FALSE(reader.IsAddressSelected(6));
}

TEST_F(ReaderTest, CyclesOverTheBlocksOfEachAddressAndPausesBetweenCycles) {
    // Nothing selected yet: a local pause after another.
    ExchangePackage p = Next();
    EXPECT_EQ(p.kind, ModuleKind::LocalPause);
    Pause(p);
    EXPECT_EQ(Next().kind, ModuleKind::LocalPause);

    ASSERT_EQ(reader.AddBlock(7, Word(200, 4), 21), 0);
    ASSERT_EQ(reader.AddBlock(3, Word(10, 2), 11), 0);
    ASSERT_EQ(reader.AddBlock(3, Word(20, 1), 12), 0);
    ASSERT_EQ(reader.AddBlock(3, Word(10, 2), 13), 0);  // another type: another block
    ASSERT_EQ(reader.AddBlock(70, Word(1, 1), 0), 0);   // never polled
    Pause(p);

    struct Step {
        std::uint8_t address;
        std::uint16_t reg;
        std::uint16_t count;
    };
    const Step cycle[] = {{3, 10, 2}, {3, 20, 1}, {3, 10, 2}, {7, 200, 4}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& s : cycle) {
            p = Next();
            ASSERT_EQ(p.kind, ModuleKind::RegisterReader);
            EXPECT_EQ(p.function, 3);
            EXPECT_EQ(p.address, s.address);
            EXPECT_EQ(p.reg, s.reg);
            EXPECT_EQ(p.count, s.count);
            Answer(p, s.count, static_cast<std::uint16_t>(round * 100 + s.reg));
        }
        p = Next();
        ASSERT_EQ(p.kind, ModuleKind::LocalPause);
        Pause(p);
    }
    // The last answer of register 10 carries the last block's type; both blocks
    // of register 10 share the stored value.
    std::uint32_t u32 = 0;
    EXPECT_EQ(store->GetUInt32({10, 0, 0, 3}, u32), 0);
    EXPECT_EQ(u32, (111u << 16) | 110u);
    std::uint64_t u64 = 0;
    EXPECT_EQ(store->GetUInt64({200, 0, 0, 7}, u64), 0);
    EXPECT_EQ(u64, 0x012F'012E'012D'012Cu);
}

TEST_F(ReaderTest, AFailureSkipsTheRestOfThatAddressAndAShortAnswerIsStoredUnderItsOwnCount) {
    ASSERT_EQ(reader.AddBlock(3, Word(10, 2), 0), 0);
    ASSERT_EQ(reader.AddBlock(3, Word(20, 2), 0), 0);
    ASSERT_EQ(reader.AddBlock(4, Word(30, 2), 0), 0);
    ASSERT_EQ(reader.AddBlock(4, Word(40, 1), 0), 0);
    Pause(Next());

    ExchangePackage p = Next();
    EXPECT_EQ(p.reg, 10);
    Fail();  // no answer: register 20 of address 3 waits for the next cycle
    p = Next();
    EXPECT_EQ(p.address, 4);
    EXPECT_EQ(p.reg, 30);
    // One register instead of two, then an odd byte: the block is not found,
    // so the cycle moves on; the value is kept with what came.
    ExchangePackage a;
    a.kind = ModuleKind::RegisterReader;
    a.address = 4;
    a.function = 3;
    a.reg = 30;
    a.dataLength = 3;
    a.data[0] = 0x12;
    a.data[1] = 0x34;
    a.data[2] = 0x56;
    reader.OnResponse(a);
    EXPECT_EQ(Next().kind, ModuleKind::LocalPause);
    std::uint16_t u16 = 0;
    EXPECT_EQ(store->GetUInt16({30, 0, 0, 4}, u16), 0);
    EXPECT_EQ(u16, 0x1234);
    std::uint32_t u32 = 0;
    EXPECT_EQ(store->GetUInt32({30, 0, 0, 4}, u32), -1);

    // Cleared blocks: the selected addresses are passed over.
    reader.ClearBlocks();
    Pause(Next());
    EXPECT_EQ(Next().kind, ModuleKind::LocalPause);
}

}  // namespace
