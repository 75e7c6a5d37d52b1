// Where the window and its icon go, on a clock the test moves by hand: each
// row is a desktop's story (trays that come late or go, hosts that never
// take the icon up, window managers that report minimises and restores of
// their own) as the events reach the tray state, with what it decides after
// each: the window's steps, where the window is, and the tray the icon is on.
#include "app/tray/tray_window_state.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Step = TrayWindowState::Step;
using tollimar::Clock;

// Plays each row of a table against a fresh TrayWindowState and, after every event, compares the
// steps it hands out and its view with what the row expects. Trays, Do and Wake build the events.
// The test body moves a local clock to the event's time, turns the event's Op into a call on the
// state, then takes the steps and reads the view. The state reads that same clock through a
// lambda, so the clock has to move before the call. Decisions carry over from one event to the
// next within a row, so an event's expectations hold only after those before it.
enum class Op {
  kTrays,          // the watcher's report: none / StatusNotifierItem host / XEmbed tray / both
  kHostAnew,       // a watcher or host came anew
  kSeen,           // the host took the item up
  kDropped,        // the host dropped the item
  kHide,           // Hide, start minimised
  kRestoreFromTray,  // a double click on the icon
  kBringForward,   // a second start of the program
  kClose,
  kMinimised,      // the window manager: minimised (from not minimised)
  kRestored,       // the window manager: not minimised (from minimised)
  kWake,           // the clock reaches the time; the state is woken if it is due
};

using Where = TrayWindowState::Place;

// One input and the full expectation after it. Fields a row leaves out keep their defaults and are
// compared all the same: no steps, on screen, no icon.
struct Event {
  Op op;
  int atMs = 0;  // since the start of the row; never earlier than the event before
  TrayPresence trays{};
  // Handed over only if a wake is due at atMs; in a row that wakes too early it has no effect.
  TrayWindowState::WindowFacts window{};  // for kWake: how the window is
  // What the state decides:
  std::vector<Step> steps;
  Where where = Where::kOnScreen;
  // Checked apart from where: within the loss grace the window is still in the tray while the icon
  // is on none.
  TrayKind icon = TrayKind::kNone;
};

// An answer that says there is no tray, which is not the same as no answer yet. The rows about
// unanswered trays send no report at all until one comes.
constexpr TrayPresence kNoTray{.answered = true};
constexpr TrayPresence kHost{.answered = true, .statusNotifierHost = true};
constexpr TrayPresence kXEmbed{.answered = true, .xembedTray = true};
// With both on offer the icon goes to the StatusNotifierItem host first, and moves to the XEmbed
// tray if that host has not taken it up 5000 ms later.
constexpr TrayPresence kBoth{.answered = true, .statusNotifierHost = true, .xembedTray = true};
// A minimised window still counts as visible here; the two facts are independent.
constexpr TrayWindowState::WindowFacts kMinimisedWindow{.minimised = true, .visible = true};
constexpr TrayWindowState::WindowFacts kNormalWindow{.minimised = false, .visible = true};
constexpr TrayKind kSni = TrayKind::kStatusNotifier;
constexpr TrayKind kXEmbedTray = TrayKind::kXEmbed;
constexpr TrayKind kNoIcon = TrayKind::kNone;

// The arguments from steps on are expectations, not input; the same holds for Do and Wake.
Event Trays(int atMs, TrayPresence trays, std::vector<Step> steps, Where where, TrayKind icon = kNoIcon) {
  return {.op = Op::kTrays, .atMs = atMs, .trays = trays, .steps = steps, .where = where, .icon = icon};
}
Event Do(Op op, int atMs, std::vector<Step> steps, Where where, TrayKind icon = kNoIcon) {
  return {.op = op, .atMs = atMs, .steps = steps, .where = where, .icon = icon};
}
// Rows often pair a wake one millisecond early with one on the deadline, such as 599 and 600,
// which pins the wait to the millisecond.
Event Wake(int atMs, TrayWindowState::WindowFacts window, std::vector<Step> steps, Where where,
           TrayKind icon = kNoIcon) {
  return {.op = Op::kWake, .atMs = atMs, .window = window, .steps = steps, .where = where, .icon = icon};
}

