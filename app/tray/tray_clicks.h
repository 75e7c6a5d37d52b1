#pragma once
// The tray icon's clicks, without Qt: which of the activations a tray
// reports restore the window, and when an XEmbed icon that a double click
// took away may go. TrayIcon feeds it what the trays report and acts on the
// answers; the clock is a parameter, so that tests move it by hand.
#include <chrono>
#include <optional>

#include "posix/clock.h"

class TrayClicks {
 public:
  // After a double click the XEmbed icon goes only once the button is up,
  // for at most this long (see iconRemoval).
  static constexpr std::chrono::milliseconds kReleaseWait{1000};

  // What a tray reports.
  enum class Activation {
    // A left click: XEmbed's Trigger (on each press), a plain
    // StatusNotifierItem host's Activate.
    kClick,
    // XEmbed's DoubleClick, which follows the Triggers of its two presses.
    kDoubleClick,
    // GNOME Shell's Activate: that host counts the clicks itself and calls
    // it once per double click.
    kHostDoubleClick,
    // Right and middle clicks: there is no menu, and they do nothing.
    kOther,
  };

  enum class Verdict {
    kRestore,       // a double click: the window comes back
    kAwaitPartner,  // a first click: a second within the interval restores
    kIgnore,        // nothing to do
  };

  enum class IconRemoval {
    kNow,             // the icon's window can go
    kWaitForRelease,  // ask again shortly: the button is still down
  };

  explicit TrayClicks(tollimar::Now now = tollimar::Clock::now);

  // The icon is shown or taken away. Every showing counts its clicks
  // afresh: a double click on a new icon is never the tail of the one that
  // took the last icon away.
  void countAfresh();

  // What one activation does; doubleClickInterval is the desktop's. While
  // the icon is not shown (shown: as the window's tray state says), clicks
  // do nothing (a late one on an icon on its way out).
  Verdict activate(Activation activation, bool shown, std::chrono::milliseconds doubleClickInterval);

  // Whether the XEmbed icon can be taken down now. Qt reports a double
  // click on the second press; taking the icon's window down there loses the
  // release that is still to come, Qt then holds the button as pressed, and
  // the first press on the next icon counts as no click at all, so the next
  // double click is lost. So while the button is down the icon waits, from
  // the first time it is asked, up to kReleaseWait.
  // https://doc.qt.io/qt-6/qsystemtrayicon.html#ActivationReason-enum
  IconRemoval iconRemoval(bool buttonDown);
  // The wait is over without the icon going: it is shown again, or gone.
  void cancelIconRemoval() { releaseWaitSince_.reset(); }

 private:
  bool within(const std::optional<tollimar::Clock::time_point>& since, std::chrono::milliseconds interval) const;
  Verdict restore();

  tollimar::Now now_;
  // While a first single click awaits its partner.
  std::optional<tollimar::Clock::time_point> lastClick_;
  // When the last double click was reported.
  std::optional<tollimar::Clock::time_point> lastDoubleClick_;
  // While the icon waits for the button's release.
  std::optional<tollimar::Clock::time_point> releaseWaitSince_;
};
