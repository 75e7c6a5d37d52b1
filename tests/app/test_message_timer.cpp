#include "app/message_timer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

// The timer's Qt side: that it arms real Qt timers for the countdown, that
// ticks really arrive through the event loop, and that a thread without one
// gets none. The counting itself (restarts, steps, missed ticks collapsing)
// is tested on a hand-moved clock in tests/update/countdown_test.cpp.

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHour = 3'600'000;

// Ticks of one timer, with the time from the start of the count to the first.
class TickCounter {
 public:
  explicit TickCounter(MessageTimer& timer) {
    QObject::connect(&timer, &MessageTimer::tick, &timer, [this] {
      if (m_count++ == 0) m_firstAfter = std::chrono::milliseconds{m_clock.elapsed()};
    });
    m_clock.start();
  }
  int count() const { return m_count; }
  std::chrono::milliseconds firstAfter() const { return m_firstAfter; }

 private:
  QElapsedTimer m_clock;
  int m_count = 0;
  std::chrono::milliseconds m_firstAfter{-1};
};

}  // namespace

class TestMessageTimer : public QObject {
  Q_OBJECT

 private slots:
  void designState();
  void periodZeroNeverTicks();
  void longPeriodIsArmedInSteps_data();
  void longPeriodIsArmedInSteps();
  void periodLongerThanOneStepTicksOnTime();
  void shortPeriodTicksAndGoesOn();
  void disablingFromTheTickHandlerStopsTicks();
  void noTimerAvailable();
};

void TestMessageTimer::designState() {
  MessageTimer timer;
  QCOMPARE(timer.period(), kHour);
  QVERIFY(!timer.isEnabled());
  QVERIFY(!timer.isActive());
  QCOMPARE(timer.remainingTime(), -1ms);
  QCOMPARE(timer.armedInterval(), 0ms);
}

void TestMessageTimer::periodZeroNeverTicks() {
  MessageTimer timer;
  timer.setPeriod(0);
  timer.setEnabled(true);
  QVERIFY(timer.isEnabled());
  QVERIFY(!timer.isActive());
  QCOMPARE(timer.remainingTime(), -1ms);

  timer.setPeriod(kHour);
  QVERIFY(timer.isActive());
  timer.setPeriod(0);
  QVERIFY(!timer.isActive());
  QCOMPARE(timer.armedInterval(), 0ms);
}

void TestMessageTimer::longPeriodIsArmedInSteps_data() {
  QTest::addColumn<std::uint32_t>("period");
  QTest::addColumn<qint64>("armedMs");
  constexpr std::uint32_t kLongest = std::numeric_limits<std::uint32_t>::max();
  QTest::newRow("one step exactly") << kHour << qint64{kHour};
  QTest::newRow("one ms over a step") << kHour + 1 << qint64{kHour};
  QTest::newRow("above INT_MAX") << std::uint32_t{2'147'483'648} << qint64{kHour};
  QTest::newRow("longest bounded interval") << std::uint32_t{4'294'920'000} << qint64{kHour};
  QTest::newRow("longest period") << kLongest << qint64{kHour};
}

void TestMessageTimer::longPeriodIsArmedInSteps() {
  QFETCH(std::uint32_t, period);
  QFETCH(qint64, armedMs);
  MessageTimer timer;
  timer.setPeriod(period);
  timer.setEnabled(true);
  QVERIFY(timer.isActive());
  QCOMPARE(timer.armedInterval(), std::chrono::milliseconds{armedMs});
  const std::chrono::milliseconds full{period};
  QVERIFY(timer.remainingTime() <= full);
  QVERIFY(timer.remainingTime() > full - 1min);
}

// The same stepping as a long period, at a scale a test can wait for: a
// 100 ms period counted down in steps of at most 30 ms.
void TestMessageTimer::periodLongerThanOneStepTicksOnTime() {
  MessageTimer timer(30ms, nullptr);
  TickCounter ticks(timer);
  timer.setPeriod(100);
  timer.setEnabled(true);
  QCOMPARE(timer.armedInterval(), 30ms);
  QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 2, 10000);
  // Never before the deadline, however the steps fall.
  QVERIFY(ticks.firstAfter() >= 100ms);
  QVERIFY(timer.isActive());
}

void TestMessageTimer::shortPeriodTicksAndGoesOn() {
  MessageTimer timer;
  TickCounter ticks(timer);
  timer.setPeriod(50);
  timer.setEnabled(true);
  QCOMPARE(timer.armedInterval(), 50ms);
  QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 3, 10000);
  QVERIFY(ticks.firstAfter() >= 50ms);
  QVERIFY(timer.isActive());
  QVERIFY(timer.remainingTime() <= 50ms);
}

void TestMessageTimer::disablingFromTheTickHandlerStopsTicks() {
  MessageTimer timer;
  int ticks = 0;
  connect(&timer, &MessageTimer::tick, this, [&] {
    ++ticks;
    timer.setEnabled(false);
  });
  timer.setPeriod(20);
  timer.setEnabled(true);
  QTRY_COMPARE_WITH_TIMEOUT(ticks, 1, 10000);
  QVERIFY(!timer.isActive());
  QTest::qWait(200);
  QCOMPARE(ticks, 1);
}

// A thread without an event loop has no timers to give.
void TestMessageTimer::noTimerAvailable() {
  QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QObject::startTimer: ")));
  std::string message;
  bool enabled = false;
  bool active = true;
  std::thread([&] {
    MessageTimer timer;
    try {
      timer.setEnabled(true);
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    enabled = timer.isEnabled();
    active = timer.isActive();
  }).join();
  QCOMPARE(message, std::string("Not enough timers available"));
  QVERIFY(enabled);
  QVERIFY(!active);
}

QTEST_GUILESS_MAIN(TestMessageTimer)
#include "test_message_timer.moc"