constexpr Step kWithdraw = Step::kWithdraw;
// Expected alone when a window on the screen is hidden without a tray. For a window that has to be
// shown again it comes before kShow, so that the window appears already minimised.
constexpr Step kMinimise = Step::kMinimise;
constexpr Step kShow = Step::kShow;
// Comes before kWithdraw when a waiting window goes into the tray, so the program's own minimise
// does not stay on it. A window the user minimised goes in with kWithdraw alone.
constexpr Step kClearMinimise = Step::kClearMinimise;
// From the tray this puts the window on screen at once. From waiting, the place changes only after
// the restore has been reported and has stood: reported at 510, it ends the wait at 1510.
constexpr Step kRestore = Step::kRestore;
// Also the place while a Hide still waits for the trays' first answer, while a user's minimise has
// not yet stood for 500 ms, and after closing.
constexpr Where kOnScreen = Where::kOnScreen;
// The icon may still be on a host in this place: the item stays up so that a host that reads it
// late can take the window in, as at 8000 after giving up at 5000.
constexpr Where kWaiting = Where::kWaiting;
constexpr Where kInTray = Where::kInTray;

struct StateCase {
  std::string name;
  std::vector<Event> events;
  // With false, a reported restore does not end the wait: restored at 2, the window still waits at
  // 60000. With true, a restore at 2000 ends it at 3000.
  bool reportsRestores = true;  // false: Wayland
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in StateCase's namespace;
// without it a failure would print the row as raw bytes.
void PrintTo(const StateCase& row, std::ostream* out) { *out << row.name; }

// The Name overloads turn enum values into text so that a failed comparison reads in words. There
// is no default case, so a compiler that warns about unhandled enumerators points here when one is
// added.
const char* Name(Step step) {
  switch (step) {
    case Step::kWithdraw:
      return "withdraw";
    case Step::kMinimise:
      return "minimise";
    case Step::kShow:
      return "show";
    case Step::kClearMinimise:
      return "clear minimise";
    case Step::kRestore:
      return "restore";
  }
  return "?";
}

// Joins the steps in order, so comparing two strings checks order and number as well: minimise
// then show gives "[minimise, show]", and no steps give "[]".
std::string Names(const std::vector<Step>& steps) {
  std::string names;
  for (const Step step : steps) names += std::string(names.empty() ? "" : ", ") + Name(step);
  return "[" + names + "]";
}

const char* Name(Where where) {
  switch (where) {
    case Where::kOnScreen:
      return "on screen";
    case Where::kWaiting:
      return "waiting for a tray";
    case Where::kInTray:
      return "in the tray";
  }
  return "?";
}

const char* Name(TrayKind kind) {
  switch (kind) {
    case TrayKind::kNone:
      return "nowhere";
    case TrayKind::kStatusNotifier:
      return "StatusNotifierItem";
    case TrayKind::kXEmbed:
      return "XEmbed";
  }
  return "?";
}

// The defaults, written out: the rows' times are the program's.
constexpr TrayWindowState::Timing kTiming{.lossGrace = 2500ms,
                                          .hostConfirm = 5000ms,
                                          .minimiseSettle = 500ms,
                                          .restoreSettle = 1000ms,
                                          .firstAnswerWait = 1000ms};

// Deadlines follow from kTiming: a minimise at 100 is acted on at 100 + 500 = 600, and a tray lost
// at 1000 is given up at 1000 + 2500 = 3500. A host that comes anew at 9000 starts its 5000 ms
// again and has until 14000. Once a host has failed to take the item up, a later Hide waits
// minimised until it does, instead of withdrawing the window at once.
const StateCase kCases[] = {
    {"Hide with a tray goes into it, and a double click brings it back",
     {Trays(0, kXEmbed, {}, kOnScreen),
      Do(Op::kHide, 10, {kWithdraw}, kInTray, kXEmbedTray),
      Do(Op::kRestoreFromTray, 20, {kRestore}, kOnScreen)}},
    {"Hide without a tray waits minimised, and a late tray takes the window",
     {Trays(0, kNoTray, {}, kOnScreen),
      Do(Op::kHide, 10, {kMinimise}, kWaiting),
      Trays(5000, kHost, {kClearMinimise, kWithdraw}, kInTray, kSni)}},
    {"a minimise of the user's goes into the tray once it has stood",
     {Trays(0, kXEmbed, {}, kOnScreen),
      Do(Op::kMinimised, 100, {}, kOnScreen),
      Wake(599, kMinimisedWindow, {}, kOnScreen),
      Wake(600, kMinimisedWindow, {kWithdraw}, kInTray, kXEmbedTray)}},
    {"a minimise taken back at once leaves the window (GNOME 48 at every showing)",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kMinimised, 100, {}, kOnScreen),
      Do(Op::kRestored, 150, {}, kOnScreen),
      Wake(600, kNormalWindow, {}, kOnScreen),
      Wake(1150, kNormalWindow, {}, kOnScreen)}},
    {"a tray that goes away gives the window back, minimised, after the grace",
     {Trays(0, kXEmbed, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kXEmbedTray),
      Trays(1000, kNoTray, {}, kInTray, kNoIcon),
      Wake(3499, {}, {}, kInTray, kNoIcon),
      Wake(3500, {}, {kMinimise, kShow}, kWaiting),
      Trays(9000, kXEmbed, {kClearMinimise, kWithdraw}, kInTray, kXEmbedTray)}},
    {"a panel that restarts within the grace keeps the icon",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Do(Op::kSeen, 50, {}, kInTray, kSni),
      Trays(1000, kNoTray, {}, kInTray, kNoIcon),
      Trays(2000, kHost, {}, kInTray, kSni),
      Do(Op::kHostAnew, 2000, {}, kInTray, kSni),
      Do(Op::kSeen, 2100, {}, kInTray, kSni),
      Wake(60000, {}, {}, kInTray, kSni)}},
    {"a host that never takes the item up gives way to the XEmbed tray",
     {Trays(0, kBoth, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Wake(4999, {}, {}, kInTray, kSni),
      Wake(5000, {}, {}, kInTray, kXEmbedTray),
      // a host that comes anew gets its chance again
      Do(Op::kHostAnew, 8000, {}, kInTray, kSni),
      Do(Op::kSeen, 8100, {}, kInTray, kSni),
      Wake(20000, {}, {}, kInTray, kSni)}},
    {"a host that never takes the item up, with no other tray: the window waits, the item stays; back when a host "
     "comes anew",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Wake(5000, {}, {kMinimise, kShow}, kWaiting, kSni),
      Do(Op::kHostAnew, 9000, {kClearMinimise, kWithdraw}, kInTray, kSni),
      Wake(13999, {}, {}, kInTray, kSni),
      Wake(14000, {}, {kMinimise, kShow}, kWaiting, kSni)}},
    {"a host that reads the item late (a panel busy at login) takes the waiting window in when it does",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Wake(5000, {}, {kMinimise, kShow}, kWaiting, kSni),
      Do(Op::kSeen, 8000, {kClearMinimise, kWithdraw}, kInTray, kSni),
      Wake(60000, {}, {}, kInTray, kSni)}},
    {"a host that reads late finds the window brought forward meanwhile: it stays, and the item goes",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Wake(5000, {}, {kMinimise, kShow}, kWaiting, kSni),
      Do(Op::kRestored, 6000, {}, kWaiting, kSni),
      Wake(7000, kNormalWindow, {}, kOnScreen, kNoIcon),
      Do(Op::kSeen, 8000, {}, kOnScreen, kNoIcon),
      // the next Hide shows the item afresh; its host reads it this time
      Do(Op::kHide, 9000, {kMinimise}, kWaiting, kSni),
      Do(Op::kSeen, 9100, {kClearMinimise, kWithdraw}, kInTray, kSni)}},
    {"a host that comes back after it was lost, and reads late, still takes the window in",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Do(Op::kSeen, 50, {}, kInTray, kSni),
      Trays(1000, kNoTray, {}, kInTray, kNoIcon),
      Wake(3500, {}, {kMinimise, kShow}, kWaiting),
      Trays(6000, kHost, {kClearMinimise, kWithdraw}, kInTray, kSni),
      Do(Op::kHostAnew, 6000, {}, kInTray, kSni),
      Wake(11000, {}, {kMinimise, kShow}, kWaiting, kSni),
      Do(Op::kSeen, 14000, {kClearMinimise, kWithdraw}, kInTray, kSni)}},
    {"GNOME Shell's host takes the item up, then drops it: lost at once",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Do(Op::kSeen, 300, {}, kInTray, kSni),
      Wake(5000, {}, {}, kInTray, kSni),
      Do(Op::kDropped, 6000, {kMinimise, kShow}, kWaiting)}},
    {"Budgie maps a window that starts minimised as a normal one first: it keeps waiting",
     {Trays(0, kNoTray, {}, kOnScreen),
      Do(Op::kHide, 0, {kMinimise}, kWaiting),
      Do(Op::kRestored, 100, {}, kWaiting),
      Do(Op::kMinimised, 150, {}, kWaiting),
      Wake(1100, kMinimisedWindow, {}, kWaiting),
      Trays(4000, kXEmbed, {kClearMinimise, kWithdraw}, kInTray, kXEmbedTray)}},
    {"a restore from the taskbar ends the wait once it has stood",
     {Trays(0, kNoTray, {}, kOnScreen),
      Do(Op::kHide, 0, {kMinimise}, kWaiting),
      Do(Op::kRestored, 2000, {}, kWaiting),
      Wake(2999, kNormalWindow, {}, kWaiting),
      Wake(3000, kNormalWindow, {}, kOnScreen),
      Trays(4000, kXEmbed, {}, kOnScreen)}},
    {"Wayland: the program's own minimise reported back never loops, and the wait goes on",
     {Trays(0, kNoTray, {}, kOnScreen),
      Do(Op::kHide, 0, {kMinimise}, kWaiting),
      Do(Op::kMinimised, 1, {}, kWaiting),
      Do(Op::kRestored, 2, {}, kWaiting),
      Wake(60000, kNormalWindow, {}, kWaiting),
      Trays(61000, kHost, {kClearMinimise, kWithdraw}, kInTray, kSni)},
     false},
    {"a second start while the window waits brings it forward; the wait ends once that has stood",
     {Trays(0, kNoTray, {}, kOnScreen),
      Do(Op::kHide, 0, {kMinimise}, kWaiting),
      Do(Op::kBringForward, 500, {kRestore}, kWaiting),
      Do(Op::kRestored, 510, {}, kWaiting),
      Wake(1510, kNormalWindow, {}, kOnScreen)}},
    {"a second start while the window is in the tray brings it out",
     {Trays(0, kXEmbed, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kXEmbedTray),
      Do(Op::kBringForward, 500, {kRestore}, kOnScreen)}},
    {"a Hide before the trays have answered waits for their answer",
     {Do(Op::kHide, 0, {}, kOnScreen),
      Trays(30, kHost, {kWithdraw}, kInTray, kSni)}},
    {"a Hide before the trays have answered: no tray in the answer, the window shows minimised",
     {Do(Op::kHide, 0, {}, kOnScreen),
      Trays(30, kNoTray, {kMinimise, kShow}, kWaiting)}},
    {"trays that do not answer in time count as none; a tray that answers later takes the window",
     {Do(Op::kHide, 0, {}, kOnScreen),
      Wake(999, {}, {}, kOnScreen),
      Wake(1000, {}, {kMinimise, kShow}, kWaiting),
      Trays(4000, kHost, {kClearMinimise, kWithdraw}, kInTray, kSni)}},
    {"closing takes the icon away",
     {Trays(0, kHost, {}, kOnScreen),
      Do(Op::kHide, 0, {kWithdraw}, kInTray, kSni),
      Do(Op::kClose, 10, {}, kOnScreen),
      Wake(60000, {}, {}, kOnScreen)}},
};

