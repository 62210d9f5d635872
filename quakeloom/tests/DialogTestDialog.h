// Test support: a small program on the dialog base with a 20-byte block.
#pragma once

#include <cstring>

#include "dialogbase/Dialog_Kiv.h"

namespace test {

// The 8 UTF-16 units take 16 bytes and the int32 follows at offset 16 with no padding, so the
// struct is exactly 20 bytes and its raw bytes match the block the base reads and sends.
struct TestBlock {
    char16_t text[8];
    std::int32_t number;
};

class TestDialog : public CDialog_Kiv {
public:
    explicit TestDialog(IDialogView& view, bool useServer = false, std::int32_t channel = 0,
                        bool withId = false, std::int32_t id = 0)
        : CDialog_Kiv(view, "testprog.exe", "testprog", 77, useServer, channel, withId, id) {
        // Registers both blocks with the base: incoming parameters land in `received`, and
        // `ApplyParameters` copies them into `block`, which the tests read.
        SetParameterBlock(&block, &received, sizeof block);
        logPrefix_ = "Тест";
    }
    // Tests also call OnDestroy themselves, so OnDestroy must cope with being called a second time
    // here.
    ~TestDialog() override { OnDestroy(); }

    void SetDefaultParameters() override {
        // "default" is 7 units plus its terminator, which fills `text[8]` exactly.
        block = TestBlock{u"default", 1};
        ++defaults;
    }
    void ApplyParameters() override {
        block = received;
        ++applied;
    }
    void OnServerActive() override { ++active; }
    void OnServerQuiet() override { ++quiet; }
    void OnServerEvent2Hook(std::int32_t v) override { event2 += v; }
    void OnUnitData() override { ++unitData; }
    void OnSuiteCommand(std::uint64_t w, std::uint64_t l) override { suite += w + l; }
    void OnDestroyHook() override { ++destroyHook; }

    // Counters, the sum of `v`, and `suite` (the sum of w+l) let a test see which hooks ran and
    // how often.
    TestBlock block{};
    TestBlock received{};
    int defaults = 0, applied = 0, active = 0, quiet = 0, event2 = 0, unitData = 0;
    int destroyHook = 0;
    std::uint64_t suite = 0;
};

// Copies the object's raw bytes, padding included, so a test can write or compare exactly what the
// base exchanges.
inline std::string BlockBytes(const TestBlock& b) {
    return std::string(reinterpret_cast<const char*>(&b), sizeof b);
}

}  // namespace test
