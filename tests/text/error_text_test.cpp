// The error box's full stop, shared by the window and tollimar-update.
#include "text/error_text.h"

#include <gtest/gtest.h>

namespace tollimar::text {
namespace {

// A full stop is 0x2E. A bracket (0x29) and a hyphen (0x2D) sort below it and stay bare, while a
// slash (0x2F) gets one. The last two non-empty rows end in UTF-8 bytes from 0x80 up, which a
// comparison as signed char would put below the stop. An empty message stays empty.
TEST(ErrorBoxText, AddsAFullStopAfterCharactersThatSortAboveIt) {
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {
      {"File not found", "File not found."},
      {"I/O error 112", "I/O error 112."},
      {"'abc' is not a valid integer value", "'abc' is not a valid integer value."},
      {"'x.' is not a valid integer value", "'x.' is not a valid integer value."},
      {"ends in a full stop.", "ends in a full stop."},
      {"ends in a bracket)", "ends in a bracket)"},
      {"ends in a slash/", "ends in a slash/."},
      {"ends in a hyphen-", "ends in a hyphen-"},
      {"ends in Cyrillic я", "ends in Cyrillic я."},
      {"ends in a right quotation mark ’", "ends in a right quotation mark ’."},
      {"", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(ErrorBoxText(row.message), row.shown);
  }
}

}  // namespace
}  // namespace tollimar::text
