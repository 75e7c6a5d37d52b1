#include "app/tray/tray_window_state.h"

#include <algorithm>
#include <utility>

using tollimar::Clock;

TrayWindowState::TrayWindowState(Timing timing, bool windowManagerReportsRestores, tollimar::Now now)
    : timing_(timing), reportsRestores_(windowManagerReportsRestores), now_(std::move(now)) {}

TrayKind TrayWindowState::trayKind() const {
  if (presence_.statusNotifierHost && !hostRefused_ && !hostUnread_) return TrayKind::kStatusNotifier;
  return presence_.xembedTray ? TrayKind::kXEmbed : TrayKind::kNone;
}

// The item stays on a host that has not read it yet while the window waits
// minimised for a tray: a host that is slow (a panel at login) still takes
// the window in when it does read it.
bool TrayWindowState::keepingItemForHost() const {
  return !inTray_ && waiting_ && hostUnread_ && presence_.statusNotifierHost && !hostRefused_;
}

void TrayWindowState::onTrays(TrayPresence presence) {
  const bool wasAvailable = trayKind() != TrayKind::kNone;
  presence_ = presence;
  trayChanged(wasAvailable);
}

void TrayWindowState::onHostCameAnew() {
  const bool wasAvailable = trayKind() != TrayKind::kNone;
  hostRefused_ = false;
  hostUnread_ = false;
  trayChanged(wasAvailable);
}

// A tray came, went or changed kind.
void TrayWindowState::trayChanged(bool wasAvailable) {
  if (hidePending_ && presence_.answered) {
    hidePending_ = false;
    firstAnswerDueAt_.reset();
    hide();
    if (waiting_) steps_.push_back(Step::kShow);
    return;
  }
  place();
  if (trayKind() != TrayKind::kNone && !wasAvailable && waiting_) {
    // The tray that appeared takes in the window that was minimised for want
    // of one. It goes in as Hide takes a window, not minimised: un-minimising
    // a hidden window makes Qt's X11 window map itself, and a restore from
    // the tray would then meet a window that is mapping already.
    // https://doc.qt.io/qt-6/qwindow.html#setWindowStates
    steps_.push_back(Step::kClearMinimise);
    hide();
  }
}

// Shows the icon on the tray there is now, or takes it down, and keeps the
// waits that go with where it is.
void TrayWindowState::place() {
  TrayKind kind = inTray_ ? trayKind() : TrayKind::kNone;
  if (keepingItemForHost()) kind = TrayKind::kStatusNotifier;
  if (kind != TrayKind::kStatusNotifier) iconSeen_ = false;
  // A host has a while to take up an item shown to it, but for one it has
  // been left to read in its own time.
  if (kind == TrayKind::kStatusNotifier && inTray_ && !iconSeen_) {
    if (!hostConfirmAt_) hostConfirmAt_ = now_() + timing_.hostConfirm;
  } else {
    hostConfirmAt_.reset();
  }
  shownOn_ = kind;
  if (inTray_ && kind == TrayKind::kNone) {
    if (!lossAt_) lossAt_ = now_() + timing_.lossGrace;
  } else {
    lossAt_.reset();
  }
}

void TrayWindowState::onIconSeen() {
  if (shownOn_ != TrayKind::kStatusNotifier) return;
  if (hostUnread_) {
    // The host read the item after all: the window that waits for it goes in.
    const bool wasAvailable = trayKind() != TrayKind::kNone;
    hostUnread_ = false;
    trayChanged(wasAvailable);
  }
  iconSeen_ = shownOn_ == TrayKind::kStatusNotifier;
  hostConfirmAt_.reset();
}

void TrayWindowState::onIconDropped() { refuseHost(); }

// A shown item that no host has read in time leaves the icon where nobody
// sees it: the window comes back, minimised, to wait, or the icon goes to
// the XEmbed tray beside the host. The item stays with the host meanwhile.
void TrayWindowState::hostDidNotRead() {
  if (shownOn_ != TrayKind::kStatusNotifier || !inTray_) return;
  hostUnread_ = true;
  place();
  if (inTray_ && shownOn_ == TrayKind::kNone) lose();
}

// A shown item that its host drops leaves the icon where nobody sees it:
// that host counts as no tray until a watcher or host comes anew.
void TrayWindowState::refuseHost() {
  if (shownOn_ != TrayKind::kStatusNotifier) return;
  hostRefused_ = true;
  place();
  // Not a panel on its way back: with no other tray the icon is lost now.
  if (inTray_ && shownOn_ == TrayKind::kNone) lose();
}

