#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buscore/records/ModbusBase.h"

namespace {

// Writers log while one thread keeps taking the log: every line must come out
// exactly once, and each writer's lines in their logging order.
TEST(ModbusBaseRace, EveryLineTakenExactlyOnce) {
    constexpr int kWriters = 4;
    constexpr int kLines = 2000;
    CModbusBase base;
    std::atomic<int> running{kWriters};
    std::vector<std::string> taken;

    std::thread taker([&] {
        std::vector<LogEntry> out;
        for (;;) {
            const bool last = running.load() == 0;  // read before the final take
            base.TakeLog(out);
            for (auto& e : out)
                taken.push_back(std::move(e.text));
            if (last)
                break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                base.AddLog(std::to_string(w) + ":" + std::to_string(i));
            }
            --running;
        });
    }
    for (auto& t : writers)
        t.join();
    taker.join();

    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kWriters * kLines));
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
    std::vector<int> next(kWriters, 0);
    for (const auto& text : taken) {
        const auto colon = text.find(':');
        const int w = std::stoi(text.substr(0, colon));
        EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[w]++) << text;
    }
}

}  // namespace
