/*
 * Holds expected results for both directions of the settings text, as plain data with no check of
 * its own. Four of the tables pair file bytes with the effects and the error of reading them,
 * WholeNumbers pairs the text of one interval with its number, and Formats pairs settings with the
 * bytes written for them. Each call builds a new vector, so a caller has to keep the result while
 * it uses references to its rows.
 */
#pragma once
// The tables of cases of the settings text: the unit tests check each row,
// and the fuzz seed generator writes the short ones as seeds of the settings
// target.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_format.h"

namespace tollimar::settings::tables {

// Bytes of a file, and what parsing them must give.
struct ParseCase {
  const char* name;
  // A std::string rather than a pointer, because a row may hold a NUL byte, which would end a C
  // string early.
  std::string bytes;
  // In the order of the lines that gave them. A row with an error lists the effects of the lines
  // before the bad one.
  std::vector<Effect> effects;
  std::optional<std::string> error;
};

// What an option line with no box checked gives. A file without an option line gives no Options
// effect at all, so {} and {kNone} are different expectations.
inline const Options kNone{false, false, false};

inline std::vector<ParseCase> Examples() {
  // The characters after "option=" set startMinimised, connectAtStart and periodicUpdate in that
  // order: "011" gives false, true, true. A line without = is its own value, so "1option" is read
  // from "1op", where only the first character is 1. The lowest interval is spelled -2147483647 -
  // 1 because 2147483648 does not fit an int, and a minus sign applies only after the literal is
  // read.
  return {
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
}

// A line is handled by the first of "domain", "time", "option" it contains,
// in that order; a file written by Save reads back as written.
inline std::vector<ParseCase> FirstWordDecides() {
  // Take "domain=xoption=111": domain decides, and the value is all that follows the first =, so
  // "xoption=111" comes out whole. In "option=1 time" the word time decides, and its value "1
  // time" fails as a number.
  return {
      {"domain code containing time", "domain=timeless", {DomainCode{"timeless"}}, {}},
      {"domain code containing option", "domain=xoption=111", {DomainCode{"xoption=111"}}, {}},
      {"domain code containing both", "domain=time option=111\r\ntime=5\r\noption=000\r\n",
       {DomainCode{"time option=111"}, Interval{5}, kNone}, {}},
      {"domain wins even when later in the line", "option=111 domain",
       {DomainCode{"111 domain"}}, {}},
      {"time wins over option", "option=1 time", {}, "'1 time' is not a valid integer value"},
  };
}

inline std::vector<ParseCase> LineBreaks() {
  // Some literals are split, as in "\x1A" "domain=A", because a hexadecimal escape takes in every
  // hex digit after it, and d is one. The NUL row has to give its length itself: seven bytes of
  // "domain=", then A, NUL and B make 10.
  return {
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
}

// A bad interval stops reading at its line; the values before it stay.
inline std::vector<ParseCase> BadIntervals() {
  // Only spaces may stand before the number, and nothing after it. "timeout 5" is an interval line
  // because it contains time. The bytes F5 E2 are two Cyrillic letters in code page 1251, which
  // the message has to show converted.
  return {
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
}

// The text of a "time" value, and the number it makes.
struct NumberCase {
  const char* text;
  std::optional<std::int32_t> value;  // nothing: not a whole number
};

// The range is not symmetric: "-2147483648" is a number, while "+2147483648" is one too many.
inline constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

inline std::vector<NumberCase> WholeNumbers() {
  // Hexadecimal digits fill a 32-bit pattern that is then read as signed, so $FFFFFFFF gives -1
  // and a ninth significant digit does not fit. A minus negates that result: -$FFFFFFFF gives 1,
  // and -$80000000 stays kMin, since its opposite is out of range. The sign comes before the
  // prefix, which is why "$-1" is refused.
  return {
      // Decimal.
      {"0", 0},
      {"60", 60},
      {"+60", 60},
      {"-60", -60},
      {"-0", 0},
      {"   7", 7},
      {"007", 7},
      {"00000000002147483647", kMax},
      {"2147483647", kMax},
      {"2147483648", std::nullopt},
      {"+2147483648", std::nullopt},
      {"-2147483648", kMin},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Hexadecimal, every prefix.
      {"$0", 0},
      {"$FF", 255},
      {"$ff", 255},
      {"x1F", 31},
      {"X1f", 31},
      {"0x10", 16},
      {"0X10", 16},
      {"  $A", 10},
      {"$7FFFFFFF", kMax},
      {"$80000000", kMin},
      {"$FFFFFFFF", -1},
      {"$100000000", std::nullopt},
      {"$FFFFFFFF0", std::nullopt},
      {"$000000001", 1},  // leading zeros are not significant digits
      // A sign before hexadecimal negates the 32-bit pattern.
      {"-$1", -1},
      {"+$1", 1},
      {"-0x10", -16},
      {"-$FFFFFFFF", 1},
      {"-$80000000", kMin},
      // Not whole numbers.
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {"\t1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\t", std::nullopt},
      {"1a", std::nullopt},
      {"a", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1x1", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"0x", std::nullopt},
      {"$G", std::nullopt},
      {"$1 ", std::nullopt},
      {"$ 1", std::nullopt},
      {"$-1", std::nullopt},
      {"$0x1", std::nullopt},
      {"00x1", std::nullopt},
      {"\xB9" "1", std::nullopt},  // numero sign in code page 1251
  };
}

// The file as Save writes it for the example settings.
inline const std::string kExample = "domain=ABC123\r\ntime=60\r\noption=011\r\n";

// Settings, and the bytes Save writes for them.
struct FormatCase {
  const char* name;
  SavedSettings values;
  std::string bytes;
};

inline std::vector<FormatCase> Formats() {
  // Bytes have to be compared as unsigned when the code is trimmed: as a signed char, 0xA0 is -96
  // and would be taken for one of the low bytes. Reading does not trim, so " A B " is written as
  // "A B" and reads back in that shorter form.
  return {
      {"the example", {"ABC123", 60, false, true, true}, kExample},
      {"code trimmed of bytes 0 to 32", {"\t \x01" "ABC\r\n ", 1, true, true, true},
       "domain=ABC\r\ntime=1\r\noption=111\r\n"},
      {"spaces inside kept", {" A B ", 0, false, false, false},
       "domain=A B\r\ntime=0\r\noption=000\r\n"},
      {"bytes above 127 are not trimmed", {"\xA0\xC6\xA0", 5, true, false, false},
       "domain=\xA0\xC6\xA0\r\ntime=5\r\noption=100\r\n"},
      {"empty code", {"", 60, false, false, false}, "domain=\r\ntime=60\r\noption=000\r\n"},
      {"negative interval", {"A", -2147483647 - 1, false, false, true},
       "domain=A\r\ntime=-2147483648\r\noption=001\r\n"},
  };
}

}  // namespace tollimar::settings::tables
