#include "app/message_timer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/wait_for.h"

// The timer's Qt side: that it arms a real timer on the boot clock for the
// countdown, that ticks really arrive through the event loop, and that the
// error comes when the system gives no timer. The counting itself (restarts, steps, missed ticks collapsing)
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

// The clocks of this process's timerfds, as /proc/self/fdinfo names them.
std::vector<int> TimerfdClocks() {
  std::vector<int> clocks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[timerfd]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("clockid:", 0) == 0) clocks.push_back(std::stoi(line.substr(8)));
    }
  }
  return clocks;
}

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
  void periodLongerThanOneStepTicksOnTime();
  void shortPeriodTicksAndGoesOn();
  void disablingFromTheTickHandlerStopsTicks();
  void countsOnTheBootClock();
  void noTimerAvailable();
  void noDescriptorForTheTimer();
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

// The monotonic clock stops while the machine sleeps; the timer must count
// that time too, so it is armed on CLOCK_BOOTTIME.
void TestMessageTimer::countsOnTheBootClock() {
  MessageTimer timer;
  QVERIFY(TimerfdClocks().empty());
  timer.setEnabled(true);
  QCOMPARE(TimerfdClocks(), std::vector<int>{CLOCK_BOOTTIME});
  QVERIFY(timer.isActive());
  QCOMPARE(timer.armedInterval(), std::chrono::milliseconds{MessageTimer::kDesignPeriod});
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
