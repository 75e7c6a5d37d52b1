// Which outcomes a screen reader speaks unasked. Each row is a run of
// updates, each with who started it, where the window was and the status
// line's new text, and whether it was announced.
#include "update/outcome_announcement.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tollimar {
namespace {

constexpr UpdateStarter kUser = UpdateStarter::kUser;
constexpr UpdateStarter kProgram = UpdateStarter::kProgram;
constexpr WindowPresence kActive{.shown = true, .active = true};
constexpr WindowPresence kBehind{.shown = true, .active = false};  // shown, another window has the focus
constexpr WindowPresence kHidden{.shown = false, .active = false};  // in the tray, or not yet shown at start

struct Update {
  UpdateStarter starter;
  WindowPresence window;
  std::string text;
  bool announced;
};

struct Case {
  std::string name;
  std::vector<Update> updates;

  friend void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }
};

const std::string kSet = "Адресу встановлено";
const std::string kLost = "Відсутній зв’язок";

std::vector<Case> Cases() {
  return {
      {"Connect is announced every time, the same text too, active or not",
       {{kUser, kActive, kSet, true}, {kUser, kActive, kSet, true}, {kUser, kBehind, kSet, true}}},
      {"a tick is announced when its text is new",
       {{kProgram, kActive, kSet, true}, {kProgram, kActive, kSet, false}, {kProgram, kActive, kLost, true},
        {kProgram, kActive, kSet, true}}},
      {"a tick after Connect with the same text is quiet",
       {{kUser, kActive, kSet, true}, {kProgram, kActive, kSet, false}}},
      {"a tick while another window is active is quiet, and counts as shown",
       {{kProgram, kBehind, kLost, false}, {kProgram, kActive, kLost, false}, {kProgram, kActive, kSet, true}}},
      {"nothing while hidden in the tray, not even the user's, and what was shown there counts",
       {{kProgram, kHidden, kLost, false}, {kUser, kHidden, kLost, false}, {kProgram, kActive, kLost, false},
        {kProgram, kActive, kSet, true}}},
      {"connect at start, before the window is shown, is quiet",
       {{kProgram, kHidden, kSet, false}, {kUser, kActive, kSet, true}}},
      {"a first tick with an empty text is not new", {{kProgram, kActive, "", false}}},
  };
}

class AnnouncementTable : public testing::TestWithParam<Case> {};

TEST_P(AnnouncementTable, AnnouncesWhatTheRuleSays) {
  OutcomeAnnouncement announcement;
  int index = 0;
  for (const Update& update : GetParam().updates) {
    EXPECT_EQ(announcement.onOutcome(update.starter, update.window, update.text), update.announced)
        << "update " << index << ": " << update.text;
    ++index;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AnnouncementTable, testing::ValuesIn(Cases()), RowName());

}  // namespace
}  // namespace tollimar
