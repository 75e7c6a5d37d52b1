#include "app/message_timer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/hand_clock.h"
#include "tests/app/wait_for.h"

// The periodic update's timer: the countdown (tollimar::Countdown) and the
// timer's arming of its wake timer, a one-shot armed anew after each wake, on
// a clock the test moves by hand, with a wake timer that stands in for the
// real one; the time asleep passes on that clock as it does on the boot
// clock. Then the real thing: ticks arrive through the event loop, and the
// error comes when the system gives no timer. The real wake timer itself is
// tested in wake_timer_test.cpp.

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr std::uint32_t kHour = 3'600'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::uint32_t kLongestPeriod = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::min();

enum class Op {
  kPeriod,     // setPeriod(value)
  kEnable,     // setEnabled(value != 0)
  kRun,        // the event loop runs for value ms: the armed wake comes on time
  kBlock,      // the thread is blocked for value ms, then the armed wake comes once
  kSleep,      // the machine sleeps for value ms; at waking the armed wake comes once if due
  kEarlyWake,  // the wake timer wakes before its deadline
  kCheck,      // the state now: see the fields below
};

struct Step {
  Op op;
  std::int64_t value = 0;
  // With kCheck:
  bool running = false;
  std::int64_t remainingMs = kAny;  // -1: not running
  std::int64_t armedMs = kAny;      // the wake armed, from now; -1: none
  int ticks = 0;
  std::int64_t firstTickAtMs = kAny;  // since the start of the row
};

Step Period(std::uint32_t period) { return {Op::kPeriod, period}; }
Step Enable(bool on = true) { return {Op::kEnable, on ? 1 : 0}; }
Step Run(std::int64_t ms) { return {Op::kRun, ms}; }
Step Block(std::int64_t ms) { return {Op::kBlock, ms}; }
Step Sleep(std::int64_t ms) { return {Op::kSleep, ms}; }
Step EarlyWake() { return {Op::kEarlyWake}; }
Step Check(bool running, std::int64_t remainingMs, std::int64_t armedMs, int ticks,
           std::int64_t firstTickAtMs = kAny) {
  return {Op::kCheck, 0, running, remainingMs, armedMs, ticks, firstTickAtMs};
}

struct TimerCase {
  const char* name;
  std::vector<Step> steps;
};

