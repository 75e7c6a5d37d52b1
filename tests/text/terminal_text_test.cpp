// Text made inert with nothing kept, as the start-at-login messages show a
// path; tollimar-update's tests hold the table of what it keeps (tabs, line
// ends).
#include "text/terminal_text.h"

#include <gtest/gtest.h>

namespace tollimar::text {
namespace {

TEST(InertOnTerminal, WithNothingKeptReplacesEveryControl) {
  EXPECT_EQ(InertOnTerminal("/home/олена/a b"), "/home/олена/a b");
  EXPECT_EQ(InertOnTerminal("/a\nb\tc\rd\r\n"), "/a\uFFFDb\uFFFDc\uFFFDd\uFFFD\uFFFD");
  EXPECT_EQ(InertOnTerminal("/\x1B[2J"), "/\uFFFD[2J");
  EXPECT_EQ(InertOnTerminal("/a\x7F"), "/a\uFFFD");
  EXPECT_EQ(InertOnTerminal("/a\xC2\x9B"), "/a\uFFFD");
  EXPECT_EQ(InertOnTerminal("/caf\xE9!"), "/caf\uFFFD!");
  // What is kept stays, and a CR before a kept line feed with it.
  EXPECT_EQ(InertOnTerminal("a\tb\r\nc\rd", U"\t\n"), "a\tb\r\nc\uFFFDd");
  EXPECT_EQ(InertOnTerminal("a\r\nb", U"\t"), "a\uFFFD\uFFFDb");
}

}  // namespace
}  // namespace tollimar::text
