// The decimal form of the whole-number rule, as the interval field reads what
// a user types; the settings' tests hold the full table of both forms.
#include "text/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tollimar::text {
namespace {

TEST(WholeNumberDecimal, TakesDecimalOnly) {
  const struct {
    std::string_view text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"60", 60},          {"  -7", -7},        {"+007", 7},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt}, {"$1F", std::nullopt}, {"0x10", std::nullopt},
      {"x1", std::nullopt}, {"1 ", std::nullopt}, {"", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit in UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWholeNumber(c.text, NumberForms::kDecimal), c.value);
  }
  // Where both forms read the text, they agree.
  EXPECT_EQ(ParseWholeNumber("  -7"), -7);
  EXPECT_EQ(ParseWholeNumber("$1F"), 31);
}

}  // namespace
}  // namespace tollimar::text
