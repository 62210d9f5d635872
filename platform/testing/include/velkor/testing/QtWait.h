// Test support for Qt widgets under GoogleTest: waits that run the event loop
// until a condition holds, and fail the test when it never does.
//
// QTest's own QTRY_* macros record a failure only for QTest's runner; under
// GoogleTest a wait that ran out returns from the test as a pass. These wait
// the same way and fail through GoogleTest, so include this, not the QTRY_*.
#pragma once

#include <gtest/gtest.h>
#include <QtTest/QTest>

// The bound a loaded machine meets when a test names none; a wait ends as soon
// as its condition holds, so a generous bound costs a passing test nothing.
inline constexpr int kVelkorQtWaitMs = 30'000;

// Runs the event loop until `expr` holds; the test fails and returns when
// `ms` pass first.
#define VELKOR_QT_WAIT_TRUE(expr, ms)                                               \
    do {                                                                            \
        ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(expr); }, (ms))) \
            << "still false after " << (ms) << " ms: " #expr;                       \
    } while (false)

// Runs the event loop until `actual` equals `expected`; when `ms` pass first
// the test fails showing both values, and returns.
#define VELKOR_QT_WAIT_EQ(actual, expected, ms)                                           \
    do {                                                                                  \
        static_cast<void>(QTest::qWaitFor([&] { return (actual) == (expected); }, (ms))); \
        ASSERT_EQ(actual, expected) << "after " << (ms) << " ms";                         \
    } while (false)