class TrayWindowStateTable : public testing::TestWithParam<StateCase> {};

TEST_P(TrayWindowStateTable, DecidesAsTheDesktopNeeds) {
  const StateCase& row = GetParam();
  Clock::time_point now{};
  // The lambda holds now by reference, so now is declared first and outlives the state.
  TrayWindowState state(kTiming, row.reportsRestores, [&now] { return now; });
  for (std::size_t i = 0; i < row.events.size(); ++i) {
    const Event& event = row.events[i];
    // The expectations below do not stop the row, so one wrong decision can make later events fail
    // too; the lowest event number in the output is where to begin.
    SCOPED_TRACE("event " + std::to_string(i) + " at " + std::to_string(event.atMs) + " ms");
    // Counted from the start of the row, not from the previous event.
    now = Clock::time_point{} + std::chrono::milliseconds(event.atMs);
    switch (event.op) {
      case Op::kTrays:
        state.onTrays(event.trays);
        break;
      case Op::kHostAnew:
        state.onHostCameAnew();
        break;
      case Op::kSeen:
        state.onIconSeen();
        break;
      case Op::kDropped:
        state.onIconDropped();
        break;
      case Op::kHide:
        state.hide();
        break;
      case Op::kRestoreFromTray:
        state.restoreFromTray();
        break;
      case Op::kBringForward:
        state.bringForward();
        break;
      case Op::kClose:
        state.close();
        break;
      case Op::kMinimised:
        // The first argument is whether the window is minimised now, the second whether it was
        // before.
        state.onWindowState(true, false);
        break;
      case Op::kRestored:
        state.onWindowState(false, true);
        break;
      // At 599 with a deadline of 600 the state is not called, and the checks below show that
      // nothing changed. An empty nextWake means that no wait is running.
      case Op::kWake:
        // As the window's timer does: woken only once the time has come.
        if (const auto wake = state.nextWake(); wake && *wake <= now) state.onWake(event.window);
        break;
    }
    // Steps are taken after every event, so each list holds only what this event brought about.
    EXPECT_EQ(Names(state.takeSteps()), Names(event.steps));
    const TrayWindowState::View view = state.view();
    // STREQ compares the text; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(Name(view.window), Name(event.where));
    EXPECT_STREQ(Name(view.iconOn), Name(event.icon));
    // Follows the window's place and not the icon's: true within the loss grace with the icon
    // nowhere, false for a waiting window whose item is still on its host.
    EXPECT_EQ(view.iconWanted, event.where == Where::kInTray);
    EXPECT_EQ(view.minimiseAllowed, event.where == Where::kWaiting);
    // The next wake is never in the past: a due wait is handled when woken.
    if (const auto wake = state.nextWake(); wake && event.op == Op::kWake) {
      // Strictly later, since a wake left at the present moment would fire again at once, over and
      // over.
      EXPECT_GT(*wake, now);
    }
  }
}

// GoogleTest needs the names RowName gives to be unique across the rows.
INSTANTIATE_TEST_SUITE_P(Rows, TrayWindowStateTable, testing::ValuesIn(kCases), tollimar::RowName());

}  // namespace