std::vector<TimerCase> Cases() {
  const auto longPeriod = [](const char* name, std::uint32_t period) {
    return TimerCase{name, {Period(period), Enable(), Check(true, period, period, 0)}};
  };
  return {
      {"design state: stopped, one hour", {Check(false, -1, -1, 0)}},
      {"enabling starts a full countdown without ticking", {Enable(), Check(true, kHour, kHour, 0)}},
      {"setting the same value keeps the countdown",
       {Enable(), Run(200), Enable(), Period(kHour), Check(true, kHour - 200, kHour - 200, 0)}},
      {"a different period restarts the countdown",
       {Enable(), Run(200), Period(5 * 60'000), Check(true, 5 * 60'000, 5 * 60'000, 0), Period(kHour),
        Check(true, kHour, kHour, 0)}},
      {"disabled and enabled again restarts the countdown",
       {Enable(), Run(200), Enable(false), Check(false, -1, -1, 0), Enable(), Check(true, kHour, kHour, 0)}},
      {"period 0 never ticks",
       {Period(0), Enable(), Check(false, -1, -1, 0), Run(10 * kHour), Check(false, -1, -1, 0), Period(kHour),
        Check(true, kHour, kHour, 0), Period(0), Check(false, -1, -1, 0)}},
      longPeriod("long period armed whole: one ms over an hour", kHour + 1),
      longPeriod("long period armed whole: above INT_MAX", 2'147'483'648),
      longPeriod("long period armed whole: longest bounded interval", 4'294'920'000),
      longPeriod("long period armed whole: longest period", kLongestPeriod),
      {"longest period ticks once, at its end",
       {Period(kLongestPeriod), Enable(), Run(std::int64_t{kLongestPeriod} - 1), Check(true, 1, 1, 0), Run(1),
        Check(true, kLongestPeriod, kLongestPeriod, 1, kLongestPeriod)}},
      // A wake before the deadline is no tick; the timer is armed again for
      // the same deadline.
      {"an early wake is no tick",
       {Period(100), Enable(), Run(50), EarlyWake(), Check(true, 50, 50, 0), Run(50), Check(true, 100, 100, 1, 100)}},
      {"short period ticks and goes on", {Period(50), Enable(), Run(150), Check(true, 50, 50, 3, 50)}},
      // Five periods fall due while the thread sleeps; they come as one tick,
      // and the next is a whole period away.
      {"blocked thread gets one tick",
       {Period(1000), Enable(), Block(3500), Check(true, 1000, 1000, 1, 3500), Run(999), Check(true, 1, 1, 1)}},
      // The first tick's handler blocks for two and a half periods, as a slow
      // update does; the tick that fell due meanwhile comes once.
      {"tick due during a blocking handler comes once",
       {Period(1000), Enable(), Run(1000), Block(2500), Check(true, 1000, 1000, 2, 1000), Run(999),
        Check(true, 1, 1, 2)}},
      // Ten minutes awake, then 55 asleep: the tick that fell due during sleep
      // comes at waking, and the next keeps the countdown's phase.
      {"tick due during sleep comes at waking",
       {Enable(), Run(10 * kMinute), Sleep(55 * kMinute), Check(true, 55 * kMinute, 55 * kMinute, 1, 65 * kMinute),
        Run(55 * kMinute), Check(true, kHour, kHour, 2)}},
      // Five periods fell due during sleep: one tick at waking, the next a
      // whole period later.
      {"ticks due long before waking come once",
       {Enable(), Run(10 * kMinute), Sleep(5 * kHour), Check(true, kHour, kHour, 1, 5 * kHour + 10 * kMinute),
        Run(kHour - 1), Check(true, 1, 1, 1), Run(1), Check(true, kHour, kHour, 2)}},
      // The time asleep counts: 10 minutes awake and 30 asleep leave 20.
      {"none due yet at waking",
       {Enable(), Run(10 * kMinute), Sleep(30 * kMinute), Check(true, 20 * kMinute, 20 * kMinute, 0),
        Run(20 * kMinute - 1), Check(true, 1, 1, 0), Run(1), Check(true, kHour, kHour, 1, kHour)}},
      {"disabling stops ticks", {Period(20), Enable(), Run(20), Enable(false), Run(200), Check(false, -1, -1, 1)}},
      {"disabling right after a tick stops ticks",
       {Period(20), Enable(), Run(20), Check(true, 20, 20, 1), Enable(false), Run(200), Check(false, -1, -1, 1)}},
  };
}

// Ticks of one timer, with the time from the start of the count to the first.
class TickCounter {
 public:
  explicit TickCounter(MessageTimer& timer) {
    QObject::connect(&timer, &MessageTimer::tick, &timer, [this] {
      if (count_++ == 0) firstAfter_ = milliseconds{clock_.elapsed()};
    });
    clock_.start();
  }
  int count() const { return count_; }
  milliseconds firstAfter() const { return firstAfter_; }

 private:
  QElapsedTimer clock_;
  int count_ = 0;
  milliseconds firstAfter_{-1};
};

// The lowest descriptor number not in use.
int LowestFreeDescriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

}  // namespace

class TestMessageTimer : public QObject {
  Q_OBJECT

 private slots:
  void table_data();
  void table();
  void disablingFromTheTickHandlerStopsTicks();
  void noTimerLeavesItStopped();
  void ticksArriveThroughTheEventLoop();
  void noTimerAvailable();
  void noDescriptorForTheTimer();
};

void TestMessageTimer::table_data() {
  QTest::addColumn<int>("row");
  const std::vector<TimerCase> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) QTest::newRow(cases[i].name) << static_cast<int>(i);
}

void TestMessageTimer::table() {
  QFETCH(int, row);
  const TimerCase test = Cases()[static_cast<std::size_t>(row)];
  HandClock clock;
  const HandClock::time_point start = clock.time();
  MessageTimer timer(clock.now(), clock.wakeTimers(), nullptr);
  int ticks = 0;
  milliseconds firstTickAt{-1};
  connect(&timer, &MessageTimer::tick, this, [&] {
    if (ticks++ == 0) firstTickAt = std::chrono::duration_cast<milliseconds>(clock.time() - start);
  });
  for (std::size_t i = 0; i < test.steps.size(); ++i) {
    const Step& step = test.steps[i];
    const QByteArray where = "step " + QByteArray::number(static_cast<qulonglong>(i));
    switch (step.op) {
      case Op::kPeriod:
        timer.setPeriod(static_cast<std::uint32_t>(step.value));
        break;
      case Op::kEnable:
        timer.setEnabled(step.value != 0);
        break;
      case Op::kRun:
        clock.run(milliseconds{step.value});
        break;
      case Op::kBlock:
      case Op::kSleep:
        clock.jump(milliseconds{step.value});
        break;
      case Op::kEarlyWake: {
        // The timer's own wake timer (not a Q_OBJECT class: findChild would not take it).
        HandClock::Timer* wake = nullptr;
        for (QObject* child : timer.children()) {
          if (auto* candidate = dynamic_cast<HandClock::Timer*>(child)) wake = candidate;
        }
        QVERIFY2(wake != nullptr && wake->deadline(), where);
        wake->wake();
        break;
      }
      case Op::kCheck: {
        QVERIFY2(timer.isActive() == step.running, where);
        if (step.remainingMs != kAny) QCOMPARE(timer.remainingTime().count(), step.remainingMs);
        if (step.armedMs != kAny) {
          const auto armed = clock.soonestWake();
          QCOMPARE(armed ? std::chrono::duration_cast<milliseconds>(*armed - clock.time()).count() : -1,
                   step.armedMs);
        }
        QCOMPARE(ticks, step.ticks);
        if (step.firstTickAtMs != kAny) QCOMPARE(firstTickAt.count(), step.firstTickAtMs);
        break;
      }
    }
  }
}

void TestMessageTimer::disablingFromTheTickHandlerStopsTicks() {
  HandClock clock;
  MessageTimer timer(clock.now(), clock.wakeTimers(), nullptr);
  int ticks = 0;
  connect(&timer, &MessageTimer::tick, this, [&] {
    ++ticks;
    timer.setEnabled(false);
  });
  timer.setPeriod(20);
  timer.setEnabled(true);
  clock.run(200ms);
  QCOMPARE(ticks, 1);
  QVERIFY(!timer.isActive());
  QVERIFY(!clock.soonestWake());
}

// The system gives no timer: the error, the timer enabled but stopped, and
// a later start, once there is one, works.
void TestMessageTimer::noTimerLeavesItStopped() {
  HandClock clock;
  MessageTimer timer(clock.now(), clock.wakeTimers(), nullptr);
  clock.refuseTimers();
  QVERIFY_THROWS_EXCEPTION(std::runtime_error, timer.setEnabled(true));
  QVERIFY(timer.isEnabled());
  QVERIFY(!timer.isActive());
  QCOMPARE(timer.remainingTime(), -1ms);
  clock.refuseTimers(false);
  timer.setEnabled(false);
  timer.setEnabled(true);
  QVERIFY(timer.isActive());
  QVERIFY(clock.soonestWake());
}

// The real wake timer: ticks come through the event loop, never before
// their time.
void TestMessageTimer::ticksArriveThroughTheEventLoop() {
  MessageTimer timer;
  TickCounter ticks(timer);
  timer.setPeriod(50);
  timer.setEnabled(true);
  TRY_VERIFY_WITHIN(ticks.count() >= 3, 10000);
  QVERIFY(ticks.firstAfter() >= 50ms);
  QVERIFY(timer.isActive());
  QVERIFY(timer.remainingTime() <= 50ms);
}

// A thread without an event loop has no timers to give.
void TestMessageTimer::noTimerAvailable() {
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

// No descriptor left for the timer (the process is at its limit of open
// files): the same error, and a later start, once there is one, works.
void TestMessageTimer::noDescriptorForTheTimer() {
  rlimit saved{};
  QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  MessageTimer timer;
  std::string message;
  try {
    timer.setEnabled(true);
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  QCOMPARE(message, std::string("Not enough timers available"));
  QVERIFY(timer.isEnabled());
  QVERIFY(!timer.isActive());
  timer.setEnabled(false);
  timer.setEnabled(true);
  QVERIFY(timer.isActive());
}

QTEST_GUILESS_MAIN(TestMessageTimer)
#include "message_timer_test.moc"
