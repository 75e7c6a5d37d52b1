#include "text/whole_number.h"

#include <cstdint>

#include "text/bytes.h"

namespace tollimar::text {
namespace {

bool TakePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<std::int32_t> ParseWholeNumber(std::string_view text, NumberForms forms) {
  while (TakePrefix(text, " ")) {
  }
  const bool negative = TakePrefix(text, "-");
  if (!negative) TakePrefix(text, "+");
  const bool hex = forms == NumberForms::kDecimalOrHex &&
                   (TakePrefix(text, "0x") || TakePrefix(text, "0X") || TakePrefix(text, "$") ||
                    TakePrefix(text, "x") || TakePrefix(text, "X"));
  if (text.empty()) return std::nullopt;
  // The largest magnitude each form may reach: 32 bits of pattern, or that
  // of -2147483648.
  const std::uint64_t largest = hex ? 0xFFFFFFFFu : 0x80000000u;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    if (value > largest) return std::nullopt;
  }
  if (hex) {
    // Modulo 2^32: "-$1" is -1, "-$FFFFFFFF" is 1.
    const auto pattern = static_cast<std::uint32_t>(value);
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }
  if (!negative && value == largest) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value));
}

}  // namespace tollimar::text
