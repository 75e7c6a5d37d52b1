#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "settings/settings_format.h"
#include "text/whole_number.h"
#include "tests/settings/effect_printing.h"
#include "tests/settings/format_cases.h"

namespace tollimar::settings {
namespace {

using tables::FormatCase;
using tables::NumberCase;
using tables::ParseCase;
using text::ParseWholeNumber;

TEST(WholeNumberTest, Converts) {
  for (const NumberCase& c : tables::WholeNumbers()) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ParseWholeNumber(c.text), c.value);
  }
}

// NUL is a character like any other: nothing may follow the digits.
TEST(WholeNumberTest, RejectsNulAfterDigits) {
  EXPECT_EQ(ParseWholeNumber(std::string_view("15\0", 3)), std::nullopt);
}

void ExpectParsed(const ParseCase& c) {
  SCOPED_TRACE(c.name);
  const ReadResult result = ParseSettings(c.bytes);
  EXPECT_TRUE(result.exists);
  EXPECT_EQ(result.effects, c.effects);
  EXPECT_EQ(result.error, c.error);
  EXPECT_EQ(result.readToEnd(), !c.error.has_value());
}

TEST(ParseSettingsTest, Examples) {
  for (const ParseCase& c : tables::Examples()) ExpectParsed(c);
}

// A line is handled by the first of "domain", "time", "option" it contains,
// in that order; a file written by Save reads back as written.
TEST(ParseSettingsTest, FirstWordDecides) {
  for (const ParseCase& c : tables::FirstWordDecides()) ExpectParsed(c);
}

TEST(ParseSettingsTest, LineBreaks) {
  for (const ParseCase& c : tables::LineBreaks()) ExpectParsed(c);
}

// A bad interval stops reading at its line; the values before it stay.
TEST(ParseSettingsTest, BadIntervalStopsReading) {
  for (const ParseCase& c : tables::BadIntervals()) ExpectParsed(c);
}

// Lines of any length up to the file's limit; a file over it gives nothing.
TEST(ParseSettingsTest, LongValues) {
  // A value that fills the file up to its limit, behind a prefix of that length.
  const auto filling = [](std::size_t prefix, std::size_t suffix = 0) {
    return std::string(kLargestFile - prefix - suffix, 'A');
  };
  const std::string code = filling(7 + 8);
  const ParseCase cases[] = {
      {"a domain code that fills the file", "domain=" + code + "\r\ntime=5", {DomainCode{code}, Interval{5}}, {}},
      {"one byte over the limit", "domain=" + code + "\r\ntime=5" + "\n", {}, kFileTooLarge},
      {"a CR does not count", "domain=" + filling(7 + 3) + "\r\r\n", {DomainCode{filling(7 + 3)}}, {}},
      {"the word after the value", "x=" + filling(2 + 7) + " domain", {DomainCode{filling(2 + 7) + " domain"}}, {}},
      {"a long line before the = is not the value", "domain " + filling(7 + 6) + "=ABC\r\n",
       {DomainCode{"ABC"}}, {}},
      {"a time line with a long value before the =", "time " + filling(5 + 2) + "=5", {Interval{5}}, {}},
      {"spaces and zeros before a number", "time=" + std::string(kLargestFile / 2, ' ') + "0000" +
           std::string(kLargestFile / 2 - 11, '0') + "15",
       {Interval{15}}, {}},
      {"leading zeros of a hexadecimal number", "time=$" + std::string(kLargestFile - 8, '0') + "1F",
       {Interval{31}}, {}},
      {"a long bad number quoted whole", "time=" + filling(5), {}, "'" + filling(5) + "' is not a valid integer value"},
      {"options of a long line", "option=101" + filling(10), {Options{true, false, true}}, {}},
      {"a file over the limit is not read at all", "domain=A\r\n" + std::string(kLargestFile, '#'), {},
       kFileTooLarge},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

// What the window is left with once it has applied effects in order: the
// last domain code, interval and options (the timer follows the last two).
struct Outcome {
  std::optional<DomainCode> code;
  std::optional<Interval> interval;
  std::optional<Options> options;
  bool operator==(const Outcome&) const = default;
};

Outcome Applied(const std::vector<Effect>& effects) {
  Outcome outcome;
  for (const Effect& effect : effects) {
    std::visit([&outcome](const auto& one) {
      using Kind = std::decay_t<decltype(one)>;
      if constexpr (std::is_same_v<Kind, DomainCode>) outcome.code = one;
      if constexpr (std::is_same_v<Kind, Interval>) outcome.interval = one;
      if constexpr (std::is_same_v<Kind, Options>) outcome.options = one;
    }, effect);
  }
  return outcome;
}

std::string Repeated(std::string_view lines, int times) {
  std::string bytes;
  for (int i = 0; i < times; ++i) bytes += lines;
  return bytes;
}

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "code " << (outcome.code ? outcome.code->code : "none") << ", interval "
       << (outcome.interval ? std::to_string(outcome.interval->minutes) : "none") << ", options ";
  if (outcome.options) {
    PrintTo(*outcome.options, out);
  } else {
    *out << "none";
  }
}

// A file of many lines gives few effects, whatever its size, and they leave
// the window as all the lines would: effects that change nothing after the
// one before them go, and a longer list is folded to the last of each kind.
TEST(ParseSettingsTest, ManyLinesGiveFewEffects) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Effect> effects;  // empty: only the outcome is checked
    Outcome outcome;
    std::optional<std::string> error;
  } cases[] = {
      {"the same line again and again", Repeated("time=5\r\n", 100000), {Interval{5}}, {{}, Interval{5}, {}}, {}},
      {"each domain code replaced by the next", "domain=A\ndomain=B\ntime=5\ndomain=C\ndomain=D\n",
       {DomainCode{"B"}, Interval{5}, DomainCode{"D"}}, {DomainCode{"D"}, Interval{5}, {}}, {}},
      {"a line back to the value before it still counts", "time=5\ntime=6\ntime=5\n",
       {Interval{5}, Interval{6}, Interval{5}}, {{}, Interval{5}, {}}, {}},
      {"two intervals in turn", "option=001\n" + Repeated("time=5\ntime=6\n", 70000) + "domain=X\n", {},
       {DomainCode{"X"}, Interval{6}, Options{false, false, true}}, {}},
      {"every kind in turn", Repeated("domain=A\ntime=1\noption=100\ndomain=B\ntime=2\noption=011\n", 19000), {},
       {DomainCode{"B"}, Interval{2}, Options{false, true, true}}, {}},
      {"a bad line after many", Repeated("time=5\noption=1\ntime=6\noption=0\n", 30000) + "time=x\ntime=7\n", {},
       {{}, Interval{6}, Options{false, false, false}}, "'x' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = ParseSettings(c.bytes);
    EXPECT_LE(result.effects.size(), kFileOrderEffects);
    if (!c.effects.empty()) {
      EXPECT_EQ(result.effects, c.effects);
    }
    EXPECT_EQ(Applied(result.effects), c.outcome);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(FormatSettingsTest, WritesThreeLines) {
  for (const FormatCase& c : tables::Formats()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSettings(c.values), c.bytes);
  }
}

}  // namespace
}  // namespace tollimar::settings
