// The tray icon's clicks on a clock the test moves by hand: no sleeps. Each
// row is what the trays report, at the time they report it, and what each
// report does: restore the window, await a second click, or nothing; and,
// for the XEmbed icon a double click took away, whether it can go yet.
#include "app/tray/tray_clicks.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Activation = TrayClicks::Activation;
using Verdict = TrayClicks::Verdict;
using IconRemoval = TrayClicks::IconRemoval;

// The desktop's double-click interval in every row (Qt's default).
constexpr std::chrono::milliseconds kInterval = 400ms;
constexpr int kIntervalMs = static_cast<int>(kInterval.count());
constexpr int kReleaseWaitMs = static_cast<int>(TrayClicks::kReleaseWait.count());

enum class Op {
  kShow,         // the icon is shown (counted afresh)
  kHide,         // the icon is taken away (counted afresh)
  kActivate,     // the tray reports activation; expect verdict
  kRemoveIcon,   // may the XEmbed icon go, with the button down or up; expect removal
  kCancelRemoval,  // the icon is shown again before it went
};

struct Step {
  Op op;
  int atMs = 0;  // since the start of the row; never earlier than the step before
  Activation activation = Activation::kOther;
  Verdict verdict = Verdict::kIgnore;
  bool buttonDown = false;
  IconRemoval removal = IconRemoval::kNow;
};

Step Show(int atMs = 0) { return {Op::kShow, atMs}; }
Step Hide(int atMs) { return {Op::kHide, atMs}; }
Step Click(int atMs, Verdict verdict) { return {Op::kActivate, atMs, Activation::kClick, verdict}; }
Step DoubleClick(int atMs, Verdict verdict) { return {Op::kActivate, atMs, Activation::kDoubleClick, verdict}; }
Step HostDoubleClick(int atMs, Verdict verdict) {
  return {Op::kActivate, atMs, Activation::kHostDoubleClick, verdict};
}
Step OtherClick(int atMs) { return {Op::kActivate, atMs, Activation::kOther, Verdict::kIgnore}; }
Step RemoveIcon(int atMs, bool buttonDown, IconRemoval removal) {
  return {Op::kRemoveIcon, atMs, Activation::kOther, Verdict::kIgnore, buttonDown, removal};
}
Step CancelRemoval(int atMs) { return {Op::kCancelRemoval, atMs}; }

constexpr Verdict kRestore = Verdict::kRestore;
constexpr Verdict kAwait = Verdict::kAwaitPartner;
constexpr Verdict kIgnore = Verdict::kIgnore;
constexpr IconRemoval kNow = IconRemoval::kNow;
constexpr IconRemoval kWait = IconRemoval::kWaitForRelease;
constexpr bool kDown = true;
constexpr bool kUp = false;

struct ClicksCase {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const ClicksCase& row, std::ostream* out) { *out << row.name; }

const char* Name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kRestore:
      return "restore";
    case Verdict::kAwaitPartner:
      return "await partner";
    case Verdict::kIgnore:
      return "ignore";
  }
  return "?";
}

class TrayClicksTest : public testing::TestWithParam<ClicksCase> {};

TEST_P(TrayClicksTest, Steps) {
  // Any start: the clock's own zero would do as well.
  const tollimar::Clock::time_point start = tollimar::Clock::time_point{} + 1h;
  tollimar::Clock::time_point now = start;
  TrayClicks clicks([&now] { return now; });
  bool shown = false;
  int index = 0;
  int lastMs = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + " at " + std::to_string(step.atMs) + " ms");
    ASSERT_GE(step.atMs, lastMs) << "the steps of a row go forward in time";
    lastMs = step.atMs;
    now = start + std::chrono::milliseconds(step.atMs);
    switch (step.op) {
      case Op::kShow:
        shown = true;
        clicks.countAfresh();
        break;
      case Op::kHide:
        shown = false;
        clicks.countAfresh();
        break;
      case Op::kActivate:
        EXPECT_STREQ(Name(clicks.activate(step.activation, shown, kInterval)), Name(step.verdict));
        break;
      case Op::kRemoveIcon:
        EXPECT_EQ(clicks.iconRemoval(step.buttonDown) == kNow, step.removal == kNow)
            << (step.removal == kNow ? "expected the icon to go now" : "expected it to wait for the release");
        break;
      case Op::kCancelRemoval:
        clicks.cancelIconRemoval();
        break;
    }
  }
}

