// The N104 page's rules: the split-size field both ways, the spin step, the
// settings read from a recorder that holds none or some, and what OK writes
// when none could be read.
#include <gtest/gtest.h>

#include <chrono>

#include "LanguageScope.h"
#include "velkor/devicemanager/n104/device_n104.h"
#include "velkor/devicemanager/n104/fat.h"
#include "velkor/devicemanager/properties/n104_model.h"

namespace {

namespace n104 = velkor::properties::n104;
using devicemanager_test::LanguageScope;
using velkor::strings::language;

const std::string kNoSplit = "Without split";
const std::string kNoSplitRu = "Без разбивки";

TEST(N104PageRules, SizeIsShownAsANumberOrTheNoSplitText) {
    struct Case {
        int size;
        std::string shown;
    };
    const Case cases[] = {
        {0, kNoSplit},  {-3, kNoSplit}, {1, "1"},        {10, "10"},
        {4096, "4096"}, {4097, "4096"}, {65535, "4096"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(n104::size_text(c.size, kNoSplit), c.shown) << c.size;
    EXPECT_EQ(n104::size_text(0, kNoSplitRu), kNoSplitRu);
}

TEST(N104PageRules, FieldTextGivesASizeWithinTheLimits) {
    struct Case {
        std::string text, no_split;
        int size;
    };
    const Case cases[] = {
        {"10", kNoSplit, 10},
        {"4096", kNoSplit, 4096},
        {"5000", kNoSplit, 4096},
        {"99999999999999999999999", kNoSplit, 4096},  // no overflow
        {"", kNoSplit, 0},
        {"abc", kNoSplit, 0},
        {"12abc", kNoSplit, 12},  // the number the text begins with
        {" 7", kNoSplit, 7},
        {"-5", kNoSplit, 0},  // a pasted negative size is no split, not a wrapped one
        {"Without split", kNoSplit, 0},
        {"WITHOUT SPLIT", kNoSplit, 0},
        {"without Split", kNoSplit, 0},
        {"Без разбивки", kNoSplitRu, 0},
        {"БЕЗ РАЗБИВКИ", kNoSplitRu, 0},
        {"без Разбивки", kNoSplitRu, 0},
        {"3", kNoSplitRu, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(n104::size_from_text(c.text, c.no_split), c.size) << c.text;
}

TEST(N104PageRules, SpinSubtractsItsStepWithinTheLimits) {
    struct Case {
        int size, delta, after;
    };
    const Case cases[] = {
        {0, -1, 1},        // up from no split
        {1, 1, 0},         // down to no split
        {0, 1, 0},         // down below no split stays there
        {4096, -1, 4096},  // up at the limit stays there
        {10, -1, 11},
    };
    for (const auto& c : cases)
        EXPECT_EQ(n104::spin_size(c.size, c.delta), c.after) << c.size << " " << c.delta;
}

TEST(N104PageRules, ARecorderWithoutSettingsGivesTheDefaultsAndSaysSo) {
    velkor::nxxx::device_n104 recorder;
    const n104::read_outcome outcome = n104::read(recorder);
    EXPECT_FALSE(outcome.read);
    EXPECT_EQ(outcome.values, (n104::settings{false, 0, false}));
}

// OK on a recorder whose settings could not be read writes nothing: the page
// would put values nobody saw in the card's file.
TEST(N104PageRules, SettingsThatCouldNotBeReadAreNeverWritten) {
    struct Case {
        const char* what;
        n104::settings values;
        language lang;
        std::string refused;  // empty: nothing to write, OK closes
    };
    const std::string why = "the settings could not be read, so nothing was written";
    const Case cases[] = {
        {"the defaults unchanged", {false, 0, false}, language::neutral, ""},
        {"cyclic set", {true, 0, false}, language::neutral, why},
        {"a size typed", {false, 64, false}, language::neutral, why},
        {"autostart set", {false, 0, true}, language::neutral, why},
        {"all three, in Russian",
         {true, 4096, true},
         language::russian,
         "настройки не удалось прочитать, поэтому ничего не записано"},
    };
    for (const auto& c : cases) {
        LanguageScope scope(c.lang);
        velkor::nxxx::device_n104 recorder;
        const n104::read_outcome was = n104::read(recorder);
        ASSERT_FALSE(was.read);
        const auto result =
            n104::save(recorder, was, c.values, "Recorder settings", std::chrono::milliseconds(0));
        if (c.refused.empty()) {
            EXPECT_TRUE(result.ok()) << c.what;
        } else {
            ASSERT_EQ(result.failed.size(), 1u) << c.what;
            EXPECT_EQ(result.failed[0].setting, "Recorder settings") << c.what;
            EXPECT_EQ(result.failed[0].reason, c.refused) << c.what;
        }
        EXPECT_EQ(recorder.settings_text(), "") << c.what;
        EXPECT_EQ(recorder.last_write_result(), velkor::nxxx::n104_ok) << c.what;
    }
}

// In the window's language.
TEST(N104PageRules, WriteFailuresAreNamed) {
    struct Case {
        int result;
        std::string text;
        std::string russian;
    };
    const Case cases[] = {
        {velkor::nxxx::n104_write_pending, "the memory card did not confirm the write in time",
         "карта памяти не подтвердила запись вовремя"},
        {velkor::nxxx::n104_superseded, "a later write took its place",
         "её место заняла более поздняя запись"},
        {velkor::nxxx::n104_failed, "the write could not be started", "запись не удалось начать"},
        {static_cast<int>(velkor::fat::status::disk_error),
         "memory card: the card failed a transfer", "карта памяти: карта не выполнила передачу"},
        {static_cast<int>(velkor::fat::status::not_ready),
         "memory card: the card cannot be reached", "карта памяти: карта недоступна"},
        {-77, "error -77", "ошибка -77"},
    };
    for (const auto& c : cases) {
        {
            LanguageScope scope(language::neutral);
            EXPECT_EQ(n104::write_failure_text(c.result), c.text) << c.result;
        }
        LanguageScope scope(language::russian);
        EXPECT_EQ(n104::write_failure_text(c.result), c.russian) << c.result;
    }
    // Every status of the card has its words.
    for (const int s : {1, 2, 3, 4, 5, 6, 7, 9, 11, 12, 13, 14, 99}) {
        std::string texts[2];
        for (const language lang : {language::neutral, language::russian}) {
            LanguageScope scope(lang);
            texts[lang == language::russian] =
                n104::card_failure_text(static_cast<velkor::fat::status>(s));
        }
        EXPECT_FALSE(texts[0].empty()) << s;
        EXPECT_NE(texts[0], texts[1]) << s;
    }
}

}  // namespace
