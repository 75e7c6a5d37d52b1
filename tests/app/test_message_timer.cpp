#include "app/message_timer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/app/wait_for.h"

// The timer's Qt side: that it arms real Qt timers for the countdown, that
// ticks really arrive through the event loop, and that a thread without one
// gets none. The counting itself (restarts, steps, missed ticks collapsing)
// is tested on a hand-moved clock in tests/update/countdown_test.cpp.

using namespace std::chrono_literals;

namespace {

// Ticks of one timer, with the time from the start of the count to the first.
class TickCounter {
 public:
  explicit TickCounter(MessageTimer& timer) {
    QObject::connect(&timer, &MessageTimer::tick, &timer, [this] {
      if (count_++ == 0) firstAfter_ = std::chrono::milliseconds{clock_.elapsed()};
    });
    clock_.start();
  }
  int count() const { return count_; }
  std::chrono::milliseconds firstAfter() const { return firstAfter_; }

 private:
  QElapsedTimer clock_;
  int count_ = 0;
  std::chrono::milliseconds firstAfter_{-1};
};

}  // namespace

class TestMessageTimer : public QObject {
  Q_OBJECT

 private slots:
  void periodLongerThanOneStepTicksOnTime();
  void shortPeriodTicksAndGoesOn();
  void disablingFromTheTickHandlerStopsTicks();
  void noTimerAvailable();
};

// A long period is armed in steps; here the same at a scale a test can wait
// for: a 100 ms period counted down in steps of at most 30 ms.
void TestMessageTimer::periodLongerThanOneStepTicksOnTime() {
  MessageTimer timer(30ms, nullptr);
  TickCounter ticks(timer);
  timer.setPeriod(100);
  timer.setEnabled(true);
  QCOMPARE(timer.armedInterval(), 30ms);
  TRY_VERIFY_WITHIN(ticks.count() >= 2, 10000);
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
  TRY_VERIFY_WITHIN(ticks.count() >= 3, 10000);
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
  TRY_COMPARE_WITHIN(ticks, 1, 10000);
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
