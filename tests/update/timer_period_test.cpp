/*
 * Checks by table that minutes become a period in milliseconds, with 0 for intervals of zero or
 * less and a ceiling for long ones.
 */
#include "update/timer_period.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct PeriodCase {
  const char* name;
  std::int32_t minutes;
  std::uint32_t period;
};

// The ceiling is the last whole minute that fits 32 bits: 71,582 * 60,000 = 4,294,920,000, while
// one minute more gives 4,294,980,000, above 4,294,967,295.
constexpr PeriodCase kCases[] = {
    {"design value 60", 60, 3'600'000},
    {"one minute", 1, 60'000},
    {"zero never ticks", 0, 0},
    {"minus one never ticks", -1, 0},
    {"INT_MIN never ticks", std::numeric_limits<std::int32_t>::min(), 0},
    {"longest interval", 71'582, 4'294'920'000},
    {"one minute over the longest is bounded", 71'583, 4'294'920'000},
    {"INT_MAX is bounded", std::numeric_limits<std::int32_t>::max(), 4'294'920'000},
};

TEST(PeriodForInterval, Table) {
  for (const PeriodCase& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tollimar::PeriodForInterval(row.minutes), row.period);
  }
}

}  // namespace
