// The periodic update's countdown on a clock the test moves by hand: no
// sleeps. A step list drives it as a repeating timer would: armed for
// nextStep(), firing once per interval, re-armed only when the interval
// changes, and firing once however long the thread was blocked. The clock is
// the boot clock, which goes on while the machine sleeps, and the timer is
// armed on it: a timer that fell due during sleep fires once at waking.
#include "update/countdown.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tollimar {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::uint32_t kHour = 3'600'000;
constexpr std::uint32_t kLongestPeriod = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::min();

enum class Op {
  kPeriod,   // setPeriod(value)
  kEnable,   // setEnabled(value != 0)
  kRun,      // the event loop runs for value ms: the armed timer fires on time
  kBlock,    // the thread is blocked for value ms, then the armed timer fires once
  kSleep,    // the machine sleeps for value ms; at waking the armed timer fires once if due
  kCheck,    // the state now: see the fields below
};

struct Step {
  Op op;
  std::int64_t value = 0;
  // With kCheck:
  bool running = false;
  std::int64_t remainingMs = kAny;  // -1: not running
  std::int64_t stepMs = kAny;       // -1: nothing to arm
  int ticks = 0;
  std::int64_t firstTickAtMs = kAny;  // since the start of the row
};

Step Period(std::uint32_t period) { return {Op::kPeriod, period}; }
Step Enable(bool on = true) { return {Op::kEnable, on ? 1 : 0}; }
Step Run(std::int64_t ms) { return {Op::kRun, ms}; }
Step Block(std::int64_t ms) { return {Op::kBlock, ms}; }
Step Sleep(std::int64_t ms) { return {Op::kSleep, ms}; }
Step Check(bool running, std::int64_t remainingMs, std::int64_t stepMs, int ticks,
           std::int64_t firstTickAtMs = kAny) {
  return {Op::kCheck, 0, running, remainingMs, stepMs, ticks, firstTickAtMs};
}

struct CountdownCase {
  std::string name;
  std::vector<Step> steps;
  milliseconds longestStep = Countdown::kLongestStep;
};

void PrintTo(const CountdownCase& row, std::ostream* out) { *out << row.name; }

// The countdown and the repeating timer it asks for, on a hand-moved clock.
class Loop {
 public:
  explicit Loop(milliseconds longestStep) : countdown_(longestStep, [this] { return now_; }) {}

  void Apply(const Step& step) {
    switch (step.op) {
      case Op::kPeriod:
        if (countdown_.setPeriod(static_cast<std::uint32_t>(step.value))) Rearm();
        break;
      case Op::kEnable:
        if (countdown_.setEnabled(step.value != 0)) Rearm();
        break;
      case Op::kRun: {
        const tollimar::Clock::time_point end = now_ + milliseconds{step.value};
        while (armed_ && firesAt_ <= end) {
          now_ = firesAt_;
          Fire();
        }
        now_ = end;
        break;
      }
      case Op::kBlock:
      case Op::kSleep:
        now_ += milliseconds{step.value};
        if (armed_ && firesAt_ <= now_) Fire();
        break;
      case Op::kCheck:
        EXPECT_EQ(countdown_.isRunning(), step.running);
        if (step.remainingMs != kAny) {
          EXPECT_EQ(countdown_.remainingTime(), milliseconds{step.remainingMs});
        }
        if (step.stepMs != kAny) {
          EXPECT_EQ(armed_ ? armed_->count() : -1, step.stepMs);
        }
        EXPECT_EQ(ticks_, step.ticks);
        if (step.firstTickAtMs != kAny) {
          EXPECT_EQ(firstTickAt_.count(), step.firstTickAtMs);
        }
        break;
    }
  }

 private:
  void Rearm() {
    armed_ = countdown_.nextStep();
    if (armed_) firesAt_ = now_ + *armed_;
  }

  // The timer fires: a repeating timer goes on with its interval unless the
  // countdown asks for another.
  void Fire() {
    const bool due = countdown_.onTimer();
    const std::optional<milliseconds> next = countdown_.nextStep();
    if (next != armed_) {
      Rearm();
    } else {
      firesAt_ = now_ + *armed_;
    }
    if (due && ticks_++ == 0) firstTickAt_ = std::chrono::duration_cast<milliseconds>(now_ - start_);
  }

  tollimar::Clock::time_point start_{std::chrono::hours{1000}};
  tollimar::Clock::time_point now_ = start_;
  Countdown countdown_;
  std::optional<milliseconds> armed_;
  tollimar::Clock::time_point firesAt_{};
  int ticks_ = 0;
  milliseconds firstTickAt_{-1};
};

