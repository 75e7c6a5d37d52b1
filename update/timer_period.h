#pragma once
// The periodic update's period for the interval field's value in minutes.
#include <cstdint>
#include <limits>

namespace tollimar {

inline constexpr std::uint32_t kMillisecondsPerMinute = 60'000;

// The longest interval whose period fits the timer's unsigned 32-bit count of
// milliseconds: 71,582 minutes are 4,294,920,000 ms, one minute more would
// pass 4,294,967,295.
inline constexpr std::int32_t kLongestIntervalMinutes = 71'582;
static_assert(std::uint64_t{kLongestIntervalMinutes} * kMillisecondsPerMinute <=
              std::numeric_limits<std::uint32_t>::max());
static_assert(std::uint64_t{kLongestIntervalMinutes + 1} * kMillisecondsPerMinute >
              std::numeric_limits<std::uint32_t>::max());

// minutes x 60,000 ms. The product must never wrap around: a negative value
// gives 0, which keeps the timer from ticking, and a value above the longest
// interval is bounded to it.
constexpr std::uint32_t PeriodForInterval(std::int32_t minutes) noexcept {
  if (minutes <= 0) return 0;
  const std::int32_t bounded = minutes < kLongestIntervalMinutes ? minutes : kLongestIntervalMinutes;
  return static_cast<std::uint32_t>(bounded) * kMillisecondsPerMinute;
}

}  // namespace tollimar
