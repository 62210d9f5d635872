/*
 * Tests CUserPrompt's decision rule: whichever of Answer and Cancel is called first fixes the
 * outcome, and later calls leave it as it is. Wait returns true after an answer and false after a
 * cancel. The OnCancel observer runs exactly once on a cancel, whether it is registered before the
 * cancel or after it. A Cancel made on another thread also ends a Wait that is already blocked.
 */
#include "buscore/modules/UserPrompt.h"

#include <gtest/gtest.h>

#include <future>

namespace {

TEST(UserPrompt, TheFirstOfAnswerAndCancelDecides) {
    struct Case {
        const char* what;
        bool answerFirst;
        bool observeAfter;  // the observer is set after the decision
        bool waited;        // Wait's result
        int observerCalls;
    } cases[] = {
        {"answered", true, false, true, 0},
        {"answered, then observed", true, true, true, 0},
        {"cancelled", false, false, false, 1},
        {"cancelled, then observed", false, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CUserPrompt prompt("Переподключите питание и нажмите ОК!!!");
        int calls = 0;
        if (!c.observeAfter)
            prompt.OnCancel([&] { ++calls; });
        if (c.answerFirst) {
            prompt.Answer();
            prompt.Cancel();
        } else {
            // The second Cancel, after the ignored Answer, checks that a repeated cancel does not
            // run the observer again: calls must still be 1.
            prompt.Cancel();
            prompt.Answer();
            prompt.Cancel();
        }
        if (c.observeAfter)
            prompt.OnCancel([&] { ++calls; });
        EXPECT_EQ(prompt.Wait(), c.waited);
        EXPECT_EQ(prompt.IsAnswered(), c.answerFirst);
        EXPECT_EQ(prompt.IsCancelled(), !c.answerFirst);
        EXPECT_EQ(calls, c.observerCalls);
    }
}

TEST(UserPrompt, ACancelFromAnotherThreadEndsTheWait) {
    CUserPrompt prompt("?");
    auto waiter = std::async(std::launch::async, [&] { return prompt.Wait(); });
    // A 20 ms timeout shows that Wait blocks while nothing is decided yet.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // get() makes the cancelling thread finish before the waiter's result is read.
    std::async(std::launch::async, [&] { prompt.Cancel(); }).get();
    EXPECT_FALSE(waiter.get());
}

}  // namespace
