#include "app/wake_timer.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/wait_for.h"

// The real wake timer: a timerfd on the boot clock, armed with the deadline
// itself, whose wake comes through the event loop once, and not at all once
// it is cancelled or armed anew.

using namespace std::chrono_literals;

namespace {

struct Timerfd {
  int clock = -1;
  long long remainingSeconds = -1;  // it_value's seconds: what is left
};

// This process's timerfds, as /proc/self/fdinfo shows them.
std::vector<Timerfd> Timerfds() {
  std::vector<Timerfd> timers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[timerfd]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    Timerfd timer;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("clockid:", 0) == 0) timer.clock = std::stoi(line.substr(8));
      if (line.rfind("it_value: (", 0) == 0) timer.remainingSeconds = std::stoll(line.substr(11));
    }
    timers.push_back(timer);
  }
  return timers;
}

}  // namespace

class TestWakeTimer : public QObject {
  Q_OBJECT

 private slots:
  // The monotonic clock stops while the machine sleeps; the wake must count
  // that time too, so it is armed on CLOCK_BOOTTIME, for the deadline.
  void armedOnTheBootClock() {
    const std::unique_ptr<WakeTimer> timer(MakeBootWakeTimer(nullptr));
    QVERIFY(Timerfds().empty());
    QVERIFY(timer->wakeAt(tollimar::Clock::now() + 1h));
    const std::vector<Timerfd> timers = Timerfds();
    QCOMPARE(timers.size(), std::size_t{1});
    QCOMPARE(timers[0].clock, CLOCK_BOOTTIME);
    QVERIFY(timers[0].remainingSeconds >= 3598 && timers[0].remainingSeconds <= 3600);
  }

  void aDeadlineThatHasPassedWakesAtOnce() {
    const std::unique_ptr<WakeTimer> timer(MakeBootWakeTimer(nullptr));
    QSignalSpy woke(timer.get(), &WakeTimer::woke);
    QVERIFY(timer->wakeAt(tollimar::Clock::now() - 1s));
    TRY_COMPARE(woke.count(), 1);
    // Once: it is a one-shot.
    QVERIFY(!QTest::qWaitFor([&] { return woke.count() > 1; }, 100));
  }

  // A wake that fell due but is not delivered yet does not come once the
  // timer is cancelled, or armed anew for later.
  void aDueWakeIsDroppedByCancelOrANewDeadline() {
    const std::unique_ptr<WakeTimer> timer(MakeBootWakeTimer(nullptr));
    QSignalSpy woke(timer.get(), &WakeTimer::woke);
    QVERIFY(timer->wakeAt(tollimar::Clock::now() - 1s));
    timer->cancel();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(woke.count(), 0);

    QVERIFY(timer->wakeAt(tollimar::Clock::now() - 1s));
    QVERIFY(timer->wakeAt(tollimar::Clock::now() + 1h));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(woke.count(), 0);
    // The new deadline replaced the old one.
    QVERIFY(timer->wakeAt(tollimar::Clock::now() + 20ms));
    TRY_COMPARE(woke.count(), 1);
  }
};

QTEST_GUILESS_MAIN(TestWakeTimer)
#include "wake_timer_test.moc"
