#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "settings/settings_file.h"

namespace tollimar::settings {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct NumberCase {
  const char* text;
  std::optional<std::int32_t> value;  // nothing: not a whole number
};

TEST(WholeNumberTest, Converts) {
  const NumberCase cases[] = {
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
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ParseWholeNumber(c.text), c.value);
  }
}

// NUL is a character like any other: nothing may follow the digits.
TEST(WholeNumberTest, RejectsNulAfterDigits) {
  EXPECT_EQ(ParseWholeNumber(std::string_view("15\0", 3)), std::nullopt);
}

struct MessageCase {
  int systemError;
  const char* message;
};

TEST(IoErrorMessageTest, MapsSystemErrors) {
  const MessageCase cases[] = {
      {ENOENT, "File not found"},
      {ENOTDIR, "Invalid filename"},
      {ENAMETOOLONG, "Invalid filename"},
      {EMFILE, "Too many open files"},
      {ENFILE, "Too many open files"},
      {EACCES, "File access denied"},
      {EPERM, "File access denied"},
      {EROFS, "File access denied"},
      {EISDIR, "File access denied"},
      {ENOSPC, "Disk full"},
      {EDQUOT, "Disk full"},
      // Everything else shows the system's own number; EIO is 5 on Linux,
      // which must not turn into "File access denied".
      {EIO, "I/O error 5"},
      {EFBIG, "I/O error 27"},
      {ELOOP, "I/O error 40"},
      {EWOULDBLOCK, "I/O error 11"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.systemError);
    EXPECT_EQ(IoErrorMessage(c.systemError), c.message);
  }
}

}  // namespace
}  // namespace tollimar::settings
