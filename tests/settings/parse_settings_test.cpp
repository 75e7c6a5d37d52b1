/*
 * Runs ParseSettings on bytes held in memory and compares the effects and the error with what each
 * case expects. Most tests are tables whose rows go through ExpectParsed one at a time. The last
 * test also needs Applied, which replays a list of effects into an Outcome, because a long list
 * may be shortened and then only its result is fixed. The tests share constants but no state that
 * changes, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "settings/settings_file.h"
#include "tests/settings/effect_printing.h"

namespace tollimar::settings {
namespace {

struct ParseCase {
  // Appears in the failure message, so it has to tell the row from its neighbours.
  const char* name;
  std::string bytes;
  // Compared element by element, so the order of the effects counts as well as their values.
  std::vector<Effect> effects;
  // The exact message; nothing when the bytes are read to their end.
  std::optional<std::string> error;
};

const Options kNone{false, false, false};

// Uses EXPECT rather than ASSERT, so one bad row shows all its differences and the rows after it
// still run.
void ExpectParsed(const ParseCase& c) {
  // Every row fails on the same lines below, so without the trace a failure would not say which
  // row it came from.
  SCOPED_TRACE(c.name);
  const ReadResult result = ParseSettings(c.bytes);
  // Bytes that were handed over count as an existing file, even when there are none, as in the
  // "empty file" row.
  EXPECT_TRUE(result.exists);
  EXPECT_EQ(result.effects, c.effects);
  EXPECT_EQ(result.error, c.error);
  // The two ways to ask whether reading stopped early have to agree: readToEnd() is true exactly
  // when there is no error.
  EXPECT_EQ(result.readToEnd(), !c.error.has_value());
}

TEST(ParseSettingsTest, Examples) {
  // Several rows end without a line break, so they also check that the last line is not lost. In
  // "option=2 1" the characters 2 and space leave their boxes clear, and the 1 in third place
  // checks periodicUpdate.
  const ParseCase cases[] = {
      {"as Save writes it", "domain=ABC123\r\ntime=60\r\noption=011\r\n",
       {DomainCode{"ABC123"}, Interval{60}, Options{false, true, true}}, {}},
      {"tray and timer every 15 minutes", "domain=ABC123\r\ntime=15\r\noption=101\r\n",
       {DomainCode{"ABC123"}, Interval{15}, Options{true, false, true}}, {}},
      {"one option character", "option=1", {Options{true, false, false}}, {}},
      {"no option characters", "option=", {kNone}, {}},
      {"characters after the third ignored", "option=1111", {Options{true, true, true}}, {}},
      {"only 1 checks a box", "option=2 1", {Options{false, false, true}}, {}},
      {"option without = uses the first three characters", "1option",
       {Options{true, false, false}}, {}},
      {"any order", "time=30\r\ndomain=X\r\n", {Interval{30}, DomainCode{"X"}}, {}},
      {"a later line overrides: both in order", "time=1\r\ntime=2\r\n",
       {Interval{1}, Interval{2}}, {}},
      {"other lines ignored", "# my settings\r\n[general]\r\ndomain=X\r\n",
       {DomainCode{"X"}}, {}},
      {"words match in exact case only", "Domain=X\r\nTIME=abc\r\nOption=111\r\n", {}, {}},
      {"domain value untrimmed", "domain=  A B \t", {DomainCode{"  A B \t"}}, {}},
      {"domain value after the first =", "domain==x=y", {DomainCode{"=x=y"}}, {}},
      {"domain line without = gives the whole line", "mydomain", {DomainCode{"mydomain"}}, {}},
      {"domain bytes kept as they are", "domain=\xC6\x92", {DomainCode{"\xC6\x92"}}, {}},
      {"spaces before the number", "time=   15", {Interval{15}}, {}},
      {"hexadecimal interval", "time=$0F\r\ntime=0x10", {Interval{15}, Interval{16}}, {}},
      {"interval at the lower limit", "time=-2147483648", {Interval{-2147483647 - 1}}, {}},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

// A line is handled by the first of "domain", "time", "option" it contains,
// in that order; a file written by Save reads back as written.
TEST(ParseSettingsTest, FirstWordDecides) {
  // The third row is the hardest: its first line contains all three words but gives a single
  // DomainCode, and the lines after it are still read as an interval and as options.
  const ParseCase cases[] = {
      {"domain code containing time", "domain=timeless", {DomainCode{"timeless"}}, {}},
      {"domain code containing option", "domain=xoption=111", {DomainCode{"xoption=111"}}, {}},
      {"domain code containing both", "domain=time option=111\r\ntime=5\r\noption=000\r\n",
       {DomainCode{"time option=111"}, Interval{5}, kNone}, {}},
      {"domain wins even when later in the line", "option=111 domain",
       {DomainCode{"111 domain"}}, {}},
      {"time wins over option", "option=1 time", {}, "'1 time' is not a valid integer value"},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

TEST(ParseSettingsTest, LineBreaks) {
  // Dropping a CR joins the text on both sides of it: "time=1\r2" gives 12, and a file with CRs
  // alone is one long domain line. After Ctrl-Z nothing is read, so the "time=xx" behind it raises
  // no error.
  const ParseCase cases[] = {
      {"empty file", "", {}, {}},
      {"only breaks", "\r\n\n\r\n", {}, {}},
      {"LF alone ends lines", "domain=A\ntime=5\noption=111\n",
       {DomainCode{"A"}, Interval{5}, Options{true, true, true}}, {}},
      {"last line without a break", "domain=A\r\ntime=5",
       {DomainCode{"A"}, Interval{5}}, {}},
      {"lone CR dropped from the text", "domain=A\rB\r\ntime=1\r2\n",
       {DomainCode{"AB"}, Interval{12}}, {}},
      {"CR before CR LF dropped", "domain=A\r\r\n", {DomainCode{"A"}}, {}},
      {"CR at the very end dropped", "time=7\r", {Interval{7}}, {}},
      {"lone CRs do not end lines", "domain=A\rtime=5\roption=111\r",
       {DomainCode{"Atime=5option=111"}}, {}},
      {"Ctrl-Z ends the data", "domain=A\r\n\x1Atime=xx\r\n", {DomainCode{"A"}}, {}},
      {"Ctrl-Z inside a line", "domain=A\x1A" "B\r\n", {DomainCode{"A"}}, {}},
      {"Ctrl-Z first", "\x1A" "domain=A", {}, {}},
      {"NUL is text", std::string("domain=A\0B", 10), {DomainCode{std::string("A\0B", 3)}}, {}},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

// A bad interval stops reading at its line; the values before it stay.
TEST(ParseSettingsTest, BadIntervalStopsReading) {
  // In the second row the domain code is kept, "abc" stops the reading, and the valid option line
  // after it gives no effect. The expected messages quote the value with its blanks, so a trailing
  // space or a tab stays visible.
  const ParseCase cases[] = {
      {"no digits", "time=", {}, "'' is not a valid integer value"},
      {"values before kept, lines after skipped", "domain=A\r\ntime=abc\r\noption=111\r\n",
       {DomainCode{"A"}}, "'abc' is not a valid integer value"},
      {"trailing blank", "time=15 ", {}, "'15 ' is not a valid integer value"},
      {"tab before the number", "time=\t15", {}, "'\t15' is not a valid integer value"},
      {"one over the upper limit", "time=2147483648", {},
       "'2147483648' is not a valid integer value"},
      {"nine hexadecimal digits", "time=$100000000", {},
       "'$100000000' is not a valid integer value"},
      {"whole line when there is no =", "timeout 5", {},
       "'timeout 5' is not a valid integer value"},
      {"Cyrillic text shown in UTF-8", "time=\xF5\xE2", {}, "'хв' is not a valid integer value"},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

TEST(ParseSettingsTest, ReadsLinesOfAnyLength) {
  // 1 << 20 is 1048576 bytes. The short interval line after it shows that the parser finds its
  // place again behind a long line.
  const std::string code(1 << 20, 'A');
  const ReadResult result = ParseSettings("domain=" + code + "\r\ntime=5");
  EXPECT_EQ(result.effects, (std::vector<Effect>{DomainCode{code}, Interval{5}}));
}

// Only the start of a line's value is kept: a domain code up to the limit,
// and a number however long.
TEST(ParseSettingsTest, LongValues) {
  // The letter A serves both uses below: it is a plain domain code, and without a hexadecimal
  // prefix it is no number, so "time=" followed by it must fail.
  const std::string longest(kLongestDomainCode, 'A');
  // The size is spelled out in the message, so a change of kLongestDomainCode has to be matched
  // here.
  const std::string tooLong = "The domain code is longer than 1 MiB";
  // What counts towards the limit is the value after the first =, without CRs. That is why "domain
  // " with a long text before the = still gives ABC, while one B too many after it stops the
  // reading and "time=6" is never reached. Spaces and leading zeros of a number do not use up the
  // limit, so 15 is found behind more than two full lengths of them. A bad number over the limit
  // loses its "BC" to an ellipsis.
  const ParseCase cases[] = {
      {"a domain code at the limit", "domain=" + longest + "\r\ntime=5", {DomainCode{longest}, Interval{5}}, {}},
      {"a CR does not count", "domain=" + longest + "\r\r\n", {DomainCode{longest}}, {}},
      {"one byte over the limit stops reading", "time=5\r\ndomain=" + longest + "B\r\ntime=6",
       {Interval{5}}, tooLong},
      {"the word after the value", "x=" + longest + "B domain\r\n", {}, tooLong},
      {"a long line before the = is not the value", "domain " + longest + "B=ABC\r\n", {DomainCode{"ABC"}}, {}},
      {"a time line with a long value before the =", "time " + longest + "=5", {Interval{5}}, {}},
      {"spaces and zeros before a number", "time=" + std::string(kLongestDomainCode, ' ') + "0000" +
           std::string(kLongestDomainCode, '0') + "15",
       {Interval{15}}, {}},
      {"leading zeros of a hexadecimal number", "time=$" + std::string(kLongestDomainCode + 1, '0') + "1F",
       {Interval{31}}, {}},
      {"a bad number at the limit quoted whole", "time=" + longest, {}, "'" + longest + "' is not a valid integer value"},
      {"a longer bad number quoted as far as the limit", "time=" + longest + "BC", {},
       "'" + longest + "\u2026' is not a valid integer value"},
      {"options of a long line", "option=101" + longest, {Options{true, false, true}}, {}},
  };
  for (const ParseCase& c : cases) ExpectParsed(c);
}

// What the window is left with once it has applied effects in order: the
// last domain code, interval and options (the timer follows the last two).
struct Outcome {
  // In all three members, nothing means that no effect of that kind came, which differs from an
  // empty code or from options that are all clear.
  std::optional<DomainCode> code;
  std::optional<Interval> interval;
  std::optional<Options> options;
  bool operator==(const Outcome&) const = default;
};

// A later effect overwrites an earlier one of its kind: Interval{5}, Interval{6} leaves 6. An
// empty list leaves all three members without a value.
Outcome Applied(const std::vector<Effect>& effects) {
  Outcome outcome;
  for (const Effect& effect : effects) {
    // The lambda is instantiated for each kind in the variant. Its parameter is a const reference,
    // so the type has to be decayed first; otherwise no comparison below would match and the
    // outcome would stay empty.
    std::visit([&outcome](const auto& one) {
      using Kind = std::decay_t<decltype(one)>;
      // The if has to be constexpr, since the assignment does not compile for the other kinds.
      if constexpr (std::is_same_v<Kind, DomainCode>) outcome.code = one;
      if constexpr (std::is_same_v<Kind, Interval>) outcome.interval = one;
      if constexpr (std::is_same_v<Kind, Options>) outcome.options = one;
    }, effect);
  }
  return outcome;
}

// Adds nothing between the copies, so lines must bring its own line breaks. Zero or fewer times
// gives an empty string.
std::string Repeated(std::string_view lines, int times) {
  std::string bytes;
  for (int i = 0; i < times; ++i) bytes += lines;
  return bytes;
}

// Lets GoogleTest show a failed comparison in words, such as "code X, interval 6, options
// Options{001}".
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
  // In the second row B replaces A and D replaces C, as each follows directly on the other, but B
  // stays because an interval stands between it and the next code. Intervals are not merged that
  // way: 5, 6, 5 stays three effects. The rows with 100000 or more lines leave effects empty, and
  // in the last of them "time=7" comes after the error, so the interval stays 6.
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
      {"two intervals in turn", "option=001\n" + Repeated("time=5\ntime=6\n", 100000) + "domain=X\n", {},
       {DomainCode{"X"}, Interval{6}, Options{false, false, true}}, {}},
      {"every kind in turn", Repeated("domain=A\ntime=1\noption=100\ndomain=B\ntime=2\noption=011\n", 50000), {},
       {DomainCode{"B"}, Interval{2}, Options{false, true, true}}, {}},
      {"a bad line after many", Repeated("time=5\noption=1\ntime=6\noption=0\n", 50000) + "time=x\ntime=7\n", {},
       {{}, Interval{6}, Options{false, false, false}}, "'x' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = ParseSettings(c.bytes);
    // Holds for every row, however many lines its bytes have.
    EXPECT_LE(result.effects.size(), kFileOrderEffects);
    // A folded list is not compared, so these rows do not fix which effects remain or in what
    // order, only what they lead to.
    if (!c.effects.empty()) {
      EXPECT_EQ(result.effects, c.effects);
    }
    // Catches a shortened list that dropped the last effect of some kind or put it before an older
    // one.
    EXPECT_EQ(Applied(result.effects), c.outcome);
    EXPECT_EQ(result.error, c.error);
  }
}

}  // namespace
}  // namespace tollimar::settings