// The tray that held the icon is gone: the window comes back minimised,
// with its taskbar entry, rather than being out of reach.
void TrayWindowState::lose() {
  inTray_ = false;
  waitForTray();
  steps_.push_back(Step::kShow);
}

void TrayWindowState::hide() {
  if (!presence_.answered) {
    // The trays have not answered yet (the program has only just started):
    // the decision waits for them, a short while at most.
    if (!hidePending_) firstAnswerDueAt_ = now_() + timing_.firstAnswerWait;
    hidePending_ = true;
    return;
  }
  if (trayKind() == TrayKind::kNone) {
    // With no tray to hold it, a hidden program could never be reached
    // again: the window stays an ordinary minimised one, with its taskbar
    // entry, and goes into a tray that appears later.
    waitForTray();
    return;
  }
  waiting_ = false;
  steps_.push_back(Step::kWithdraw);
  inTray_ = true;
  place();
}

// Waiting first: the minimise is the program's own, and must not come back
// as a minimise of the user's. On Wayland Qt reports the window as not
// minimised at once (the compositor never says), and each round would
// minimise it again.
void TrayWindowState::waitForTray() {
  waiting_ = true;
  steps_.push_back(Step::kMinimise);
  place();
}

void TrayWindowState::restoreFromTray() {
  inTray_ = false;
  waiting_ = false;
  place();
  steps_.push_back(Step::kRestore);
}

void TrayWindowState::bringForward() {
  if (inTray_) {
    restoreFromTray();
    return;
  }
  // A window that waits for a tray stops waiting once the restore has
  // stood, as after a restore from the taskbar.
  steps_.push_back(Step::kRestore);
}

void TrayWindowState::close() {
  inTray_ = false;
  waiting_ = false;
  place();
}

void TrayWindowState::onWindowState(bool minimised, bool wasMinimised) {
  if (!minimised) {
    // Restored from the taskbar: no longer waiting to go into a tray, once
    // the restore has stood. mutter (GNOME, Budgie) maps a window that
    // starts minimised as a normal one first and minimises it just after,
    // and Qt reports that as a restore. A Wayland compositor never says
    // whether the window is minimised, so there the wait goes on.
    // https://wayland.app/protocols/xdg-shell#xdg_toplevel:request:set_minimized
    if (wasMinimised && reportsRestores_) restoreSettleAt_ = now_() + timing_.restoreSettle;
    return;
  }
  // Every minimise of the user's takes the window into the tray (one the
  // program made while waiting for a tray is where it belongs already),
  // once it has stood: GNOME 48's mutter reports a window that it maps as
  // minimised (WM_STATE Iconic) for a moment before it shows it, at the
  // start and at every restore from the tray.
  if (!wasMinimised && !waiting_) minimiseSettleAt_ = now_() + timing_.minimiseSettle;
}

void TrayWindowState::onWake(WindowFacts window) {
  const Clock::time_point now = now_();
  auto due = [now](std::optional<Clock::time_point>& at) {
    if (!at || *at > now) return false;
    at.reset();
    return true;
  };
  if (due(firstAnswerDueAt_) && hidePending_) {
    // No answer in time: no StatusNotifierItem host, as far as is known.
    presence_.answered = true;
    trayChanged(false);
  }
  if (due(lossAt_) && inTray_ && trayKind() == TrayKind::kNone) lose();
  if (due(hostConfirmAt_)) hostDidNotRead();
  if (due(restoreSettleAt_) && !window.minimised && window.visible) {
    // Brought forward by the user: an item left for a slow host goes.
    waiting_ = false;
    place();
  }
  if (due(minimiseSettleAt_) && window.minimised && window.visible && !waiting_) hide();
}

TrayWindowState::View TrayWindowState::view() const {
  return {.iconOn = shownOn_,
          .iconWanted = inTray_,
          .minimiseAllowed = waiting_,
          .window = inTray_ ? Place::kInTray : waiting_ ? Place::kWaiting : Place::kOnScreen};
}

std::vector<TrayWindowState::Step> TrayWindowState::takeSteps() { return std::exchange(steps_, {}); }

std::optional<Clock::time_point> TrayWindowState::nextWake() const {
  std::optional<Clock::time_point> next;
  for (const auto& at : {firstAnswerDueAt_, lossAt_, hostConfirmAt_, minimiseSettleAt_, restoreSettleAt_}) {
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}
