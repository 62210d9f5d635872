#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// Two threads copying two objects into each other at once must not deadlock,
// and every copy holds at least what was logged into it.
TEST(ModbusBaseRace, CrossAssignmentDoesNotDeadlock) {
    constexpr int kRounds = 2000;
    CModbusBase a, b;
    a.AddLog("a");
    b.AddLog("b");
    std::atomic<bool> bad{false};
    auto copier = [&bad](CModbusBase& to, const CModbusBase& from) {
        std::vector<LogEntry> out;
        for (int i = 0; i < kRounds; ++i) {
            to = from;
            to.AddLog("x");
            CModbusBase snapshot(to);
            snapshot.TakeLog(out);
            if (out.empty())
                bad = true;
        }
    };
    std::thread first(copier, std::ref(a), std::cref(b));
    std::thread second(copier, std::ref(b), std::cref(a));
    first.join();
    second.join();
    EXPECT_FALSE(bad.load());
}

}  // namespace
