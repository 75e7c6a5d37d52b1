#pragma once
// Where the window is and which tray holds its icon, without Qt: on the
// screen, minimised with its taskbar entry while it waits for a tray, or
// withdrawn into a tray. The window (TForm1) and the icon (TrayIcon) feed it
// what happens to them and carry out what it decides; it reads the time from
// the clock it is given, so that tests move the clock by hand.
//
// What it decides comes out two ways: as one view of how the desktop should
// be (view(): the icon, the minimise function, where the window is), which
// the window's tray adapter (TForm1::applyTrayState) alone brings the
// desktop to, and as window steps to carry out in order (takeSteps). Nothing
// else keeps a copy of it; the next moment it must be woken at is
// nextWake().
#include <chrono>
#include <optional>
#include <vector>

#include "posix/clock.h"

// The kinds of tray a Linux desktop may have.
enum class TrayKind { kNone, kStatusNotifier, kXEmbed };

// Which trays the desktop has, as its watcher last saw them.
struct TrayPresence {
  // The watcher has had its first answer (the session bus is asked without
  // waiting for it); until then the other two say nothing.
  bool answered = false;
  bool statusNotifierHost = false;  // a StatusNotifierItem host behind the watcher
  bool xembedTray = false;          // an X11 tray of the XEmbed kind
};

class TrayWindowState {
 public:
  struct Timing {
    // A tray that vanishes while it holds the icon may be a panel
    // restarting; only when it is still gone after this is the icon lost.
    std::chrono::milliseconds lossGrace{2500};
    // A StatusNotifierItem host that has not taken the shown item up within
    // this (read it, or answered its registration) is not there for it for
    // now: the window comes back minimised, and goes into the tray when the
    // host reads the item after all.
    std::chrono::milliseconds hostConfirm{5000};
    // A minimise that the window manager reports must stand this long to be
    // the user's: GNOME 48's mutter reports a window it is mapping as
    // minimised for a moment, at every showing, before it shows it.
    std::chrono::milliseconds minimiseSettle{500};
    // A restore that the window manager reports must stand this long to be
    // the user's: mutter (GNOME, Budgie) maps a window that starts minimised
    // as a normal one first and minimises it just after.
    std::chrono::milliseconds restoreSettle{1000};
    // How long a Hide waits for the trays' first answer before it takes
    // the trays as absent (a tray that comes later still takes the window).
    std::chrono::milliseconds firstAnswerWait{1000};
  };

  // The window steps, each carried out as it comes.
  enum class Step {
    kWithdraw,       // hidden, with no taskbar entry: the tray holds it
    kMinimise,       // minimised (where it is not yet), taskbar entry kept
    kShow,           // shown as it is (a minimised window maps minimised)
    kClearMinimise,  // no longer minimised, without being shown
    kRestore,        // un-minimised, shown, raised and given the focus
  };

  // Where the window is.
  enum class Place {
    kOnScreen,
    kWaiting,  // minimised for want of a tray, with its taskbar entry
    kInTray,   // withdrawn into a tray
  };

  // How the desktop should be, as one whole.
  struct View {
    // The tray that shows the icon; kNone while it is shown on none.
    TrayKind iconOn = TrayKind::kNone;
    // The icon is wanted in a tray (the window is in one): its clicks count.
    bool iconWanted = false;
    // The window manager may minimise the window (see minimise_function.h):
    // only while it waits for a tray.
    bool minimiseAllowed = false;
    Place window = Place::kOnScreen;
    bool operator==(const View&) const = default;
  };

  // What the window is like when a wait ends.
  struct WindowFacts {
    bool minimised = false;
    bool visible = false;
  };

  // windowManagerReportsRestores: false on Wayland, where a compositor never
  // says whether a window is minimised (Qt takes its first configure as a
  // restore).
  TrayWindowState(Timing timing, bool windowManagerReportsRestores, tollimar::Now now = tollimar::Clock::now);

  // The trays as the watcher sees them now.
  void onTrays(TrayPresence presence);
  // A StatusNotifierItem watcher or host came anew: a host that did not take
  // the icon up before gets its chance again.
  void onHostCameAnew();
  // The host took the shown item up (a host that was slow to, too).
  void onIconSeen();
  // The host dropped the shown item.
  void onIconDropped();

  // Into the tray: the Hide button, start minimised, a minimise that stood.
  // Without a tray the window is minimised instead and waits for one.
  void hide();
  // Out of the tray: a double click on the icon.
  void restoreFromTray();
  // Forward from wherever the window is (a second start of the program).
  void bringForward();
  // The window is closing: the icon goes.
  void close();
  // The window manager reported a change of the window's minimised state.
  void onWindowState(bool minimised, bool wasMinimised);
  // The clock passed nextWake(); window: how the window is now.
  void onWake(WindowFacts window);

  // The steps decided since the last call, in order.
  std::vector<Step> takeSteps();
  // How the desktop should be now.
  View view() const;
  // The window is withdrawn into a tray (view().window).
  bool inTray() const { return inTray_; }
  // The window is minimised for want of a tray and goes into one that comes.
  bool waitingForTray() const { return waiting_; }
  // A Hide waits for the trays' first answer.
  bool hidePending() const { return hidePending_; }
  // When onWake is due; empty while nothing waits.
  std::optional<tollimar::Clock::time_point> nextWake() const;
  // The tray there is now, StatusNotifierItem first, leaving out a host that
  // did not take the icon up.
  TrayKind trayKind() const;

 private:
  void place();
  void trayChanged(bool wasAvailable);
  void refuseHost();
  void hostDidNotRead();
  bool keepingItemForHost() const;
  void lose();
  void waitForTray();

  Timing timing_;
  bool reportsRestores_;
  tollimar::Now now_;

  TrayPresence presence_;
  // The StatusNotifierItem host did not take the icon up: it counts as no
  // tray until a watcher or host comes anew.
  bool hostRefused_ = false;
  // The host did not take the shown item up in time: it counts as no tray,
  // but keeps the item while the window waits, until it reads it, or a
  // watcher or host comes anew.
  bool hostUnread_ = false;
  // The host took up the item shown to it this time.
  bool iconSeen_ = false;
  bool inTray_ = false;
  bool waiting_ = false;
  bool hidePending_ = false;
  TrayKind shownOn_ = TrayKind::kNone;
  std::vector<Step> steps_;

  std::optional<tollimar::Clock::time_point> lossAt_;
  std::optional<tollimar::Clock::time_point> hostConfirmAt_;
  std::optional<tollimar::Clock::time_point> minimiseSettleAt_;
  std::optional<tollimar::Clock::time_point> restoreSettleAt_;
  std::optional<tollimar::Clock::time_point> firstAnswerDueAt_;
};
