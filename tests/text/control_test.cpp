// Which characters count as controls, and what a caller's allowance lets
// through: only C0 characters can be allowed.
#include "text/control.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tollimar::text {
namespace {

// One row pairs a character with the allowance passed beside it and the verdict expected from
// IsControl.
struct ControlCase {
  const char* name;
  char32_t c;
  // Read as a set of single characters, not a range: allowing tab still leaves line feed a
  // control.
  std::u32string_view allowed;
  bool control;
};

// Rows sit on both sides of each edge: 0x1F is a control and 0x20 is not, 0x7E is not and 0x7F is,
// 0x9F is and 0xA0 is not.
constexpr ControlCase kCases[] = {
    {"NUL", U'\0', U"", true},
    {"tab", U'\t', U"", true},
    {"tab allowed", U'\t', U"\t", false},
    {"line feed with only tab allowed", U'\n', U"\t", true},
    {"escape", U'\x1B', U"\t\n", true},
    {"last C0", U'\x1F', U"", true},
    {"space", U' ', U"", false},
    {"tilde", U'~', U"", false},
    {"DEL", U'\x7F', U"", true},
    {"DEL cannot be allowed", U'\x7F', U"\x7F", true},
    {"first C1", U'\x80', U"", true},
    {"CSI", U'\x9B', U"", true},
    {"C1 cannot be allowed", U'\x9B', U"\x9B", true},
    {"last C1", U'\x9F', U"", true},
    {"no-break space", U'\xA0', U"", false},
    {"Cyrillic", U'\x0416', U"", false},
    {"line separator", U'\x2028', U"", false},
    {"replacement character", U'\xFFFD', U"", false},
};

TEST(IsControl, Table) {
  for (const ControlCase& row : kCases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsControl(row.c, row.allowed), row.control);
  }
}

}  // namespace
}  // namespace tollimar::text