std::vector<CountdownCase> Cases() {
  const auto longPeriod = [](const char* name, std::uint32_t period) {
    return CountdownCase{std::string("long period armed whole: ") + name,
                         {Period(period), Enable(), Check(true, period, period, 0)}};
  };
  constexpr std::int64_t kMinute = 60'000;
  return {
      {"design state: stopped, one hour", {Check(false, -1, -1, 0)}},
      {"enabling starts a full countdown without ticking", {Enable(), Check(true, kHour, kHour, 0)}},
      {"setting the same value keeps the countdown",
       {Enable(), Run(200), Enable(), Period(kHour), Check(true, kHour - 200, kHour, 0)}},
      {"a different period restarts the countdown",
       {Enable(), Run(200), Period(5 * 60'000), Check(true, 5 * 60'000, 5 * 60'000, 0), Period(kHour),
        Check(true, kHour, kHour, 0)}},
      {"disabled and enabled again restarts the countdown",
       {Enable(), Run(200), Enable(false), Check(false, -1, -1, 0), Enable(), Check(true, kHour, kHour, 0)}},
      {"period 0 never ticks",
       {Period(0), Enable(), Check(false, -1, -1, 0), Run(10 * kHour), Check(false, -1, -1, 0), Period(kHour),
        Check(true, kHour, kHour, 0), Period(0), Check(false, -1, -1, 0)}},
      longPeriod("one ms over an hour", kHour + 1),
      longPeriod("above INT_MAX", 2'147'483'648),
      longPeriod("longest bounded interval", 4'294'920'000),
      longPeriod("longest period", kLongestPeriod),
      // In steps of at most an hour: 1,193 whole hours, then the 167,295 ms
      // that remain.
      {"longest period ticks once, after all its steps",
       {Period(kLongestPeriod), Enable(), Check(true, kLongestPeriod, kHour, 0), Run(std::int64_t{kLongestPeriod} - 1),
        Check(true, 1, 167'295, 0), Run(1), Check(true, kLongestPeriod, kHour, 1, kLongestPeriod)},
       milliseconds{kHour}},
      // 100 ms in steps of at most 30: 30, 60, 90, then 10 more; never before
      // the deadline, however the steps fall.
      {"period longer than one step ticks on time",
       {Period(100), Enable(), Check(true, 100, 30, 0), Run(99), Check(true, 1, 10, 0), Run(101),
        Check(true, 100, 30, 2, 100)},
       30ms},
      {"short period ticks and goes on", {Period(50), Enable(), Run(150), Check(true, 50, 50, 3, 50)}},
      // Five periods fall due while the thread sleeps; they come as one tick,
      // and the next is a whole period away.
      {"blocked thread gets one tick",
       {Period(1000), Enable(), Block(3500), Check(true, 1000, 1000, 1, 3500), Run(999),
        Check(true, 1, 1000, 1)}},
      // The first tick's handler blocks for two and a half periods, as a slow
      // update does; the tick that fell due meanwhile comes once.
      {"tick due during a blocking handler comes once",
       {Period(1000), Enable(), Run(1000), Block(2500), Check(true, 1000, 1000, 2, 1000), Run(999),
        Check(true, 1, 1000, 2)}},
      // Ten minutes awake, then 55 asleep: the tick that fell due during sleep
      // comes at waking, and the next keeps the countdown's phase.
      {"tick due during sleep comes at waking",
       {Enable(), Run(10 * kMinute), Sleep(55 * kMinute), Check(true, 55 * kMinute, 55 * kMinute, 1, 65 * kMinute),
        Run(55 * kMinute), Check(true, kHour, kHour, 2)}},
      // Five periods fell due during sleep: one tick at waking, the next a
      // whole period later.
      {"ticks due long before waking come once",
       {Enable(), Run(10 * kMinute), Sleep(5 * kHour), Check(true, kHour, kHour, 1, 5 * kHour + 10 * kMinute),
        Run(kHour - 1), Check(true, 1, kHour, 1), Run(1), Check(true, kHour, kHour, 2)}},
      // The time asleep counts: 10 minutes awake and 30 asleep leave 20.
      {"none due yet at waking",
       {Enable(), Run(10 * kMinute), Sleep(30 * kMinute), Check(true, 20 * kMinute, kHour, 0),
        Run(20 * kMinute - 1), Check(true, 1, kHour, 0), Run(1), Check(true, kHour, kHour, 1, kHour)}},
      {"disabling stops ticks",
       {Period(20), Enable(), Run(20), Enable(false), Run(200), Check(false, -1, -1, 1)}},
      {"disabling right after a tick stops ticks",
       {Period(20), Enable(), Run(20), Check(true, 20, 20, 1), Enable(false), Run(200), Check(false, -1, -1, 1)}},
  };
}

class CountdownTable : public testing::TestWithParam<CountdownCase> {};

TEST_P(CountdownTable, Steps) {
  const CountdownCase& row = GetParam();
  Loop loop(row.longestStep);
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    loop.Apply(row.steps[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CountdownTable, testing::ValuesIn(Cases()), RowName());

}  // namespace
}  // namespace tollimar
