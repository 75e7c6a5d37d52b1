#pragma once
// Waiting in the window tests for what the event loop brings. Qt 6.8's
// QTRY_ macros narrow a std::chrono count to int inside the test's own code
// (a -Wconversion warning at every use); QTest::qWaitFor takes its timeout
// as an int in Qt 6.4 and 6.8 alike.
#include <QTest>

// Handles events until condition holds or timeoutMs has passed; then
// verifies it.
#define TRY_VERIFY_WITHIN(condition, timeoutMs) \
  QVERIFY(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, (timeoutMs)))
#define TRY_VERIFY(condition) TRY_VERIFY_WITHIN(condition, 5000)

// Handles events until actual equals expected or timeoutMs has passed; then
// compares them, so that a failure shows both.
#define TRY_COMPARE_WITHIN(actual, expected, timeoutMs)                                          \
  do {                                                                                           \
    static_cast<void>(QTest::qWaitFor([&] { return (actual) == (expected); }, (timeoutMs))); \
    QCOMPARE(actual, expected);                                                                  \
  } while (false)
#define TRY_COMPARE(actual, expected) TRY_COMPARE_WITHIN(actual, expected, 5000)