const std::vector<ClicksCase> kCases = {
    // --- Two clicks paired into a double click (plain StatusNotifierItem
    // hosts' Activate, XEmbed's Trigger).
    {"two clicks within the interval restore", {Show(), Click(100, kAwait), Click(300, kRestore)}},
    {"a second click exactly at the interval still pairs",
     {Show(), Click(100, kAwait), Click(100 + kIntervalMs, kRestore)}},
    {"a second click one millisecond past the interval starts a new pair",
     {Show(), Click(100, kAwait), Click(101 + kIntervalMs, kAwait), Click(200 + kIntervalMs, kRestore)}},
    {"one click alone does nothing", {Show(), Click(100, kAwait)}},
    {"slow clicks never restore",
     {Show(), Click(0, kAwait), Click(1000, kAwait), Click(2000, kAwait), Click(3000, kAwait)}},
    // A panel sends two or three Activates for one double click: the third
    // starts a new pair, which the next click in time would complete.
    {"three quick clicks restore once", {Show(), Click(0, kAwait), Click(100, kRestore), Click(200, kAwait)}},
    {"right and middle clicks do nothing and leave a first click waiting",
     {Show(), Click(0, kAwait), OtherClick(50), OtherClick(100), Click(150, kRestore)}},

    // --- XEmbed: Trigger on each press, then DoubleClick.
    {"an XEmbed double click restores once",
     {Show(), Click(0, kAwait), Click(150, kRestore), DoubleClick(150, kIgnore)}},
    {"an XEmbed double click's tail is itself only within the interval",
     {Show(), Click(0, kAwait), Click(150, kRestore), DoubleClick(151 + kIntervalMs, kRestore)}},
    {"two XEmbed double clicks on an icon that stays restore twice",
     {Show(), Click(0, kAwait), Click(150, kRestore), DoubleClick(150, kIgnore), Click(1000, kAwait),
      Click(1150, kRestore), DoubleClick(1150, kIgnore)}},
    {"a double click alone restores", {Show(), DoubleClick(100, kRestore)}},
    {"a double click forgets a first click", {Show(), Click(0, kAwait), DoubleClick(50, kRestore), Click(100, kAwait)}},
    {"a double click right after a reported one is its tail",
     {Show(), DoubleClick(0, kRestore), DoubleClick(kIntervalMs, kIgnore), DoubleClick(kIntervalMs, kRestore)}},

    // --- GNOME Shell's host: one Activate per double click.
    {"one activation per double click restores at once",
     {Show(), HostDoubleClick(0, kRestore), Hide(0), Show(2000), HostDoubleClick(2100, kRestore)}},
    {"a host's double click counts as the last double click",
     {Show(), HostDoubleClick(0, kRestore), DoubleClick(100, kIgnore)}},
    {"a host's double click leaves a first click waiting",
     {Show(), Click(0, kAwait), HostDoubleClick(50, kRestore), Click(100, kRestore)}},

    // --- An icon that is not shown: clicks on one on its way out, and the
    // ones after the double click that took it away, do nothing.
    {"nothing restores before the icon is first shown",
     {Click(0, kIgnore), Click(100, kIgnore), DoubleClick(100, kIgnore), HostDoubleClick(200, kIgnore)}},
    {"the rest of the double click that took the icon away does nothing",
     {Show(), Click(0, kAwait), Click(150, kRestore), Hide(150), DoubleClick(150, kIgnore), Click(200, kIgnore),
      Click(250, kIgnore)}},
    {"clicks while hidden do not count towards the next showing",
     {Show(), Hide(0), Click(100, kIgnore), Show(200), Click(250, kAwait)}},

    // --- Every showing starts afresh.
    {"a first click does not pair across a new showing",
     {Show(), Click(0, kAwait), Hide(50), Show(100), Click(150, kAwait), Click(200, kRestore)}},
    {"a first click does not pair across showing the icon again while shown",
     {Show(), Click(0, kAwait), Show(50), Click(100, kAwait)}},
    // The double click on a new icon within the interval of the one that
    // took the last icon away is not that one's tail.
    {"a double click on a new icon is never the last one's tail",
     {Show(), DoubleClick(0, kRestore), Hide(0), Show(100), DoubleClick(200, kRestore)}},
    {"a host's double click on a new icon is never the last one's tail",
     {Show(), HostDoubleClick(0, kRestore), Hide(0), Show(100), DoubleClick(200, kRestore)}},

    // --- The XEmbed icon that the double click took away waits for the
    // button's release, up to the limit.
    {"with the button up the icon goes at once", {RemoveIcon(0, kUp, kNow)}},
    {"the icon goes at the release",
     {RemoveIcon(0, kDown, kWait), RemoveIcon(10, kDown, kWait), RemoveIcon(20, kUp, kNow)}},
    {"a button held past the limit lets the icon go",
     {RemoveIcon(0, kDown, kWait), RemoveIcon(kReleaseWaitMs - 1, kDown, kWait),
      RemoveIcon(kReleaseWaitMs, kDown, kNow)}},
    {"the limit counts from the first ask",
     {RemoveIcon(500, kDown, kWait), RemoveIcon(500 + kReleaseWaitMs - 1, kDown, kWait),
      RemoveIcon(500 + kReleaseWaitMs, kDown, kNow)}},
    {"each removal waits afresh",
     {RemoveIcon(0, kDown, kWait), RemoveIcon(10, kUp, kNow), RemoveIcon(2000, kDown, kWait),
      RemoveIcon(2000 + kReleaseWaitMs - 1, kDown, kWait)}},
    {"an icon shown again ends the wait, and the next removal waits afresh",
     {RemoveIcon(0, kDown, kWait), CancelRemoval(500), RemoveIcon(kReleaseWaitMs, kDown, kWait),
      RemoveIcon(2 * kReleaseWaitMs - 1, kDown, kWait), RemoveIcon(2 * kReleaseWaitMs, kDown, kNow)}},
    // The whole of an XEmbed double click: the second press restores, the
    // form takes the icon away while that press is still down, the
    // DoubleClick that follows finds it gone, and the icon goes at the release.
    {"an XEmbed double click from press to release",
     {Show(), Click(0, kAwait), Click(200, kRestore), Hide(200), RemoveIcon(200, kDown, kWait),
      DoubleClick(201, kIgnore), RemoveIcon(210, kDown, kWait), RemoveIcon(280, kUp, kNow)}},
};

INSTANTIATE_TEST_SUITE_P(Rows, TrayClicksTest, testing::ValuesIn(kCases), tollimar::RowName());

}  // namespace
