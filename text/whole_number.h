#pragma once
// The one whole-number rule: the settings file's interval and the interval
// field alike.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tollimar::text {

enum class NumberForms {
  kDecimal,       // decimal digits only, as a user types them
  kDecimalOrHex,  // also hexadecimal after "$", "x", "X", "0x" or "0X", as the settings file allows
};

// Leading spaces (not tabs), one optional "+" or "-", then the digits of one
// of the forms; nothing may follow, not even a blank. Decimal must lie in
// -2147483648..2147483647; hexadecimal is a 32-bit pattern read as signed
// ("$FFFFFFFF" is -1; leading zeros do not count against its eight digits),
// and a sign before it negates the pattern. Nothing when the text is not
// such a number. A byte above 127 is never a digit, so text in any
// single-byte or UTF-8 encoding may be given.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text, NumberForms forms = NumberForms::kDecimalOrHex);

}  // namespace tollimar::text
